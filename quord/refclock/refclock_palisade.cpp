// Type 29, Trimble GPS timing receivers over TSIP. In event mode each poll
// pulses RTS and stamps the pulse; the receiver answers with the exact
// time of the pulse. In synchronous mode (flag2) the receiver sends a
// timing packet each second, stamped at its first octet. The Praecis
// answers a text status command first, and is pulsed once that reply is in.
#include "refclock/refclock_palisade.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/modem_lines.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

// A power of two in seconds: 2^-20 is about one microsecond.
constexpr int8_t PALISADE_PRECISION = -20;
// Poll intervals are exponents too: 4 is 16 s and 5 is 32 s.
constexpr uint8_t PALISADE_MINPOLL = 4;
constexpr uint8_t PALISADE_MAXPOLL = 5;
// Stored in awaiting at each poll. A positive value means an answer is still wanted, 0 that one
// was taken, and -1 that a bad packet or bad time ended the wait.
constexpr int AWAITING_POLL = 2;
constexpr std::size_t COMMAND_ROOM = 100;
constexpr double WEEK_SECONDS = 604800.0;

// Packet identifiers and 0x8F subcodes.
constexpr uint8_t PACKET_SUPER = 0x8F;
constexpr uint8_t PACKET_SUPER_SET = 0x8E;
constexpr uint8_t SUB_COMPREHENSIVE = 0x0B;
constexpr uint8_t SUB_PRIMARY_UTC = 0xAD;
constexpr uint8_t SUB_PRIMARY_TIMING = 0xAB;
constexpr uint8_t SUB_SUPPLEMENTAL = 0xAC;

// The lengths count the octets after the identifier, so the subcode at d[0] is included and the
// offsets used below start from it.
constexpr int LEN_COMPREHENSIVE = 74;
constexpr int LEN_PRIMARY_UTC = 22;
constexpr int LEN_PRIMARY_TIMING = 17;
constexpr int LEN_SUPPLEMENTAL = 68;
constexpr int LEN_ACUTIME_41 = 10; // time of week, week, UTC offset

// Indexed by the status octet once it is cut to 14, so the table must keep 15 entries.
constexpr const char* tracking_status[15] = {
    "Doing Fixes",   "Good 1SV",     "Approx. 1SV", "Need Time",     "Need INIT",
    "PDOP too High", "Bad 1SV",      "0SV Usable",  "1SV Usable",    "2SV Usable",
    "3SV Usable",    "No Integrity", "Diff Corr",   "Overdet Clock", "Invalid",
};
constexpr bool status_tracks(int status) {
    return !((status >= 2 && status <= 7) || status == 11 || status == 12);
}

// Null once palisade_shutdown has run, which is why palisade_io and palisade_poll test the result
// before using it.
palisade_unit* unit_of(peer* p) {
    return static_cast<palisade_unit*>(p->procptr->driver_unit);
}

// Lines on standard output that the receiver's packets cause: with debug
// on every one, else at most one a minute of each kind, so that a talking
// device can not flood the daemon's output.
struct print_limit {
    // Tells a limiter that has never printed from one whose last line came at second 0.
    bool printed = false;
    int64_t at = 0; // monotonic seconds of the last line
};
// A true answer is also recorded as a printed line, so ask once per message or block. The
// monotonic clock keeps the window right when the daemon steps the system time.
bool may_print(print_limit& limit) {
    if (debug > 0) return true;
    timespec now{};
    sys_clock_iface().clock_gettime(CLOCK_MONOTONIC, &now);
    if (limit.printed && now.tv_sec - limit.at < LOG_LIMIT_WINDOW) return false;
    limit.printed = true;
    limit.at = now.tv_sec;
    return true;
}
// Declared apart from its definition because GCC does not accept an attribute after the parameter
// list of a definition. It lets the compiler check the arguments against the format.
void print_limited(print_limit& limit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void print_limited(print_limit& limit, const char* fmt, ...) {
    if (!may_print(limit)) return;
    va_list ap;
    va_start(ap, fmt);
    mvfprintf(stdout, fmt, ap);
    va_end(ap);
}

// These are shared by all units of the driver: a line caused by one receiver also holds back the
// same kind of line from another.
print_limit port_b_lines, bad_packet_lines, offset_lines, tracking_lines, almanac_lines, info_lines,
    flag_lines, process_lines;

// ---- big-endian numbers of the packets ----

int16_t getint(std::span<const uint8_t> d, std::size_t off) {
    // Signed: FF FF gives -1. None of these readers checks the offset, so a caller must have
    // tested the packet's length first.
    return static_cast<int16_t>((d[off] << 8) | d[off + 1]);
}
int32_t getlong(std::span<const uint8_t> d, std::size_t off) {
    // Each octet is widened to unsigned before the shift, since a promoted int shifted by 24 could
    // run into the sign bit.
    return static_cast<int32_t>((uint32_t{d[off]} << 24) | (uint32_t{d[off + 1]} << 16) |
                                (uint32_t{d[off + 2]} << 8) | d[off + 3]);
}
// The first octet ends up most significant whatever the host's byte order, so 3F F0 followed by
// six zero octets is 1.0. The bits may also form a NaN or an infinity, so callers check the range
// before converting to an integer.
double getdbl(std::span<const uint8_t> d, std::size_t off) {
    uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i)
        bits = (bits << 8) | d[off + i];
    return std::bit_cast<double>(bits);
}
// For years and flag words, where the sign must not spread: 07 E8 is 2024.
uint16_t getword(std::span<const uint8_t> d, std::size_t off) {
    return static_cast<uint16_t>(getint(d, off));
}

