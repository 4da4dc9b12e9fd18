// The Oncore driver's frame and plumbing: the message table, the framing
// of what the receiver sends, the framed commands, the driver's log, and
// start, poll and shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/oncore/oncore.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"

namespace {

constexpr std::size_t LOG_TEXT = 512;
constexpr std::size_t DEVICE_NAME = 32;
constexpr std::size_t FRAME_MAX = 64; // the longest command and its frame

void oncore_msg_Adef(oncore_unit*, const uint8_t*, std::size_t) {}
void oncore_msg_any(oncore_unit*, const uint8_t*, std::size_t) {}

} // namespace

// Each length covers the whole frame, from the first '@' to the line feed. A null handler means
// the frame is only consumed, and the empty id ends the search. The status file lays out its slots
// in row order with these lengths, so moving, adding or resizing a row shifts the slots after it,
// and the total must still equal ONCORE_STATUS_SIZE.
const oncore_message oncore_messages[] = {
    {"Ea", 76, oncore_msg_BaEaHa},
    {"Ba", 68, oncore_msg_BaEaHa},
    {"Ha", 154, oncore_msg_BaEaHa},
    {"Bn", 59, oncore_msg_BnEnHn},
    {"En", 69, oncore_msg_BnEnHn},
    {"Hn", 78, oncore_msg_BnEnHn},
    {"Ab", 10, nullptr},
    {"Ac", 11, nullptr},
    {"Ad", 11, oncore_msg_Adef},
    {"Ae", 11, oncore_msg_Adef},
    {"Af", 15, oncore_msg_Adef},
    {"Ag", 8, oncore_msg_Ag},
    {"As", 20, oncore_msg_As},
    {"At", 8, oncore_msg_At},
    {"Au", 12, nullptr},
    {"Av", 8, nullptr},
    {"Aw", 8, nullptr},
    {"Ay", 11, oncore_msg_Ay},
    {"Az", 11, oncore_msg_Az},
    {"AB", 8, nullptr},
    {"Bb", 92, nullptr},
    {"Bd", 23, oncore_msg_Bd},
    {"Bj", 8, oncore_msg_Bj},
    {"Bl", 41, oncore_msg_Bl},
    {"Ca", 9, oncore_msg_CaFaIa},
    {"Cb", 33, oncore_msg_Cb},
    {"Cf", 7, oncore_msg_Cf},
    {"Cg", 8, nullptr},
    {"Ch", 9, nullptr},
    {"Cj", 294, oncore_msg_Cj},
    {"Ek", 71, nullptr},
    {"Fa", 9, oncore_msg_CaFaIa},
    {"Ga", 20, oncore_msg_Ga},
    {"Gb", 17, oncore_msg_Gb},
    {"Gc", 8, oncore_msg_Gc},
    {"Gd", 8, nullptr},
    {"Ge", 8, nullptr},
    {"Gj", 21, oncore_msg_Gj},
    {"Ia", 10, oncore_msg_CaFaIa},
    {"Sz", 8, oncore_msg_Sz},
    {"", 7, nullptr},
};

const oncore_message* oncore_find_message(std::string_view id) {
    // The end row stops the loop and is not itself compared, so an id that is not in the table
    // gives null. oncore_consume relies on that to skip unknown types.
    for (const oncore_message* m = oncore_messages; m->id[0] != '\0'; ++m)
        if (id == std::string_view(m->id, 2)) return m;
    return nullptr;
}

oncore_unit* oncore_unit_of(const peer* p) {
    if (p == nullptr || p->procptr == nullptr) return nullptr;
    return static_cast<oncore_unit*>(p->procptr->driver_unit);
}

// Clears the whole record, then sets the fields whose unset value is not zero. Descriptors start
// at -1 because release_devices would otherwise close descriptor 0. An antenna_state of -1 differs
// from all four real states, so the first report is logged. A traim of -1 means undecided, which
// keeps oncore_msg_BaEaHa from taking timestamps yet.
void oncore_init_unit(oncore_unit* up, int unit, peer* p) {
    *up = oncore_unit{};
    up->unit = unit;
    up->assoc = p;
    up->clock = p != nullptr ? p->procptr : nullptr;
    up->serial_fd = -1;
    up->pps_fd = -1;
    up->pps_assert = 1;
    up->first_pass = 1;
    up->leap_check_day = -1;
    up->traim = -1;
    up->traim_config = -1;
    up->traim_model = -1;
    up->chan_config = -1;
    up->pps_control = -1;
    up->pps_control_seen = -1;
    up->model = ONCORE_UNKNOWN;
    up->mask_angle = 0xff;
    up->antenna_state = -1;
}

