// Dates of NTP time stamps and of the current time as text.
#include <quor/lib_strbuf.h>
#include <quor/ntp_calendar.h>
#include <quor/textconv.h>

#include <ctime>
#include <limits>

namespace {

// 28 years: after this many seconds weekdays and leap years repeat.
constexpr vint64 solar_cycle_secs = 883612800;
// 28 * 365.25 * 86400 is 883612800, so one step of this and one of solar_cycle_secs cancel out.
constexpr int solar_cycle_years = 28;
constexpr int max_folds = 3;

// Must hold before a value is cast to time_t, or the cast could change it.
bool fits_time_t(vint64 ts) {
    return ts >= static_cast<vint64>(std::numeric_limits<std::time_t>::min()) &&
           ts <= static_cast<vint64>(std::numeric_limits<std::time_t>::max());
}

std::tm* platform_tm(std::time_t t, bool local, std::tm* out) {
    return local ? localtime_r(&t, out) : gmtime_r(&t, out);
}

// Moves `ts` one 28-year cycle toward zero (up when negative), counting the
// moves; false when the limit of folds is reached.
bool fold(vint64* ts, int* count, int* years) {
    if (*count >= max_folds) {
        return false;
    }
    ++*count;
    if (*ts < 0) {
        *ts += solar_cycle_secs;
        *years -= solar_cycle_years; // the date comes out 28 years late
    } else {
        *ts -= solar_cycle_secs;
        *years += solar_cycle_years;
    }
    return true;
}

// Broken-down time of Unix seconds; seconds the platform cannot convert are
// moved by whole 28-year cycles (at most three) and the year put right.
std::tm* get_struct_tm(vint64 ts, bool local) {
    // Shared by all calls: the next conversion overwrites what an earlier caller still points to,
    // ntp2unix_tm's callers included.
    static std::tm result;
    int count = 0;
    int years = 0; // correction of the broken-down year
    // With a 32-bit time_t, 2200000000 does not fit; one fold makes it 1316387200, in 2011, and
    // years becomes 28, which gives 2039.
    while (!fits_time_t(ts)) {
        if (!fold(&ts, &count, &years)) {
            return nullptr;
        }
    }
    std::tm* tm = platform_tm(static_cast<std::time_t>(ts), local, &result);
    while (tm == nullptr) {
        // A time within the first cycle after 1970 gains nothing from folding, which would only
        // push it below zero, so the conversion gives up here.
        if ((ts >= 0 && ts < solar_cycle_secs) || !fold(&ts, &count, &years)) {
            return nullptr;
        }
        tm = platform_tm(static_cast<std::time_t>(ts), local, &result);
    }
    // The 28-year repetition holds only between 1901 and 2099, because 1900 and 2100 are not leap
    // years; a folded result outside that range would have wrong weekdays or days.
    if (count != 0) {
        tm->tm_year += years;
        int year = tm->tm_year + 1900;
        if (year < 1901 || year > 2099) {
            return nullptr;
        }
    }
    return tm;
}

const char* common_prettydate(const lfp* ts, bool local) {
    uint32_t seconds = ts->seconds;
    // 4294967 is 2^32 / 1000 rounded down, so a fraction of 4294967000 or more yields 1000; that
    // is carried into the seconds to keep three digits.
    unsigned ms = ts->fraction / 4294967u;
    if (ms >= 1000) {
        ms -= 1000;
        ++seconds;
    }
    vint64 unix_secs = ntpcal_ntp_to_time(seconds, nullptr);
    if (const std::tm* tm = get_struct_tm(unix_secs, local)) {
        // The hexadecimal pair shows the stamp as given, without the carry that may have moved the
        // printed date on by a second.
        return lib_bufprintf("%08lx.%08lx  %s, %s %2d %4d %2d:%02d:%02d.%03u",
                             (unsigned long)ts->seconds, (unsigned long)ts->fraction,
                             daynames[tm->tm_wday], months[tm->tm_mon], tm->tm_mday,
                             1900 + tm->tm_year, tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
    }
    // When the platform gives no usable time, the calendar routines supply UTC; for a local
    // request the brackets and the UTC label tell the reader so.
    ntpcal_date jd{};
    ntpcal_time_to_date(&jd, unix_secs);
    const char* fmt = local ? "%08lx.%08lx [%s, %s %2d %4d %2d:%02d:%02d.%03u UTC]"
                            : "%08lx.%08lx  %s, %s %2d %4d %2d:%02d:%02d.%03u";
    // Months run from 1 here but index from 0: 1 becomes 12 % 12 = 0 and 12 becomes 23 % 12 = 11.
    // Weekday 7 wraps to 0.
    return lib_bufprintf(fmt, (unsigned long)ts->seconds, (unsigned long)ts->fraction,
                         daynames[jd.weekday % 7], months[(jd.month + 11) % 12], jd.monthday,
                         jd.year, jd.hour, jd.minute, jd.second, ms);
}

} // namespace

const char* prettydate(const lfp* ts) {
    return common_prettydate(ts, true);
}

const char* gmprettydate(const lfp* ts) {
    return common_prettydate(ts, false);
}

std::tm* ntp2unix_tm(uint32_t ntp, int local) {
    return get_struct_tm(ntpcal_ntp_to_time(ntp, nullptr), local != 0);
}

const char* uglydate(const lfp* ts) {
    int year = 0, yday = 0, hour = 0, minute = 0, second = 0;
    if (ts->seconds != 0) {
        // Widened before the subtraction, so a stamp from before 1970 becomes negative instead of
        // wrapping.
        std::time_t t = static_cast<std::time_t>(vint64{ts->seconds} - JAN_1970);
        std::tm tm;
        if (gmtime_r(&t, &tm) != nullptr) {
            // Two digits only: tm_year 124, for 2024, prints as 24. The day of the year counts
            // from 0.
            year = tm.tm_year % 100;
            yday = tm.tm_yday;
            hour = tm.tm_hour;
            minute = tm.tm_min;
            second = tm.tm_sec;
        }
    }
    long ms = static_cast<long>(ts->fraction / 4294967u);
    return lib_bufprintf("%17s %02d:%03d:%02d:%02d:%02d.%03ld",
                         dolfptoa(ts->seconds, ts->fraction, 0, 6, 0), year, yday, hour, minute,
                         second, ms);
}

const char* humanlogtime() {
    std::time_t t = now();
    std::tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        return "-- --- --:--:--";
    }
    return lib_bufprintf("%2d %s %02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon], tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
}

const char* humantime(std::time_t cursec) {
    std::tm tm;
    if (localtime_r(&cursec, &tm) == nullptr) {
        return "--:--:--";
    }
    return lib_bufprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}