// ---- commands to the receiver ----

struct command {
    uint8_t buf[COMMAND_ROOM];
    std::size_t len = 0;
    void put(uint8_t c) {
        // An octet that finds the buffer full is dropped. The commands built here take nine octets
        // at most, framing included.
        if (len < sizeof buf) buf[len++] = c;
    }
};

// Starts a packet and forgets the previous one, so a single command object can serve several
// commands in turn. The identifier and subcode go in without DLE doubling.
void sendsupercmd(command& cmd, uint8_t c1, uint8_t c2) {
    cmd.len = 0;
    cmd.put(TSIP_DLE);
    cmd.put(c1);
    cmd.put(c2);
}
void sendbyte(command& cmd, uint8_t b) {
    // A DLE among the data is doubled so that the receiver does not take it for framing;
    // parse_octet undoes the same doubling on input.
    if (b == TSIP_DLE) cmd.put(TSIP_DLE);
    cmd.put(b);
}
void sendint(command& cmd, uint16_t a) {
    sendbyte(cmd, static_cast<uint8_t>(a >> 8));
    sendbyte(cmd, static_cast<uint8_t>(a));
}
// Closes the packet and sends it. The trailer uses put, because sendbyte would double its DLE and
// turn the end mark into data. A short write counts as a failure.
int sendetx(command& cmd, int fd) {
    cmd.put(TSIP_DLE);
    cmd.put(TSIP_ETX);
    const ssize_t n = write(fd, cmd.buf, cmd.len);
    return n == static_cast<ssize_t>(cmd.len) ? 0 : -1;
}

// Timing packets only, on the Thunderbolt's serial port.
void init_thunderbolt(int fd) {
    command cmd;
    sendsupercmd(cmd, PACKET_SUPER_SET, 0xA2);
    sendbyte(cmd, 0x03);
    sendetx(cmd, fd);
    sendsupercmd(cmd, PACKET_SUPER_SET, 0xA5);
    // Sent high octet first, so the whole command is DLE 8E A5 00 05 DLE ETX.
    sendint(cmd, 0x5);
    sendetx(cmd, fd);
}

// Sends DLE 8E A5 02 00 00 00 DLE ETX and does not wait for a reply.
void init_acutime(int fd) {
    command cmd;
    sendsupercmd(cmd, PACKET_SUPER_SET, 0xA5);
    sendbyte(cmd, 0x02);
    sendbyte(cmd, 0x00);
    sendbyte(cmd, 0x00);
    sendbyte(cmd, 0x00);
    sendetx(cmd, fd);
}

// ---- decoding ----

int bad_packet(peer* p, palisade_unit* up) {
    // The view starts after the identifier and may be empty, hence the size tests in the message
    // below.
    const std::span<const uint8_t> d(up->packet + 1, static_cast<std::size_t>(up->packet_len));
    refclock_report(p, CEVNT_BADREPLY);
    // Ends the wait: later packets give no sample until the next poll, and that poll does not
    // report a timeout on top of this error.
    up->awaiting = -1;
    print_limited(bad_packet_lines, "TSIP_decode: unit %d: bad packet %02x-%02x event %d len %d\n",
                  up->unit_number, up->packet[0], d.empty() ? 0 : d[0],
                  d.size() >= 3 ? getword(d, 1) : 0, up->packet_len);
    // Zero means "no time" to palisade_receive, so decoders can simply return the result of this
    // call.
    return 0;
}

