// Type 31, the Rockwell Jupiter GPS receiver. Asked for a time mark and
// a position every second, it announces in each time mark the time of the
// pulse that follows; the driver pairs each PPS edge with the time the
// previous mark announced. The position names the GPS week.
#include "refclock/refclock_jupiter.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

// As a power of two in seconds, so 2^-18 is about 3.8 microseconds.
constexpr int8_t JUPITER_PRECISION = -18;
// The count of silent polls tolerated. After a message sets it to 2, two polls count it down to 0
// and the third reports a timeout.
constexpr int JUPITER_POLLS_LEFT = 2;
constexpr uint32_t FIRMWARE_BUG_UNITS = 21; // 0.21 s in set-time units
constexpr std::size_t DEBUG_TEXT = 200;

// Message sizes as checked: data and data checksum, the header excluded.
constexpr int PULSE_SIZE = 30;
// The sizes include the two checksum octets, so 100 means 49 data words and 108 means 53. The
// pulse's 30 means 14 words, the last of them at offset 26. Checking the size first is what keeps
// the fixed offsets below inside the data.
constexpr int GPOS_SIZE = 100;
constexpr int ID_SIZE = 108;

// Field offsets in the data.
constexpr std::size_t GPOS_NAV_VALID = 8;
constexpr std::size_t GPOS_WEEK = 16;
constexpr std::size_t GPOS_WEEK_SECS = 18;
// The four text fields lie 20 octets apart, each as long as ID_TEXT; the last ends at 86, within
// the 108 checked.
constexpr std::size_t ID_CHANS = 6;
constexpr std::size_t ID_VERSION = 26;
constexpr std::size_t ID_DATE = 46;
constexpr std::size_t ID_OPTIONS = 66;
constexpr std::size_t ID_TEXT = 20;
constexpr std::size_t PULSE_SET_TIME = 0;
constexpr std::size_t PULSE_UTC_SECS = 16;
constexpr std::size_t PULSE_VALID = 26;
constexpr uint16_t PULSE_VALID_MARK = 0x0001;
constexpr uint16_t PULSE_VALID_UTC = 0x0002;

// Neither reader checks bounds: the caller must have established that off and the octets after it
// lie within d.
uint16_t get_le16(std::span<const uint8_t> d, std::size_t off) {
    return static_cast<uint16_t>(d[off] | (d[off + 1] << 8));
}
// The low word comes first: the octets 78 56 34 12 read as 0x12345678.
uint32_t get_le32(std::span<const uint8_t> d, std::size_t off) {
    return get_le16(d, off) | (uint32_t{get_le16(d, off + 2)} << 16);
}
void put_le16(std::span<uint8_t> d, std::size_t off, uint16_t v) {
    d[off] = static_cast<uint8_t>(v);
    d[off + 1] = static_cast<uint8_t>(v >> 8);
}

// Null until jupiter_start has attached the unit and again after jupiter_shutdown, which is why
// the slots and the receive function test the result.
jupiterunit* unit_of(peer* p) {
    return static_cast<jupiterunit*>(p->procptr->driver_unit);
}

