// Type 4, the Spectracom WWVB and GPS receivers. Once a second the timer
// asks for the time ('T', or 'R' for the monitor lines); each answer line
// is a time code in one of three formats, known by its length, stamped by
// the carriage return that came before it. With fudge flag1 the PPS
// signal on the same line gives the samples and the codes only count.
#include "refclock/refclock_wwvb.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string_view>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_io.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_scan.h"

namespace {

// Turns the receiver's answer lines into clock samples and decides from poll to poll whether those
// lines or the PPS pulses supply them. The timer's request leads to wwvb_receive, which stamps,
// parses and grades the line and raises code_count; the timer also reads the PPS signal and raises
// pps_count. wwvb_poll then judges both counters: without pulses the lines supply samples again,
// without codes the clock has timed out. The unit record made by wwvb_begin holds this state, and
// poll, control, timer and receive do nothing while it is absent.
constexpr int8_t WWVB_PRECISION = -13;
constexpr const char WWVB_DESCRIPTION[] = "Spectracom WWVB/GPS Receiver";
constexpr uint8_t MONITOR_LINES = 15;

wwvb_unit* unit_of(const peer* p) {
    return p->procptr != nullptr ? static_cast<wwvb_unit*>(p->procptr->driver_unit) : nullptr;
}

// The blanks are working defaults, not just filler: a format without a quality character keeps '
// ', which apply_quality grades best, and a blank sync means no alarm. Fields a format lacks stay
// 0.
struct wwvb_code {
    char sync = ' ', quality = ' ', leap = ' ';
    int year = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};

bool in_range(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

// Second 60 admits a leap second and day 366 is taken in any year. The year is not tested, since
// the 22-character format leaves it 0.
bool time_ok(const wwvb_code& c) {
    return in_range(c.day, 1, 366) && in_range(c.hour, 0, 23) && in_range(c.minute, 0, 59) &&
           in_range(c.second, 0, 60) && in_range(c.ms, 0, 999);
}

// "hh:mm:ss", each field as "%2d".
bool scan_clock(std::string_view s, std::size_t& pos, wwvb_code& c) {
    const auto h = scan_int(s, pos, 2);
    if (!h || !scan_literal(s, pos, ':')) return false;
    const auto m = scan_int(s, pos, 2);
    if (!m || !scan_literal(s, pos, ':')) return false;
    const auto sec = scan_int(s, pos, 2);
    if (!sec) return false;
    // Stored only after all three fields were read, so a failed scan leaves the time in c as it
    // was.
    c.hour = *h;
    c.minute = *m;
    c.second = *sec;
    return true;
}

// 22 characters, "%c %3d %2d:%2d:%2d%c%cTZ=%2d": no year, no quality.
bool parse22(std::string_view s, wwvb_code& c) {
    std::size_t pos = 0;
    const auto sync = scan_char(s, pos);
    if (!sync) return false;
    scan_blanks(s, pos);
    const auto day = scan_int(s, pos, 3);
    if (!day) return false;
    scan_blanks(s, pos);
    if (!scan_clock(s, pos, c)) return false;
    // The ignored and the daylight-time characters.
    if (!scan_char(s, pos) || !scan_char(s, pos)) return false;
    if (!scan_literal(s, pos, 'T') || !scan_literal(s, pos, 'Z') || !scan_literal(s, pos, '='))
        return false;
    // The zone number must be there for the line to count, but its value is dropped.
    if (!scan_int(s, pos, 2)) return false;
    c.sync = *sync;
    c.day = *day;
    return true;
}

// 24 characters, "%c%c %2d %3d %2d:%2d:%2d.%3ld %c"; the leap character
// is the one at 23, blank in the usual case.
bool parse24(std::string_view s, wwvb_code& c) {
    std::size_t pos = 0;
    const auto sync = scan_char(s, pos);
    const auto quality = scan_char(s, pos);
    if (!sync || !quality) return false;
    const auto year = scan_int(s, pos, 2);
    if (!year) return false;
    const auto day = scan_int(s, pos, 3);
    if (!day) return false;
    scan_blanks(s, pos);
    if (!scan_clock(s, pos, c) || !scan_literal(s, pos, '.')) return false;
    const auto ms = scan_int(s, pos, 3);
    // In a well-formed line the milliseconds fill places 19 to 21, so pos is 22 here. A pos beyond
    // 23 would mean the numbers had run over the leap character. Reading s[23] relies on parse
    // having checked the length.
    if (!ms || pos > 23) return false;
    c.sync = *sync;
    c.quality = *quality;
    c.year = *year;
    c.day = *day;
    c.ms = *ms;
    c.leap = s[23];
    return true;
}

// 29 characters, "0003%c %4d%2d%2d %2d%2d%2d+0000%c%c": the date as
// year, month and day.
bool parse29(std::string_view s, wwvb_code& c) {
    if (!s.starts_with("0003")) return false;
    std::size_t pos = 4;
    const auto sync = scan_char(s, pos);
    if (!sync) return false;
    const auto year = scan_int(s, pos, 4);
    // An empty result passes down the chain: once one field fails, the later ones are not scanned
    // and sec is empty too, so one test covers them all.
    const auto month = year ? scan_int(s, pos, 2) : std::nullopt;
    const auto mday = month ? scan_int(s, pos, 2) : std::nullopt;
    const auto h = mday ? scan_int(s, pos, 2) : std::nullopt;
    const auto m = h ? scan_int(s, pos, 2) : std::nullopt;
    const auto sec = m ? scan_int(s, pos, 2) : std::nullopt;
    if (!sec) return false;
    // Every character has to match, so a line with another zone offset is refused rather than read
    // as UTC.
    for (char z : std::string_view("+0000"))
        if (!scan_literal(s, pos, z)) return false;
    // The daylight-time and the leap characters.
    if (!scan_char(s, pos)) return false;
    const auto leap = scan_char(s, pos);
    if (!leap) return false;
    // Checked before the conversion: month 13 is no date.
    if (!in_range(*month, 1, 12) || !in_range(*mday, 1, 31) || *year < 0) return false;
    c.sync = *sync;
    c.leap = *leap;
    c.year = *year;
    // The other formats carry the day of the year, so the date is brought to that form: 1 March
    // 2024 gives 31 + 29 + 1 = 61.
    c.day = ymd2yd(*year, *month, *mday);
    c.hour = *h;
    c.minute = *m;
    c.second = *sec;
    return true;
}

// The length alone picks the format, so a line of another length fails without being scanned. On
// failure c may be partly filled and must not be used.
bool parse(std::string_view s, wwvb_code& c) {
    bool ok = false;
    switch (s.size()) {
    case 22:
        ok = parse22(s, c);
        break;
    case 24:
        ok = parse24(s, c);
        break;
    case 29:
        ok = parse29(s, c);
        break;
    default:
        return false;
    }
    return ok && time_ok(c);
}

void bad_line(peer* p, wwvb_unit* up) {
    // Answers to 'R' are expected to fail the parse, so while the count lasts they are logged
    // instead of reported. Only failed lines use it up; a good time code in between does not.
    if (up->monitor_lines > 0) {
        --up->monitor_lines;
        refclock_clockstats(p, p->procptr->a_lastcode);
    } else {
        refclock_report(p, CEVNT_BADREPLY);
    }
}

// Needs last_rec already set, because a blank quality copies it to last_ref. Grades A to D only
// widen the dispersion and leave last_ref at the last blank-quality code. An unknown character
// gets the same 16 s as D and is also reported.
void apply_quality(peer* p, char quality) {
    refclock_state* pp = p->procptr;
    switch (quality) {
    case ' ':
        pp->dispersion = 0.001;
        pp->last_ref = pp->last_rec;
        break;
    case 'A':
        pp->dispersion = 0.01;
        break;
    case 'B':
        pp->dispersion = 0.1;
        break;
    case 'C':
        pp->dispersion = 0.5;
        break;
    case 'D':
        pp->dispersion = 16.0;
        break;
    default:
        pp->dispersion = 16.0;
        refclock_report(p, CEVNT_BADREPLY);
        break;
    }
}

int wwvb_start(int unit, peer* p) {
    // Just large enough: 9 characters of path, up to 10 digits of a non-negative unit and the
    // terminator make 20.
    char device[20];
    std::snprintf(device, sizeof device, "/dev/wwvb%d", unit);
    const int fd = refclock_open(device, B9600, LINE_CLK);
    if (fd <= 0) return 0;
    if (!refclock_add_line(p, fd, wwvb_receive)) return 0;
    wwvb_begin(p);
    return 1;
}

void wwvb_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    wwvb_unit* up = unit_of(p);
    // The binding goes with the line it rides on.
    if (up != nullptr && up->pps_on) time_pps_destroy(up->pps.handle);
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    delete up;
    pp->driver_unit = nullptr;
}

void wwvb_poll(int /*unit*/, peer* p) {
    wwvb_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    ++pp->polls;
    // The hour falls only when the day wraps, for example from 23 at the last poll to 0 now, so
    // flag4 asks for one batch of monitor lines a day.
    if ((pp->fudge_flags & CLK_FLAG4) && pp->hour < up->last_hour)
        up->monitor_lines = MONITOR_LINES;
    up->last_hour = static_cast<uint8_t>(pp->hour);
    // No pulse since the counter was last cleared: with FLAG_PPS gone, wwvb_receive makes samples
    // from the time codes again.
    if (up->pps_count == 0) {
        p->assoc_flags &= ~FLAG_PPS;
        p->precision = WWVB_PRECISION;
    }
    if (up->code_count == 0) {
        // Puts the ring back to empty, so that samples from before the silence do not mix with
        // later ones.
        pp->ring_put = pp->ring_get;
        refclock_report(p, CEVNT_TIMEOUT);
        return;
    }
    up->code_count = up->pps_count = 0;
    refclock_receive(p);
    refclock_clockstats(p, pp->a_lastcode);
    if (debug > 0) mprintf("wwvb: timecode %d %s\n", pp->lencode, pp->a_lastcode);
}

void wwvb_control(int /*unit*/, const clock_stat* /*in*/, clock_stat* /*out*/, peer* p) {
    wwvb_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    if ((pp->fudge_flags & CLK_FLAG1) && !up->pps_tried) {
        // Set before the attempt, so a failed binding is warned about once and not tried again
        // until flag1 has been cleared and set anew.
        up->pps_tried = 1;
        if (refclock_ppsapi(pp->io.fd, &up->pps))
            up->pps_on = 1;
        else
            msyslog(LOG_WARNING, "%s flag1 1 but PPSAPI fails", refnumtoa(&p->srcadr));
    } else if (!(pp->fudge_flags & CLK_FLAG1) && up->pps_tried) {
        up->pps_tried = 0;
        if (up->pps_on) {
            // Cleared here rather than at the next poll, so the very next time code already gives
            // a sample.
            p->assoc_flags &= ~FLAG_PPS;
            p->precision = WWVB_PRECISION;
            time_pps_destroy(up->pps.handle);
            // A later binding starts afresh: new handle, parameters set again.
            up->pps = pps_state{};
            up->pps_on = 0;
        }
    }
}

void wwvb_timer(int /*unit*/, peer* p) {
    wwvb_unit* up = unit_of(p);
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    const char poll_char = up->monitor_lines > 0 ? 'R' : 'T';
    if (write(pp->io.fd, &poll_char, 1) != 1) refclock_report(p, CEVNT_FAULT);
    if (debug > 0) {
        lfp now{};
        get_systime(&now);
        mprintf("%c poll at %s\n", poll_char, prettydate(&now));
    }
    // Only a pulse actually taken sets FLAG_PPS; until the first one arrives the time codes go on
    // supplying samples, even with the binding in place.
    if (up->pps_on && refclock_pps(p, &up->pps, pp->fudge_flags) > 0) {
        ++up->pps_count;
        p->assoc_flags |= FLAG_PPS;
        p->precision = WWVB_PRECISION;
    }
}

} // namespace