// Like bad_packet, but for a well-formed packet whose time can not be used: the event reported is
// a bad time, not a bad reply.
int bad_time(peer* p, palisade_unit* up) {
    refclock_report(p, CEVNT_BADTIME);
    up->awaiting = -1;
    return 0;
}

// Where a packet keeps its date and time of day.
struct time_fields {
    std::size_t day, month, year, hour, minute, second;
};
// The two packets order the time of day differently: hour, minute, second from offset 11 here, but
// second, minute, hour from offset 10 in the timing packet.
constexpr time_fields PRIMARY_UTC_TIME{14, 15, 16, 11, 12, 13};
constexpr time_fields PRIMARY_TIMING_TIME{13, 14, 15, 12, 11, 10};

// The packet's date and time into the clock's time fields: 1, or a bad
// packet for a month that is none.
int take_time(peer* p, palisade_unit* up, std::span<const uint8_t> d, const time_fields& f,
              int32_t nsec) {
    refclock_state* pp = p->procptr;
    const int day = day_of_year(d[f.day], d[f.month], getword(d, f.year));
    // Tested before anything is stored, so a refused packet leaves the clock's previous date and
    // time as they were.
    if (day < 0) return bad_packet(p, up);
    pp->nsec = nsec;
    pp->day = day;
    pp->year = getword(d, f.year);
    pp->hour = d[f.hour];
    pp->minute = d[f.minute];
    pp->second = d[f.second];
    return 1;
}

// The time of day is computed from the seconds of the week, while the date comes from the packet's
// own day, month and year fields.
int comprehensive_time(peer* p, palisade_unit* up, std::span<const uint8_t> d) {
    refclock_state* pp = p->procptr;
    // Tested before the length, so a packet nobody waits for is ignored without an error report.
    if (up->awaiting <= 0) return 0;
    if (d.size() != LEN_COMPREHENSIVE) return bad_packet(p, up);
    // An offset of zero is taken to mean that the receiver does not know the UTC offset yet.
    if (getint(d, 16) == 0) {
        print_limited(offset_lines, "TSIP_decode: UTC Offset Unknown\n");
        return bad_packet(p, up);
    }
    const double tow = getdbl(d, 3);
    // Not a time of the week (NaN among them): nothing to turn into a time.
    if (!(tow >= 0.0 && tow < WEEK_SECONDS)) return bad_packet(p, up);
    const double whole = std::floor(tow);
    const int day = day_of_year(d[11], d[12], getword(d, 13));
    if (day < 0) return bad_packet(p, up);
    // For example, 400000.25 s into the week leaves 54400 s of the day, which is 15:06:40, with
    // 250000000 ns from the fraction.
    const auto secs = static_cast<long>(whole) % 86400;
    pp->nsec = static_cast<int32_t>((tow - whole) * 1e9);
    pp->hour = static_cast<int>(secs / 3600);
    pp->minute = static_cast<int>((secs % 3600) / 60);
    pp->second = static_cast<int>(secs % 60);
    pp->day = day;
    pp->year = getword(d, 13);
    if (debug > 1)
        mprintf("TSIP_decode: unit %d: latitude %f longitude %f altitude %f\n", up->unit_number,
                getdbl(d, 42) * 180.0 / M_PI, getdbl(d, 50) * 180.0 / M_PI, getdbl(d, 58));
    // Nonzero flags left by a primary UTC packet make this packet yield no time, although the
    // fields above are already filled. The flags are cleared, so the next comprehensive packet
    // counts unless another primary UTC packet sets them again.
    if (up->leap_flags != 0) {
        up->leap_flags = 0;
        return 0;
    }
    // The caller only tells zero from nonzero, so 2 has the same effect there as the 1 of
    // take_time.
    return 2;
}

