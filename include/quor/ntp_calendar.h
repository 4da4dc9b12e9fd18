// Proleptic Gregorian calendar on day numbers (Rata Die: day 1 is Monday
// 0001-01-01), era unfolding of 32-bit NTP seconds, ISO 8601 week dates and
// the year placement of reference-clock time codes.
//
// All arithmetic uses floor division, so counts before an epoch split
// correctly, and every seconds count is 64-bit inside, so dates are right
// across the 2036 NTP era change and the 2038 32-bit time_t limit.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "quor/fixed_point.h"

// A signed 64-bit count of seconds.
using vint64 = std::int64_t;

inline constexpr vint64 SECSPERDAY = 86400;
inline constexpr vint64 DAY_NTP_STARTS = 693596;  // Rata Die day of 1900-01-01
inline constexpr vint64 DAY_UNIX_STARTS = 719163; // Rata Die day of 1970-01-01

// Civil date and time.
struct ntpcal_date {
    std::uint16_t year;    // full year, e.g. 2036
    std::uint16_t yearday; // 1-based day of the year
    std::uint8_t month;    // 1 .. 12
    std::uint8_t monthday; // 1 .. 31
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
    std::uint8_t weekday; // 0 = Sunday .. 6 = Saturday
};

// ISO 8601 week date.
struct isocal_date {
    std::uint16_t year;   // ISO year
    std::uint8_t week;    // 1-based week of the ISO year
    std::uint8_t weekday; // 1 = Monday .. 7 = Sunday
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};

// A quotient (days, years, months or weeks) and its remainder (seconds of
// day, day of year, day of month).
struct ntpcal_split {
    std::int32_t hi;
    std::int32_t lo;
};

// Month and weekday abbreviations for text output; weekday 0 is Sunday.
extern const char* const months[12];
extern const char* const daynames[7];

// ---- Time source and build date -------------------------------------------

using ntpcal_timefunc = std::time_t (*)(std::time_t*);

// Unix seconds from the time source (the platform's time() unless replaced).
std::time_t now();
// Replaces the time source and returns the previous one; null restores time().
ntpcal_timefunc ntpcal_set_timefunc(ntpcal_timefunc func);
// 1 when the date was filled from the build time, 0 (date 1970-01-01) when
// QUORD_IGNORE_BUILD_DATE is set empty or to "yes", or the stamp is unreadable.
int ntpcal_get_build_date(ntpcal_date* date);

// ---- 32- and 64-bit seconds -------------------------------------------------

vint64 time_to_vint64(std::time_t tt);
std::time_t vint64_to_time(vint64 tv);
// Unix time congruent to ntp - JAN_1970 (mod 2^32) in [pivot - 2^31, pivot + 2^31);
// a null pivot means now().
vint64 ntpcal_ntp_to_time(std::uint32_t ntp, const std::time_t* pivot);
// Full NTP seconds congruent to ntp (mod 2^32) in the same window.
vint64 ntpcal_ntp_to_ntp(std::uint32_t ntp, const std::time_t* pivot);
// r = value (mod |cycle|) with pivot <= r < pivot + cycle (positive cycle) or
// pivot - |cycle| < r <= pivot (negative cycle).
std::int32_t ntpcal_periodic_extend(std::int32_t pivot, std::int32_t value, std::int32_t cycle);

// ---- Splitting and joining --------------------------------------------------

ntpcal_split ntpcal_daysplit(vint64 ts);
vint64 ntpcal_dayjoin(std::int32_t days, std::int32_t secs);
// Days since 0001-01-01 (0-based) to elapsed years and day of year (0-based).
ntpcal_split ntpcal_split_eradays(std::int32_t days, int* isleapyear);
// Day of year (0-based) to month (0-11) and day of month (0-based); (-1, -1)
// when the day lies outside the year.
ntpcal_split ntpcal_split_yeardays(std::int32_t eyd, int isleapyear);
std::int32_t ntpcal_days_in_years(std::int32_t years);
// Elapsed months to (elapsed years, days of those months from January 1).
ntpcal_split ntpcal_days_in_months(std::int32_t months);

// ---- The date family ----------------------------------------------------------

