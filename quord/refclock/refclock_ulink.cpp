// Type 34, Ultralink WWVB receivers.
#include "refclock/refclock_ulink.h"

#include <termios.h>
#include <unistd.h>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/clock_input.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_fields.h"

namespace {

// ulink_start hands this record to serial_clock_open, and ulink_receive is named here as the
// function that takes the clock's input.
const serial_clock_kind ulink_kind{
    "/dev/wwvb%d", nullptr, LINE_CLK, -10, "Ultralink WWVB Receiver", "WWVB", ulink_receive};
constexpr int LEN320 = 24; // model 320
constexpr int LEN33X = 32; // models 33x
// Lies outside 0 to 5 on purpose of the range test in ulink_dispersion, which turns it into
// MAX_DISPERSION.
constexpr int QUALITY_UNKNOWN = 99;
constexpr double MAX_DISPERSION = 16.0;

// Seconds of dispersion for qualities 0 to 5.
constexpr double dispersion_320[6] = {16.0, 0.16, 0.08, 0.04, 0.02, 0.002};
// The two scales run in opposite directions: a 24-character code is best at quality 5, a
// 32-character code at quality 0. Quality 1 therefore means 0.16 s in the first table and 0.02 s
// in this one.
constexpr double dispersion_33x[6] = {0.002, 0.02, 0.04, 0.08, 16.0, 16.0};

ulink_unit* unit_of(const peer* p) {
    return static_cast<ulink_unit*>(p->procptr->driver_unit);
}

// Other characters pass unchanged, so a '+' or '-' already in the code keeps its meaning and a
// blank stays a blank.
char leap_of_i_d(char c) {
    return c == 'I' ? '+' : c == 'D' ? '-' : c;
}

// "SqMYYYYDDD HH:MM:SS.hhL ": sync, quality digit, mode, year, day of
// year, (a character), time, hundredths, leap.
std::optional<ulink_code> decode_320(std::string_view s) {
    // The fixed offsets need the full 24 characters, which ulink_decode has checked by length
    // before it calls.
    const auto quality = fixed_number(s, 1, 1);
    const auto year = fixed_number(s, 3, 4);
    const auto day = fixed_number(s, 7, 3);
    const auto hour = fixed_number(s, 11, 2);
    const auto minute = fixed_number(s, 14, 2);
    const auto second = fixed_number(s, 17, 2);
    const auto hundredths = fixed_number(s, 20, 2);
    if (!quality || !year || !day || !hour || !minute || !second || !hundredths) return {};
    // The separators are tested as well as the digits, so a line of the right length but shifted
    // by a character is refused.
    if (s[13] != ':' || s[16] != ':' || s[19] != '.') return {};
    ulink_code c{};
    c.format = ulink_format::m320;
    c.sync = s[0];
    c.quality = *quality;
    c.mode = s[2];
    c.year = *year;
    c.day = *day;
    c.hour = *hour;
    c.minute = *minute;
    c.second = *second;
    // One hundredth is 10,000,000 ns: "37" gives 370,000,000, and the largest, "99", gives
    // 990,000,000, which fits 32 bits.
    c.nsec = *hundredths * 10000000;
    c.leap = leap_of_i_d(s[22]);
    return c;
}

// The 'R' and 'S' codes share one layout: two quality characters at 5-6,
// year, day of year, hour, sync character, minute, second, leap.
std::optional<ulink_code> decode_33x(std::string_view s) {
    const bool r = s[0] == 'R';
    if (!r && s[0] != 'S') return {};
    // The blanks stand in different places in the two codes: position 2 in 'R', positions 4 and 7
    // in 'S'.
    if (r ? s[2] != ' ' : (s[4] != ' ' || s[7] != ' ')) return {};
    const auto year = fixed_number(s, 8, 4);
    const auto day = fixed_number(s, 13, 3);
    const auto hour = fixed_number(s, 21, 2);
    const auto minute = fixed_number(s, 24, 2);
    const auto second = fixed_number(s, 27, 2);
    if (s[20] != ' ' || s[26] != ':' || !year || !day || !hour || !minute || !second) return {};
    // Value initialization leaves mode and nsec at zero, since these codes carry neither.
    ulink_code c{};
    c.format = r ? ulink_format::r33x : ulink_format::s33x;
    c.year = *year;
    c.day = *day;
    c.hour = *hour;
    c.minute = *minute;
    c.second = *second;
    // This character stands between hour and minute, where a ':' means synchronized. It is not
    // checked here, because another character still leaves a readable time; ulink_leap turns it
    // into an alarm.
    c.sync = s[23];
    const char q1 = s[5];
    const char q2 = s[6];
    if (r) {
        // Only the first quality character says anything here.
        c.quality = q1 == '0' ? 0 : QUALITY_UNKNOWN;
        c.leap = leap_of_i_d(s[29]);
    } else {
        // 'L' counts as the best quality. After a '0' the low four bits of the second character
        // are the value: '3' (0x33) gives 3 and so 0.04 s, and a blank (0x20) gives 0. Values from
        // 6 to 15 are possible and end as MAX_DISPERSION.
        c.quality = q1 == 'L' ? 0 : q1 == '0' ? (q2 & 0x0f) : QUALITY_UNKNOWN;
        c.leap = s[29];
    }
    return c;
}

} // namespace

