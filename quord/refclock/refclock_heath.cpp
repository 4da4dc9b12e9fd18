// Type 19, the Heath GC-1000 WWV/WWVH clock.
#include "refclock/refclock_heath.h"

#include <termios.h>
#include <unistd.h>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/clock_input.h"
#include "refclock/modem_lines.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_fields.h"

// Pairs each poll with one answer: heath_poll stamps last_rec and sends the request, and
// heath_receive later decodes the reply and has refclock_process measure it against that stamp.
// heath_decode checks the layout alone; heath_day_of_year and valid_time_of_day then check the
// values. What passes between the two calls lives in the refclock_state behind procptr, so
// last_rec must stay untouched until the answer is in.
const unsigned heath_speed[4] = {B1200, B2400, B4800, B9600};

namespace {

const serial_clock_kind heath_kind{
    "/dev/heath%d", nullptr,      LINE_REMOTE, -4, "Heath GC-1000 Most Accurate Clock",
    "WWV",          heath_receive};

constexpr int day1tab[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int day2tab[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

} // namespace

std::optional<heath_code> heath_decode(std::string_view s) {
    // The exact length comes first because the fixed indexes below rely on it. Positions 10 to 14
    // are not looked at.
    if (s.size() != HEATH_LENGTH) return {};
    const auto hour = fixed_number(s, 0, 2);
    const auto minute = fixed_number(s, 3, 2);
    const auto second = fixed_number(s, 6, 2);
    const auto month = fixed_number(s, 15, 2);
    const auto day = fixed_number(s, 18, 2);
    const auto year = fixed_number(s, 21, 2);
    if (!hour || !minute || !second || !month || !day || !year) return {};
    if (s[2] != ':' || s[5] != ':' || s[8] != '.' || s[17] != '/' || s[20] != '/') return {};
    return heath_code{*hour, *minute, *second, s[9], *month, *day, *year};
}

int heath_day_of_year(int month, int day, int year) {
    if (month < 1 || month > 12 || day < 1) return 0;
    const int* days = year % 4 == 0 ? day2tab : day1tab;
    if (day > days[month - 1]) return 0;
    // Adds the full months before this one: 03/01/24 uses day2tab and gives 1 + 31 + 29 = 61.
    for (int m = 0; m < month - 1; ++m)
        day += days[m];
    return day;
}

// The mode arrives in ttl, and the mask keeps the index inside the table: mode 6 gives 6 & 3 = 2,
// B4800.
int heath_start(int unit, peer* p) {
    // Only the low two bits of the mode choose the speed.
    return serial_clock_open(unit, p, heath_kind, heath_speed[p->ttl & 3]);
}

void heath_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    refclock_detach_input(pp->io);
}

void heath_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr) return;
    refclock_state* pp = p->procptr;
    // The time stamp is the poll's, not the arrival's.
    lfp unused{};
    const int n = refclock_gtlin(rb, pp->a_lastcode, &unused);
    if (n == 0) return; // a line end alone
    pp->lencode = n;
    const auto code = heath_decode(std::string_view(pp->a_lastcode, n));
    if (!code) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    const int day = heath_day_of_year(code->month, code->day, code->year);
    if (day == 0 || !valid_time_of_day(code->hour, code->minute, code->second)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    pp->hour = code->hour;
    pp->minute = code->minute;
    pp->second = code->second;
    pp->year = code->year;
    pp->day = day;
    // A digit is tenths of a second, so '7' becomes 700000000 ns; any other character marks the
    // clock unsynchronized and raises the alarm.
    if (code->tenths >= '0' && code->tenths <= '9') {
        pp->nsec = (code->tenths - '0') * 100000000;
        pp->leap = LEAP_NONE;
    } else {
        pp->leap = LEAP_ALARM;
    }
    if (!refclock_process(pp)) refclock_report(p, CEVNT_BADTIME);
}

void heath_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // The falling RTS is the on-time mark.
    if (modem_lines().drop(pp->io.fd, MODEM_RTS) < 0) refclock_report(p, CEVNT_FAULT);
    // Taken between the RTS drop and the write, so the time spent sending 'T' does not shift the
    // stamp.
    get_systime(&pp->last_rec);
    if (write(pp->io.fd, "T", 1) != 1) refclock_report(p, CEVNT_FAULT);
    modem_lines().raise(pp->io.fd, MODEM_RTS);
    // Works on samples from earlier answers, as the reply to this 'T' still has to come in through
    // heath_receive. A false result also skips the poll count.
    if (!deliver_polled_samples(p)) return;
    if (debug > 0) mprintf("heath: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    ++pp->polls;
}

const refclock_driver refclock_heath{heath_start, heath_shutdown, heath_poll, nullptr,
                                     nullptr,     nullptr,        nullptr};