// Every driver message: to clockstats with the clock's address, and with
// debug on to standard output under the function's label.
void jupiter_debug(peer* p, const char* label, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Formatting goes through mvsnprintf because jupiter_start passes %m, so errno must still be that
// of the failed call on entry. Text beyond DEBUG_TEXT characters is cut.
void jupiter_debug(peer* p, const char* label, const char* fmt, ...) {
    char text[DEBUG_TEXT + 1];
    va_list ap;
    va_start(ap, fmt);
    mvsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    refclock_clockstats(p, text);
    if (debug > 0) mprintf("%s: %s\n", label, text);
}

// A receiver's text field: at most 20 octets, up to a NUL, and only what
// prints, so that a field can not break the clockstats line.
struct id_text {
    char s[ID_TEXT + 1];
    // The span must hold 20 octets unless a NUL comes earlier; take_id is reached after the size
    // check that ensures this.
    explicit id_text(std::span<const uint8_t> d) {
        std::size_t i = 0;
        for (; i < ID_TEXT && d[i] != 0; ++i)
            s[i] = d[i] >= 0x20 && d[i] < 0x7f ? static_cast<char>(d[i]) : '?';
        s[i] = '\0';
    }
};

// Unix seconds as ctime shows them, in UTC: 24 characters.
struct time_text {
    // The question mark stays when gmtime_r can not represent the time, so there is a string to
    // print in either case.
    char s[32] = "?";
    explicit time_text(int64_t unix_seconds) {
        const auto t = static_cast<time_t>(unix_seconds);
        tm parts{};
        if (gmtime_r(&t, &parts) != nullptr)
            std::strftime(s, sizeof s, "%a %b %e %H:%M:%S %Y", &parts);
    }
};

// Returns null on success, otherwise a diagnostic in a static buffer that the next failure
// overwrites, so the caller must use it before sending again. A short write is reported and the
// rest of the message is not retried.
const char* jupiter_send(jupiterunit* up, std::span<const uint8_t> msg) {
    static char error[80];
    const ssize_t n = write(up->peer->procptr->io.fd, msg.data(), msg.size());
    if (n < 0) {
        msnprintf(error, sizeof error, "write: %m");
        return error;
    }
    if (static_cast<std::size_t>(n) != msg.size()) {
        std::snprintf(error, sizeof error, "short write (%d != %u)", static_cast<int>(n),
                      static_cast<unsigned>(msg.size()));
        return error;
    }
    return nullptr;
}

// Builds and sends one message; a failure is the requester's diagnostic.
void send_message(jupiterunit* up, const char* label, unsigned what, uint16_t id, uint8_t flags,
                  std::span<const uint16_t> data) {
    // Room for three data words, the most a requester here passes: 10 octets of header, 6 of data
    // and 2 of checksum make 18. A request with more words needs a larger buffer, since
    // jupiter_frame returns 0 when the message does not fit.
    uint8_t msg[JUPITER_HEADER + 2 + 2 * 3];
    const std::size_t n = jupiter_frame(msg, id, flags, data);
    const char* cp = jupiter_send(up, std::span(msg, n));
    if (cp != nullptr) jupiter_debug(up->peer, label, "%u: %s", what, cp);
}

// An interval of 1, as jupiter_config asks, gives the data words 0, 1, 0; an interval of 0 would
// put 1 in the first word instead.
void jupiter_reqmsg(jupiterunit* up, uint16_t id, uint16_t interval) {
    const uint16_t data[3] = {static_cast<uint16_t>(interval == 0 ? 1 : 0), interval, 0};
    send_message(up, "jupiter_reqmsg", id, id, JUPITER_FLAG_LOG, data);
}

// Empty data makes a message of the header alone, with no data checksum after it.
void jupiter_canmsg(jupiterunit* up, uint16_t id) {
    send_message(up, "jupiter_canmsg", id, id, JUPITER_FLAG_CANCEL, {});
}

void jupiter_reqonemsg(jupiterunit* up, uint16_t id) {
    send_message(up, "jupiter_reqonemsg", id, id, JUPITER_FLAG_QUERY, {});
}

void jupiter_platform(jupiterunit* up, uint16_t platform) {
    const uint16_t data[2] = {0, platform};
    send_message(up, "jupiter_platform", platform, JUPITER_I_PLAT, JUPITER_FLAG_PLATFORM, data);
}

// Returns 1 when the capture edge is set and 0 on failure. It reads capture_assert, so that must
// be set before the call. jupiter_start gives up on a 0, while jupiter_control ignores it and
// keeps the clock running.
int jupiter_ppsapi(jupiterunit* up) {
    int capability = 0;
    if (time_pps_getcap(up->pps_handle, &capability) < 0) {
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_getcap failed: %m");
        return 0;
    }
    up->pps_params = pps_params_t{};
    up->pps_params.api_version = PPS_API_VERS_1;
    // Masking with the capability leaves 0 when the source can not capture the wanted edge. The
    // timestamp format is added after the test, because with it the mode would not be 0. A mode
    // left at 0 also makes jupiter_pps report no edge.
    up->pps_params.mode = (up->capture_assert ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR) & capability;
    if (up->pps_params.mode == 0) {
        msyslog(LOG_ERR, "refclock_jupiter: invalid capture edge %d", up->capture_assert);
        return 0;
    }
    up->pps_params.mode |= PPS_TSFMT_TSPEC;
    if (time_pps_setparams(up->pps_handle, &up->pps_params) < 0) {
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_setparams failed: %m");
        return 0;
    }
    if (up->kernel_pps) {
        // The kernel is given the edge alone, so the format bit added above is taken out again and
        // passed as its own argument.
        if (time_pps_kcbind(up->pps_handle, PPS_KC_HARDPPS, up->pps_params.mode & ~PPS_TSFMT_TSPEC,
                            PPS_TSFMT_TSPEC) < 0) {
            msyslog(LOG_ERR, "refclock_jupiter: time_pps_kcbind failed: %m");
            return 0;
        }
        pps_enable = 1;
    }
    if (debug > 0) {
        // Read back so that the line below shows the parameters in force and not merely those
        // requested.
        time_pps_getparams(up->pps_handle, &up->pps_params);
        jupiter_debug(up->peer, "refclock_jupiter",
                      "pps capability 0x%x version %d mode 0x%x kern %d", capability,
                      up->pps_params.api_version, up->pps_params.mode, up->kernel_pps);
    }
    return 1;
}

// ---- the time mark, receive steps 3 to 8 ----

bool is_firmware_repeat(peer* p, jupiterunit* up, std::span<const uint8_t> data) {
    // set_time is replaced even when the mark is dropped, so each mark is compared with the one
    // received just before it. After 100000, a mark at 100020 is 20 units later and counts as a
    // repeat; the next at 100100 is 80 later and passes. The unsigned difference stays right when
    // the counter wraps, and 0 stands for no earlier mark.
    const uint32_t laststime = up->set_time;
    up->set_time = get_le32(data, PULSE_SET_TIME);
    if (laststime == 0 || up->set_time - laststime > FIRMWARE_BUG_UNITS) return false;
    jupiter_debug(p, "jupiter_receive", "avoided firmware bug (stime %.2f, laststime %.2f)",
                  up->set_time * 0.01, laststime * 0.01);
    return true;
}

// The order matters. Repeats go first, so they neither fetch an edge nor advance time_mark. The
// edge is then fetched into last_rec, and the mark is parsed last, because parsing replaces the
// announced time this edge has to be paired with.
void take_pulse(peer* p, jupiterunit* up, std::span<const uint8_t> data, lfp rec) {
    refclock_state* pp = p->procptr;
    if (is_firmware_repeat(p, up, data)) return;

    const bool no_new_edge = jupiter_pps(up) != 0;
    // A message less than early_limit after the pulse announces the next one.
    lfp since_pulse = rec;
    // Negative when the message came sooner after the edge than early_limit. With an edge at
    // 100.0, a message at 100.1 and a limit of 0.2 the result is -0.1, and the edge time moves on
    // to 101.0.
    lfp_sub(since_pulse, pp->last_rec);
    lfp_sub(since_pulse, up->early_limit);
    if (lfp_is_neg(since_pulse)) ++pp->last_rec.seconds;

    // Saved before jupiter_parse_t overwrites it with the time of the pulse still to come.
    const uint32_t last_timecode = up->time_mark;
    const char* cp = jupiter_parse_t(up, data);
    if (cp != nullptr) {
        jupiter_debug(p, "jupiter_receive", "pulse: %s", cp);
        return;
    }
    // The first mark only announces; a mark without its edge pairs with none.
    if (no_new_edge || last_timecode == 0) return;

    // The announced time is in Unix seconds and the filter takes NTP seconds, counted from 1900;
    // for example 1700000000 becomes 3908988800. The fraction is 0 because the pulse marks a whole
    // second.
    const lfp code{last_timecode + JAN_1970, 0};
    refclock_process_offset(pp, code, pp->last_rec, pp->fudgetime1);
    // Each paired edge adds a sample, but the samples are handed on once per poll, at the first
    // good pair after it.
    if (up->poll_pending) {
        up->poll_pending = 0;
        pp->last_ref = pp->last_rec;
        refclock_receive(p);
        refclock_report(p, CEVNT_NOMINAL);
    }
}

// want_id tells a reply that jupiter_config asked for from any other. The flag is cleared by the
// first reply, so a second one without a new request sets the receiver up again.
void take_id(peer* p, jupiterunit* up, std::span<const uint8_t> data, bool* reset) {
    const id_text chans(data.subspan(ID_CHANS)), version(data.subspan(ID_VERSION)),
        date(data.subspan(ID_DATE)), options(data.subspan(ID_OPTIONS));
    jupiter_debug(p, "jupiter_receive", "%s chan ver %s, %s (%s)", chans.s, version.s, date.s,
                  options.s);
    msyslog(LOG_DEBUG, "jupiter_receive: %s chan ver %s, %s (%s)", chans.s, version.s, date.s,
            options.s);
    if (up->want_id) {
        up->want_id = 0;
        return;
    }
    // Not asked for by the configuration: the receiver restarted, or a poll
    // asked a silent one.
    jupiter_debug(p, "jupiter_receive", "reset receiver");
    // This empties the stream, message included. Reporting the reset makes jupiter_receive stop
    // there; otherwise it would subtract the message's length from a stream_len of 0 and get a
    // negative one.
    jupiter_config(up);
    *reset = true;
}

// One checked message of length len at the start of the stream; true when
// the rest of the stream is to be discarded.
bool dispatch(peer* p, jupiterunit* up, int len, lfp rec) {
    const std::span<const uint8_t> msg(up->stream, static_cast<std::size_t>(len));
    const uint16_t id = get_le16(msg, 2);
    // Data plus data checksum, to be compared with the sizes above; a message of the header alone
    // gives 0. A message of the wrong size is reported and left unparsed, yet still removed from
    // the stream by the caller.
    const int size = len - static_cast<int>(JUPITER_HEADER);
    const auto data = msg.subspan(JUPITER_HEADER);
    bool reset = false;
    switch (id) {
    case JUPITER_O_PULSE:
        if (size != PULSE_SIZE) {
            jupiter_debug(p, "jupiter_receive", "pulse: len %d != %u", size, PULSE_SIZE);
            refclock_report(p, CEVNT_BADREPLY);
            break;
        }
        take_pulse(p, up, data, rec);
        break;
    case JUPITER_O_GPOS:
        if (size != GPOS_SIZE) {
            jupiter_debug(p, "jupiter_receive", "gpos: len %d != %u", size, GPOS_SIZE);
            refclock_report(p, CEVNT_BADREPLY);
            break;
        }
        // A position without a valid solution is logged and not reported as a clock event; the
        // parser has by then cleared the stored position.
        if (const char* cp = jupiter_parse_gpos(up, data); cp != nullptr)
            jupiter_debug(p, "jupiter_receive", "gpos: %s", cp);
        break;
    case JUPITER_O_ID:
        if (size != ID_SIZE) {
            jupiter_debug(p, "jupiter_receive", "id: len %d != %u", size, ID_SIZE);
            refclock_report(p, CEVNT_BADREPLY);
            break;
        }
        take_id(p, up, data, &reset);
        break;
    default:
        jupiter_debug(p, "jupiter_receive", "unknown message id %d", id);
        break;
    }
    return reset;
}

// ---- the driver's slots ----

void jupiter_shutdown(int /*unit*/, peer* p) {
    // Also the way out of jupiter_start once the unit is attached. The PPS handle was created on
    // the line's descriptor, so it is destroyed before the line is closed. Clearing driver_unit
    // turns later calls into no-ops.
    refclock_state* pp = p->procptr;
    jupiterunit* up = unit_of(p);
    if (up == nullptr) return;
    if (up->pps_handle != nullptr) {
        time_pps_destroy(up->pps_handle);
        up->pps_handle = nullptr;
    }
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete up;
    pp->driver_unit = nullptr;
}

int jupiter_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char gpsdev[20];
    std::snprintf(gpsdev, sizeof gpsdev, "/dev/gps%d", unit);
    const int fd = refclock_open(gpsdev, B9600, LINE_RAW);
    if (fd <= 0) {
        jupiter_debug(p, "jupiter_start", "open %s: %m", gpsdev);
        return 0;
    }
    auto* up = new jupiterunit{};
    up->peer = p;
    pp->io.receive = jupiter_receive;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = fd;
    // On failure the unit is not attached yet, so the descriptor and the unit are released here by
    // hand and not through jupiter_shutdown.
    if (!io_addclock(&pp->io)) {
        close(fd);
        pp->io.fd = -1;
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    p->precision = JUPITER_PRECISION;
    pp->description = "Rockwell Jupiter GPS Receiver";
    pp->refid = refclock_refid("GPS");
    up->capture_assert = 1;
    up->kernel_pps = 0;

    // A line without PPS support does not stop the start: the handle stays null, jupiter_pps then
    // finds no edge, and messages are still read but yield no samples. A handle whose edge can not
    // be set does end the start.
    if (time_pps_create(fd, &up->pps_handle) < 0) {
        up->pps_handle = nullptr;
        msyslog(LOG_ERR, "refclock_jupiter: time_pps_create failed: %m");
    } else if (!jupiter_ppsapi(up)) {
        jupiter_shutdown(unit, p);
        return 0;
    }
    jupiter_config(up);
    return 1;
}

void jupiter_poll(int /*unit*/, peer* p) {
    jupiterunit* up = unit_of(p);
    if (up == nullptr) return;
    // Any complete message refills this count in jupiter_receive, so reaching 0 means that nothing
    // intact came in between. The identification request below is then repeated at each poll until
    // something does.
    if (up->polls_left > 0) {
        --up->polls_left;
    } else {
        refclock_report(p, CEVNT_TIMEOUT);
        // Its reply is not expected, so it resets the receiver.
        jupiter_reqonemsg(up, JUPITER_O_ID);
        up->want_id = 0;
    }
    up->poll_pending = 1;
    ++p->procptr->polls;
}

void jupiter_control(int /*unit*/, const clock_stat* /*in*/, clock_stat* /*out*/, peer* p) {
    refclock_state* pp = p->procptr;
    jupiterunit* up = unit_of(p);
    if (up == nullptr) return;
    // The sign of fudgetime2 is dropped, as the limit is a length of time after the pulse.
    up->early_limit = lfp_from_double(std::fabs(pp->fudgetime2));
    up->capture_assert = (pp->fudge_flags & CLK_FLAG3) == 0;
    // Without a handle there is nothing to set: not an error at every read
    // of the clock's variables.
    if (up->pps_handle != nullptr) jupiter_ppsapi(up);
    // Kept before the update, since the test needs the flags as last seen. Only a change of flag
    // 2, the mobile setting, restarts the receiver; flag 3 merely selects the other edge, which
    // was done above.
    const uint8_t old_flags = up->seen_flags;
    up->seen_flags = pp->fudge_flags;
    if ((old_flags ^ pp->fudge_flags) & CLK_FLAG2) {
        jupiter_debug(p, "jupiter_control", "mode switch: reset receiver");
        jupiter_config(up);
    }
}

} // namespace