int oncore_checksum_ok(std::span<const uint8_t> msg) {
    if (msg.size() < ONCORE_MIN_MSG) return 0;
    uint8_t sum = 0;
    // The exclusive-or runs from the id up to the octet before the checksum, leaving out "@@" and
    // the last three octets. For the 7-octet Cf frame that is 0x43 ^ 0x66 = 0x25, expected at
    // index 4.
    for (std::size_t i = 2; i < msg.size() - 3; ++i)
        sum ^= msg[i];
    return sum == msg[msg.size() - 3] ? 1 : 0;
}

// Adds five octets around the command: "@@" in front, then checksum, carriage return and line feed
// behind. The two octets "Cf" become 7, with the checksum 0x25 at index 4. Returns 0 and writes
// nothing if the command lacks a full id or the result does not fit.
std::size_t oncore_frame(std::span<uint8_t> out, oncore_cmd cmd) {
    const std::size_t n = cmd.size() + 5;
    if (out.size() < n || cmd.size() < 2) return 0;
    out[0] = out[1] = '@';
    uint8_t sum = 0;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        out[2 + i] = cmd[i];
        sum ^= cmd[i];
    }
    out[n - 3] = sum;
    out[n - 2] = '\r';
    out[n - 1] = '\n';
    return n;
}

void oncore_sendmsg(oncore_unit* up, oncore_cmd cmd) {
    uint8_t frame[FRAME_MAX];
    const std::size_t n = oncore_frame(frame, cmd);
    if (n == 0 || up->serial_fd < 0) return;
    // One write, so that a command is never interleaved; its result does
    // not matter: a lost command shows as a missing answer.
    [[maybe_unused]] const ssize_t w = write(up->serial_fd, frame, n);
}

void oncore_log(oncore_unit* up, int level, const char* text) {
    // The fixed part of the prefix takes 10 characters, so the 16 extra octets leave room for a
    // six-digit unit number beside a full text of 511 characters and the terminating zero.
    char line[LOG_TEXT + 16];
    std::snprintf(line, sizeof line, "ONCORE[%d]: %s", up->unit, text);
    msyslog(level, "%s", line);
    if (up->assoc != nullptr) refclock_clockstats(up->assoc, line);
}

void oncore_log_f(oncore_unit* up, int level, const char* fmt, ...) {
    char text[LOG_TEXT];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    oncore_log(up, level, text);
}

// ---- the receive path ----

void oncore_receive(recvbuf* rb) {
    // Null until oncore_start has stored the unit and again after shutdown, so input arriving
    // outside that span is ignored.
    oncore_unit* up = oncore_unit_of(rb->recv_peer);
    if (up == nullptr) return;
    const std::size_t length =
        static_cast<std::size_t>(std::clamp<int>(rb->recv_length, 0, RX_BUFF_SIZE));
    // Only what still fits behind the octets already held is taken; the rest of the buffer is
    // discarded.
    const std::size_t taken = std::min(length, ONCORE_RX_BUF - up->rx_count);
    std::memcpy(up->rx_buf + up->rx_count, rb->recv_buffer, taken);
    up->rx_count += static_cast<unsigned>(taken);
    oncore_consume(up);
}