int primary_utc(peer* p, palisade_unit* up, std::span<const uint8_t> d) {
    refclock_state* pp = p->procptr;
    if (d.size() != LEN_PRIMARY_UTC) return bad_packet(p, up);
    const uint8_t flags = d[19];
    // Kept even when no answer is awaited, because comprehensive_time looks at the flags of the
    // last packet of this kind.
    up->leap_flags = flags;
    if (up->awaiting <= 0) return 0;
    // Cuts larger values to the last entry of tracking_status: a status of 200 becomes 14.
    const int status = std::min<int>(d[18], 14);
    if (!status_tracks(status)) {
        print_limited(tracking_lines, "TSIP_decode: Not Tracking Sats : %s\n",
                      tracking_status[status]);
        return bad_time(p, up);
    }
    // Bit 0x02 announces a leap second and bit 0x01 gives its direction: 0x03 adds one, 0x02
    // deletes one, 0x01 alone means none is due. No bits at all means that the UTC data is
    // missing, and the time is refused.
    if (flags & 0x02) {
        pp->leap = (flags & 0x01) ? LEAP_ADD_SEC : LEAP_DEL_SEC;
    } else if (flags == 0) {
        pp->leap = LEAP_ALARM;
        print_limited(almanac_lines, "TSIP_decode: UTC Almanac unavailable: %d\n", flags);
        return bad_time(p, up);
    } else {
        pp->leap = LEAP_NONE;
    }
    const double fraction = getdbl(d, 3);
    // Written as a negated range so that a NaN, which fails every comparison, is refused before
    // the cast to an integer. A fraction of 0.5 becomes 500000000 ns.
    if (!(fraction >= 0.0 && fraction < 1.0)) return bad_packet(p, up);
    return take_time(p, up, d, PRIMARY_UTC_TIME, static_cast<int32_t>(fraction * 1e9));
}

void print_timing_flags(uint8_t flags) {
    // Asked once for the whole block; asking for each line would let only the first one through.
    if (!may_print(flag_lines)) return;
    mprintf("\nTiming Flags are:\n");
    mprintf("Timing flag value is: 0x%X\n", flags);
    mprintf("%s", (flags & 0x01) ? "\tGetting UTC time\n" : "\tGetting GPS time\n");
    mprintf("%s", (flags & 0x02) ? "\tPPS is from UTC\n" : "\tPPS is from GPS\n");
    mprintf("%s", (flags & 0x04) ? "\tTime is not Set\n" : "\tTime is Set\n");
    mprintf("%s", (flags & 0x08) ? "\tI dont have UTC info\n" : "\tI have UTC info\n");
    mprintf("%s", (flags & 0x10) ? "\tTime is from USER\n\n" : "\tTime is from GPS\n\n");
}

int primary_timing(peer* p, palisade_unit* up, std::span<const uint8_t> d) {
    refclock_state* pp = p->procptr;
    // Here the length is tested before the wait, so a packet of the wrong size is reported even
    // when no answer is due.
    if (d.size() != LEN_PRIMARY_TIMING) return bad_packet(p, up);
    if (up->awaiting <= 0) return 0;
    if (getint(d, 7) == 0) {
        print_limited(offset_lines, "TSIP_decode: UTC Offset Unknown\n");
        return bad_packet(p, up);
    }
    const uint8_t flags = d[9];
    if ((flags & 0x1D) == 0) {
        pp->leap = LEAP_ALARM;
        return bad_time(p, up);
    }
    print_timing_flags(flags);
    // The time is taken as a whole second, so the nanoseconds are zero.
    return take_time(p, up, d, PRIMARY_TIMING_TIME, 0);
}

// Gives no time itself and leaves the wait open. The leap indicator it sets stays in the clock
// state and goes out with a primary timing packet, which does not set one when it is accepted.
int supplemental_timing(peer* p, palisade_unit* up, std::span<const uint8_t> d) {
    if (up->awaiting <= 0) return 0;
    if (d.size() != LEN_SUPPLEMENTAL) return bad_packet(p, up);
    // The word starts at offset 10, so this is the top bit of d[11]. Only an added second is
    // recognized here.
    p->procptr->leap = (getword(d, 10) & 0x0080) ? LEAP_ADD_SEC : LEAP_NONE;
    return 0;
}

int superpacket(peer* p, palisade_unit* up, std::span<const uint8_t> d) {
    // Room for the subcode and the event number that follows it; each decoder then checks its own
    // exact length.
    if (d.size() < 3) return bad_packet(p, up);
    // A periodic packet, not the answer to a pulse.
    if (!(p->procptr->fudge_flags & CLK_FLAG2) && getword(d, 1) == 0) return 0;
    switch (d[0]) {
    case SUB_COMPREHENSIVE:
        return comprehensive_time(p, up, d);
    case SUB_PRIMARY_UTC:
        return primary_utc(p, up, d);
    case SUB_PRIMARY_TIMING:
        return primary_timing(p, up, d);
    case SUB_SUPPLEMENTAL:
        return supplemental_timing(p, up, d);
    default:
        // Other subcodes are ignored without an error, and the wait goes on.
        return 0;
    }
}