// The two's complement of the sum of the little-endian words, so the words and their checksum add
// up to 0 modulo 65536. The words 1 and 2 give 0xFFFD. An odd last octet is left out.
uint16_t jupiter_cksum(std::span<const uint8_t> words) {
    uint16_t sum = 0;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2)
        sum = static_cast<uint16_t>(sum + get_le16(words, i));
    return static_cast<uint16_t>(-sum);
}

// Returns the message's length, or 0 with nothing written when there are too many words or out is
// too small. No data gives 10 octets, three words give 18.
std::size_t jupiter_frame(std::span<uint8_t> out, uint16_t id, uint8_t flags,
                          std::span<const uint16_t> data) {
    const std::size_t n = data.size();
    const std::size_t size = n == 0 ? JUPITER_HEADER : JUPITER_HEADER + 2 * n + 2;
    if (n > JUPITER_MAX_WORDS || out.size() < size) return 0;
    // Stored low octet first, this puts FF 81 on the line, the order has_sync looks for.
    put_le16(out, 0, 0x81FF);
    put_le16(out, 2, id);
    put_le16(out, 4, static_cast<uint16_t>(n));
    out[6] = 0; // request identifier
    out[7] = flags;
    // Covers the four header words before it, so it must come after they are all filled in.
    put_le16(out, 8, jupiter_cksum(out.first(8)));
    if (n == 0) return size;
    for (std::size_t i = 0; i < n; ++i)
        put_le16(out, JUPITER_HEADER + 2 * i, data[i]);
    put_le16(out, JUPITER_HEADER + 2 * n, jupiter_cksum(out.subspan(JUPITER_HEADER, 2 * n)));
    return size;
}