// Takes complete frames from the front of rx_buf until too little is left. Octets before "@@" are
// skipped, an unfinished frame stays for the next call, and a frame reaches its handler only if
// its ending and checksum are right.
void oncore_consume(oncore_unit* up) {
    // Fetched before any handler runs: a handler may delete the unit, and up->clock could not be
    // read after that.
    refclock_state* pp = up->clock;
    const auto drop = [up](std::size_t n) {
        up->rx_count -= static_cast<unsigned>(n);
        std::memmove(up->rx_buf, up->rx_buf + n, up->rx_count);
    };
    while (up->rx_count >= ONCORE_MIN_MSG) {
        if (up->rx_buf[0] != '@' || up->rx_buf[1] != '@') {
            std::size_t i = 1;
            // Stops one short of the end because the test looks at two octets. With "x@@Ea" in
            // front, i stays 1 and one octet is dropped.
            while (i < up->rx_count - 1 && !(up->rx_buf[i] == '@' && up->rx_buf[i + 1] == '@'))
                ++i;
            drop(i); // none found: the last octet stays, it may begin "@@"
            continue;
        }
        const oncore_message* m =
            oncore_find_message({reinterpret_cast<const char*>(up->rx_buf + 2), 2});
        if (m == nullptr) {
            // Without a table row the length is unknown, so only "@@" and the id go; the next
            // round searches for the following "@@".
            drop(4);
            continue;
        }
        const std::size_t n = m->length;
        if (up->rx_count < n) return;
        const uint8_t* msg = up->rx_buf;
        if (msg[n - 2] == '\r' && msg[n - 1] == '\n' && oncore_checksum_ok({msg, n})) {
            oncore_msg_any(up, msg, n - 3);
            if (m->handler != nullptr) {
                // The handler sees a copy: it may send, log or shut down.
                uint8_t copy[ONCORE_RX_BUF];
                std::memcpy(copy, msg, n);
                // The length passed on leaves out checksum, carriage return and line feed.
                // Handlers that need the whole frame add the 3 back.
                m->handler(up, copy, n - 3);
                // The driver shut down: its unit record is gone with the input.
                if (pp == nullptr || pp->driver_unit != up) return;
            }
        }
        drop(n);
    }
}

// ---- start, poll, shutdown ----

namespace {

// Start steps 6 to 14 after the unit record is made; on failure everything
// opened is closed again.
int start_devices(oncore_unit* up) {
    refclock_state* pp = up->clock;
    char serial_name[DEVICE_NAME], pps_name[DEVICE_NAME];
    std::snprintf(serial_name, sizeof serial_name, "/dev/oncore.serial.%d", up->unit);
    std::snprintf(pps_name, sizeof pps_name, "/dev/oncore.pps.%d", up->unit);

    struct stat serial_st {
    }, pps_st{};
    if (stat(serial_name, &serial_st) < 0) {
        oncore_log_f(up, LOG_ERR, "Can't stat fd1 (%s)", serial_name);
        return 0;
    }
    bool same = true;
    // A missing PPS device is only logged here. The open below then decides whether the start
    // fails.
    if (stat(pps_name, &pps_st) < 0) {
        oncore_log_f(up, LOG_ERR, "Can't stat fd2 (%s) %d %m", pps_name, errno);
        same = false;
    }
    const int fd1 = refclock_open(serial_name, B9600, LINE_RAW);
    // Zero counts as failure too, so serial_fd is only ever set to a positive descriptor.
    if (fd1 <= 0) {
        oncore_log_f(up, LOG_ERR, "Can't open fd1 (%s)", serial_name);
        return 0;
    }
    up->serial_fd = fd1;
    // Equal device and inode numbers mean both names lead to one device, for example through a
    // link. It is then opened once and the descriptor shared, which release_devices must notice so
    // as not to close it twice.
    same = same && serial_st.st_dev == pps_st.st_dev && serial_st.st_ino == pps_st.st_ino;
    if (same) {
        up->pps_fd = fd1;
    } else {
        // Never created, never a controlling terminal, never blocking.
        const int fd2 = open(pps_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd2 < 0) {
            oncore_log_f(up, LOG_ERR, "Can't open fd2 (%s)", pps_name);
            return 0;
        }
        up->pps_fd = fd2;
    }
    if (time_pps_create(up->pps_fd, &up->pps_handle) < 0) {
        // Null tells release_devices that there is no handle to destroy.
        up->pps_handle = nullptr;
        oncore_log(up, LOG_ERR, "exit, PPSAPI not found in kernel");
        return 0;
    }
    oncore_read_config(up);
    if (!oncore_ppsapi(up)) return 0;

    pp->io.receive = oncore_receive;
    pp->io.peer = up->assoc;
    pp->io.read_size = 0;
    pp->io.fd = up->serial_fd;
    if (!io_addclock(&pp->io)) {
        oncore_log(up, LOG_ERR, "can't do io_addclock");
        // Marks the descriptor as not registered, so that release_devices closes serial_fd itself
        // instead of calling io_closeclock.
        pp->io.fd = -1;
        return 0;
    }
    return 1;
}

// The descriptors and handle of a unit, each released once.
void release_devices(oncore_unit* up) {
    refclock_state* pp = up->clock;
    if (up->pps_handle != nullptr) time_pps_destroy(up->pps_handle);
    up->pps_handle = nullptr;
    // A registered descriptor was closed by io_closeclock already.
    const bool registered = pp != nullptr && pp->io.fd == up->serial_fd;
    if (pp != nullptr && pp->io.fd != -1) io_closeclock(&pp->io);
    if (up->pps_fd != -1 && up->pps_fd != up->serial_fd) close(up->pps_fd);
    if (up->serial_fd != -1 && !registered) close(up->serial_fd);
    if (up->status_fd > 0) close(up->status_fd);
    up->serial_fd = up->pps_fd = -1;
    up->status_fd = 0;
}

} // namespace

