// Calendar arithmetic on day numbers; see include/quor/ntp_calendar.h.
//
// Inside, every count is carried in 64 bits: the 32-bit results the callers
// see are cut from it at the end (modulo 2^32), so no input, however wild,
// overflows a signed integer on the way.
#include "quor/ntp_calendar.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "isc/assertions.h"
#include "quor/clock_iface.h"

namespace {

// Turns counts of days, ISO weeks and seconds into calendar fields and back. Splitting peels whole
// 400-year cycles off first and then ever smaller units, and joining adds the same pieces up. A
// 32-bit NTP stamp is first unfolded to 64 bits around a pivot, by default the current time from
// now(), and then cut into days and seconds of day. Public day numbers call 0001-01-01 day 1,
// while the inner helpers take elapsed, 0-based counts, which is why ones are added and subtracted
// at each crossing.
constexpr std::int64_t CYCLE_DAYS = 146097;  // 400 years
constexpr std::int64_t CENTURY_DAYS = 36524; // 100 years without the last leap day
constexpr std::int64_t QUAD_DAYS = 1461;     // 4 years
constexpr std::int64_t YEAR_DAYS = 365;
constexpr std::int64_t CYCLE_WEEKS = 20871;  // ISO weeks in 400 years
constexpr std::int64_t CENTURY_WEEKS = 5218; // the second century has one less
constexpr std::int64_t HALF_ERA = std::int64_t{1} << 31;

// Day of the year on which each month starts, then the year's length.
constexpr std::array<std::array<std::int16_t, 13>, 2> real_month_table{{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
}};

// Days from March 1 to each month of a year that starts in March.
constexpr std::array<std::int16_t, 13> shift_month_table{0,   31,  61,  92,  122, 153, 184,
                                                         214, 245, 275, 306, 337, 366};

// Rounds toward minus infinity where the language truncates toward zero: -1 by 7 gives quotient 0
// and remainder -1, so the quotient drops to -1. The splitters rely on this to get a remainder of
// at least zero for dates before their epoch.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Computed apart from the quotient so that no product can overflow.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) {
        // Gives the result the sign of the divisor: -1 modulo 7 becomes 6.
        r += b;
    }
    return r;
}

// Cut to 32 bits modulo 2^32 (well defined since C++20).
constexpr std::int32_t cut32(std::int64_t v) {
    return static_cast<std::int32_t>(v);
}