// None of these packets carries a time for the clock, so the result is always 0. A case that
// returns 0 directly ignores the packet, while one that breaks out of the switch ends in
// bad_packet.
int other_packet(peer* p, palisade_unit* up, uint8_t id, std::span<const uint8_t> d) {
    switch (id) {
    case 0x42:
    case 0x43:
        print_limited(info_lines, "0x%02X\n", id);
        return 0;
    case 0x41:
        if (up->variant == CLK_THUNDERBOLT) {
            print_limited(info_lines, "Undocumented 0x41 packet on Thunderbolt\n");
        } else if (up->variant == CLK_ACUTIME && d.size() >= LEN_ACUTIME_41 &&
                   may_print(info_lines)) {
            mprintf("GPS TOW: %ld\n", static_cast<long>(getlong(d, 0)));
            mprintf("GPS WN: %d\n", getint(d, 4));
            mprintf("GPS UTC-GPS Offser: %ld\n", static_cast<long>(getlong(d, 6)));
        }
        return 0;
    case 0x46:
        if (up->variant != CLK_ACUTIME || d.size() < 2) break;
        // A healthy receiver's report is ignored like the other notices.
        if (d[1] != 0) return bad_time(p, up);
        return 0;
    case 0x54:
        return 0;
    case 0x6D:
        if (d.empty()) break;
        // For example, 0x84 prints a 3d fix, automatic mode and 8 satellites.
        if (may_print(info_lines)) {
            if ((d[0] & 0x03) == 0x03) mprintf("2d Fix Dimension\n");
            if (d[0] & 0x04) mprintf("3d Fix Dimension\n");
            mprintf("%s", (d[0] & 0x08) ? "Fix Mode is MANUAL\n" : "Fix Mode is AUTO\n");
            mprintf("Tracking %d Satellites\n", (d[0] & 0xF0) >> 4);
        }
        return 0;
    default:
        break;
    }
    return bad_packet(p, up);
}

bool is_port_b_packet(uint8_t id) {
    return id == 0x41 || id == 0x46 || id == 0x4B || id == 0x54 || id == 0x6D;
}

// ---- delivery and the poll ----

void palisade_receive(peer* p) {
    refclock_state* pp = p->procptr;
    palisade_unit* up = unit_of(p);
    // The decoder runs even when no answer is awaited, because it also records leap flags. A
    // sample needs both a decoded time and an open wait.
    if (TSIP_decode(p) == 0 || up->awaiting <= 0) return;
    // Closed before the sample is processed, so one poll yields at most one sample, and a
    // processing failure is not reported again as a timeout.
    up->awaiting = 0;
    const int n = std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode,
                                "%4d %03d %02d:%02d:%02d.%09ld", pp->year, pp->day, pp->hour,
                                pp->minute, pp->second, static_cast<long>(pp->nsec));
    // snprintf returns the length it wanted, or a negative value on failure; the clamp keeps
    // lencode within what the buffer really holds.
    pp->lencode = std::clamp(n, 0, static_cast<int>(sizeof pp->a_lastcode) - 1);
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        print_limited(process_lines, "palisade_receive: unit %d: refclock_process failed!\n",
                      up->unit_number);
        return;
    }
    refclock_clockstats(p, pp->a_lastcode);
    // last_rec was stamped at the pulse or, in synchronous mode, at the packet's first octet.
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
}

log_limit praecis_overflow{"Praecis reply without CR LF"};