// Return the leap-year flag; the ntpcal_date forms return -1 (year 0) when
// the year does not fit 16 bits.
int ntpcal_rd_to_date(ntpcal_date* jd, std::int32_t rd);
int ntpcal_rd_to_tm(std::tm* utm, std::int32_t rd);
// Return the day carry.
std::int32_t ntpcal_daysec_to_date(ntpcal_date* jd, std::int32_t secs);
std::int32_t ntpcal_daysec_to_tm(std::tm* utm, std::int32_t secs);
int ntpcal_daysplit_to_date(ntpcal_date* jd, ntpcal_split ds, std::int32_t dof);
int ntpcal_daysplit_to_tm(std::tm* utm, ntpcal_split ds, std::int32_t dof);
int ntpcal_time_to_date(ntpcal_date* jd, vint64 ts);
int ntpcal_ntp_to_date(ntpcal_date* jd, std::uint32_t ntp, const std::time_t* pivot);

std::int32_t ntpcal_date_to_rd(const ntpcal_date* jd);
std::int32_t ntpcal_tm_to_rd(const std::tm* utm);
std::int32_t ntpcal_date_to_daysec(const ntpcal_date* jd);
std::int32_t ntpcal_tm_to_daysec(const std::tm* utm);
std::time_t ntpcal_date_to_time(const ntpcal_date* jd);
std::uint32_t ntpcal_date_to_ntp(const ntpcal_date* jd);

// ---- Day numbers ------------------------------------------------------------

std::int32_t ntpcal_edate_to_eradays(std::int32_t years, std::int32_t mons, std::int32_t mdays);
std::int32_t ntpcal_edate_to_yeardays(std::int32_t years, std::int32_t mons, std::int32_t mdays);
std::int32_t ntpcal_etime_to_seconds(std::int32_t hours, std::int32_t minutes,
                                     std::int32_t seconds);
std::int32_t ntpcal_year_to_ystart(std::int32_t year);
std::int32_t ntpcal_rd_to_ystart(std::int32_t rd);
std::int32_t ntpcal_rd_to_mstart(std::int32_t rd);

// Weekday search on day numbers; dow 0 is Sunday.
std::int32_t ntpcal_weekday_gt(std::int32_t rd, int dow);
std::int32_t ntpcal_weekday_ge(std::int32_t rd, int dow);
std::int32_t ntpcal_weekday_close(std::int32_t rd, int dow);
std::int32_t ntpcal_weekday_le(std::int32_t rd, int dow);
std::int32_t ntpcal_weekday_lt(std::int32_t rd, int dow);

// ---- ISO 8601 week calendar ---------------------------------------------------

std::int32_t isocal_weeks_in_years(std::int32_t years);
ntpcal_split isocal_split_eraweeks(std::int32_t weeks);
// 1 when the ISO year fits 16 bits, else 0.
int isocal_ntp_to_date(isocal_date* id, std::uint32_t ntp, const std::time_t* pivot);
std::uint32_t isocal_date_to_ntp(const isocal_date* id);

// ---- Older interfaces -------------------------------------------------------

// The stamp unfolded near now().
void caljulian(std::uint32_t ntp, ntpcal_date* jt);
// NTP seconds of a civil date; a non-zero yearday wins over month and day.
// Dates may come from outside (certificate validity times), so fields
// beyond month 13, monthday 32, yearday 366, hour 24, minute 60 or second 60
// are refused with an empty result.
[[nodiscard]] std::optional<std::uint32_t> caltontp(const ntpcal_date* jt);
// 1-based day of the year.
int ymd2yd(int year, int month, int day);
// Places a time code without year (day of year, time, zone offset in hours)
// near the receive time rec (NTP seconds). The caller keeps *yearstart
// (0 = none yet) between calls. Returns 1 when the result lies within four
// hours of rec, else 0; fields outside day 1..366, hour 0..23, minute 0..59,
// second 0..60 or offset -23..23 return 0 and leave the outputs untouched.
int clocktime(int yday, int hour, int minute, int second, int tzoff, std::uint32_t rec,
              std::uint32_t* yearstart, std::uint32_t* ts);

// ---- lfp time stamps to Unix time ----------------------------------------------

// The seconds unfolded near the pivot (null: now()), the fraction rounded to
// the nearest unit; the timeval result is normalised, the timespec one not.
timeval lfp_stamp_to_tval(lfp x, const std::time_t* pivot);
timespec lfp_stamp_to_tspec(lfp x, const std::time_t* pivot);