// Takes the calendar year, not the elapsed years the other helpers use: 2000 is a leap year, 1900
// is not.
constexpr bool is_leap_year(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// 64-bit forms of the splitting functions; the public ones wrap these.
struct split64 {
    std::int64_t hi;
    std::int64_t lo;
};

// Days before the year that follows the given number of whole years. The cycle length already
// holds the leap day of every 400th year, so the rest needs only the 4 and 100 rules. For 1969: 4
// cycles and 369 years give 584388 + 134685 + 92 - 3 = 719162.
constexpr std::int64_t days_in_years64(std::int64_t years) {
    const std::int64_t cycles = floor_div(years, 400);
    const std::int64_t r = years - 400 * cycles;
    return cycles * CYCLE_DAYS + r * YEAR_DAYS + r / 4 - r / 100;
}

// Inverse of days_in_years64: hi is the elapsed years, lo the 0-based day of the year. For 719162:
// 4 cycles leave 134774, then 3 centuries leave 25202, 17 quads leave 365 and one single year
// leaves 0, so the result is 1969 years and day 0, which is January 1, 1970.
constexpr split64 split_eradays64(std::int64_t days, int* isleapyear) {
    const std::int64_t cycles = floor_div(days, CYCLE_DAYS);
    std::int64_t r = days - cycles * CYCLE_DAYS;
    const std::int64_t centuries = r / CENTURY_DAYS;
    r %= CENTURY_DAYS;
    const std::int64_t quads = r / QUAD_DAYS;
    r %= QUAD_DAYS;
    std::int64_t singles = r / YEAR_DAYS;
    r %= YEAR_DAYS;
    int leap = 0;
    // The longer last year makes a quotient reach 4 with remainder 0. Day 1460 gives singles 4,
    // corrected to 3 elapsed years and day 365; day 146096 gives centuries 4, corrected to 399
    // years and day 365.
    if (centuries == 4 || singles == 4) {
        // the last day of a 400-year or 4-year cycle
        singles -= 1;
        r += YEAR_DAYS;
        leap = 1;
    } else {
        // The fourth year of a quad is a leap year, except in the last quad of a century, where
        // that holds only for the fourth century.
        leap = (singles == 3 && (quads != 24 || centuries == 3)) ? 1 : 0;
    }
    if (isleapyear != nullptr) {
        *isleapyear = leap;
    }
    return {((cycles * 4 + centuries) * 25 + quads) * 4 + singles, r};
}

constexpr split64 days_in_months64(std::int64_t months) {
    std::int64_t years = floor_div(months, 12);
    std::int64_t m = months - years * 12;
    // Shift to a year that starts in March: the result needs no leap rule.
    if (m >= 2) {
        // With March first, the leap day falls at the end of the shifted year and is counted by
        // the year term. Two months become one year less 306 days: 365 - 306 = 59 in a common
        // year, 366 - 306 = 60 in a leap year.
        m -= 2;
        years += 1;
    } else {
        m += 10;
    }
    return {years, shift_month_table[static_cast<std::size_t>(m)] - 306};
}

constexpr std::int64_t edate_to_eradays64(std::int64_t years, std::int64_t mons,
                                          std::int64_t mdays) {
    std::int64_t res = mdays;
    // Any month count works, negative or above 11, because days_in_months64 moves the excess into
    // years; with zero months there is nothing to move.
    if (mons != 0) {
        const split64 s = days_in_months64(mons);
        years += s.hi;
        res += s.lo;
    }
    return days_in_years64(years) + res;
}

constexpr std::int64_t edate_to_yeardays64(std::int64_t years, std::int64_t mons,
                                           std::int64_t mdays) {
    if (mons >= 0 && mons < 12) {
        const auto& row = real_month_table[is_leap_year(years + 1) ? 1 : 0];
        return row[static_cast<std::size_t>(mons)] + mdays;
    }
    // Months outside the year are measured as the distance between two year starts plus the month
    // part. Twelve months give a whole year, 365 or 366 days, plus mdays.
    const split64 s = days_in_months64(mons);
    return days_in_years64(years + s.hi) - days_in_years64(years) + s.lo + mdays;
}

constexpr std::int64_t etime_to_seconds64(std::int64_t h, std::int64_t m, std::int64_t s) {
    return (h * 60 + m) * 60 + s;
}

// Scales by the average year of about 52.18 weeks, with a bias per century that makes the rounding
// fall on the right years. Three years give (160293 + 449) / 1024 = 156 weeks and four give
// (213724 + 449) / 1024 = 209, so the fourth year has 53.
constexpr std::int64_t weeks_in_years64(std::int64_t years) {
    constexpr std::array<std::int64_t, 4> bias{449, 157, 889, 597};
    const std::int64_t cycles = floor_div(years, 400);
    std::int64_t r = years - cycles * 400;
    const std::int64_t c = r / 100;
    r %= 100;
    return cycles * CYCLE_WEEKS + c * CENTURY_WEEKS - (c > 1 ? 1 : 0) +
           (r * 53431 + bias[static_cast<std::size_t>(c)]) / 1024;
}

// Inverse of weeks_in_years64, with both parts of the result 0-based. Week 208 gives 208 * 157 +
// 85 = 32741, which is 3 years with 8165 left, and 8165 / 157 = 52, the 53rd week of the fourth
// year.
constexpr split64 split_eraweeks64(std::int64_t weeks) {
    constexpr std::array<std::int64_t, 4> bias{85, 131, 17, 62};
    const std::int64_t cycles = floor_div(weeks, CYCLE_WEEKS);
    std::int64_t r = weeks - cycles * CYCLE_WEEKS;
    std::int64_t years = cycles * 400;
    // Week 10435 opens the third century. Raised to 10436 it divides evenly by 5218 into century
    // 2, week 0; without the step it would count as a last week of the second century.
    if (r >= 2 * CENTURY_WEEKS - 1) {
        r += 1; // the second century is one week short
    }
    const std::int64_t c = r / CENTURY_WEEKS;
    r %= CENTURY_WEEKS;
    years += c * 100;
    const std::int64_t v = r * 157 + bias[static_cast<std::size_t>(c)];
    years += v / 8192;
    return {years, (v % 8192) / 157};
}

struct hms {
    std::int64_t hour;
    std::int64_t minute;
    std::int64_t second;
};

// Time of day of a seconds count; returns the whole days carried out.
std::int64_t priv_timesplit(hms& out, std::int64_t secs) {
    std::int64_t days = 0;
    // A count outside one day is folded into it: -1 becomes 23:59:59 with -1 day returned, which
    // the caller has to add to its day number.
    if (secs < 0 || secs >= SECSPERDAY) {
        days = floor_div(secs, SECSPERDAY);
        secs = floor_mod(secs, SECSPERDAY);
    }
    out.hour = secs / 3600;
    out.minute = (secs / 60) % 60;
    out.second = secs % 60;
    return days;
}

// The cast wraps modulo 2^32, so days outside the first NTP era still give the stamp a 32-bit
// clock would show.
std::uint32_t ntp_of_day(std::int64_t rd, std::int64_t daysec) {
    return static_cast<std::uint32_t>((rd - DAY_NTP_STARTS) * SECSPERDAY + daysec);
}

// The clock in use, whose address is ours to take.
std::time_t platform_time(std::time_t* tp) {
    return clock_time(tp);
}

ntpcal_timefunc timefunc = &platform_time;

enum class build_date_verdict { unread, use, ignore };
build_date_verdict build_date_state = build_date_verdict::unread;

// Compiled in when this file is built: hours:minutes:seconds/Mon day year.
constexpr char build_stamp[] = __TIME__ "/" __DATE__;

// The environment is read on the first call and the verdict kept, so later changes to the variable
// have no effect. An empty value or "yes" in upper or lower case means ignore.
bool ignore_build_date() {
    if (build_date_state == build_date_verdict::unread) {
        const char* env = std::getenv("QUORD_IGNORE_BUILD_DATE");
        const bool ignore = env != nullptr && (*env == '\0' || ::strcasecmp(env, "yes") == 0);
        build_date_state = ignore ? build_date_verdict::ignore : build_date_verdict::use;
    }
    return build_date_state == build_date_verdict::ignore;
}

bool parse_build_stamp(const char* stamp, ntpcal_date* date) {
    static constexpr char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    unsigned short hour = 0, minute = 0, second = 0, day = 0, year = 0;
    char monstr[4] = {};
    if (std::sscanf(stamp, "%hu:%hu:%hu/%3s %hu %hu", &hour, &minute, &second, monstr, &day,
                    &year) != 6) {
        return false;
    }
    // The name must start on a multiple of three: "anF" is found in the joined names at offset 1
    // and is refused. The date is written only after this test, so a failed parse leaves the
    // caller's fields alone.
    const char* found = std::strlen(monstr) == 3 ? std::strstr(month_names, monstr) : nullptr;
    if (found == nullptr || (found - month_names) % 3 != 0) {
        return false;
    }
    date->year = year;
    date->month = static_cast<std::uint8_t>((found - month_names) / 3 + 1);
    date->monthday = static_cast<std::uint8_t>(day);
    date->hour = static_cast<std::uint8_t>(hour);
    date->minute = static_cast<std::uint8_t>(minute);
    date->second = static_cast<std::uint8_t>(second);
    return true;
}

// Absolute difference of two stamps on the 32-bit circle.
std::uint32_t circle_distance(std::uint32_t a, std::uint32_t b) {
    // Unsigned subtraction wraps, and a difference with the top bit set is the long way round, so
    // it is negated. The stamps 5 and 0xFFFFFFFB are 10 apart.
    const std::uint32_t d = a - b;
    return (d & 0x80000000u) != 0 ? 0u - d : d;
}

} // namespace