// The Praecis text reply; once it is complete, the pulse.
void praecis_parse(recvbuf* rb, peer* p) {
    refclock_state* pp = p->procptr;
    palisade_unit* up = unit_of(p);
    const auto n = static_cast<std::size_t>(std::clamp<int>(rb->recv_length, 0, RX_BUFF_SIZE));
    // praecis_len never exceeds PRAECIS_TEXT, so the subtraction can not wrap. An overlong reply
    // is dropped and no pulse follows in this poll; later input goes to the TSIP parser again.
    if (n > PRAECIS_TEXT - up->praecis_len) {
        msyslog_limited(praecis_overflow, LOG_ERR,
                        "Palisade(%d) Praecis reply without CR LF in %zu characters: dropped",
                        up->unit_number, PRAECIS_TEXT);
        up->praecis_len = 0;
        up->praecis_msg = 0;
        return;
    }
    std::memcpy(up->praecis_text + up->praecis_len, rb->recv_buffer, n);
    up->praecis_len += n;
    // The reply may come in several reads, so only the end of the text gathered so far is tested.
    // Without CR LF there, the text is kept and the next read is added to it.
    if (up->praecis_len < 2 || up->praecis_text[up->praecis_len - 2] != '\r' ||
        up->praecis_text[up->praecis_len - 1] != '\n')
        return;
    // Only what prints: the reply can not break the clockstats line.
    char text[PRAECIS_TEXT + 1];
    const std::size_t len = up->praecis_len - 2;
    for (std::size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(up->praecis_text[i]);
        text[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    text[len] = '\0';
    refclock_clockstats(p, text);
    up->praecis_len = 0;
    // Cleared before the pulse, so that the packet answering it is framed as TSIP and not
    // collected as text.
    up->praecis_msg = 0;
    if (HW_poll(pp) < 0) refclock_report(p, CEVNT_FAULT);
}

int variant_of(int unit, const peer* p) {
    // The mode arrives in the low seven bits of the ttl field.
    const int mode = static_cast<int>(p->ttl & 0x7F);
    switch (mode) {
    case CLK_TRIMBLE:
        break;
    case CLK_PRAECIS:
        msyslog(LOG_NOTICE, "Palisade(%d) Praecis mode enabled", unit);
        break;
    case CLK_THUNDERBOLT:
        msyslog(LOG_NOTICE, "Palisade(%d) Thunderbolt mode enabled", unit);
        break;
    case CLK_ACUTIME:
        msyslog(LOG_NOTICE, "Palisade(%d) Acutime Gold mode enabled", unit);
        break;
    default:
        msyslog(LOG_NOTICE, "Palisade(%d) mode unknown", unit);
        // An unknown mode still starts the clock, as a plain Trimble receiver.
        return CLK_TRIMBLE;
    }
    return mode;
}

int palisade_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    char gpsdev[24];
    std::snprintf(gpsdev, sizeof gpsdev, "/dev/palisade%d", unit);
    const int fd = refclock_open(gpsdev, B9600, LINE_RAW);
    // Descriptor 0 counts as a failure too.
    if (fd <= 0) {
        mprintf("Palisade(%d) start: open %s failed\n", unit, gpsdev);
        return 0;
    }
    msyslog(LOG_NOTICE, "Palisade(%d) fd: %d dev: %s", unit, fd, gpsdev);
    termios tio{};
    if (tcgetattr(fd, &tio) < 0) {
        msyslog(LOG_ERR, "Palisade(%d) tcgetattr(fd, &tio): %m", unit);
        mprintf("Palisade(%d) tcgetattr(fd, &tio)\n", unit);
        close(fd);
        return 0;
    }
    auto* up = new palisade_unit{};
    up->variant = variant_of(unit, p);
    // Works on the settings just read back, so for variants other than the Thunderbolt the speed
    // chosen by refclock_open stays.
    tio = palisade_line_modes(tio, up->variant);
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        msyslog(LOG_ERR, "Palisade(%d) tcsetattr(fd, &tio): %m", unit);
        mprintf("Palisade(%d) tcsetattr(fd, &tio)\n", unit);
        close(fd);
        delete up;
        return 0;
    }
    pp->io.receive = palisade_io;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        mprintf("Palisade(%d) io_addclock\n", unit);
        close(fd);
        // Marks the clock as having no device; palisade_shutdown tests for this value before
        // closing.
        pp->io.fd = -1;
        delete up;
        return 0;
    }
    // Attached only after the last step that can fail, so the error paths above can free the unit
    // without leaving a stale pointer here.
    pp->driver_unit = up;
    pp->description = "Trimble Palisade GPS";
    p->precision = PALISADE_PRECISION;
    p->sstclktype = CTL_SST_TS_UHF;
    p->minpoll = PALISADE_MINPOLL;
    p->maxpoll = PALISADE_MAXPOLL;
    pp->refid = refclock_refid("GPS");
    up->leap_flags = 0;
    up->unit_number = static_cast<int16_t>(unit);
    up->parse_state = TSIP_PARSED_EMPTY;
    up->packet_len = 0;
    if (up->variant == CLK_THUNDERBOLT) init_thunderbolt(fd);
    if (up->variant == CLK_ACUTIME) init_acutime(fd);
    return 1;
}