// Returns the length of a complete, checked message at the start of the stream and leaves it there
// for the caller to remove. A 0 means either that more input is needed, with the stream kept, or
// that a fault has emptied it.
int jupiter_recv(jupiterunit* up) {
    peer* p = up->peer;
    const auto header = static_cast<int>(JUPITER_HEADER);
    const auto has_sync = [up] { return up->stream[0] == 0xFF && up->stream[1] == 0x81; };
    // A fault in what was received: all of it goes.
    const auto discard = [p, up](const char* why) {
        jupiter_debug(p, "jupiter_recv", "%s", why);
        up->stream_len = 0;
        return 0;
    };
    // Step 1: a header's worth.
    if (up->stream_len < header) return 0;
    // Step 2: the sync word first.
    if (!has_sync()) {
        jupiter_debug(p, "jupiter_recv", "syncing");
        int i = 0;
        // Looking at pairs leaves a last single octet in place, as it may be the first half of a
        // sync word whose other half is still to come. From 12 34 FF 81 the search stops at 2 and
        // the message moves to the front. Since each step needs two octets, i can not pass
        // stream_len.
        while (up->stream_len - i >= 2) {
            if (up->stream[i] != 0xFF)
                ++i;
            else if (up->stream[i + 1] == 0x81)
                break;
            else
                i += 2;
        }
        up->stream_len -= i;
        std::memmove(up->stream, up->stream + i, static_cast<std::size_t>(up->stream_len));
        // The length is tested first, because has_sync reads two octets that may be left over from
        // before the move.
        if (up->stream_len < header || !has_sync()) return 0;
    }
    // Step 3: the header's checksum, and a size that can fit the stream
    // (waiting for one that never can would stall it).
    const std::span<const uint8_t> s(up->stream, static_cast<std::size_t>(up->stream_len));
    if (jupiter_cksum(s.first(8)) != get_le16(s, 8)) return discard("bad header checksum!");
    const unsigned n = get_le16(s, 4);
    if (n > JUPITER_MAX_WORDS) {
        char why[48];
        std::snprintf(why, sizeof why, "bad header: %u data words", n);
        return discard(why);
    }
    // Step 4: the data and their checksum.
    if (n == 0) return header;
    const int size = header + static_cast<int>(2 * n + 2);
    // The partial message stays, and its header is checked again when the next input arrives.
    if (up->stream_len < size) return 0;
    if (jupiter_cksum(s.subspan(JUPITER_HEADER, 2 * n)) != get_le16(s, JUPITER_HEADER + 2 * n))
        return discard("bad payload checksum!");
    return size;
}

