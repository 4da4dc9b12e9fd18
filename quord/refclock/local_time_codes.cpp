// Local-time clocks: their samples, from UTC on.
#include "refclock/local_time_codes.h"

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"
#include "refclock/timecode_fields.h"

bool valid_local_time(const tm& t) {
    // The month is checked first because it indexes days below.
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1) return false;
    const int year = t.tm_year + 1900;
    // Century years are leap only when divisible by 400: 29 February passes for 2000 but not for
    // 1900.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last = days[t.tm_mon] + (t.tm_mon == 1 && leap ? 1 : 0);
    return t.tm_mday <= last && valid_time_of_day(t.tm_hour, t.tm_min, t.tm_sec);
}

void deliver_utc_sample(peer* p, time_t utc) {
    refclock_state* pp = p->procptr;
    tm u{};
    if (gmtime_r(&utc, &u) == nullptr) {
        refclock_report(p, CEVNT_FAULT);
        return;
    }
    // tm counts years from 1900 and months from 0, hence the two offsets.
    pp->day = ymd2yd(u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
    pp->hour = u.tm_hour;
    pp->minute = u.tm_min;
    pp->second = u.tm_sec;
    // A time_t holds whole seconds, so the fraction is cleared rather than left from an earlier
    // sample.
    pp->nsec = 0;
    if (debug > 0)
        mprintf("time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", u.tm_year + 1900, u.tm_mon + 1,
                u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
    // The clock's time fields must all be set before this call, and last_ref moves only once the
    // sample is accepted.
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
    refclock_clockstats(p, pp->a_lastcode);
}