// The length alone picks the decoder, and it also guarantees that each fixed index in the decoders
// lies inside the line. The range checks on day and time then apply to both layouts.
std::optional<ulink_code> ulink_decode(std::string_view line) {
    std::optional<ulink_code> c;
    if (line.size() == LEN320)
        c = decode_320(line);
    else if (line.size() == LEN33X)
        c = decode_33x(line);
    if (!c || c->day < 1 || c->day > 366 || !valid_time_of_day(c->hour, c->minute, c->second))
        return {};
    return c;
}

double ulink_dispersion(const ulink_code& code) {
    // Guards the table index; it catches QUALITY_UNKNOWN as well as a digit from 6 to 9 in the
    // 24-character code.
    if (code.quality < 0 || code.quality > 5) return MAX_DISPERSION;
    return code.format == ulink_format::m320 ? dispersion_320[code.quality]
                                             : dispersion_33x[code.quality];
}

uint8_t ulink_leap(const ulink_code& code) {
    // A blank sync character is synchronized in the 24-character code.
    const bool synced = code.format == ulink_format::m320 ? code.sync != '?' : code.sync == ':';
    // The alarm comes before the leap character, so a leap announced by an unsynchronized receiver
    // is not passed on.
    if (!synced) return LEAP_ALARM;
    if (code.leap == '+') return LEAP_ADD_SEC;
    if (code.leap == '-') return LEAP_DEL_SEC;
    return LEAP_NONE;
}

int ulink_start(int unit, peer* p) {
    if (!serial_clock_open(unit, p, ulink_kind, B9600)) return 0;
    // Made only after the line has opened, so a failed start leaves no unit to free.
    // ulink_shutdown deletes it.
    p->procptr->driver_unit = new ulink_unit{};
    return 1;
}

void ulink_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // Input is detached before the unit is deleted, because the receive path works on that unit.
    refclock_detach_input(pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void ulink_receive(recvbuf* rb) {
    // A null result means there is no time code to handle in this call. Otherwise the line is in
    // a_lastcode with its length in lencode.
    if (next_timecode<ulink_unit>(rb, "ulink") == nullptr) return;
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    const auto code = ulink_decode(std::string_view(pp->a_lastcode, pp->lencode));
    if (!code) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // No line end seen before it: the code has no on-time mark.
    if (lfp_is_zero(pp->last_rec)) return;
    pp->year = code->year;
    pp->day = code->day;
    pp->hour = code->hour;
    pp->minute = code->minute;
    pp->second = code->second;
    pp->nsec = code->nsec;
    // Dispersion and leap are set for each code before refclock_process runs, so a sample carries
    // the quality of its own line.
    pp->dispersion = ulink_dispersion(*code);
    pp->leap = ulink_leap(*code);
    if (!refclock_process(pp)) refclock_report(p, CEVNT_BADTIME);
}

void ulink_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->fudge_flags & CLK_FLAG1) {
        // With flag1 a poll counts only if the one-octet write succeeded; a failed write reports a
        // fault instead.
        if (write(pp->io.fd, "T", 1) != 1)
            refclock_report(p, CEVNT_FAULT);
        else
            ++pp->polls;
    } else {
        ++pp->polls;
    }
    // Runs in both modes, even after a failed write. The answer to the 'T' just sent comes in
    // later through ulink_receive, so it belongs to a later delivery.
    deliver_polled_samples(p);
}

const refclock_driver refclock_ulink{ulink_start, ulink_shutdown, ulink_poll, nullptr,
                                     nullptr,     nullptr,        nullptr};