void wwvb_begin(peer* p) {
    refclock_state* pp = p->procptr;
    // Overwrites the pointer without freeing, so no unit may be attached yet. The zeroed
    // last_stamp is what wwvb_receive recognises as "no line end seen so far".
    pp->driver_unit = new wwvb_unit{};
    p->precision = WWVB_PRECISION;
    pp->description = WWVB_DESCRIPTION;
    pp->refid = refclock_refid("WWVB");
}

void wwvb_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    wwvb_unit* up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state* pp = p->procptr;
    lfp stamp{};
    const int n = refclock_gtlin(rb, std::span(pp->a_lastcode, BMAX), &stamp);
    if (n == 0) {
        // Line ends alternate: a CR, then its LF.
        if (!up->prev_eol_cr) up->last_stamp = stamp;
        up->prev_eol_cr = !up->prev_eol_cr;
        if (debug > 1) mprintf("wwvb: line end at %s\n", prettydate(&stamp));
        return;
    }
    pp->lencode = n;
    // The time code belongs to the line end before it, so the saved stamp is used, and this line's
    // own end is kept for the next code.
    pp->last_rec = up->last_stamp;
    up->last_stamp = stamp;
    // The text ended with a CR, so the next bare line end is its LF and must not replace
    // last_stamp; the one after that is a CR again.
    up->prev_eol_cr = 1;
    if (debug > 1) mprintf("wwvb: timecode %d %s at %s\n", n, pp->a_lastcode, prettydate(&stamp));
    // No CR before it: the first code after start has no time.
    if (pp->last_rec.seconds == 0 && pp->last_rec.fraction == 0) return;
    wwvb_code c;
    if (!parse(std::string_view(pp->a_lastcode, static_cast<std::size_t>(n)), c)) {
        bad_line(p, up);
        return;
    }
    // Reached only by a line that parsed, so a bad one leaves the previously decoded time in
    // place.
    pp->year = c.year;
    pp->day = c.day;
    pp->hour = c.hour;
    pp->minute = c.minute;
    pp->second = c.second;
    pp->nsec = c.ms * 1000000;
    apply_quality(p, c.quality);
    // A non-blank sync overrides the leap character, but the code is still counted and processed.
    if (c.sync != ' ')
        pp->leap = LEAP_ALARM;
    else
        pp->leap = c.leap == 'L' ? LEAP_ADD_SEC : LEAP_NONE;
    // Counted before the PPS test: with pulses supplying the samples, the codes still keep
    // wwvb_poll from reporting a timeout.
    ++up->code_count;
    if (p->assoc_flags & FLAG_PPS) return;
    if (!refclock_process_f(pp, pp->fudgetime2)) refclock_report(p, CEVNT_BADTIME);
}

// The slots go by position. The receive function is not among them; wwvb_start passes it to
// refclock_add_line.
const refclock_driver refclock_wwvb{wwvb_start, wwvb_shutdown, wwvb_poll, wwvb_control,
                                    nullptr,    nullptr,       wwvb_timer};