const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const daynames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---- Time source and build date -------------------------------------------

std::time_t now() {
    return timefunc(nullptr);
}

// A null function restores the default source. The previous one is returned so that a caller can
// put it back.
ntpcal_timefunc ntpcal_set_timefunc(ntpcal_timefunc func) {
    const ntpcal_timefunc previous = timefunc;
    timefunc = func != nullptr ? func : &platform_time;
    return previous;
}

// Returns 1 with the build date, or 0 with midnight of 1970-01-01 when the build date is ignored
// or cannot be parsed. The date is filled in either case.
int ntpcal_get_build_date(ntpcal_date* date) {
    *date = ntpcal_date{};
    date->year = 1970;
    date->month = 1;
    date->monthday = 1;
    if (ignore_build_date()) {
        return 0;
    }
    return parse_build_stamp(build_stamp, date) ? 1 : 0;
}

// ---- 32- and 64-bit seconds -------------------------------------------------

vint64 time_to_vint64(std::time_t tt) {
    return static_cast<vint64>(tt);
}

// The whole count: cutting to 32 bits would break every date after 2038.
std::time_t vint64_to_time(vint64 tv) {
    return static_cast<std::time_t>(tv);
}

// Finds the one Unix time that matches ntp modulo 2^32 within half an era, about 68 years, of the
// pivot. The offset is the unsigned distance forward from the window's start. With pivot 0 and a
// stamp of JAN_1970 + 10, the base is -2^31 and the offset 2^31 + 10, giving 10.
vint64 ntpcal_ntp_to_time(std::uint32_t ntp, const std::time_t* pivot) {
    const auto pv = static_cast<std::uint64_t>(pivot != nullptr ? *pivot : now());
    const std::uint64_t base = pv - static_cast<std::uint64_t>(HALF_ERA);
    const std::uint32_t offset = ntp - JAN_1970 - static_cast<std::uint32_t>(base);
    return static_cast<vint64>(base + offset);
}

