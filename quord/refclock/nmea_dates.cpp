// Whole dates for NMEA sentences: a day for a time of day, a century for a
// two-digit year (from the receive time, or from the GPS week), and the
// GPS 1024-week era around the receive time.
#include "refclock/nmea_dates.h"

#include <syslog.h>

#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "quor/textconv.h"

int32_t g_gpsMinBase = 0;
int32_t g_gpsMinYear = 0;

namespace {

constexpr int32_t SECS_PER_DAY = 86400;
constexpr int32_t HALF_DAY = 43200;
constexpr int32_t GPS_ERA_DAYS = 7168;      // 1024 weeks
constexpr int32_t GPS_HALF_ERA_DAYS = 3584; // 512 weeks
constexpr int32_t WEEKS_PER_ERA = 1024;
constexpr uint32_t MODE_TRUST_DATE = 0x20000;
constexpr int CENTURY_FIRST = 19;
constexpr int CENTURY_LAST = 23;
constexpr int CENTURY_TRIES = 5;

int32_t floor_div(int32_t a, int32_t b) {
    const int32_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace

int unfold_day(ntpcal_date* jd, uint32_t rec_ui) {
    // From 12 hours before the receive time: the first day on which the
    // sentence's time of day comes.
    const vint64 rec_qw = ntpcal_ntp_to_ntp(rec_ui - HALF_DAY, nullptr);
    ntpcal_split rec_ds = ntpcal_daysplit(rec_qw);
    const int32_t sod = ntpcal_date_to_daysec(jd);
    const int32_t at = ntpcal_periodic_extend(rec_ds.lo, sod, SECS_PER_DAY);
    rec_ds.hi += floor_div(at, SECS_PER_DAY);
    return ntpcal_rd_to_date(jd, rec_ds.hi + static_cast<int32_t>(DAY_NTP_STARTS)) >= 0 ? 1 : 0;
}

int unfold_century(ntpcal_date* jd, uint32_t rec_ui) {
    ntpcal_date rec{};
    if (ntpcal_ntp_to_date(&rec, rec_ui, nullptr) < 0) return 0;
    int32_t base = rec.year - 20;
    if (base < g_gpsMinYear) base = g_gpsMinYear;
    const int32_t year = ntpcal_periodic_extend(base, jd->year, 100);
    if (year < 1 || year > 65535) return 0;
    jd->year = static_cast<uint16_t>(year);
    return 1;
}

int gpsfix_century(ntpcal_date* jd, const gps_weektm* wd, uint16_t* century_cache) {
    // GPS time runs ahead of UTC by the leap count: near midnight its day
    // may already be the next one.
    const int32_t gps_sod = ntpcal_date_to_daysec(jd) + wd->leap;
    const int32_t day_fix = gps_sod >= SECS_PER_DAY ? 1 : gps_sod < 0 ? -1 : 0;
    const uint16_t two_digits = jd->year;
    for (int tries = 0; tries < CENTURY_TRIES; ++tries) {
        if (*century_cache < CENTURY_FIRST || *century_cache > CENTURY_LAST)
            *century_cache = CENTURY_FIRST;
        jd->year = static_cast<uint16_t>(two_digits + 100 * *century_cache);
        const int32_t days = ntpcal_date_to_rd(jd) - DAY_GPS_STARTS + day_fix;
        if (days >= 0 && (days / 7) % WEEKS_PER_ERA == wd->week) return 1;
        ++*century_cache;
    }
    jd->year = two_digits;
    return 0;
}

lfp eval_gps_time(const peer* p, const ntpcal_date* gpst, const nmea_offset* xofs, lfp rec,
                  int16_t* epoch_warp) {
    int32_t seconds = ntpcal_date_to_daysec(gpst) + xofs->seconds;
    int32_t day = ntpcal_date_to_rd(gpst) - static_cast<int32_t>(DAY_NTP_STARTS);
    lfp result{0, tspec_frac_to_lfp_frac(xofs->nanoseconds)};

    if (!(p->ttl & MODE_TRUST_DATE)) {
        day += floor_div(seconds, SECS_PER_DAY);
        seconds -= floor_div(seconds, SECS_PER_DAY) * SECS_PER_DAY;

        // The 1024 weeks around the receive time, not before the earliest
        // date a GPS week count may mean.
        const ntpcal_split rec_ds = ntpcal_daysplit(ntpcal_ntp_to_ntp(rec.seconds, nullptr));
        const bool earlier =
            seconds < rec_ds.lo || (seconds == rec_ds.lo && result.fraction < rec.fraction);
        int32_t base = rec_ds.hi - GPS_HALF_ERA_DAYS + (earlier ? 1 : 0);
        if (base < g_gpsMinBase) base = g_gpsMinBase;
        const int32_t unfolded = ntpcal_periodic_extend(base, day, GPS_ERA_DAYS);
        const int32_t warp = (unfolded - day) / 7;
        day = unfolded;
        if (warp != *epoch_warp) {
            *epoch_warp = static_cast<int16_t>(warp);
            if (ntp_syslogmask & NLOG_CLOCKINFO)
                msyslog(LOG_INFO, "%s Changed GPS epoch warp to %d weeks", refnumtoa(&p->srcadr),
                        warp);
        }
    }
    result.seconds = static_cast<uint32_t>(static_cast<int64_t>(day) * SECS_PER_DAY + seconds);
    return result;
}

void nmea_init() {
    ntpcal_date date{};
    int32_t base = 0;
    if (ntpcal_get_build_date(&date)) base = ntpcal_date_to_rd(&date) - 2;
    if (base < DAY_GPS_STARTS) base = DAY_GPS_STARTS;
    ntpcal_rd_to_date(&date, base);
    g_gpsMinYear = date.year;
    g_gpsMinBase = base - static_cast<int32_t>(DAY_NTP_STARTS);
}
