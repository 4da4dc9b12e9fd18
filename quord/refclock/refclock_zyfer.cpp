// Type 42, the Zyfer GPStarplus receiver: it sends a "!TIME" message once
// a second, which may arrive over several reads; each poll lets the next
// good message deliver the samples.
#include "refclock/refclock_zyfer.h"

#include <syslog.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_scan.h"

namespace {

// Rebuilds fixed-length messages from raw reads and turns the good ones into samples.
// zyfer_receive collects text in a_lastcode, with lencode as the fill level kept between calls,
// and passes each full message to take_message. That processes every good message but calls
// refclock_receive only when zyfer_poll has set polled. It also refills poll_countdown, which
// zyfer_poll runs down to notice silence.
constexpr int8_t ZYFER_PRECISION = -20;
constexpr int ZYFER_COUNTDOWN = 2;
constexpr long ZYFER_TIME_MODE = 2; // UTC
constexpr long ZYFER_OPERATION_MODE = 1;

zyfer_unit* unit_of(peer* p) {
    return static_cast<zyfer_unit*>(p->procptr->driver_unit);
}

// Appends the buffer's printable octets (top bit cleared) to what is
// gathered, as many as a_lastcode holds.
void gather(refclock_state* pp, const recvbuf* rb) {
    // The reported length is held to the buffer's size, so a negative or too large value cannot
    // lead the loop outside it.
    const int n = std::clamp<int>(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    for (int i = 0; i < n && pp->lencode < BMAX - 1; ++i) {
        const auto c = static_cast<char>(rb->recv_buffer[i] & 0x7F);
        if (c >= ' ' && c <= '~') pp->a_lastcode[pp->lencode++] = c;
    }
    pp->a_lastcode[pp->lencode] = '\0';
}

// One whole message of 29 characters.
void take_message(peer* p, zyfer_unit* up) {
    refclock_state* pp = p->procptr;
    refclock_clockstats(p, pp->a_lastcode);
    long f[8] = {};
    // The 29 characters come out only with one digit in each of the last three fields: 5 for
    // "!TIME", 8 commas, 13 digits of date and time, and 3.
    if (scan_timecode(pp->a_lastcode, "!TIME,%4d,%3d,%2d,%2d,%2d,%d,%d,%d", f) < 8) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    if (f[5] != ZYFER_TIME_MODE) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    // Raises the alarm but gives no sample and leaves the countdown alone, so a receiver that
    // stays in another mode ends in timeouts.
    if (f[7] != ZYFER_OPERATION_MODE) {
        pp->leap = LEAP_ALARM;
        return;
    }
    pp->leap = LEAP_NONE;
    pp->year = static_cast<int>(f[0]);
    pp->day = static_cast<int>(f[1]);
    pp->hour = static_cast<int>(f[2]);
    pp->minute = static_cast<int>(f[3]);
    pp->second = static_cast<int>(f[4]);
    pp->nsec = 0;
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    // Only a processed message gets here; after any failure polled stays set and the next good
    // message answers the poll.
    up->poll_countdown = ZYFER_COUNTDOWN;
    if (up->polled) {
        up->polled = 0;
        refclock_receive(p);
    }
}

int zyfer_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char device[20];
    std::snprintf(device, sizeof device, "/dev/zyfer%d", unit);
    const int fd = refclock_open(device, B9600, LINE_RAW);
    if (fd <= 0) return 0;
    msyslog(LOG_NOTICE, "zyfer(%d) fd: %d dev <%s>", unit, fd, device);
    auto* up = new zyfer_unit{};
    // The unit is attached only after this succeeds, so on failure it can simply be deleted.
    if (!refclock_add_line(p, fd, zyfer_receive)) {
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    p->precision = ZYFER_PRECISION;
    pp->description = "Zyfer GPStarplus";
    pp->refid = refclock_refid("GPS");
    up->poll_countdown = ZYFER_COUNTDOWN;
    up->polled = 0;
    return 1;
}

void zyfer_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void zyfer_poll(int /*unit*/, peer* p) {
    zyfer_unit* up = unit_of(p);
    if (up == nullptr) return;
    // From 2, two polls without a good message pass quietly (2 to 1, 1 to 0); the third and later
    // ones report a timeout.
    if (up->poll_countdown > 0)
        --up->poll_countdown;
    else
        refclock_report(p, CEVNT_TIMEOUT);
    ++p->procptr->polls;
    up->polled = 1;
}

} // namespace

void zyfer_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    zyfer_unit* up = unit_of(p);
    if (up == nullptr) return;
    // A finished message stays in a_lastcode until the next read, and its length marks it as done.
    // The same test discards an overlong text that was refused below.
    if (pp->lencode >= ZYFER_MESSAGE) pp->lencode = 0;
    if (pp->lencode == 0) {
        // A new message must begin its read; a read starting elsewhere is dropped whole, which
        // brings the driver back in step.
        if (rb->recv_length < 1 || rb->recv_buffer[0] != '!') return;
        pp->lencode = refclock_gtlin(rb, pp->a_lastcode, &pp->last_rec);
    } else {
        // last_rec is not touched, so the message keeps the stamp of its first piece.
        gather(pp, rb);
    }
    // Two messages in one read: the text after the 29th character, when it
    // starts with '!', is the next message, received with this one.
    while (pp->lencode >= ZYFER_MESSAGE) {
        const bool next = pp->lencode > ZYFER_MESSAGE && pp->a_lastcode[ZYFER_MESSAGE] == '!';
        if (pp->lencode > ZYFER_MESSAGE && !next) {
            refclock_clockstats(p, pp->a_lastcode);
            refclock_report(p, CEVNT_BADTIME);
            return;
        }
        // Zero-filled, so the copy back of rest_len + 1 octets brings a terminator with it.
        char rest[BMAX] = {};
        const int rest_len = pp->lencode - ZYFER_MESSAGE;
        if (next) {
            std::memcpy(rest, pp->a_lastcode + ZYFER_MESSAGE, static_cast<std::size_t>(rest_len));
            pp->a_lastcode[ZYFER_MESSAGE] = '\0';
            pp->lencode = ZYFER_MESSAGE;
        }
        take_message(p, up);
        if (!next) return;
        std::memcpy(pp->a_lastcode, rest, static_cast<std::size_t>(rest_len) + 1);
        // With 41 characters read, 12 remain: the loop ends and later reads complete them. With
        // 58, the second message is taken in the next round, under the same stamp.
        pp->lencode = rest_len;
    }
}

const refclock_driver refclock_zyfer{zyfer_start, zyfer_shutdown, zyfer_poll, nullptr,
                                     nullptr,     nullptr,        nullptr};