vint64 ntpcal_ntp_to_ntp(std::uint32_t ntp, const std::time_t* pivot) {
    const auto pv = static_cast<std::uint64_t>(pivot != nullptr ? *pivot : now());
    // The pivot is Unix time here too, so it is moved to the NTP epoch first; the result counts
    // from 1900 and may need more than 32 bits.
    const std::uint64_t base = pv - static_cast<std::uint64_t>(HALF_ERA) + JAN_1970;
    const std::uint32_t offset = ntp - static_cast<std::uint32_t>(base);
    return static_cast<vint64>(base + offset);
}

// Returns the nearest number congruent to value modulo cycle, at or above the pivot for a positive
// cycle and at or below it for a negative one. From pivot 10 with value 1, cycle 7 gives 15 and
// cycle -7 gives 8.
std::int32_t ntpcal_periodic_extend(std::int32_t pivot, std::int32_t value, std::int32_t cycle) {
    // With a cycle of 1 or -1 every number matches, so the pivot itself is the answer; zero takes
    // the same way out, before the remainder below would divide by it.
    if (cycle >= -1 && cycle <= 1) {
        return pivot;
    }
    const std::uint32_t ucycle =
        cycle < 0 ? 0u - static_cast<std::uint32_t>(cycle) : static_cast<std::uint32_t>(cycle);
    const bool below = value < pivot;
    // The distance is taken unsigned, larger minus smaller, since a signed difference of two
    // far-apart values could overflow.
    std::uint32_t d = below ? static_cast<std::uint32_t>(pivot) - static_cast<std::uint32_t>(value)
                            : static_cast<std::uint32_t>(value) - static_cast<std::uint32_t>(pivot);
    d %= ucycle;
    if (d != 0) {
        if ((cycle < 0) != below) {
            d = ucycle - d;
        }
        if (cycle < 0) {
            d = 0u - d;
        }
        pivot = static_cast<std::int32_t>(static_cast<std::uint32_t>(pivot) + d);
    }
    return pivot;
}

// ---- Splitting and joining --------------------------------------------------

ntpcal_split ntpcal_daysplit(vint64 ts) {
    // The seconds part stays within 0 to 86399 even before the epoch: -1 splits into day -1 and
    // second 86399.
    return {cut32(floor_div(ts, SECSPERDAY)), cut32(floor_mod(ts, SECSPERDAY))};
}

vint64 ntpcal_dayjoin(std::int32_t days, std::int32_t secs) {
    return static_cast<vint64>(days) * SECSPERDAY + secs;
}

ntpcal_split ntpcal_split_eradays(std::int32_t days, int* isleapyear) {
    const split64 s = split_eradays64(days, isleapyear);
    return {cut32(s.hi), cut32(s.lo)};
}

ntpcal_split ntpcal_split_yeardays(std::int32_t eyd, int isleapyear) {
    const auto& row = real_month_table[isleapyear != 0 ? 1 : 0];
    // A day outside the year yields -1 in both parts, which also keeps the table index below
    // within its row.
    if (eyd < 0 || eyd >= row[12]) {
        return {-1, -1};
    }
    // Division by 32 gives the month or the one before it, so a single step is enough. Day 59 of a
    // common year gives 1, and as March starts on day 59 this becomes month 2, day 0.
    std::size_t m = static_cast<std::size_t>(eyd / 32);
    if (row[m + 1] <= eyd) {
        ++m;
    }
    return {static_cast<std::int32_t>(m), eyd - row[m]};
}

