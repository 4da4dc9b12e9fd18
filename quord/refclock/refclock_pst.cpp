// Type 3, the PSTI/Traconex WWV/WWVH receiver. Each poll asks the time,
// the date and the status ("QTQDQM"); the three answer lines, joined with
// a blank after each, make one time code, stamped by the first line's
// arrival, and the poll after delivers what they gave.
#include "refclock/refclock_pst.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_scan.h"

namespace {

constexpr int8_t PST_PRECISION = -10;
constexpr const char PST_DESCRIPTION[] = "PSTI/Traconex WWV/WWVH Receiver";
constexpr std::string_view QUERIES = "QTQDQM";
constexpr int ANSWER_LINES = 3;
constexpr int MIN_CODE = 46;     // the three lines are never shorter
constexpr double MAX_DISP = 1.5; // deliver at once above this
constexpr std::size_t STATUS_LEN = 13;

pst_unit* unit_of(peer* p) {
    return p->procptr != nullptr ? static_cast<pst_unit*>(p->procptr->driver_unit) : nullptr;
}

struct pst_code {
    int hour, minute, second, ms, day;
    std::string_view status;
    int minutes; // since the receiver last heard the station
};

// "%c%2d:%2d:%2d.%3ld%c %9s%3d%13s%4ld", each field within its range;
// the status word whole (13 characters) and the minutes not negative.
bool parse(std::string_view s, pst_code& c) {
    std::size_t pos = 0;
    const auto ampm = scan_char(s, pos);
    const auto hour = scan_int(s, pos, 2);
    if (!ampm || !hour || !scan_literal(s, pos, ':')) return false;
    const auto minute = scan_int(s, pos, 2);
    if (!minute || !scan_literal(s, pos, ':')) return false;
    const auto second = scan_int(s, pos, 2);
    if (!second || !scan_literal(s, pos, '.')) return false;
    const auto ms = scan_int(s, pos, 3);
    if (!ms || !scan_char(s, pos)) return false;
    scan_blanks(s, pos);
    if (!scan_word(s, pos, 9)) return false;
    const auto day = scan_int(s, pos, 3);
    const auto status = day ? scan_word(s, pos, STATUS_LEN) : std::nullopt;
    const auto minutes = status ? scan_int(s, pos, 4) : std::nullopt;
    if (!minutes || status->size() < STATUS_LEN) return false;
    if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60 ||
        *ms < 0 || *ms > 999 || *day < 1 || *day > 366 || *minutes < 0)
        return false;
    c = {*hour, *minute, *second, *ms, *day, *status, *minutes};
    return true;
}

void decode(peer* p) {
    refclock_state* pp = p->procptr;
    const std::string_view text(pp->a_lastcode, static_cast<std::size_t>(pp->lencode));
    pst_code c{};
    if (pp->lencode < MIN_CODE || !parse(text, c)) {
        refclock_report(p, CEVNT_BADREPLY);
        return;
    }
    pp->hour = c.hour;
    pp->minute = c.minute;
    pp->second = c.second;
    pp->nsec = c.ms * 1000000;
    pp->day = c.day;
    // Only a synchronized status clears an earlier alarm: one bad status
    // must not end delivery for good.
    pp->leap = c.status[9] == '8' ? LEAP_NONE : LEAP_ALARM;
    pp->refid = refclock_refid(c.status[12] == 'H' ? "WWVH" : "WWV");
    if (p->stratum <= 1) p->refid = pp->refid;
    if (c.minutes == 0) pp->last_ref = pp->last_rec;
    pp->dispersion = 0.00001 * c.minutes * 60;
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    if (p->dispersion > MAX_DISP) {
        refclock_receive(p);
        unit_of(p)->delivered = true;
    }
}

int pst_start(int unit, peer* p) {
    char device[20];
    std::snprintf(device, sizeof device, "/dev/wwv%d", unit);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) return 0;
    if (!refclock_add_line(p, fd, pst_receive)) return 0;
    pst_begin(p);
    return 1;
}

void pst_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void pst_poll(int /*unit*/, peer* p) {
    pst_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    up->line_count = 0;
    up->fill = 0;
    if (write(pp->io.fd, QUERIES.data(), QUERIES.size()) != static_cast<ssize_t>(QUERIES.size()))
        refclock_report(p, CEVNT_FAULT);
    // A code delivered at once leaves the ring empty, yet the clock did
    // answer: that is no silence.
    const bool delivered = std::exchange(up->delivered, false);
    if (pp->ring_put == pp->ring_get && !delivered) {
        refclock_report(p, CEVNT_TIMEOUT);
        return;
    }
    if (pp->ring_put != pp->ring_get) refclock_receive(p);
    refclock_clockstats(p, pp->a_lastcode);
    if (debug > 0) mprintf("pst: timecode %d %s\n", pp->lencode, pp->a_lastcode);
    ++pp->polls;
}

} // namespace

void pst_begin(peer* p) {
    refclock_state* pp = p->procptr;
    pp->driver_unit = new pst_unit{};
    p->precision = PST_PRECISION;
    pp->description = PST_DESCRIPTION;
    pp->refid = refclock_refid("WWV");
}

void pst_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    pst_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    // Past the third line, until the next poll: the text is complete.
    if (up->line_count >= ANSWER_LINES) return;
    // The line, its blank and the NUL stay two short of the end; a line
    // with no room left still counts, with nothing of it kept.
    const std::size_t room = up->fill + 2 < BMAX ? BMAX - 2 - up->fill : 1;
    lfp stamp{};
    const int n = refclock_gtlin(rb, std::span(pp->a_lastcode + up->fill, room), &stamp);
    up->fill += static_cast<std::size_t>(n);
    if (up->fill + 1 < BMAX) pp->a_lastcode[up->fill++] = ' ';
    pp->a_lastcode[up->fill] = '\0';
    if (up->line_count == 0) pp->last_rec = stamp;
    ++up->line_count;
    pp->lencode = static_cast<int>(up->fill);
    if (up->line_count < ANSWER_LINES) return;
    decode(p);
}

const refclock_driver refclock_pst{pst_start, pst_shutdown, pst_poll, nullptr,
                                   nullptr,   nullptr,      nullptr};