void palisade_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    palisade_unit* up = unit_of(p);
    // Input is stopped before the unit is freed, since palisade_io works on that unit.
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete up;
    pp->driver_unit = nullptr;
}

void palisade_poll(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    palisade_unit* up = unit_of(p);
    if (up == nullptr) return;
    ++pp->polls;
    // Still positive means that the previous poll got neither a sample nor a rejected packet.
    if (up->awaiting > 0) refclock_report(p, CEVNT_TIMEOUT);
    // Set before anything is sent, since packets are accepted only while this is positive.
    up->awaiting = AWAITING_POLL;
    const bool synchronous = (pp->fudge_flags & CLK_FLAG2) != 0;
    if (debug > 0)
        mprintf("palisade_poll: unit %d: polling %s\n", unit,
                synchronous ? "synchronous packet" : "event");
    // Nothing is sent in this mode: the receiver's next usable timing packet becomes the sample.
    if (synchronous) return;
    if (up->variant == CLK_PRAECIS) {
        static constexpr char spstat[] = "SPSTAT\r\n";
        // The terminating NUL is not sent, so a full write is 8 octets.
        if (write(pp->io.fd, spstat, sizeof spstat - 1) ==
            static_cast<ssize_t>(sizeof spstat - 1)) {
            // Directs input to praecis_parse, which gives the pulse once the reply is complete. If
            // the write fails, the pulse below is given at once instead.
            up->praecis_msg = 1;
            up->praecis_len = 0; // a reply left unfinished by the last poll is not this one's
            return;
        }
        msyslog(LOG_ERR, "Palisade(%d) write: %m:", unit);
    }
    if (HW_poll(pp) < 0) refclock_report(p, CEVNT_FAULT);
}

// One octet of the TSIP framing, steps 1 and 2 of the parser.
void parse_octet(refclock_state* pp, palisade_unit* up, uint8_t c) {
    const auto append = [up](uint8_t octet) {
        // The limit covers the data only; the identifier sits in packet[0], so the buffer needs
        // one octet more.
        if (up->packet_len >= TSIP_MAX_DATA) {
            up->parse_state = TSIP_PARSED_EMPTY; // too long for a packet: abandoned
            return;
        }
        up->packet[1 + up->packet_len++] = octet;
    };
    // For example, DLE 8F AB DLE DLE 05 DLE ETX gives the identifier 8F and three data octets: AB,
    // DLE and 05.
    switch (up->parse_state) {
    case TSIP_PARSED_DLE_1:
        // None of these can be an identifier, so the search for a packet start begins again.
        if (c == 0x00 || c == TSIP_ETX || c == TSIP_DLE) {
            up->parse_state = TSIP_PARSED_EMPTY;
        } else {
            up->packet[0] = c;
            up->parse_state = TSIP_PARSED_DATA;
        }
        break;
    case TSIP_PARSED_DATA:
        if (c == TSIP_DLE)
            up->parse_state = TSIP_PARSED_DLE_2;
        else
            append(c);
        break;
    case TSIP_PARSED_DLE_2:
        if (c == TSIP_DLE) {
            // Set before the append, which may itself abandon an overlong packet; the other order
            // would overwrite that and carry on with the packet.
            up->parse_state = TSIP_PARSED_DATA;
            append(TSIP_DLE);
        } else if (c == TSIP_ETX) {
            // The packet stays in the buffer only until the next octet, so palisade_io must decode
            // it right away.
            up->parse_state = TSIP_PARSED_FULL;
        } else {
            // Not a framing pair: the packet is abandoned, and the next
            // octet is taken as a new identifier.
            up->parse_state = TSIP_PARSED_DLE_1;
        }
        break;
    default: // empty or complete
        up->parse_state = c == TSIP_DLE ? TSIP_PARSED_DLE_1 : TSIP_PARSED_EMPTY;
        break;
    }
    // This state lasts for a single octet, so a packet is stamped once, at its start. In event
    // mode last_rec holds the time of the pulse from HW_poll and must not be touched here.
    if (up->parse_state == TSIP_PARSED_DLE_1) {
        up->packet_len = 0;
        if (pp->fudge_flags & CLK_FLAG2) get_systime(&pp->last_rec);
    } else if (up->parse_state == TSIP_PARSED_EMPTY) {
        up->packet_len = 0;
    }
}

} // namespace