std::int32_t ntpcal_days_in_years(std::int32_t years) {
    return cut32(days_in_years64(years));
}

ntpcal_split ntpcal_days_in_months(std::int32_t months) {
    const split64 s = days_in_months64(months);
    return {cut32(s.hi), cut32(s.lo)};
}

// ---- The date family ----------------------------------------------------------

namespace {

struct civil {
    std::int64_t years;    // elapsed
    std::int64_t yearday;  // 0-based
    std::int64_t month;    // 0-based
    std::int64_t monthday; // 0-based
    std::int64_t weekday;
    int leap;
};

civil civil_of_rd(std::int64_t rd) {
    civil c{};
    // Day 1 was a Monday, so the remainder is 0 for Sunday and matches the order of daynames.
    c.weekday = floor_mod(rd, 7);
    const split64 ys = split_eradays64(rd - 1, &c.leap);
    c.years = ys.hi;
    c.yearday = ys.lo;
    const ntpcal_split ms = ntpcal_split_yeardays(cut32(ys.lo), c.leap);
    c.month = ms.hi;
    c.monthday = ms.lo;
    return c;
}

// Returns 1 for a leap year, 0 for a common one, and -1 when the year does not fit the 16-bit
// field. In that last case year is 0, but the other fields are still filled in.
int rd_to_date64(ntpcal_date* jd, std::int64_t rd) {
    const civil c = civil_of_rd(rd);
    jd->yearday = static_cast<std::uint16_t>(c.yearday + 1);
    jd->month = static_cast<std::uint8_t>(c.month + 1);
    jd->monthday = static_cast<std::uint8_t>(c.monthday + 1);
    jd->weekday = static_cast<std::uint8_t>(c.weekday);
    if (c.years < 0 || c.years > 65534) {
        jd->year = 0;
        return -1;
    }
    jd->year = static_cast<std::uint16_t>(c.years + 1);
    return c.leap;
}

int rd_to_tm64(std::tm* utm, std::int64_t rd) {
    const civil c = civil_of_rd(rd);
    // Elapsed years become a calendar year and then the count from 1900 that std::tm uses: 1969
    // gives 70. Fields not set here, such as tm_isdst, keep what the caller had in them.
    utm->tm_year = static_cast<int>(c.years + 1 - 1900);
    utm->tm_yday = static_cast<int>(c.yearday);
    utm->tm_mon = static_cast<int>(c.month);
    utm->tm_mday = static_cast<int>(c.monthday + 1);
    utm->tm_wday = static_cast<int>(c.weekday);
    return c.leap;
}

std::int64_t daysec_to_date64(ntpcal_date* jd, std::int64_t secs) {
    hms t{};
    const std::int64_t carry = priv_timesplit(t, secs);
    jd->hour = static_cast<std::uint8_t>(t.hour);
    jd->minute = static_cast<std::uint8_t>(t.minute);
    jd->second = static_cast<std::uint8_t>(t.second);
    return carry;
}

std::int64_t daysec_to_tm64(std::tm* utm, std::int64_t secs) {
    hms t{};
    const std::int64_t carry = priv_timesplit(t, secs);
    utm->tm_hour = static_cast<int>(t.hour);
    utm->tm_min = static_cast<int>(t.minute);
    utm->tm_sec = static_cast<int>(t.second);
    return carry;
}

// Day number and seconds of day of a date's fields, all checked by callers.
std::int64_t rd_of_date(const ntpcal_date* jd) {
    return edate_to_eradays64(std::int64_t{jd->year} - 1, std::int64_t{jd->month} - 1,
                              std::int64_t{jd->monthday} - 1) +
           1;
}

std::int64_t daysec_of_date(const ntpcal_date* jd) {
    return etime_to_seconds64(jd->hour, jd->minute, jd->second);
}

} // namespace

int ntpcal_rd_to_date(ntpcal_date* jd, std::int32_t rd) {
    return rd_to_date64(jd, rd);
}

int ntpcal_rd_to_tm(std::tm* utm, std::int32_t rd) {
    return rd_to_tm64(utm, rd);
}

std::int32_t ntpcal_daysec_to_date(ntpcal_date* jd, std::int32_t secs) {
    return cut32(daysec_to_date64(jd, secs));
}

std::int32_t ntpcal_daysec_to_tm(std::tm* utm, std::int32_t secs) {
    return cut32(daysec_to_tm64(utm, secs));
}