void jupiter_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    jupiterunit* up = unit_of(p);
    if (up == nullptr) return;
    // Both bounds guard the copy: the length is held to the buffer's size, and then to the room
    // left in the stream. What does not fit is not kept.
    const int length = std::clamp<int>(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    const int room = JUPITER_STREAM - up->stream_len;
    const int taken = std::min(length, room);
    std::memcpy(up->stream + up->stream_len, rb->recv_buffer, static_cast<std::size_t>(taken));
    up->stream_len += taken;

    // A message of the header alone is complete at exactly 10 octets.
    while (up->stream_len >= static_cast<int>(JUPITER_HEADER)) {
        // One read may complete several messages or none, so the loop runs until jupiter_recv
        // finds no whole one. All messages completed by a read share its receive time.
        const int len = jupiter_recv(up);
        if (len == 0) break;
        up->polls_left = JUPITER_POLLS_LEFT;
        if (dispatch(p, up, len, rb->recv_time)) {
            up->stream_len = 0;
            break;
        }
        up->stream_len -= len;
        std::memmove(up->stream, up->stream + len, static_cast<std::size_t>(up->stream_len));
    }
}

// Clears what was learned from the receiver, then sets the receiver up anew; used at the start, on
// an unexpected identification and when the mobile setting changes. Failures to send are logged
// and the result is still 1.
int jupiter_config(jupiterunit* up) {
    peer* p = up->peer;
    refclock_state* pp = p->procptr;
    jupiter_debug(p, "jupiter_config", "init receiver");
    up->seen_flags = pp->fudge_flags;
    up->mobile = (pp->fudge_flags & CLK_FLAG2) != 0;
    if (up->mobile) jupiter_debug(p, "jupiter_config", "mobile platform");
    up->polls_left = JUPITER_POLLS_LEFT;
    up->poll_pending = 0;
    // Week 0 stands for unknown: until a valid position arrives, jupiter_parse_t refuses time
    // marks.
    up->pos_week = up->pos_week_secs = up->gps_week = 0;
    // A value meaning no earlier mark, which keeps the first one from being logged as a jump.
    up->last_week_secs = JUPITER_NO_WEEK_SECS;
    // With no announced time, the next mark pairs with no edge, so a pulse from before the reset
    // is not matched with a time from after it.
    up->time_mark = 0;
    up->set_time = 0;
    up->stream_len = 0;

    // Cancelling everything comes before the requests, or it would cancel those as well.
    jupiter_canmsg(up, JUPITER_ALL);
    jupiter_reqonemsg(up, JUPITER_O_ID);
    up->want_id = 1;
    jupiter_reqmsg(up, JUPITER_O_PULSE, 1);
    jupiter_reqmsg(up, JUPITER_O_GPOS, 1);
    jupiter_platform(up, up->mobile ? JUPITER_PLATFORM_MOVING : JUPITER_PLATFORM_STATIC);
    return 1;
}