termios palisade_line_modes(termios t, int variant) {
    t.c_cflag |= PARENB | PARODD;
    // ICRNL would turn each CR octet into LF, which would corrupt binary packets and hide the CR
    // LF that ends a Praecis reply.
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    if (variant == CLK_THUNDERBOLT) {
        // The speed is part of the control flags here: replacing them
        // alone would leave B0, a hang-up.
        t.c_cflag = CS8 | CREAD | CLOCAL;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
    }
    return t;
}

// Day 1 is 1 January. 1 March 2024 gives 59 + 1 + 1 = 61, and 1 March 2023 gives 60. The result is
// -1 when the month is not 1 to 12, which is checked before the table is indexed.
int day_of_year(int day, int month, int year) {
    static constexpr int before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) return -1;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return before_month[month - 1] + day + (leap && month > 2 ? 1 : 0);
}

void palisade_io(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    palisade_unit* up = unit_of(p);
    if (up == nullptr) return;
    // While the text reply is due, the whole buffer is text and the framing parser does not see
    // it.
    if (up->variant == CLK_PRAECIS && up->praecis_msg) {
        praecis_parse(rb, p);
        return;
    }
    const auto n = static_cast<std::size_t>(std::clamp<int>(rb->recv_length, 0, RX_BUFF_SIZE));
    // A read may hold part of a packet or several. The parser's state lives in the unit between
    // reads, and each complete packet is handled before the next octet resets it.
    for (std::size_t i = 0; i < n; ++i) {
        parse_octet(pp, up, rb->recv_buffer[i]);
        if (up->parse_state == TSIP_PARSED_FULL) palisade_receive(p);
    }
}

// Expects a complete packet in the unit. Nonzero means that the clock's date and time fields now
// hold that packet's time.
int TSIP_decode(peer* p) {
    palisade_unit* up = unit_of(p);
    const uint8_t id = up->packet[0];
    const std::span<const uint8_t> d(up->packet + 1, static_cast<std::size_t>(up->packet_len));
    // The Thunderbolt and the Acutime send these identifiers themselves, so for them the packets
    // go on to other_packet. Here they are dropped and the wait stays open.
    if (up->variant != CLK_THUNDERBOLT && up->variant != CLK_ACUTIME && is_port_b_packet(id)) {
        print_limited(port_b_lines, "Palisade Port B packets detected. Connect to Port A\n");
        return 0;
    }
    if (id == PACKET_SUPER) return superpacket(p, up, d);
    return other_packet(p, up, id, d);
}

// Gives the event pulse: RTS is raised, the time is stamped and RTS is dropped. A failure at any
// modem line step returns -1, which the callers report as a clock fault.
int HW_poll(refclock_state* pp) {
    const auto* up = static_cast<const palisade_unit*>(pp->driver_unit);
    const int fd = pp->io.fd;
    const int unit = up->unit_number;
    int lines = 0;
    if (modem_lines().get(fd, &lines) < 0) {
        // The debug print may change errno, which the %m in the log line after it still needs.
        const int saved = errno;
        if (debug > 0) mprintf("Palisade HW_poll: unit %d: GET %m\n", unit);
        errno = saved;
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd,GET): %m", unit);
        return -1;
    }
    if (up->variant == CLK_ACUTIME) {
        // Wakes the receiver's event input; the pulse is what counts.
        const uint8_t nul = 0;
        [[maybe_unused]] const ssize_t written = write(fd, &nul, 1);
    }
    if (modem_lines().raise(fd, MODEM_RTS) < 0) {
        const int saved = errno;
        if (debug > 0) mprintf("Palisade HW_poll: unit %d: SET \n", unit);
        errno = saved;
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd, SET, RTS_on): %m", unit);
        return -1;
    }
    // Taken directly after the rising edge, because any work in between would show up as an error
    // in the clock's offset.
    get_systime(&pp->last_rec);
    // The line must be low again, or the next poll's raise would make no edge.
    if (modem_lines().drop(fd, MODEM_RTS) < 0) {
        const int saved = errno;
        if (debug > 0) mprintf("Palisade HW_poll: unit %d: UNSET \n", unit);
        errno = saved;
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd, UNSET, RTS_off): %m", unit);
        return -1;
    }
    return 0;
}

// Received data does not pass through this table: palisade_start registers palisade_io as the
// receive handler of the clock's io record.
const refclock_driver refclock_palisade{palisade_start, palisade_shutdown, palisade_poll, nullptr,
                                        nullptr,        nullptr,           nullptr};