// dof is the day number of the epoch that ds counts from. The time of day is split first because
// seconds outside one day carry into the date.
int ntpcal_daysplit_to_date(ntpcal_date* jd, ntpcal_split ds, std::int32_t dof) {
    const std::int64_t carry = daysec_to_date64(jd, ds.lo);
    return rd_to_date64(jd, cut32(std::int64_t{dof} + ds.hi + carry));
}

int ntpcal_daysplit_to_tm(std::tm* utm, ntpcal_split ds, std::int32_t dof) {
    const std::int64_t carry = daysec_to_tm64(utm, ds.lo);
    return rd_to_tm64(utm, cut32(std::int64_t{dof} + ds.hi + carry));
}

// For -1 the split gives day -1 and second 86399, so the result is the last second of 1969.
int ntpcal_time_to_date(ntpcal_date* jd, vint64 ts) {
    return ntpcal_daysplit_to_date(jd, ntpcal_daysplit(ts), cut32(DAY_UNIX_STARTS));
}

int ntpcal_ntp_to_date(ntpcal_date* jd, std::uint32_t ntp, const std::time_t* pivot) {
    const vint64 full = ntpcal_ntp_to_ntp(ntp, pivot);
    return ntpcal_daysplit_to_date(jd, ntpcal_daysplit(full), cut32(DAY_NTP_STARTS));
}

std::int32_t ntpcal_date_to_rd(const ntpcal_date* jd) {
    return cut32(rd_of_date(jd));
}

std::int32_t ntpcal_tm_to_rd(const std::tm* utm) {
    // tm_year counts from 1900, so 1899 turns it into elapsed years: 70 gives 1969. tm_mon is
    // 0-based already and is passed on unchanged.
    return cut32(edate_to_eradays64(std::int64_t{utm->tm_year} + 1899, utm->tm_mon,
                                    std::int64_t{utm->tm_mday} - 1) +
                 1);
}

std::int32_t ntpcal_date_to_daysec(const ntpcal_date* jd) {
    return cut32(daysec_of_date(jd));
}

std::int32_t ntpcal_tm_to_daysec(const std::tm* utm) {
    return cut32(etime_to_seconds64(utm->tm_hour, utm->tm_min, utm->tm_sec));
}

// The whole 64-bit count, so that dates after 2038 stay right.
std::time_t ntpcal_date_to_time(const ntpcal_date* jd) {
    return static_cast<std::time_t>((rd_of_date(jd) - DAY_UNIX_STARTS) * SECSPERDAY +
                                    daysec_of_date(jd));
}

std::uint32_t ntpcal_date_to_ntp(const ntpcal_date* jd) {
    return ntp_of_day(rd_of_date(jd), daysec_of_date(jd));
}

// ---- Day numbers ------------------------------------------------------------

std::int32_t ntpcal_edate_to_eradays(std::int32_t years, std::int32_t mons, std::int32_t mdays) {
    return cut32(edate_to_eradays64(years, mons, mdays));
}

std::int32_t ntpcal_edate_to_yeardays(std::int32_t years, std::int32_t mons, std::int32_t mdays) {
    return cut32(edate_to_yeardays64(years, mons, mdays));
}

std::int32_t ntpcal_etime_to_seconds(std::int32_t hours, std::int32_t minutes,
                                     std::int32_t seconds) {
    return cut32(etime_to_seconds64(hours, minutes, seconds));
}

std::int32_t ntpcal_year_to_ystart(std::int32_t year) {
    return cut32(days_in_years64(std::int64_t{year} - 1) + 1);
}

std::int32_t ntpcal_rd_to_ystart(std::int32_t rd) {
    const split64 s = split_eradays64(std::int64_t{rd} - 1, nullptr);
    // s.lo is the 0-based day within the year, so taking it away lands on January 1 of the same
    // year.
    return cut32(rd - s.lo);
}

std::int32_t ntpcal_rd_to_mstart(std::int32_t rd) {
    int leap = 0;
    const split64 s = split_eradays64(std::int64_t{rd} - 1, &leap);
    const ntpcal_split ms = ntpcal_split_yeardays(cut32(s.lo), leap);
    return cut32(std::int64_t{rd} - ms.lo);
}

// The search starts one day later so that rd itself cannot be the answer. For day 10, a Wednesday,
// and dow 1 this gives 15. As only the value modulo 7 counts, 0 and 7 both mean Sunday.
std::int32_t ntpcal_weekday_gt(std::int32_t rd, int dow) {
    return ntpcal_periodic_extend(cut32(std::int64_t{rd} + 1), dow, 7);
}

