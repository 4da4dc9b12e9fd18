// Type 26, the HP 58503A GPS time and frequency reference receiver, over
// SCPI: the time zone asked once at start, the T2 time code at every poll
// (local time of the receiver, with a checksum), and with flag4 the
// receiver's status screen after each accepted code, into clockstats.
#include "refclock/refclock_hpgps.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

constexpr int8_t HPGPS_PRECISION = -10;
constexpr const char HPGPS_DESCRIPTION[] = "HP 58503A GPS Time and Frequency Reference Receiver";
constexpr int SILENT_POLLS = 2;

constexpr std::string_view CMD_START = "*IDN?\r:PTIME:TZONE?\r";
constexpr std::string_view CMD_TCODE = ":PTIME:TCODE?\r";
constexpr std::string_view CMD_CLEAR = "*CLS\r\r";
constexpr std::string_view CMD_SCREEN = ":SYSTEM:PRINT?\r";

// The time code: "T2", year, month, day, hour, minute, second, five status
// characters, and two hex digits of the sum of the 21 characters before.
constexpr std::size_t T2_SUMMED = 21;
constexpr std::size_t T2_LENGTH = 23;

constexpr int month_days[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

constexpr bool leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
constexpr int year_days(int year) {
    return leap_year(year) ? 366 : 365;
}

hpgps_unit* unit_of(peer* p) {
    return p->procptr != nullptr ? static_cast<hpgps_unit*>(p->procptr->driver_unit) : nullptr;
}

void hp_write(peer* p, std::string_view cmd) {
    refclock_state* pp = p->procptr;
    if (write(pp->io.fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size()))
        refclock_report(p, CEVNT_FAULT);
}

// Digits only, the whole width: a sign or a blank is no number here.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t width) {
    if (pos > s.size() || width > s.size() - pos) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// As "%d": an optional sign, then digits; held at 99999 so that no text
// overflows it (any such value is out of range anyway).
std::optional<int> signed_number(std::string_view s, std::size_t& pos) {
    std::size_t i = pos;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t first = i;
    int v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        v = v < 99999 ? v * 10 + (s[i] - '0') : 99999;
    if (i == first) return std::nullopt;
    pos = i;
    return negative ? -v : v;
}

void time_zone(peer* p, hpgps_unit* up, std::string_view reply) {
    std::size_t pos = 0;
    const auto hours = signed_number(reply, pos);
    std::optional<int> minutes;
    if (hours && pos < reply.size() && reply[pos] == ',') {
        ++pos;
        minutes = signed_number(reply, pos);
    }
    if (!minutes) {
        if (debug > 0)
            mprintf("hpgps: only %d fields recognized in timezone\n", hours.has_value() ? 1 : 0);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // Out of range is refused and the zone kept: a day or more would break
    // the conversion's single borrow.
    if (*hours < -12 || *hours > 13 || *minutes < -59 || *minutes > 59) {
        if (debug > 0) mprintf("hpgps: timezone %d, %d out of range\n", *hours, *minutes);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    up->tz_hour = *hours;
    up->tz_minute = *minutes;
}

void time_code(peer* p, hpgps_unit* up, std::string_view reply) {
    refclock_state* pp = p->procptr;
    // The twelve fields in their order; how many were read names a short one.
    struct field {
        std::size_t pos, width;
    };
    constexpr field numbers[6] = {{2, 4}, {6, 2}, {8, 2}, {10, 2}, {12, 2}, {14, 2}};
    int value[6] = {};
    int fields = 0;
    for (const field& f : numbers) {
        const auto v = digits(reply, f.pos, f.width);
        if (!v) break;
        value[fields++] = *v;
    }
    if (fields == 6) fields += static_cast<int>(std::min<std::size_t>(reply.size() - 16, 5));
    int checksum = -1;
    if (fields == 11 && reply.size() >= T2_LENGTH) {
        const int hi = hex_digit(reply[21]), lo = hex_digit(reply[22]);
        if (hi >= 0 && lo >= 0) {
            checksum = hi * 16 + lo;
            ++fields;
        }
    }
    if (fields < 12) {
        if (debug > 0) mprintf("hpgps: only %d fields recognized in timecode\n", fields);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < T2_SUMMED; ++i)
        sum += static_cast<unsigned>(static_cast<signed char>(reply[i]));
    if ((sum & 0xFF) != static_cast<unsigned>(checksum)) {
        if (debug > 0)
            mprintf("hpgps: checksum %2hX doesn't match %2hX expected\n",
                    static_cast<unsigned short>(sum & 0xFF), static_cast<unsigned short>(checksum));
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    const int year = value[0], month = value[1], day = value[2];
    const int hour = value[3], minute = value[4], second = value[5];
    const char leap_char = reply[18], sync_char = reply[20];
    const int* days = month_days[leap_year(year) ? 1 : 0];
    // No time of day beyond the clock's: a minute of 99 must not carry into
    // a valid hour.
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour > 23 || minute > 59 ||
        second > 60) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    int yday = day;
    for (int m = 0; m < month - 1; ++m)
        yday += days[m];
    const hpgps_utc utc =
        hpgps_to_utc(year, yday, hour, minute, second, up->tz_hour, up->tz_minute);

    if (sync_char != '0') {
        pp->leap = LEAP_ALARM;
    } else {
        pp->leap = LEAP_NONE;
        const bool leap_month = month == 6 || month == 12;
        if (leap_char == '+') {
            if (leap_month) pp->leap = LEAP_ADD_SEC;
        } else if (leap_char == '-') {
            if (leap_month) pp->leap = LEAP_DEL_SEC;
        } else if (leap_char != '0') {
            if (debug > 0) mprintf("hpgps: unrecognized leap indicator: %c\n", leap_char);
            refclock_report(p, CEVNT_BADTIME);
            return;
        }
    }
    pp->year = utc.year;
    pp->day = utc.day;
    pp->hour = utc.hour;
    pp->minute = utc.minute;
    pp->second = utc.second;
    pp->nsec = 0;
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
    if ((pp->fudge_flags & CLK_FLAG4) != 0) {
        up->screen_lines = HPGPS_SCREEN_LINES;
        hp_write(p, CMD_SCREEN);
    }
}

// A line of the status screen: kept while it fits, the screen written to
// clockstats with its last line.
void screen_line(peer* p, hpgps_unit* up, std::string_view line) {
    --up->screen_lines;
    if (up->screen_end + line.size() + 2 <= HPGPS_SCREEN) {
        up->screen[up->screen_end++] = '\n';
        std::memcpy(up->screen + up->screen_end, line.data(), line.size());
        up->screen_end += line.size();
        up->screen[up->screen_end] = '\0';
    }
    if (up->screen_lines == 0) refclock_clockstats(p, up->screen);
}

void reply_line(peer* p, hpgps_unit* up, std::string_view line) {
    // The prompt runs to the line's last '>'; the reply follows it, blanks
    // and tabs skipped. A line without '>' is all prompt.
    const std::size_t gt = line.rfind('>');
    const std::string_view prompt = gt == std::string_view::npos ? line : line.substr(0, gt + 1);
    std::string_view reply = line.substr(prompt.size());
    while (!reply.empty() && (reply.front() == ' ' || reply.front() == '\t'))
        reply.remove_prefix(1);

    // An error prompt ("E-113>"): its last 'E' after its last 's'.
    const std::size_t e = prompt.rfind('E'), s = prompt.rfind('s');
    if (e != std::string_view::npos && (s == std::string_view::npos || e > s)) {
        if (debug > 0)
            mprintf("hpgps: error indicated in prompt: %.*s\n", static_cast<int>(prompt.size()),
                    prompt.data());
        hp_write(p, CMD_CLEAR);
    }
    if (reply.size() < 2) {
        if (debug > 0) mprintf("hpgps: no format indicator\n");
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    if (reply[0] == '+' || reply[0] == '-') {
        time_zone(p, up, reply);
    } else if (reply[0] == 'T' && reply[1] == '2') {
        time_code(p, up, reply);
    } else {
        if (debug > 0)
            mprintf(reply[0] == 'T' ? "hpgps: unrecognized timecode format %c%c\n"
                                    : "hpgps: unrecognized reply format %c%c\n",
                    reply[0], reply[1]);
        refclock_report(p, CEVNT_BADREPLY);
    }
}

int hpgps_start(int unit, peer* p) {
    char device[20];
    std::snprintf(device, sizeof device, "/dev/hpgps%d", unit);
    const unsigned flags = p->ttl == 1 ? LINE_CLK | LINE_7O1 : LINE_CLK;
    const int fd = refclock_open(device, B19200, flags);
    if (fd <= 0) return 0;
    if (!refclock_add_line(p, fd, hpgps_receive)) return 0;
    hpgps_begin(p);
    return 1;
}

void hpgps_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void hpgps_poll(int /*unit*/, peer* p) {
    hpgps_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    if (up->poll_countdown != 0)
        --up->poll_countdown;
    else
        refclock_report(p, CEVNT_TIMEOUT);
    if (write(pp->io.fd, CMD_TCODE.data(), CMD_TCODE.size()) ==
        static_cast<ssize_t>(CMD_TCODE.size()))
        ++pp->polls;
    else
        refclock_report(p, CEVNT_FAULT);
}

} // namespace

hpgps_utc hpgps_to_utc(int year, int day, int hour, int minute, int second, int tz_hour,
                       int tz_minute) {
    minute -= tz_minute;
    hour -= tz_hour;
    if (minute < 0) {
        minute += 60;
        --hour;
    } else if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour < 0) {
        hour += 24;
        if (--day < 1) day = year_days(--year);
    } else if (hour > 23) {
        hour -= 24;
        if (++day > year_days(year)) {
            day = 1;
            ++year;
        }
    }
    return {year, day, hour, minute, second};
}

void hpgps_begin(peer* p) {
    refclock_state* pp = p->procptr;
    pp->driver_unit = new hpgps_unit{};
    p->precision = HPGPS_PRECISION;
    pp->description = HPGPS_DESCRIPTION;
    pp->refid = refclock_refid("GPS");
    hp_write(p, CMD_START);
}

void hpgps_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    hpgps_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    lfp stamp{};
    const int n = refclock_gtlin(rb, pp->a_lastcode, &stamp);
    if (debug > 0) mprintf("hpgps: lencode: %d timecode:%s\n", n, n > 0 ? pp->a_lastcode : "");
    if (n == 0) return; // a_lastcode keeps the last line, and its length
    pp->lencode = n;
    const std::string_view line(pp->a_lastcode, static_cast<std::size_t>(n));
    if (up->screen_lines > 0) {
        screen_line(p, up, line);
        return;
    }
    refclock_clockstats(p, pp->a_lastcode);
    pp->last_rec = stamp;
    up->screen_end = 0;
    up->screen[0] = '\0';
    up->poll_countdown = SILENT_POLLS;
    reply_line(p, up, line);
}

const refclock_driver refclock_hpgps{hpgps_start, hpgps_shutdown, hpgps_poll, nullptr,
                                     nullptr,     nullptr,        nullptr};
