// Type 32, the Chrono-log K.
#include "refclock/refclock_chronolog.h"

#include <termios.h>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/clock_input.h"
#include "refclock/local_time_codes.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "refclock/timecode_fields.h"

namespace {

// Builds UTC samples from two kinds of line: a date line only updates the unit record, and a time
// line is joined to the date held there. chronolog_receive drives this, sorting each line through
// chronolog_decode and acting on its kind. The record behind driver_unit is made by
// chronolog_start, carries the date from one line to the next, and is freed by chronolog_shutdown.
const serial_clock_kind chronolog_kind{"/dev/chronolog%d",
                                       "starting Chronolog with device %s\n",
                                       B2400,
                                       -13,
                                       "Chrono-log K",
                                       "chronolog",
                                       chronolog_receive};
constexpr int PIVOT = 69; // two-digit years below it are this century

chronolog_unit* unit_of(const peer* p) {
    return static_cast<chronolog_unit*>(p->procptr->driver_unit);
}

// The text after a line's letter, blanks skipped: where its fields begin.
std::size_t fields_after(std::string_view line, char letter) {
    // npos tells chronolog_decode that the line is of another type; a line with nothing after its
    // letter gives line.size() instead, so callers must bounds-check.
    if (line.empty() || line[0] != letter) return std::string_view::npos;
    std::size_t pos = 1;
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    return pos;
}

chronolog_line decode_date(std::string_view line, std::size_t pos) {
    chronolog_line l{};
    // Until a year has been read the line counts as other, which the receive drops without a
    // report.
    l.what = chronolog_line::kind::other;
    const auto yy = scan_number(line, pos, 2);
    if (!yy) return l;
    const bool slash1 = pos < line.size() && line[pos] == '/';
    std::optional<int> month, day;
    if (slash1) month = scan_number(line, ++pos, 2);
    // A missing first slash leaves month empty, which also rules out the second, so the single
    // test of day below covers every malformed tail.
    const bool slash2 = month && pos < line.size() && line[pos] == '/';
    if (slash2) day = scan_number(line, ++pos, 2);
    // With a year read, the line is taken for a date, and any later failure is reported as a bad
    // reply.
    l.what = chronolog_line::kind::impossible;
    if (!day) return l;
    // For example, 24 becomes 124 (2024), while 69 stays 69 (1969).
    l.year = *yy < PIVOT ? *yy + 100 : *yy;
    l.month = *month;
    l.day = *day;
    tm t{};
    t.tm_year = l.year;
    t.tm_mon = l.month - 1;
    t.tm_mday = l.day;
    if (valid_local_time(t)) l.what = chronolog_line::kind::date;
    return l;
}

chronolog_line decode_time(std::string_view line, std::size_t pos) {
    chronolog_line l{};
    l.what = chronolog_line::kind::other;
    const auto t = scan_time_of_day(line, pos);
    if (!t) return l;
    l.hour = t->hour;
    l.minute = t->minute;
    l.second = t->second;
    l.what = valid_time_of_day(t->hour, t->minute, t->second) ? chronolog_line::kind::time
                                                              : chronolog_line::kind::impossible;
    return l;
}

} // namespace

chronolog_line chronolog_decode(std::string_view line) {
    if (const std::size_t pos = fields_after(line, 'Y'); pos != std::string_view::npos)
        return decode_date(line, pos);
    if (const std::size_t pos = fields_after(line, 'Z'); pos != std::string_view::npos)
        return decode_time(line, pos);
    return chronolog_line{chronolog_line::kind::other, 0, 0, 0, 0, 0, 0};
}

int chronolog_start(int unit, peer* p) {
    if (!serial_clock_open(unit, p, chronolog_kind, B2400)) return 0;
    // Zeroed, so have_date is false and times are dropped until the first date line.
    p->procptr->driver_unit = new chronolog_unit{};
    return 1;
}

void chronolog_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    // Input stops while the unit still exists; deleting first would leave the receive path a
    // dangling pointer.
    refclock_detach_input(pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

// The clock sends on its own: nothing to ask, nothing to miss.
void chronolog_poll(int /*unit*/, peer* /*p*/) {}

void chronolog_receive(recvbuf* rb) {
    auto* up = next_timecode<chronolog_unit>(rb, "chronolog");
    if (up == nullptr) return;
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    const chronolog_line l = chronolog_decode(std::string_view(pp->a_lastcode, pp->lencode));
    switch (l.what) {
    case chronolog_line::kind::other:
        return;
    // A date held from before stays in force.
    case chronolog_line::kind::impossible:
        refclock_report(p, CEVNT_BADREPLY);
        return;
    case chronolog_line::kind::date:
        up->date_year = l.year;
        up->date_month = l.month;
        up->date_day = l.day;
        up->have_date = true;
        return;
    case chronolog_line::kind::time:
        break;
    }
    // Without a date, or an on-time mark, a time is no sample.
    if (!up->have_date || lfp_is_zero(pp->last_rec)) return;
    tm local{};
    local.tm_year = up->date_year;
    local.tm_mon = up->date_month - 1;
    local.tm_mday = up->date_day;
    local.tm_hour = l.hour;
    local.tm_min = l.minute;
    local.tm_sec = l.second;
    // Lets mktime decide from the process's time zone whether daylight time applies, so that zone
    // must match the clock's.
    local.tm_isdst = -1;
    const time_t utc = mktime(&local);
    // mktime's failure value, which is also one second before the 1970 epoch; that instant counts
    // as a failure.
    if (utc == static_cast<time_t>(-1)) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    deliver_utc_sample(p, utc);
}

const refclock_driver refclock_chronolog{
    chronolog_start, chronolog_shutdown, chronolog_poll, nullptr, nullptr, nullptr, nullptr};