std::int32_t ntpcal_weekday_ge(std::int32_t rd, int dow) {
    return ntpcal_periodic_extend(rd, dow, 7);
}

// Starting three days back and searching upward covers rd - 3 to rd + 3, where each weekday occurs
// once. For day 10 and dow 1 the search starts at 7 and finds 8.
std::int32_t ntpcal_weekday_close(std::int32_t rd, int dow) {
    return ntpcal_periodic_extend(cut32(std::int64_t{rd} - 3), dow, 7);
}

std::int32_t ntpcal_weekday_le(std::int32_t rd, int dow) {
    return ntpcal_periodic_extend(rd, dow, -7);
}

std::int32_t ntpcal_weekday_lt(std::int32_t rd, int dow) {
    return ntpcal_periodic_extend(cut32(std::int64_t{rd} - 1), dow, -7);
}

// ---- ISO 8601 week calendar ---------------------------------------------------

std::int32_t isocal_weeks_in_years(std::int32_t years) {
    return cut32(weeks_in_years64(years));
}

ntpcal_split isocal_split_eraweeks(std::int32_t weeks) {
    const split64 s = split_eraweeks64(weeks);
    return {cut32(s.hi), cut32(s.lo)};
}

int isocal_ntp_to_date(isocal_date* id, std::uint32_t ntp, const std::time_t* pivot) {
    const ntpcal_split ds = ntpcal_daysplit(ntpcal_ntp_to_ntp(ntp, pivot));
    hms t{};
    // days since Monday 0001-01-01, 0-based
    const std::int64_t days = ds.hi + priv_timesplit(t, ds.lo) + DAY_NTP_STARTS - 1;
    // The day count starts on a Monday, so whole sevens are ISO weeks, and the remainder plus one
    // runs from 1 for Monday to 7 for Sunday.
    const split64 ws = split_eraweeks64(floor_div(days, 7));
    id->week = static_cast<std::uint8_t>(ws.lo + 1);
    id->weekday = static_cast<std::uint8_t>(floor_mod(days, 7) + 1);
    id->hour = static_cast<std::uint8_t>(t.hour);
    id->minute = static_cast<std::uint8_t>(t.minute);
    id->second = static_cast<std::uint8_t>(t.second);
    // A year too large or too small for the field is stored as 0 and reported by returning 0; the
    // week, weekday and time fields are valid all the same.
    if (ws.hi < 0 || ws.hi > 65534) {
        id->year = 0;
        return 0;
    }
    id->year = static_cast<std::uint16_t>(ws.hi + 1);
    return 1;
}

std::uint32_t isocal_date_to_ntp(const isocal_date* id) {
    const std::int64_t weeks = weeks_in_years64(std::int64_t{id->year} - 1) + id->week - 1;
    // Week and weekday make a day number directly: no elapsed weeks and weekday 1 is day 1. Fields
    // are not range-checked, so an excess simply carries over.
    return ntp_of_day(weeks * 7 + id->weekday,
                      etime_to_seconds64(id->hour, id->minute, id->second));
}

// ---- Older interfaces -------------------------------------------------------

void caljulian(std::uint32_t ntp, ntpcal_date* jt) {
    REQUIRE(jt != nullptr);
    // The null pivot places the stamp in the era nearest to the current time.
    const ntpcal_split ds = ntpcal_daysplit(ntpcal_ntp_to_ntp(ntp, nullptr));
    ntpcal_daysplit_to_date(jt, ds, cut32(DAY_NTP_STARTS));
}

// Out-of-range fields are refused rather than asserted on: certificate
// validity times reach here from peers.
std::optional<std::uint32_t> caltontp(const ntpcal_date* jt) {
    REQUIRE(jt != nullptr);
    // The limits allow one step past the usual ranges, and the arithmetic carries it: month 13
    // becomes January of the next year, month 0 the December before, and monthday 0 the last day
    // of the previous month.
    if (jt->month > 13 || jt->monthday > 32 || jt->yearday > 366 || jt->hour > 24 ||
        jt->minute > 60 || jt->second > 60) {
        return std::nullopt;
    }
    // A nonzero yearday takes precedence, and month and monthday are then not used for the day.
    const std::int64_t rd = jt->yearday != 0
                                ? days_in_years64(std::int64_t{jt->year} - 1) + jt->yearday
                                : rd_of_date(jt);
    return ntp_of_day(rd, daysec_of_date(jt));
}

