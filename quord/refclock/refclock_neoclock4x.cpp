// Type 44, the NeoClock4X radio clock (DCF77 or TDF, quartz back-up),
// powered from the line's RTS and DTR. It sends a 37-character telegram of
// its local time (UTC + 1 h, + 2 h in summer) on its own; each poll takes
// one. Its firmware text is asked for at start, without holding up the
// daemon: the query runs on the clock's action, a second at a time.
#include "refclock/refclock_neoclock4x.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "control_server.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "refclock/modem_lines.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

namespace {

// A power of two in seconds: 2^-10 s is about one millisecond.
constexpr int8_t NEOL_PRECISION = -10;
constexpr const char NEOL_DESCRIPTION[] = "NeoClock4X";
// About 0.1696 s, the time a telegram spends on the line: 37 characters of 11 bits each (start,
// eight data, two stop) make 407 bits at 2400 baud.
constexpr double NEOL_FUDGETIME1 = 407.0 / 2400.0;
constexpr const char NEOL_DRIVER_VERSION[] = "1.15";
constexpr int FIRMWARE_ATTEMPTS = 5;
constexpr uint32_t SETTLE_SECONDS = 4; // 3 s before each attempt, 1 s before 'V'
constexpr uint16_t VAR_FLAGS = CTL_VAR_READ | CTL_VAR_DEFAULT;

// Null when the association has no clock state or the clock state no unit, so callers need a
// single test.
neoclock4x_unit* unit_of(peer* p) {
    return p->procptr != nullptr ? static_cast<neoclock4x_unit*>(p->procptr->driver_unit) : nullptr;
}

bool info_logged() {
    return (ntp_syslogmask & NLOG_CLOCKINFO) != 0;
}
bool events_logged() {
    return (ntp_syslogmask & NLOG_CLOCKEVENT) != 0;
}

// The telegrams drive these: a line a minute of each kind.
log_limit length_lines{"NeoClock4X: invalid length"};
log_limit chksum_lines{"NeoClock4X: invalid chksum"};
log_limit digit_lines{"NeoClock4X: invalid digits"};
log_limit quartz_lines{"NeoClock4X: quartz clock"};
log_limit range_lines{"NeoClock4X: date/time out of range"};
log_limit process_lines{"NeoClock4X: refclock_process"};

// True for an empty view, so the length has to be checked separately.
bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_dec(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// Gives -1 for anything but a hexadecimal digit; the checksum test relies on that to refuse such
// characters.
int hex_value(char c) {
    if (is_dec(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// The month must be 1 to 12, as it indexes the table unchecked. take_telegram tests the month
// before it calls this.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// RTS and DTR power the clock.
void power(peer* p, int unit, bool on) {
    const int fd = p->procptr->io.fd;
    int bits = 0;
    // The value read is not used further; a line that cannot be queried is left as it is.
    if (modem_lines().get(fd, &bits) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't query RTS/DTR state: %m", unit);
        return;
    }
    const int r = on ? modem_lines().raise(fd, MODEM_DTR | MODEM_RTS)
                     : modem_lines().drop(fd, MODEM_DTR | MODEM_RTS);
    if (r < 0) msyslog(LOG_CRIT, "NeoClock4X(%d): can't set RTS/DTR to power neoclock4x: %m", unit);
}

// A clock without usable firmware: unpowered and closed; polls report a
// fault from now on.
void refuse(peer* p, neoclock4x_unit* up) {
    // The unit record is kept, because neoclock4x_poll reads the refused phase from it. Only
    // neoclock4x_shutdown frees it.
    refclock_state* pp = p->procptr;
    pp->action = nullptr;
    up->phase = neol_phase::refused;
    if (pp->io.fd != -1) {
        // Dropping the lines needs the open descriptor, so it comes before the close.
        power(p, up->unit, false);
        io_closeclock(&pp->io);
        // Tells neoclock4x_shutdown that there is nothing left to power down or close.
        pp->io.fd = -1;
    }
}

// Declared early because the functions form a cycle: begin_attempt installs this action, and the
// action can reach begin_attempt again through query_ended.
void firmware_action(peer* p);

void begin_attempt(peer* p, neoclock4x_unit* up) {
    refclock_state* pp = p->procptr;
    if (info_logged())
        msyslog(LOG_INFO, "NeoClock4X(%d): checking NeoClock4X firmware version (%d/5)", up->unit,
                up->attempt);
    up->phase = neol_phase::settle;
    // A fresh reader, so the text, octet count and silent seconds of a failed attempt do not count
    // against the next.
    up->reader = neol_firmware_reader{};
    pp->action = firmware_action;
    // Nothing is sent yet. firmware_action wakes after the settling time, finds the settle phase
    // and sends the query then.
    pp->action_time = static_cast<uint32_t>(current_time + SETTLE_SECONDS);
}

// The firmware query is over: the text kept, then the next attempt, or
// the check.
void query_ended(peer* p, neoclock4x_unit* up, bool read) {
    refclock_state* pp = p->procptr;
    const std::string_view text = up->reader.text();
    // The strict comparison leaves room for the NUL. A text that does not fit is replaced as a
    // whole, not cut.
    if (text.size() < sizeof up->firmware) {
        std::memcpy(up->firmware, text.data(), text.size());
        up->firmware[text.size()] = '\0';
    } else {
        std::snprintf(up->firmware, sizeof up->firmware, "%s", "buffer too small");
    }
    if (read) {
        if (info_logged())
            msyslog(LOG_INFO, "NeoClock4X(%d): firmware version: %s", up->unit, up->firmware);
        if (std::strstr(up->firmware, "/R2") != nullptr)
            msyslog(LOG_INFO,
                    "NeoClock4X(%d): Your NeoClock4X uses the new R2 firmware release. Please "
                    "note the changed LED behaviour.",
                    up->unit);
    } else {
        // A failure without a message is not logged, yet it uses up an attempt like any other.
        if (*up->reader.failure() != '\0')
            msyslog(LOG_ERR, "NeoClock4X(%d): can't read firmware version (%s)", up->unit,
                    up->reader.failure());
        // When attempts remain, the new one has already set the phase and the action, hence the
        // return. After the last, control falls through and the text at hand is checked as if it
        // had been read.
        if (++up->attempt < FIRMWARE_ATTEMPTS) {
            begin_attempt(p, up);
            return;
        }
    }
    // The query is over whatever the check says, so the action must not run again.
    pp->action = nullptr;
    if (!neol_check_firmware(up->unit, up->firmware, &up->firmware_tag)) {
        refuse(p, up);
        return;
    }
    // From here on neoclock4x_receive treats input as telegrams instead of firmware text.
    up->phase = neol_phase::running;
    if (info_logged())
        msyslog(LOG_INFO, "NeoClock4X(%d): receiver setup successful done", up->unit);
}

// Passes on only a final result. While the reader wants more, the phase and the action stay as
// they are.
void reader_said(peer* p, neoclock4x_unit* up, neol_firmware_reader::result r) {
    if (r != neol_firmware_reader::result::more)
        query_ended(p, up, r == neol_firmware_reader::result::done);
}

// Once a second while the query runs: 'V' when the settling is over, then
// a failed read for each second the clock said nothing.
void firmware_action(peer* p) {
    refclock_state* pp = p->procptr;
    neoclock4x_unit* up = unit_of(p);
    if (up == nullptr) {
        pp->action = nullptr;
        return;
    }
    // Set before anything else, because a failure below may lead to begin_attempt, which replaces
    // this one second with the longer settling time.
    pp->action_time = static_cast<uint32_t>(current_time + 1);
    if (up->phase == neol_phase::settle) {
        if (write(pp->io.fd, "V", 1) != 1) {
            msyslog(LOG_ERR, "NeoClock4X(%d): can't query firmware version", up->unit);
            // The text stands in for a firmware answer, so query_ended stores it and tries again
            // if attempts remain.
            up->reader.set_text("unknown error");
            query_ended(p, up, false);
            return;
        }
        up->phase = neol_phase::reading;
        // The first second after the query is judged by what arrives in it, not by an older mark.
        up->heard = false;
        return;
    }
    if (up->phase == neol_phase::reading) {
        // Reads the mark set by neoclock4x_receive and clears it for the next second. Only a
        // second without any octet is charged to the reader.
        const bool heard = std::exchange(up->heard, false);
        if (!heard) reader_said(p, up, up->reader.empty_second());
    }
}

// The civil fields of a telegram, all digits.
bool telegram_digits(std::string_view t) {
    // Characters 12 to 25 hold seven decimal pairs from the day to the hundredths, and 31 to 36
    // three hexadecimal pairs: two antenna values and the checksum. The telegram must already have
    // its full length.
    return all_of(t.substr(12, 14), is_dec) && all_of(t.substr(31, 6), is_hex);
}

// Runs the checks in a fixed order: length and checksum before any field is trusted, then the
// clock's status, then digits and ranges. Each refusal reports an event and returns without a
// sample, and as the caller has already cleared recv_now, it uses up the poll.
void take_telegram(peer* p, neoclock4x_unit* up, std::string_view t) {
    refclock_state* pp = p->procptr;
    const int unit = up->unit;
    const char* text = pp->a_lastcode;
    if (t.size() != NEOL_TELEGRAM_LEN) {
        if (events_logged())
            msyslog_limited(length_lines, LOG_WARNING,
                            "NeoClock4X(%d): received data has invalid length, expected %d bytes, "
                            "received %d bytes: %s",
                            unit, static_cast<int>(NEOL_TELEGRAM_LEN), static_cast<int>(t.size()),
                            text);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // Adds the first 35 characters and compares the low eight bits with the two hexadecimal digits
    // after them. As arithmetic, 35 characters of '0' (48) sum to 1680, or 0x690, which calls for
    // "90".
    unsigned sum = 0;
    for (std::size_t i = 0; i < 35; ++i)
        sum += static_cast<unsigned char>(t[i]);
    const int hi = hex_value(t[35]), lo = hex_value(t[36]);
    // The sign tests come first, so a character that is no hexadecimal digit is refused before the
    // cast to unsigned.
    if (hi < 0 || lo < 0 || static_cast<unsigned>(hi * 16 + lo) != (sum & 0xFF)) {
        if (events_logged())
            msyslog_limited(chksum_lines, LOG_WARNING,
                            "NeoClock4X(%d): received data has invalid chksum: %s", unit, text);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // Flag 2 accepts time from any source, even a quartz clock that was never set. Flag 1, tested
    // further down, is narrower: it accepts time without radio reception but still demands a
    // quartz status of 'I'.
    const bool any_clock = (pp->fudge_flags & CLK_FLAG2) != 0;
    up->quartz_status = t[30];
    if (up->quartz_status != 'I') {
        if (!any_clock) {
            if (events_logged())
                msyslog_limited(quartz_lines, LOG_NOTICE,
                                "NeoClock4X(%d): quartz clock is not initialized: %s", unit, text);
            // Replaces the LEAP_NONE that neoclock4x_receive set just before, so the clock state
            // does not look synchronized after a refusal.
            pp->leap = LEAP_ALARM;
            refclock_report(p, CEVNT_BADDATE);
            return;
        }
        if (events_logged())
            msyslog_limited(quartz_lines, LOG_NOTICE,
                            "NeoClock4X(%d): using uninitialized quartz clock for time "
                            "synchronization: %s",
                            unit, text);
    }
    up->time_source = t[28];
    if (!any_clock && up->time_source != 'A' && (pp->fudge_flags & CLK_FLAG1) == 0) {
        refclock_report(p, CEVNT_BADTIME);
        pp->leap = LEAP_ALARM;
        return;
    }
    const bool verbose = (pp->fudge_flags & CLK_FLAG4) != 0;
    if (verbose) msyslog(LOG_DEBUG, "NeoClock4X(%d): received data: %s", unit, text);
    // neol_atoi_len stops quietly at the first character that is no digit, so a damaged field
    // would give a smaller number. Checking all of them here rules that out for the conversions
    // below.
    if (!telegram_digits(t)) {
        if (events_logged())
            msyslog_limited(digit_lines, LOG_WARNING,
                            "NeoClock4X(%d): received data has invalid digits: %s", unit, text);
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    // The civil fields are two digits each, day first: "150724" from character 12 on is 15 July
    // 2024.
    int day = neol_atoi_len(t.substr(12), 2);
    int month = neol_atoi_len(t.substr(14), 2);
    int year = neol_atoi_len(t.substr(16), 2);
    int hour = neol_atoi_len(t.substr(18), 2);
    int minute = neol_atoi_len(t.substr(20), 2);
    int second = neol_atoi_len(t.substr(22), 2);
    // The last pair counts hundredths of a second: "25" gives 250000000 ns.
    const long nsec = neol_atoi_len(t.substr(24), 2) * 10000000L;
    std::memcpy(up->radio_signal, t.data() + 9, 3);
    // memcpy brings no NUL, and control replies print these fields as strings.
    up->radio_signal[3] = '\0';
    std::memcpy(up->serial, t.data() + 3, 6);
    up->serial[6] = '\0';
    up->dst_status = t[29];
    up->antenna1 = neol_hexatoi_len(t.substr(31), 2);
    up->antenna2 = neol_hexatoi_len(t.substr(33), 2);

    // The day must exist in its month as well.
    if (hour > 23 || minute > 59 || second > 60 || day < 1 || month < 1 || month > 12 ||
        year > 99 || day > days_in_month(2000 + year, month)) {
        if (events_logged())
            msyslog_limited(range_lines, LOG_WARNING, "NeoClock4X(%d): date/time out of range: %s",
                            unit, text);
        refclock_report(p, CEVNT_BADDATE);
        return;
    }
    // The telegram has two year digits, and they are always read as 20YY.
    year += 2000;
    // Local time is one hour ahead of UTC, two in summer. Working in seconds lets the change carry
    // across midnight, months and years: 2024-07-01 00:30 in summer becomes 2024-06-30 22:30.
    int64_t secs = neol_mktime(year, month, day, hour, minute, second) - 3600;
    if (up->dst_status == 'S') secs -= 3600;
    const neol_civil utc = neol_localtime(secs);
    // All six fields are replaced, not only the hour, because the shift may have changed the date.
    // The tenths and hundredths are unaffected and stay in nsec.
    year = utc.year;
    month = utc.month;
    day = utc.day;
    hour = utc.hour;
    minute = utc.minute;
    second = utc.second;
    pp->year = year;
    // The clock state takes the day of the year, not the day of the month.
    pp->day = ymd2yd(year, month, day);
    pp->hour = hour;
    pp->minute = minute;
    pp->second = second;
    pp->nsec = static_cast<int32_t>(nsec);
    pp->leap = LEAP_NONE;
    if (verbose)
        msyslog(LOG_DEBUG,
                "NeoClock4X(%d): calculated UTC date/time: %04d-%02d-%02d %02d:%02d:%02d.%03ld",
                unit, year, month, day, hour, minute, second, nsec / 1000000);
    // Kept for neoclock4x_control. They are stored before refclock_process, so a time it turns
    // down is still the one shown as calc_utc.
    up->utc_year = year;
    up->utc_month = month;
    up->utc_day = day;
    up->utc_hour = hour;
    up->utc_minute = minute;
    up->utc_second = second;
    up->utc_msec = static_cast<int>(nsec / 1000000);
    if (!refclock_process(pp)) {
        if (events_logged())
            msyslog_limited(process_lines, LOG_WARNING, "NeoClock4X(%d): refclock_process failed!",
                            unit);
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    refclock_receive(p);
    refclock_report(p, CEVNT_NOMINAL);
    refclock_clockstats(p, pp->a_lastcode);
}

int neoclock4x_start(int unit, peer* p) {
    char device[32]; // "/dev/neoclock4x-255" and more
    std::snprintf(device, sizeof device, "/dev/neoclock4x-%d", unit);
    // The standard modes lack the second stop bit, so the settings are read back and changed by
    // neol_line_modes below.
    const int fd = refclock_open(device, B2400, LINE_STD);
    if (fd <= 0) return 0;
    termios t{};
    if (tcgetattr(fd, &t) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): (tcgetattr) can't query serial port settings: %m", unit);
        close(fd);
        return 0;
    }
    neol_line_modes(t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): (tcsetattr) can't set serial port 2400 8N2: %m", unit);
        close(fd);
        return 0;
    }
    int bits = 0;
    // Queried first so that a port without usable modem lines fails here, before the start goes on
    // with a clock it cannot power.
    if (modem_lines().get(fd, &bits) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't query RTS/DTR state: %m", unit);
        close(fd);
        return 0;
    }
    if (modem_lines().raise(fd, MODEM_DTR | MODEM_RTS) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't set RTS/DTR to power neoclock4x: %m", unit);
        close(fd);
        return 0;
    }
    // No close on this path: refclock_add_line has already closed the descriptor.
    if (!refclock_add_line(p, fd, neoclock4x_receive)) {
        msyslog(LOG_ERR, "NeoClock4X(%d): error add peer to quord: %m", unit);
        return 0;
    }
    // Input is registered before the unit record exists. What arrives in between is dropped, as
    // unit_of gives null.
    neoclock4x_begin(p, unit);
    return 1;
}

void neoclock4x_shutdown(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    neoclock4x_unit* up = unit_of(p);
    if (up != nullptr) {
        // A refused clock is already unpowered and closed, and its descriptor is -1.
        if (pp->io.fd != -1) {
            power(p, up->unit, false);
            io_closeclock(&pp->io);
            pp->io.fd = -1;
        }
        // Cleared along with the record, so that no firmware step is left pending for a unit that
        // is gone.
        pp->action = nullptr;
        delete up;
        pp->driver_unit = nullptr;
    }
    msyslog(LOG_ERR, "NeoClock4X(%d): shutdown", unit);
    if (info_logged()) msyslog(LOG_INFO, "NeoClock4X(%d): receiver shutdown done", unit);
}

// Sends nothing, as the clock talks on its own; it only marks that the next telegram is wanted. A
// poll during the firmware query leaves the mark set, and the first telegram after the query
// answers it.
void neoclock4x_poll(int /*unit*/, peer* p) {
    neoclock4x_unit* up = unit_of(p);
    if (up == nullptr) return;
    ++p->procptr->polls;
    if (up->phase == neol_phase::refused) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    up->recv_now = 1;
}

// Formats one variable into a row of the out record's list: a row of
// size octets, its text kept one shorter, the value cut to keep the
// closing quote.
void add_text_var(ctl_var** list, unsigned long size, const char* name, const char* value) {
    char* text = add_var(list, size, VAR_FLAGS);
    // A row that could not be added is left out, and the others are still tried.
    if (text == nullptr) return;
    const int formatted = static_cast<int>(size) - 1;
    // Counts what surrounds the value: the NUL, the name, and the equals sign with two quotes. For
    // "antenna1" in a row of 40 that leaves 39 - 1 - 8 - 3 = 27 characters.
    const int room = formatted - 1 - static_cast<int>(std::strlen(name)) - 3;
    std::snprintf(text, static_cast<std::size_t>(formatted), "%s=\"%.*s\"", name,
                  room < 0 ? 0 : room, value);
}

void neoclock4x_control(int unit, const clock_stat* in, clock_stat* out, peer* p) {
    neoclock4x_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) {
        msyslog(LOG_ERR, "NeoClock4X(%d): control: unit invalid/inactive", unit);
        return;
    }
    refclock_state* pp = p->procptr;
    if (in != nullptr) {
        if ((in->have_flags & HAVE_TIME1) != 0) {
            pp->fudgetime1 = in->fudgetime1;
            if (info_logged())
                msyslog(LOG_NOTICE, "NeoClock4X(%d): using fudgetime1 with %0.5fs from ntp.conf.",
                        unit, pp->fudgetime1);
        }
        if (info_logged())
            msyslog(LOG_NOTICE,
                    (pp->fudge_flags & CLK_FLAG1) != 0
                        ? "NeoClock4X(%d): quartz clock is used to synchronize time if radio "
                          "clock has no reception."
                        : "NeoClock4X(%d): time is only adjusted with radio signal reception.",
                    unit);
    }
    if (out == nullptr) return;
    // A fresh list each time: the caller frees it.
    out->extra_vars = nullptr;
    out->type = 44;
    char value[80];
    std::snprintf(value, sizeof value, "%04d-%02d-%02d %02d:%02d:%02d.%03d", up->utc_year,
                  up->utc_month, up->utc_day, up->utc_hour, up->utc_minute, up->utc_second,
                  up->utc_msec);
    add_text_var(&out->extra_vars, 80, "calc_utc", value);
    add_text_var(&out->extra_vars, 40, "radiosignal", up->radio_signal);
    std::snprintf(value, sizeof value, "%d", up->antenna1);
    add_text_var(&out->extra_vars, 40, "antenna1", value);
    std::snprintf(value, sizeof value, "%d", up->antenna2);
    add_text_var(&out->extra_vars, 40, "antenna2", value);
    add_text_var(&out->extra_vars, 40, "timesource",
                 up->time_source == 'A'   ? "radio"
                 : up->time_source == 'C' ? "quartz"
                                          : "unknown");
    add_text_var(&out->extra_vars, 40, "quartzstatus",
                 up->quartz_status == 'I'   ? "synchronized"
                 : up->quartz_status == 'X' ? "not synchronized"
                                            : "unknown");
    add_text_var(&out->extra_vars, 40, "dststatus",
                 up->dst_status == 'S'   ? "summer"
                 : up->dst_status == 'W' ? "winter"
                                         : "unknown");
    add_text_var(&out->extra_vars, 80, "firmware", up->firmware);
    // The tag is a single character and needs a NUL to be passed as text.
    const char tag[2] = {up->firmware_tag, '\0'};
    add_text_var(&out->extra_vars, 40, "firmwaretag", tag);
    add_text_var(&out->extra_vars, 80, "driver version", NEOL_DRIVER_VERSION);
    add_text_var(&out->extra_vars, 80, "serialnumber", up->serial);
}

} // namespace

// ---- the firmware text ----

void neol_firmware_reader::set_text(std::string_view s) {
    // Starting from length 0 replaces the old text, while append only adds to it.
    len_ = 0;
    append(s);
}

neol_firmware_reader::result neol_firmware_reader::fail(const char* message, const char* text) {
    failure_ = message;
    // With a null text, what was read so far is kept and goes on to query_ended.
    if (text != nullptr) set_text(text);
    return result::failed;
}

void neol_firmware_reader::append(std::string_view s) {
    // The last place of the array is never filled; characters beyond it are dropped without
    // notice.
    for (char c : s)
        if (len_ < text_.size() - 1) text_[len_++] = c;
}

// Consumes the answer one octet at a time, so it does not matter how the reads split it. Lines are
// joined with " / ", and the text ends before the line holding "S/N": "X", "Y" and "S/N 1", each
// ended by CR LF, give "(c)X / Y" when 0xA9 came before the X.
neol_firmware_reader::result neol_firmware_reader::octet(uint8_t c) {
    ++octets_;
    // Nothing is stored while waiting for 0xA9, yet these octets count toward the limit of 500
    // below.
    if (waiting_) {
        if (c == 0xA9) {
            waiting_ = false;
            append("(c)");
        }
    } else if (c == '\r' || c == '\n') {
        // A line counts as finished at the second line end in a row, such as the LF of a CR LF
        // pair. A single one only sets the mark.
        if (line_end_) {
            if (text().substr(line_start_).find("S/N") != std::string_view::npos) {
                // Cuts back to the end of the line before, which removes both the serial number
                // line and the separator in front of it.
                len_ = cut_;
                return result::done;
            }
            // Remembered before the separator is added, so that a later cut leaves no trailing " /
            // ".
            cut_ = len_;
            append(" / ");
            line_start_ = len_;
        }
        line_end_ = true;
    } else {
        line_end_ = false;
        // Zero octets are left out of the text, though they count as input and break a run of line
        // ends.
        if (c != 0) append(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
    if (len_ > 251) return fail("", nullptr);
    // Bounds an answer that never finishes: the 501st octet of an attempt fails it, whether or not
    // anything was stored.
    if (octets_ > 500) return fail("garbage", "unknown due to garbage input");
    return result::more;
}

neol_firmware_reader::result neol_firmware_reader::empty_second() {
    // The sixth silent second fails the attempt. The count is not reset by octets in between, so
    // the seconds need not follow one another.
    if (++failed_reads_ > 5) return fail("timeout", "unknown due to timeout");
    return result::more;
}

// ---- time conversions ----

int64_t neol_mktime(int year, int month, int day, int hour, int minute, int second) {
    // Counts the year from March, so a leap day falls at its end and needs no special case.
    // January and February become months 11 and 12 of the year before.
    int64_t y = year, m = month - 2;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    // The constant makes 1 January 1970 day 0. There y is 1969 and m is 11, so the sum is 492 - 19
    // + 4 + 336 + 1 + 718685 = 719499. The divisions must truncate, so the order of factors
    // matters.
    const int64_t days = y / 4 - y / 100 + y / 400 + 367 * m / 12 + day + 365 * y - 719499;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Turns a Julian day number into a Gregorian date with integer arithmetic alone. Each step uses
// the remainder of the one before, so neither their order nor the truncation may change. Day
// 2440588 gives n = 68, i = 69 and j = 11, hence 1 January 1970.
void neol_jdn_to_ymd(long jdn, int* year, int* month, int* day) {
    long l = jdn + 68569;
    const long n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    const long i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    const long j = 80 * l / 2447;
    *day = static_cast<int>(l - 2447 * j / 80);
    l = j / 11;
    *month = static_cast<int>(j + 2 - 12 * l);
    *year = static_cast<int>(100 * (n - 49) + i + l);
}

neol_civil neol_localtime(int64_t seconds) {
    // The cast rules out times before 1970. Telegram years start at 2000, so the values passed by
    // take_telegram are never negative.
    const auto s = static_cast<uint64_t>(seconds);
    neol_civil c{};
    c.second = static_cast<int>(s % 60);
    c.minute = static_cast<int>(s / 60 % 60);
    c.hour = static_cast<int>(s / 3600 % 24);
    // 2440588 is the Julian day number of 1 January 1970, added to the whole days since then.
    neol_jdn_to_ymd(static_cast<long>(s / 86400 + 2440588), &c.year, &c.month, &c.day);
    return c;
}

// Reads at most len digits and stops early at a non-digit or the end of the view: "1x" gives 1,
// and no digit at all gives 0.
int neol_atoi_len(std::string_view s, std::size_t len) {
    int v = 0;
    for (std::size_t i = 0; i < len && i < s.size() && is_dec(s[i]); ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

int neol_hexatoi_len(std::string_view s, std::size_t len) {
    int v = 0;
    for (std::size_t i = 0; i < len && i < s.size() && is_hex(s[i]); ++i)
        v = v * 16 + hex_value(s[i]);
    return v;
}

bool neol_check_firmware(int unit, const char* firmware, char* tag) {
    *tag = '?';
    const char* ndf = std::strstr(firmware, "NDF:");
    // The length test comes first, so the characters up to index 6 exist. In "NDF:A:*" the tag is
    // the 'A' at index 4; without the ":*" after it the tag stays '?'.
    if (ndf != nullptr && std::strlen(ndf) >= 7 && ndf[5] == ':' && ndf[6] == '*') *tag = ndf[4];
    // Any other tag is refused, including the '?' left when a failed query supplied a text without
    // the marker.
    if (*tag != 'A') {
        msyslog(LOG_CRIT,
                "NeoClock4X(%d): firmware version \"%c\" not supported with this driver version!",
                unit, *tag);
        return false;
    }
    return true;
}

// Sets eight data bits and two stop bits. The local modes and control characters stay as the
// caller passes them, so the canonical input set up by refclock_open remains.
void neol_line_modes(termios& t) {
    t.c_iflag = IGNBRK | IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
}

void neoclock4x_begin(peer* p, int unit) {
    refclock_state* pp = p->procptr;
    // Owned by the clock state from here on and freed by neoclock4x_shutdown.
    auto* up = new neoclock4x_unit{};
    up->unit = static_cast<int16_t>(unit);
    pp->driver_unit = up;
    pp->description = NEOL_DESCRIPTION;
    pp->io.read_size = 0;
    // Only a default: neoclock4x_control replaces it when a fudge time is given.
    pp->fudgetime1 = NEOL_FUDGETIME1;
    p->precision = NEOL_PRECISION;
    pp->refid = refclock_refid("neol");
    // Comes last, since the action it installs looks the unit up through the clock state.
    begin_attempt(p, up);
}

void neoclock4x_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    neoclock4x_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    if (up->phase == neol_phase::reading) {
        // Any buffer counts as a sign of life, so firmware_action does not charge this second as
        // silent.
        up->heard = true;
        const int n =
            rb->recv_length < 0 ? 0 : std::min(rb->recv_length, static_cast<int>(RX_BUFF_SIZE));
        // The phase is tested for each octet because query_ended may leave the reading phase. The
        // rest of the buffer is then dropped, so it cannot reach the reader of a new attempt.
        for (int i = 0; i < n && up->phase == neol_phase::reading; ++i) {
            const auto r = up->reader.octet(rb->recv_buffer[i]);
            if (r != neol_firmware_reader::result::more) {
                query_ended(p, up, r == neol_firmware_reader::result::done);
                break;
            }
        }
        return;
    }
    // Telegrams nobody asked for are ignored, so each poll takes at most one.
    if (up->phase != neol_phase::running || up->recv_now == 0) return;
    lfp stamp{};
    const int n = refclock_gtlin(rb, pp->a_lastcode, &stamp);
    if (n == 0) return; // the LF after a CR: the poll waits for the telegram
    // Cleared before the telegram is checked, so a bad one also answers the poll and the next is
    // not tried in its place.
    up->recv_now = 0;
    pp->lencode = n;
    // The arrival time of the line; take_telegram supplies the time the clock named before
    // refclock_process is called.
    pp->last_rec = stamp;
    pp->leap = LEAP_NONE;
    take_telegram(p, up, std::string_view(pp->a_lastcode, static_cast<std::size_t>(n)));
}

const refclock_driver refclock_neoclock4x{
    neoclock4x_start, neoclock4x_shutdown, neoclock4x_poll, neoclock4x_control, nullptr, nullptr,
    nullptr};