// Returns 0 when a new edge has been stored in last_rec and 1 when there is none, which covers a
// missing handle, a failed fetch and an edge already seen.
int jupiter_pps(jupiterunit* up) {
    if (up->pps_handle == nullptr) return 1;
    // Copied before the fetch overwrites it. An unchanged sequence number means no edge since the
    // last call, and the zero timeout makes the fetch return at once instead of waiting for one.
    const pps_info_t previous = up->pps_info;
    const timespec no_wait{0, 0};
    if (time_pps_fetch(up->pps_handle, PPS_TSFMT_TSPEC, &up->pps_info, &no_wait) < 0) return 1;
    timespec edge;
    if (up->pps_params.mode & PPS_CAPTUREASSERT) {
        if (up->pps_info.assert_sequence == previous.assert_sequence) return 1;
        edge = up->pps_info.assert_tu.tspec;
    } else if (up->pps_params.mode & PPS_CAPTURECLEAR) {
        if (up->pps_info.clear_sequence == previous.clear_sequence) return 1;
        edge = up->pps_info.clear_tu.tspec;
    } else {
        return 1;
    }
    // A second guard against using an edge twice: the sequence number has moved but the timestamp
    // is the same.
    if (edge.tv_sec == up->last_edge.tv_sec && edge.tv_nsec == up->last_edge.tv_nsec) return 1;
    up->last_edge = edge;
    lfp& rec = up->peer->procptr->last_rec;
    rec.seconds = static_cast<uint32_t>(edge.tv_sec + JAN_1970);
    rec.fraction = tspec_frac_to_lfp_frac(edge.tv_nsec);
    return 0;
}