// Takes and returns 1-based values: March 1, 2024 is 60 + 0 + 1 = day 61.
int ymd2yd(int year, int month, int day) {
    return cut32(edate_to_yeardays64(std::int64_t{year} - 1, std::int64_t{month} - 1,
                                     std::int64_t{day} - 1) +
                 1);
}

namespace {

constexpr std::uint32_t CLOSETIME = 4 * 3600;         // a good placement
constexpr std::uint32_t NEAR_YEARSTART = 182 * 86400; // reuse the remembered year

struct placement {
    std::uint32_t yearstart;
    std::uint32_t stamp;
    std::uint32_t diff;
};

// The year start is kept modulo 2^32 like the stamps, so years outside the first NTP era compare
// correctly by circle distance. The year 1900 starts at 0.
placement place_in_year(std::int64_t year, std::uint32_t t, std::uint32_t rec) {
    const auto start =
        static_cast<std::uint32_t>((days_in_years64(year - 1) - (DAY_NTP_STARTS - 1)) * SECSPERDAY);
    const std::uint32_t stamp = start + t;
    return {start, stamp, circle_distance(stamp, rec)};
}

// Second 60 admits a leap second, and day 366 is accepted in any year because the year is not yet
// known here.
bool time_code_valid(int yday, int hour, int minute, int second, int tzoff) {
    return yday >= 1 && yday <= 366 && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           second >= 0 && second <= 60 && tzoff >= -23 && tzoff <= 23;
}

} // namespace

// Dates a time code that carries no year by picking the year that puts it closest to rec. Returns
// 1 when the result is within CLOSETIME of rec. A 0 after valid fields still leaves the best stamp
// in ts, while invalid fields return 0 with nothing written. tzoff is added in hours.
int clocktime(int yday, int hour, int minute, int second, int tzoff, std::uint32_t rec,
              std::uint32_t* yearstart, std::uint32_t* ts) {
    if (!time_code_valid(yday, hour, minute, second, tzoff)) {
        return 0;
    }
    // seconds since the start of the year
    const auto t = static_cast<std::uint32_t>(
        etime_to_seconds64((std::int64_t{yday} - 1) * 24 + hour + tzoff, minute, second));

    // Zero means no year is remembered yet. A remembered start that lands within 182 days of rec
    // is used again without a calendar split and is left unchanged.
    if (*yearstart != 0) {
        const std::uint32_t test = *yearstart + t;
        const std::uint32_t diff = circle_distance(test, rec);
        if (diff < NEAR_YEARSTART) {
            *ts = test;
            return diff < CLOSETIME ? 1 : 0;
        }
    }

    // If the code is near rec, then rec - t is near a January 1, but an error of seconds can put
    // it on either side. The years before and after are therefore tried as well.
    const ntpcal_split ds = ntpcal_daysplit(ntpcal_ntp_to_ntp(rec - t, nullptr));
    const std::int64_t year =
        split_eradays64(std::int64_t{ds.hi} + DAY_NTP_STARTS - 1, nullptr).hi + 1;
    const std::array<placement, 3> cand{place_in_year(year - 1, t, rec),
                                        place_in_year(year, t, rec),
                                        place_in_year(year + 1, t, rec)};
    std::size_t best = 1;
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        // The comparison is strict, so on a tie the estimated year in the middle wins.
        if (cand[i].diff < cand[best].diff) {
            best = i;
        }
    }
    *ts = cand[best].stamp;
    *yearstart = cand[best].yearstart;
    return cand[best].diff < CLOSETIME ? 1 : 0;
}

// ---- lfp time stamps to Unix time ----------------------------------------------

timeval lfp_stamp_to_tval(lfp x, const std::time_t* pivot) {
    timeval out{};
    // Only the whole seconds need the pivot to settle their era, with null meaning the current
    // time; the fraction is converted apart.
    out.tv_sec = static_cast<std::time_t>(ntpcal_ntp_to_time(x.seconds, pivot));
    out.tv_usec = lfp_frac_to_tval_frac(x.fraction);
    return normalize_tval(out);
}

timespec lfp_stamp_to_tspec(lfp x, const std::time_t* pivot) {
    timespec out{};
    out.tv_sec = static_cast<std::time_t>(ntpcal_ntp_to_time(x.seconds, pivot));
    out.tv_nsec = lfp_frac_to_tspec_frac(x.fraction);
    return out;
}