int oncore_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    auto* up = new oncore_unit;
    oncore_init_unit(up, unit, p);

    p->assoc_flags &= ~FLAG_PPS;
    // Both are powers of two in seconds: a precision of 2^-26 is about 15 ns, and equal poll
    // limits of 4 fix the interval at 16 s.
    p->precision = -26;
    p->minpoll = 4;
    p->maxpoll = 4;
    pp->description = "Motorola Oncore GPS Receiver";
    pp->refid = refclock_refid("GPS");

    oncore_log(up, LOG_NOTICE, "ONCORE DRIVER -- CONFIGURING");
    up->state = ONCORE_NO_IDEA;
    oncore_log(up, LOG_NOTICE, "state = ONCORE_NO_IDEA");

    // The unit is not yet stored in driver_unit, so on failure it can be deleted here without
    // leaving a pointer to it behind.
    if (!start_devices(up)) {
        release_devices(up);
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    oncore_init_shmem(up);

    up->state = ONCORE_CHECK_ID;
    oncore_log(up, LOG_NOTICE, "state = ONCORE_CHECK_ID");
    // Arms the countdown in oncore_poll: three polls resend Cj and the fourth shuts the driver
    // down, unless oncore_msg_Cj clears it first.
    up->id_timeout = 4;
    oncore_sendmsg(up, oncore_cmd_Cg);
    oncore_sendmsg(up, oncore_cmd_Cj);
    up->poll_countdown = 2;
    return 1;
}

// Deletes the unit, so a caller holding it must not touch it afterwards. Clearing driver_unit is
// also how oncore_consume learns that a handler ended the driver. A second call finds no unit and
// closes at most a descriptor still registered.
void oncore_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp == nullptr) return;
    oncore_unit* up = oncore_unit_of(p);
    if (up == nullptr) {
        if (pp->io.fd != -1) io_closeclock(&pp->io);
        return;
    }
    release_devices(up);
    pp->driver_unit = nullptr;
    delete up;
}

// While id_timeout runs, a poll serves only the identification exchange and is not counted in
// polls. After that, each poll lowers poll_countdown, and one that finds it at zero reports a
// timeout.
void oncore_poll(int unit, peer* p) {
    oncore_unit* up = oncore_unit_of(p);
    if (up == nullptr) return;
    if (up->id_timeout != 0) {
        --up->id_timeout;
        if (up->id_timeout != 0) {
            oncore_sendmsg(up, oncore_cmd_Cj);
            oncore_log(up, LOG_WARNING, "Oncore: Resend @@Cj");
        } else {
            oncore_log(up, LOG_ERR, "Oncore: No response from @@Cj, shutting down driver");
            oncore_shutdown(unit, p);
        }
        // Needed after the shutdown branch as well, since up is deleted by then.
        return;
    }
    if (up->poll_countdown == 0)
        refclock_report(p, CEVNT_TIMEOUT);
    else
        --up->poll_countdown;
    ++p->procptr->polls;
    up->polled = 1;
}

const refclock_driver refclock_oncore{
    .start = oncore_start,
    .shutdown = oncore_shutdown,
    .poll = oncore_poll,
    .control = nullptr,
    .init = nullptr,
    .buginfo = nullptr,
    .timer = nullptr,
};