const char* jupiter_parse_gpos(jupiterunit* up, std::span<const uint8_t> data) {
    // Here 0 means valid. An invalid solution clears the position but leaves gps_week alone, so
    // time marks go on with a week already known.
    if (get_le16(data, GPOS_NAV_VALID) != 0) {
        up->pos_week = up->pos_week_secs = 0;
        return "Navigation solution not valid";
    }
    uint32_t week = get_le16(data, GPOS_WEEK);
    uint32_t secs = get_le32(data, GPOS_WEEK_SECS);
    // Carries whole weeks out of the seconds: week 2300 with 604805 seconds becomes week 2301 with
    // 5.
    week += secs / WEEKSECS;
    secs %= WEEKSECS;
    up->pos_week = week;
    up->pos_week_secs = secs;
    up->gps_week = 0; // named again at the next time mark
    const time_text when(int64_t{week} * WEEKSECS + secs + GPS_EPOCH_UNIX);
    jupiter_debug(up->peer, "jupiter_parse_g", "GPS %.24s (gweek/sweek %u/%u)", when.s, week, secs);
    return nullptr;
}

// Returns null when the mark is usable, otherwise the reason. It needs the week from an earlier
// position, and leaves time_mark unchanged when there is none.
const char* jupiter_parse_t(jupiterunit* up, std::span<const uint8_t> data) {
    peer* p = up->peer;
    refclock_state* pp = p->procptr;
    const uint32_t sweek = get_le32(data, PULSE_UTC_SECS) % WEEKSECS;
    // Two marks in a row across the end of the week, 604799 and then 0. This moves the week on
    // when no position has come between them; after a position the week is worked out afresh
    // instead.
    const bool wrapped = sweek == 0 && up->last_week_secs == WEEKSECS - 1;

    // Step 2: the week, from the position's when not known yet.
    if (up->gps_week == 0) {
        if (up->pos_week == 0) return "jupiter_parse_t: Unknown gweek";
        up->gps_week = up->pos_week;
        // The position and the mark may fall on either side of a week's end, and a gap of more
        // than half a week shows it. With the position at 604799 of week 2300 and the mark at 0,
        // the week is 2301; with the position at 0 of week 2301 and the mark at 604799, it is
        // 2300.
        if (sweek > up->pos_week_secs && sweek - up->pos_week_secs > WEEKSECS / 2)
            --up->gps_week;
        else if (up->pos_week_secs > sweek && up->pos_week_secs - sweek > WEEKSECS / 2)
            ++up->gps_week;
    } else if (wrapped) {
        ++up->gps_week;
        jupiter_debug(p, "jupiter_parse_t", "NEW gps week %u", up->gps_week);
    }

    // Step 3: the seconds of week go up by one.
    if (sweek == up->last_week_secs) {
        jupiter_debug(p, "jupiter_parse_t", "gps sweek not incrementing (%d)",
                      static_cast<int>(sweek));
    } else if (up->last_week_secs != JUPITER_NO_WEEK_SECS && sweek != up->last_week_secs + 1 &&
               !wrapped) {
        jupiter_debug(p, "jupiter_parse_t", "gps sweek jumped (was %d, now %d)",
                      static_cast<int>(up->last_week_secs), static_cast<int>(sweek));
    }
    up->last_week_secs = sweek;

    // Step 4: the time this mark announces; the one before it is now.
    const uint32_t last_timecode = up->time_mark;
    // Week 2300 and second 10 give 1391040010 seconds since the GPS epoch, which is 1707004810 in
    // Unix time.
    up->time_mark = up->gps_week * WEEKSECS + sweek + GPS_EPOCH_UNIX;
    if (last_timecode == 0) {
        jupiter_debug(p, "jupiter_parse_t", "UTC <none> (gweek/sweek %u/%u)", up->gps_week, sweek);
    } else {
        const time_text when(last_timecode);
        jupiter_debug(p, "jupiter_parse_t", "UTC %.24s (gweek/sweek %u/%u)", when.s, up->gps_week,
                      sweek);
        // The broken-down time is that of the previous mark, the same one take_pulse pairs with
        // the edge. The day is counted from 1 within the year, while tm_yday starts at 0.
        const auto t = static_cast<time_t>(last_timecode);
        tm parts{};
        if (gmtime_r(&t, &parts) != nullptr) {
            pp->year = parts.tm_year + 1900;
            pp->day = parts.tm_yday + 1;
            pp->hour = parts.tm_hour;
            pp->minute = parts.tm_min;
            pp->second = parts.tm_sec;
        }
    }

    // Step 5: the receiver's own verdict.
    const uint16_t valid = get_le16(data, PULSE_VALID);
    // Both bits must be set: 0x0003 passes, 0x0001 fails the second test and 0x0002 the first.
    if (!(valid & PULSE_VALID_MARK)) {
        refclock_report(p, CEVNT_BADTIME);
        return "time mark not valid";
    }
    if (!(valid & PULSE_VALID_UTC)) {
        refclock_report(p, CEVNT_BADTIME);
        return "time mark not sync'ed to UTC";
    }
    return nullptr;
}

// The entries go by position, so they must keep the order of refclock_driver's members; the slots
// this driver does not fill are null.
const refclock_driver refclock_jupiter{
    jupiter_start, jupiter_shutdown, jupiter_poll, jupiter_control, nullptr, nullptr, nullptr};
