// Calendar: day numbers, era unfolding, civil and ISO dates, year placement.
#include "quor/ntp_calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Pins the calendar's idea of "now" for one test and restores the clock after.
class PinnedNow : public ::testing::Test {
  protected:
    // Static, because the calendar takes a plain function pointer, which has no room for an
    // object.
    static std::time_t pinned;
    // Has the shape of std::time: it returns the value and also stores it when given a pointer.
    static std::time_t pinned_time(std::time_t* tp) {
        if (tp != nullptr) {
            *tp = pinned;
        }
        return pinned;
    }
    void pin(std::time_t t) {
        pinned = t;
        ntpcal_set_timefunc(&pinned_time);
    }
    // Runs after a failed test as well, so a pinned clock cannot leak into the tests that follow.
    void TearDown() override { ntpcal_set_timefunc(nullptr); }
};
std::time_t PinnedNow::pinned = 0;

struct civil_row {
    // The day of the year counts from 1 and the weekday from 0 for Sunday, as in ntpcal_date.
    int year, month, monthday, hour, minute, second, yearday, weekday;
};

void expect_date(const ntpcal_date& d, const civil_row& want) {
    EXPECT_EQ(d.year, want.year);
    EXPECT_EQ(d.month, want.month);
    EXPECT_EQ(d.monthday, want.monthday);
    EXPECT_EQ(d.hour, want.hour);
    EXPECT_EQ(d.minute, want.minute);
    EXPECT_EQ(d.second, want.second);
    EXPECT_EQ(d.yearday, want.yearday);
    EXPECT_EQ(d.weekday, want.weekday);
}

// Narrows plain ints to the field widths, so the arguments must fit: 16 bits for year and yd, 8
// for the rest. A yd of 0 leaves the day of the year unset, so month and day decide.
ntpcal_date make_date(int y, int mo, int md, int h = 0, int mi = 0, int s = 0, int yd = 0) {
    ntpcal_date d{};
    d.year = static_cast<std::uint16_t>(y);
    d.month = static_cast<std::uint8_t>(mo);
    d.monthday = static_cast<std::uint8_t>(md);
    d.hour = static_cast<std::uint8_t>(h);
    d.minute = static_cast<std::uint8_t>(mi);
    d.second = static_cast<std::uint8_t>(s);
    d.yearday = static_cast<std::uint16_t>(yd);
    return d;
}

// Works for zero and negative years too, since only a remainder of 0 is tested: year 0 is a leap
// year.
bool is_leap(int y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int month_length(int y, int m) {
    static constexpr int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month runs from 1 to 12; anything else would index outside the table.
    return (m == 2 && is_leap(y)) ? 29 : len[m - 1];
}

// ---- Day numbers ------------------------------------------------------------

TEST(Calendar, KnownDayNumbers) {
    // rd is the day number with 0001-01-01 as day 1, and leap is both the expected return value
    // and a property of the year.
    struct row {
        std::int32_t rd;
        civil_row date;
        int leap;
    };
    const row rows[] = {
        {1, {1, 1, 1, 0, 0, 0, 1, 1}, 0},           // Monday 0001-01-01
        {693596, {1900, 1, 1, 0, 0, 0, 1, 1}, 0},   // NTP epoch
        {693654, {1900, 2, 28, 0, 0, 0, 59, 3}, 0}, // 1900 is no leap year
        {693655, {1900, 3, 1, 0, 0, 0, 60, 4}, 0},
        {719163, {1970, 1, 1, 0, 0, 0, 1, 4}, 0}, // Unix epoch, a Thursday
        {730120, {2000, 1, 1, 0, 0, 0, 1, 6}, 1},
        {730179, {2000, 2, 29, 0, 0, 0, 60, 2}, 1}, // 2000 is one
        {730485, {2000, 12, 31, 0, 0, 0, 366, 0}, 1},
        {743306, {2036, 2, 7, 0, 0, 0, 38, 4}, 1},  // NTP era 1 begins
        {744018, {2038, 1, 19, 0, 0, 0, 19, 2}, 0}, // 32-bit time_t ends
        {766703, {2100, 2, 28, 0, 0, 0, 59, 0}, 0},
        {766704, {2100, 3, 1, 0, 0, 0, 60, 1}, 0},
        {876276, {2400, 2, 29, 0, 0, 0, 60, 2}, 1},
        {876582, {2400, 12, 31, 0, 0, 0, 366, 0}, 1},
        {3652059, {9999, 12, 31, 0, 0, 0, 365, 5}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rd);
        ntpcal_date d{};
        EXPECT_EQ(ntpcal_rd_to_date(&d, r.rd), r.leap);
        expect_date(d, r.date);
        EXPECT_EQ(ntpcal_date_to_rd(&d), r.rd);
        EXPECT_EQ(ntpcal_rd_to_ystart(r.rd), ntpcal_year_to_ystart(r.date.year));
        // Stepping back over the days already passed gives the first of the month: 693654 is 28
        // February 1900, and 693654 - 28 + 1 = 693627 is 1 February.
        EXPECT_EQ(ntpcal_rd_to_mstart(r.rd), r.rd - r.date.monthday + 1);

        // The same day through struct tm, where years count from 1900 and both months and days of
        // the year count from 0.
        std::tm tm{};
        EXPECT_EQ(ntpcal_rd_to_tm(&tm, r.rd), r.leap);
        EXPECT_EQ(tm.tm_year, r.date.year - 1900);
        EXPECT_EQ(tm.tm_mon, r.date.month - 1);
        EXPECT_EQ(tm.tm_mday, r.date.monthday);
        EXPECT_EQ(tm.tm_yday, r.date.yearday - 1);
        EXPECT_EQ(tm.tm_wday, r.date.weekday);
        EXPECT_EQ(ntpcal_tm_to_rd(&tm), r.rd);
    }
}

TEST(Calendar, YearOutside16BitsIsRefused) {
    ntpcal_date d{};
    // Day 0 lies in year 0, which is refused like year 65536. The return value is then -1, apart
    // from the leap flag 0 or 1, and the year field reads 0.
    EXPECT_EQ(ntpcal_rd_to_date(&d, 0), -1); // 0000-12-31
    EXPECT_EQ(d.year, 0);
    EXPECT_EQ(ntpcal_rd_to_date(&d, ntpcal_year_to_ystart(65536)), -1);
    EXPECT_EQ(d.year, 0);
    // One day earlier is the last date the 16-bit year can hold.
    EXPECT_EQ(ntpcal_rd_to_date(&d, ntpcal_year_to_ystart(65536) - 1), 0);
    EXPECT_EQ(d.year, 65535);
    EXPECT_EQ(d.month, 12);
    EXPECT_EQ(d.monthday, 31);
    // the tm form has no such limit
    std::tm tm{};
    ntpcal_rd_to_tm(&tm, 0);
    EXPECT_EQ(tm.tm_year, -1900);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
}

// Every day from 0001-01-01 to 12000-12-31: days -> date -> days, checked
// against a plain day-by-day walk of the calendar.
TEST(Calendar, EveryDayRoundTrips) {
    // The walk keeps its own date and weekday and uses nothing from the library except for the end
    // of the range, so both sides cannot share an error in the day arithmetic.
    int y = 1, m = 1, md = 1, yd = 1, wd = 1; // 0001-01-01 is a Monday
    const std::int32_t last = ntpcal_year_to_ystart(12001) - 1;
    for (std::int32_t rd = 1; rd <= last; ++rd) {
        ntpcal_date d{};
        const int leap = ntpcal_rd_to_date(&d, rd);
        if (d.year != y || d.month != m || d.monthday != md || d.yearday != yd || d.weekday != wd ||
            leap != (is_leap(y) ? 1 : 0) || ntpcal_date_to_rd(&d) != rd) {
            // FAIL leaves the test at the first wrong day; otherwise one error could print a
            // message for millions of days.
            FAIL() << "day " << rd << " gave " << d.year << "-" << int(d.month) << "-"
                   << int(d.monthday) << " yday " << d.yearday << " wday " << int(d.weekday)
                   << ", expected " << y << "-" << m << "-" << md;
        }
        wd = (wd + 1) % 7;
        ++yd;
        // Advance the reference date: past the end of the month go to the first of the next, and
        // past December to a new year with its day count back at 1.
        if (++md > month_length(y, m)) {
            md = 1;
            if (++m > 12) {
                m = 1;
                yd = 1;
                ++y;
            }
        }
    }
    // After the last day the walk must stand on 1 January 12001, which confirms that it covered
    // whole years.
    EXPECT_EQ(y, 12001);
}

TEST(Calendar, YearsAndEraDaysAgreeAcrossZero) {
    // Floor division: years before 0001 split like any other.
    for (std::int32_t y = -2000; y <= 12000; ++y) {
        // The argument counts elapsed years, so y years have passed when year y + 1 begins. That
        // is why the length of this span depends on is_leap(y + 1).
        const std::int32_t start = ntpcal_days_in_years(y);
        const int len = is_leap(y + 1) ? 366 : 365;
        ASSERT_EQ(ntpcal_days_in_years(y + 1) - start, len) << y;
        // Neither 0 nor 1, so a flag that was never written is noticed.
        int leap = -1;
        ntpcal_split s = ntpcal_split_eradays(start, &leap);
        ASSERT_EQ(s.hi, y);
        ASSERT_EQ(s.lo, 0);
        ASSERT_EQ(leap, len == 366 ? 1 : 0) << y;
        // The first and the last day of a year must both split into the same year, which pins the
        // boundary from both sides.
        s = ntpcal_split_eradays(start + len - 1, &leap);
        ASSERT_EQ(s.hi, y);
        ASSERT_EQ(s.lo, len - 1);
        ASSERT_EQ(leap, len == 366 ? 1 : 0) << y;
    }
}

TEST(Calendar, SplitEdgeCases) {
    int leap = 0;
    // 400 years have 400 * 365 + 97 = 146097 days, so the last one is number 146096, in a leap
    // year. A plain division by the mean year length could put it in the next cycle.
    ntpcal_split s = ntpcal_split_eradays(146096, &leap); // last day of a 400-year cycle
    EXPECT_EQ(s.hi, 399);
    EXPECT_EQ(s.lo, 365);
    EXPECT_EQ(leap, 1);
    s = ntpcal_split_eradays(-1, &leap); // the year before 0001 is a leap year
    EXPECT_EQ(s.hi, -1);
    EXPECT_EQ(s.lo, 365);
    EXPECT_EQ(leap, 1);
    // The leap flag is optional.
    s = ntpcal_split_eradays(0, nullptr);
    EXPECT_EQ(s.hi, 0);
    EXPECT_EQ(s.lo, 0);

    // Elapsed months become whole years and a day offset. From March on the offset is counted back
    // from the next year, so 2 months give 1 year less 306 days. The length of February then never
    // matters, because it lies outside that span.
    struct row {
        std::int32_t months;
        std::int32_t years, days;
    };
    for (const row& r :
         {row{-1, 0, -31}, row{0, 0, 0}, row{1, 0, 31}, row{2, 1, -306}, row{11, 1, -31},
          row{12, 1, 0}, row{-12, -1, 0}, row{-13, -1, -31}, row{-10, 0, -306}}) {
        SCOPED_TRACE(r.months);
        s = ntpcal_days_in_months(r.months);
        EXPECT_EQ(s.hi, r.years);
        EXPECT_EQ(s.lo, r.days);
    }

    // Day, month and day of month are elapsed counts from 0. Day 59 is 1 March in a common year
    // (2, 0) but 29 February in a leap year (1, 28). A day outside the year gives -1 for both.
    struct yrow {
        std::int32_t yday;
        int leap;
        std::int32_t month, mday;
    };
    for (const yrow& r :
         {yrow{0, 0, 0, 0}, yrow{30, 0, 0, 30}, yrow{31, 0, 1, 0}, yrow{58, 0, 1, 27},
          yrow{59, 0, 2, 0}, yrow{59, 1, 1, 28}, yrow{364, 0, 11, 30}, yrow{365, 1, 11, 30},
          yrow{365, 0, -1, -1}, yrow{366, 1, -1, -1}, yrow{-1, 0, -1, -1}}) {
        SCOPED_TRACE(r.yday);
        s = ntpcal_split_yeardays(r.yday, r.leap);
        EXPECT_EQ(s.hi, r.month);
        EXPECT_EQ(s.lo, r.mday);
    }
}

// The second of the day always ends up in 0 to 86399, and the day number takes the sign: -1 second
// is day -1, second 86399. For 2^33 the split is 99420 * 86400 + 46592.
TEST(Calendar, DaysplitAndTimeOfDayUseFloorDivision) {
    struct row {
        vint64 secs;
        std::int32_t days, daysec;
    };
    for (const row& r :
         {row{0, 0, 0}, row{86399, 0, 86399}, row{86400, 1, 0}, row{-1, -1, 86399},
          row{-86400, -1, 0}, row{-86401, -2, 86399}, row{vint64{1} << 33, 99420, 46592}}) {
        SCOPED_TRACE(r.secs);
        const ntpcal_split s = ntpcal_daysplit(r.secs);
        EXPECT_EQ(s.hi, r.days);
        EXPECT_EQ(s.lo, r.daysec);
        EXPECT_EQ(ntpcal_dayjoin(s.hi, s.lo), r.secs);
    }

    // the far ends of the 64-bit range split without overflow
    EXPECT_EQ(ntpcal_daysplit(INT64_MIN).lo, 30592);
    // The two remainders add up to 86399, as they must, since INT64_MIN + INT64_MAX is -1.
    EXPECT_EQ(ntpcal_daysplit(INT64_MAX).lo, 55807);

    struct trow {
        // The carry is the number of whole days taken out of the seconds. -86400 - 3600 is one
        // hour before day -1, so it gives carry -2 and 23:00:00.
        std::int32_t secs, carry, h, m, s;
    };
    for (const trow& r : {trow{0, 0, 0, 0, 0}, trow{86399, 0, 23, 59, 59}, trow{86400, 1, 0, 0, 0},
                          trow{-1, -1, 23, 59, 59}, trow{3 * 86400 + 3661, 3, 1, 1, 1},
                          trow{-86400 - 3600, -2, 23, 0, 0}}) {
        SCOPED_TRACE(r.secs);
        ntpcal_date d{};
        EXPECT_EQ(ntpcal_daysec_to_date(&d, r.secs), r.carry);
        EXPECT_EQ(d.hour, r.h);
        EXPECT_EQ(d.minute, r.m);
        EXPECT_EQ(d.second, r.s);
        std::tm tm{};
        EXPECT_EQ(ntpcal_daysec_to_tm(&tm, r.secs), r.carry);
        EXPECT_EQ(tm.tm_hour, r.h);
        EXPECT_EQ(tm.tm_min, r.m);
        EXPECT_EQ(tm.tm_sec, r.s);
        // The date holds only the time of day, so the way back gives the same seconds only if no
        // days were carried away.
        if (r.carry == 0) {
            EXPECT_EQ(ntpcal_date_to_daysec(&d), r.secs);
            EXPECT_EQ(ntpcal_tm_to_daysec(&tm), r.secs);
        }
    }
    // This conversion takes the fields as they come, without range checks: 25:61:61 is 93721
    // seconds.
    EXPECT_EQ(ntpcal_etime_to_seconds(25, 61, 61), 25 * 3600 + 61 * 60 + 61);
}

// Month 13 is January of the next year, so it is day 367 after a leap year and 366 after a common
// one. Month 0 is December before: its first day lies 31 days ahead of day 1, hence -30.
TEST(Calendar, YeardaysAndMonthCarry) {
    struct row {
        int year, month, day, yday;
    };
    for (const row& r :
         {row{2000, 3, 1, 61}, row{1900, 3, 1, 60}, row{2100, 3, 1, 60}, row{2400, 3, 1, 61},
          row{2024, 12, 31, 366}, row{2023, 12, 31, 365}, row{2023, 1, 1, 1}, row{2000, 13, 1, 367},
          row{2001, 13, 1, 366}, row{2000, 0, 1, -30}}) {
        SCOPED_TRACE(r.year * 100 + r.month);
        EXPECT_EQ(ymd2yd(r.year, r.month, r.day), r.yday);
    }
    // Month counts outside the year carry into the year count.
    EXPECT_EQ(ntpcal_edate_to_eradays(1999, 12, 0), ntpcal_days_in_years(2000));
    EXPECT_EQ(ntpcal_edate_to_eradays(2000, -1, 0), ntpcal_days_in_years(2000) - 31);
    // Extreme inputs give some answer, never undefined arithmetic.
    (void)ymd2yd(-2147483647 - 1, -2147483647 - 1, -2147483647 - 1);
    (void)ntpcal_days_in_years(2147483647);
    (void)ntpcal_edate_to_eradays(2147483647, 2147483647, 2147483647);
    (void)isocal_weeks_in_years(-2147483647 - 1);
}

// ---- Era unfolding ------------------------------------------------------------

TEST(Calendar, PeriodicExtend) {
    // The wanted result equals value modulo cycle and lies in [pivot, pivot + cycle). A negative
    // cycle turns the window round to (pivot + cycle, pivot], so pivot 10, value 13 and cycle -7
    // give 6. Cycles 1, 0 and -1 return the pivot.
    struct row {
        std::int32_t pivot, value, cycle, want;
    };
    for (const row& r :
         {row{1950, 13, 100, 2013}, row{1950, 99, 100, 1999}, row{1950, 50, 100, 1950},
          row{10, 13, -7, 6}, row{10, 8, -7, 8}, row{10, 10, -7, 10}, row{5, 123, 1, 5},
          row{5, 123, 0, 5}, row{5, 123, -1, 5}, row{-5, 3, 7, -4},
          row{2147483600, -2147483600, 7, 2147483601},
          row{-2147483647 - 1, 2147483647, 10, -2147483643}}) {
        // The trace shows the pivot only; the last two rows check that differences beyond 32 bits
        // do not overflow.
        SCOPED_TRACE(r.pivot);
        EXPECT_EQ(ntpcal_periodic_extend(r.pivot, r.value, r.cycle), r.want);
    }
}

// One stamp per era of interest: the 32-bit NTP seconds, a pivot, and what
// they unfold to.
struct era_row {
    const char* what;
    // The 32-bit stamp alone, which repeats after 2^32 seconds, about 136 years.
    std::uint32_t ntp;
    // A time near the wanted one, which decides the era.
    std::time_t pivot;
    vint64 unix_time;
    civil_row date;
};

// Serves as "now" in most tests below. Stamps unfold to within 2^31 seconds of it, from December
// 1958 to January 2095.
constexpr std::time_t Y2026 = 1798761600; // 2027-01-01

// Unix time is NTP time less 2208988800. For the row of 2100, 4107542400 + 2208988800 =
// 6316531200, and taking off 2^32 leaves the stamp 2021563904.
const era_row era_rows[] = {
    {"1900 epoch", 0, -2000000000, -2208988800LL, {1900, 1, 1, 0, 0, 0, 1, 1}},
    {"1968 mid-era", 2147483647u, -61505153, -61505153LL, {1968, 1, 20, 3, 14, 7, 20, 6}},
    {"1970 epoch", 2208988800u, 0, 0, {1970, 1, 1, 0, 0, 0, 1, 4}},
    {"2000 leap day", 3160814400u, Y2026, 951825600LL, {2000, 2, 29, 12, 0, 0, 60, 2}},
    {"2036 last of era 0", 4294967295u, Y2026, 2085978495LL, {2036, 2, 7, 6, 28, 15, 38, 4}},
    {"2036 first of era 1", 0, Y2026, 2085978496LL, {2036, 2, 7, 6, 28, 16, 38, 4}},
    {"2038 last 32-bit time", 61505151u, Y2026, 2147483647LL, {2038, 1, 19, 3, 14, 7, 19, 2}},
    {"2038 first after", 61505152u, Y2026, 2147483648LL, {2038, 1, 19, 3, 14, 8, 19, 2}},
    {"2100 no leap day", 2021563904u, 4000000000, 4107542400LL, {2100, 3, 1, 0, 0, 0, 60, 1}},
    {"2106 unsigned 32-bit end",
     2208988800u,
     4294967296,
     4294967296LL,
     {2106, 2, 7, 6, 28, 16, 38, 0}},
    {"2400 leap day", 2898736511u, 13574649599, 13574649599LL, {2400, 2, 29, 23, 59, 59, 60, 2}},
};

// Takes each row from stamp to time to date and back. Two paths lead to the date, one from the
// stamp with its pivot and one from the full Unix time, and both must meet the expected fields.
TEST(Calendar, ErasUnfoldToTheRightDate) {
    for (const era_row& r : era_rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ntpcal_ntp_to_time(r.ntp, &r.pivot), r.unix_time);
        const vint64 full_ntp = r.unix_time + 2208988800LL;
        EXPECT_EQ(ntpcal_ntp_to_ntp(r.ntp, &r.pivot), full_ntp);

        ntpcal_date d{};
        // A successful conversion returns 0 or 1 for a common or leap year, so only the sign tells
        // of failure.
        EXPECT_GE(ntpcal_ntp_to_date(&d, r.ntp, &r.pivot), 0);
        expect_date(d, r.date);
        ntpcal_date u{};
        EXPECT_GE(ntpcal_time_to_date(&u, r.unix_time), 0);
        expect_date(u, r.date);

        // The way back drops the era again, so the result is compared with the 32-bit stamp.
        EXPECT_EQ(ntpcal_date_to_ntp(&d), r.ntp);
        EXPECT_EQ(static_cast<vint64>(ntpcal_date_to_time(&d)), r.unix_time);
        EXPECT_EQ(caltontp(&d), r.ntp);
        EXPECT_EQ(vint64_to_time(time_to_vint64(static_cast<std::time_t>(r.unix_time))),
                  static_cast<std::time_t>(r.unix_time));
    }
}

TEST(Calendar, UnfoldingWindow) {
    std::time_t pivot = 2147483647; // 2038-01-19 03:14:07
    // Stamp 0 could be 1900 or 2036; only 2036 lies within 2^31 seconds of this pivot.
    EXPECT_EQ(ntpcal_ntp_to_time(0, &pivot), 2085978496);
    pivot = 0; // the window [-2^31, 2^31) does not reach back to 1900
    EXPECT_EQ(ntpcal_ntp_to_time(0, &pivot), 2085978496);
    EXPECT_EQ(ntpcal_ntp_to_time(2208988800u, &pivot), 0);
    // The window's edges: pivot - 2^31 is inside, pivot + 2^31 is not.
    pivot = Y2026;
    // The lowest time that still unfolds to itself. One second earlier falls out of the window and
    // comes back 2^32 seconds later, near its upper end.
    const vint64 lo = vint64{Y2026} - (vint64{1} << 31);
    // The cast keeps the low 32 bits, which is how the era gets lost in a real stamp.
    const auto ntp_of = [](vint64 u) { return static_cast<std::uint32_t>(u + 2208988800LL); };
    EXPECT_EQ(ntpcal_ntp_to_time(ntp_of(lo), &pivot), lo);
    EXPECT_EQ(ntpcal_ntp_to_time(ntp_of(lo - 1), &pivot), lo - 1 + (vint64{1} << 32));
}

TEST_F(PinnedNow, NullPivotMeansNow) {
    pin(Y2026);
    EXPECT_EQ(now(), Y2026);
    EXPECT_EQ(ntpcal_ntp_to_time(0, nullptr), 2085978496);
    // Seen from the pinned time, stamp 0 opens era 1, so the full count is 2^32.
    EXPECT_EQ(ntpcal_ntp_to_ntp(0, nullptr), vint64{1} << 32);
    ntpcal_date d{};
    caljulian(61505152u, &d);
    expect_date(d, {2038, 1, 19, 3, 14, 8, 19, 2});
    // A "now" in 1906 puts the same stamp 0 into era 0.
    pin(-2000000000);
    caljulian(0, &d);
    expect_date(d, {1900, 1, 1, 0, 0, 0, 1, 1});
    // a null function restores the platform clock
    const ntpcal_timefunc previous = ntpcal_set_timefunc(nullptr);
    EXPECT_EQ(previous, &pinned_time);
    // The clock is read twice, so a few seconds may pass in between on a busy machine.
    EXPECT_LE(std::labs(now() - std::time(nullptr)), 5);
}

TEST(Calendar, UnixDatesMatchThePlatformAcross2038) {
    // gmtime_r is an independent reference over a wide span of 64-bit times.
    for (vint64 t = -(vint64{1} << 34); t < (vint64{1} << 35); t += 9999991) {
        std::tm ref{};
        const std::time_t tt = static_cast<std::time_t>(t);
        ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
        ntpcal_date d{};
        ASSERT_GE(ntpcal_time_to_date(&d, t), 0);
        ASSERT_EQ(d.year, ref.tm_year + 1900) << t;
        ASSERT_EQ(d.month, ref.tm_mon + 1) << t;
        ASSERT_EQ(d.monthday, ref.tm_mday) << t;
        ASSERT_EQ(d.yearday, ref.tm_yday + 1) << t;
        ASSERT_EQ(d.weekday, ref.tm_wday) << t;
        ASSERT_EQ(d.hour, ref.tm_hour) << t;
        ASSERT_EQ(d.minute, ref.tm_min) << t;
        ASSERT_EQ(d.second, ref.tm_sec) << t;
        ASSERT_EQ(static_cast<vint64>(ntpcal_date_to_time(&d)), t);

        std::tm mine{};
        const ntpcal_split s = ntpcal_daysplit(t);
        // 719163 is the day number of 1970-01-01; it moves days counted from the Unix epoch onto
        // the calendar's own count.
        ntpcal_daysplit_to_tm(&mine, s, 719163);
        ASSERT_EQ(mine.tm_year, ref.tm_year);
        ASSERT_EQ(mine.tm_yday, ref.tm_yday);
        ASSERT_EQ(mine.tm_sec, ref.tm_sec);
    }
}

// ---- Weekdays and ISO weeks ---------------------------------------------------

TEST(Calendar, WeekdaySearch) {
    // A Wednesday in the middle of the week lets the nearest-day search go both ways: Sunday is 3
    // days back and Saturday 3 days ahead.
    const std::int32_t wed = 739973; // Wednesday 2026-12-23
    ntpcal_date d{};
    ntpcal_rd_to_date(&d, wed);
    ASSERT_EQ(d.weekday, 3);
    // The suffix sets the window: ge and le may return the day itself, gt and lt must move, so the
    // same weekday gives a step of 7 days. close stays within 3 days either way.
    struct row {
        const char* what;
        std::int32_t (*fn)(std::int32_t, int);
        int dow;
        std::int32_t want;
    };
    for (const row& r :
         {row{"ge same", ntpcal_weekday_ge, 3, wed}, row{"gt same", ntpcal_weekday_gt, 3, wed + 7},
          row{"le same", ntpcal_weekday_le, 3, wed}, row{"lt same", ntpcal_weekday_lt, 3, wed - 7},
          row{"ge sunday", ntpcal_weekday_ge, 0, wed + 4},
          row{"le sunday", ntpcal_weekday_le, 0, wed - 3},
          row{"close sunday", ntpcal_weekday_close, 0, wed - 3},
          row{"close saturday", ntpcal_weekday_close, 6, wed + 3},
          row{"close same", ntpcal_weekday_close, 3, wed},
          row{"gt thursday", ntpcal_weekday_gt, 4, wed + 1},
          row{"lt tuesday", ntpcal_weekday_lt, 2, wed - 1}}) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.fn(wed, r.dow), r.want);
    }
}

// The ISO year of a day is the civil year of the Thursday of its week.
struct iso_ref {
    // The weekday runs from 1 for Monday to 7 for Sunday, unlike the civil one, where Sunday is 0.
    int year, week, weekday;
};

iso_ref iso_of_rd(std::int32_t rd) {
    // The second remainder keeps the weekday in range for day numbers below 1, where % gives a
    // negative result.
    const int wd = static_cast<int>(((rd - 1) % 7 + 7) % 7) + 1; // 1 = Monday
    // For Sunday 2005-01-02, day 731948, the weekday is 7 and the Thursday is 2004-12-30. That is
    // day 365 of 2004, and 364 / 7 + 1 makes it week 53 of 2004.
    const std::int32_t thursday = rd - wd + 4;
    ntpcal_date t{};
    ntpcal_rd_to_date(&t, thursday);
    return {t.year, (t.yearday - 1) / 7 + 1, wd};
}

// Day number of the Monday of ISO week 1 of a year: the week holding January 4.
std::int32_t iso_year_start(std::int32_t year) {
    const std::int32_t jan4 = ntpcal_year_to_ystart(year) + 3;
    // Go back from 4 January to the Monday of its week. In 2004 that day was a Sunday, so the ISO
    // year began 6 days earlier, on 2003-12-29.
    return jan4 - ((jan4 - 1) % 7 + 7) % 7;
}

TEST(Calendar, IsoKnownDates) {
    struct row {
        std::uint32_t ntp;
        std::time_t pivot;
        int year, week, weekday;
    };
    // Seconds since 1900, day 693596, cut to 32 bits. Dates after February 2036 wrap, and the
    // pivot in the row brings them back.
    const auto ntp_of_rd = [](std::int32_t rd, int secs) {
        return static_cast<std::uint32_t>((vint64{rd} - 693596) * 86400 + secs);
    };
    // Most rows sit at a turn of the year, where the ISO year may differ from the civil one:
    // 2000-01-01 is still in week 52 of 1999, and 2008-12-29 already opens 2009.
    for (const row& r : {row{ntp_of_rd(693596, 0), -2000000000, 1900, 1, 1},
                         row{ntp_of_rd(730120, 0), Y2026, 1999, 52, 6},     // 2000-01-01
                         row{ntp_of_rd(731946, 3600), Y2026, 2004, 53, 5},  // 2004-12-31
                         row{ntp_of_rd(731948, 86399), Y2026, 2004, 53, 7}, // 2005-01-02
                         row{ntp_of_rd(733405, 0), Y2026, 2009, 1, 1},      // 2008-12-29
                         row{ntp_of_rd(737790, 0), Y2026, 2020, 53, 4},     // 2020-12-31
                         row{ntp_of_rd(743306, 23296), Y2026, 2036, 6, 4},  // era 1 begins
                         row{ntp_of_rd(743635, 0), Y2026, 2037, 1, 4},      // 2037-01-01
                         row{ntp_of_rd(876582, 0), 13574649599, 2400, 52, 7}}) {
        SCOPED_TRACE(r.ntp);
        isocal_date id{};
        ASSERT_EQ(isocal_ntp_to_date(&id, r.ntp, &r.pivot), 1);
        EXPECT_EQ(id.year, r.year);
        EXPECT_EQ(id.week, r.week);
        EXPECT_EQ(id.weekday, r.weekday);
        EXPECT_EQ(isocal_date_to_ntp(&id), r.ntp);
    }
}

TEST(Calendar, IsoWeeksPerYearAgreeWithThursdayRule) {
    // The range covers several 400-year cycles on both sides of year 1, so the pattern of long
    // years and the floor division are both tested.
    for (std::int32_t y = -800; y <= 2800; ++y) {
        // weeks from ISO 0001-W01 to the start of ISO year y + 1
        // (Mondays are day numbers 1 mod 7, so the division is exact.)
        const std::int32_t weeks = (iso_year_start(y + 1) - 1) / 7;
        ASSERT_EQ(isocal_weeks_in_years(y), weeks) << y;
        // The difference between two year starts is the length of the ISO year in weeks. Its last
        // week must still split into year y, with week numbers counted from 0.
        const std::int32_t in_year = isocal_weeks_in_years(y + 1) - weeks;
        ASSERT_TRUE(in_year == 52 || in_year == 53) << y;
        ntpcal_split s = isocal_split_eraweeks(weeks);
        ASSERT_EQ(s.hi, y);
        ASSERT_EQ(s.lo, 0);
        s = isocal_split_eraweeks(weeks + in_year - 1);
        ASSERT_EQ(s.hi, y);
        ASSERT_EQ(s.lo, in_year - 1) << y;
    }
}

TEST(Calendar, EveryIsoDayRoundTrips) {
    // Each day from 1900 to 2500 at noon, unfolded near itself.
    const std::int32_t first = 693596, last = ntpcal_year_to_ystart(2501) - 1;
    for (std::int32_t rd = first; rd <= last; ++rd) {
        const vint64 unix_noon = (vint64{rd} - 719163) * 86400 + 43200;
        // Using the time itself as pivot puts it inside the window, so the unfolding gives back
        // exactly this day in each era.
        const std::time_t pivot = static_cast<std::time_t>(unix_noon);
        const auto ntp = static_cast<std::uint32_t>(unix_noon + 2208988800LL);
        isocal_date id{};
        ASSERT_EQ(isocal_ntp_to_date(&id, ntp, &pivot), 1);
        const iso_ref want = iso_of_rd(rd);
        // Compared by hand, so that a message is built only for a wrong day, and FAIL then ends
        // the loop.
        if (id.year != want.year || id.week != want.week || id.weekday != want.weekday ||
            id.hour != 12 || isocal_date_to_ntp(&id) != ntp) {
            FAIL() << "day " << rd << " gave " << id.year << "-W" << int(id.week) << "-"
                   << int(id.weekday) << ", expected " << want.year << "-W" << want.week << "-"
                   << want.weekday;
        }
    }
}

TEST(Calendar, IsoYearOutside16BitsIsRefused) {
    // Ten days into January, because the first days of 65536 could still belong to ISO year 65535,
    // which does fit in 16 bits.
    const std::time_t far =
        static_cast<std::time_t>((vint64{ntpcal_year_to_ystart(65536)} - 719163 + 10) * 86400);
    isocal_date id{};
    // The function returns 1 for success, so 0 is the refusal here, unlike the -1 of the civil
    // conversions.
    EXPECT_EQ(isocal_ntp_to_date(&id, static_cast<std::uint32_t>(far + 2208988800LL), &far), 0);
    EXPECT_EQ(id.year, 0);
}

// ---- Older interfaces -------------------------------------------------------

TEST(Calendar, CaltontpFields) {
    struct row {
        const char* what;
        ntpcal_date date;
        // Empty when the date is refused. A number could not say so, because 0 is a valid stamp,
        // as the first row shows.
        std::optional<std::uint32_t> want;
    };
    // Some fields may be one step past their usual end and carry over: month 13, hour 24 and
    // second 60. One step further is refused. In the "yearday wins" row, day 60 of 2000 is 29
    // February and the July date is not used.
    const row rows[] = {
        {"NTP epoch", make_date(1900, 1, 1), 0u},
        {"era roll-over", make_date(2036, 2, 7, 6, 28, 16), 0u},
        {"leap day", make_date(2000, 2, 29, 12), 3160814400u},
        {"yearday wins", make_date(2000, 7, 7, 12, 0, 0, 60), 3160814400u},
        {"month 13 is January next", make_date(1899, 13, 1), 0u},
        {"hour 24 is next day", make_date(1900, 1, 1, 24), 86400u},
        {"second 60", make_date(1900, 1, 1, 0, 0, 60), 60u},
        {"month 14", make_date(2000, 14, 1), std::nullopt},
        {"monthday 33", make_date(2000, 1, 33), std::nullopt},
        {"yearday 367", make_date(2000, 1, 1, 0, 0, 0, 367), std::nullopt},
        {"hour 25", make_date(2000, 1, 1, 25), std::nullopt},
        {"minute 61", make_date(2000, 1, 1, 0, 61), std::nullopt},
        {"second 61", make_date(2000, 1, 1, 0, 0, 61), std::nullopt},
        {"all fields at 255", make_date(65535, 255, 255, 255, 255, 255, 65535), std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(caltontp(&r.date), r.want);
    }
}

// Walks the 32-bit range in steps of 851773 seconds and checks both routes back: with the day of
// the year set, and with it cleared so that month and day are used.
TEST_F(PinnedNow, CaljulianAndCaltontpRoundTrip) {
    pin(Y2026);
    // The counter has 64 bits; a 32-bit one would wrap before the condition could fail.
    for (std::uint64_t s = 0; s <= 0xFFFFFFFFu; s += 65521 * 13) {
        const auto ntp = static_cast<std::uint32_t>(s);
        ntpcal_date d{};
        caljulian(ntp, &d);
        // These years bound the window of 2^31 seconds on either side of the pinned time.
        ASSERT_GE(d.year, 1958);
        ASSERT_LE(d.year, 2095);
        ASSERT_EQ(caltontp(&d), ntp);
        d.yearday = 0; // month and day alone give the same
        ASSERT_EQ(caltontp(&d), ntp);
    }
}

TEST(CalendarDeathTest, NullDateIsAProgrammingError) {
    // In this style the child starts the test program afresh instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)caltontp(nullptr), "REQUIRE");
    EXPECT_DEATH(caljulian(0, nullptr), "REQUIRE");
}

// ---- lfp time stamps to Unix time ----------------------------------------------

TEST_F(PinnedNow, LfpStampsUnfoldAndRound) {
    struct row {
        const char* what;
        lfp stamp;
        // May be null, which means the current time; that row relies on the clock being pinned
        // before the loop.
        const std::time_t* pivot;
        vint64 tval_sec;
        long usec;
        vint64 tspec_sec;
        long nsec;
    };
    static const std::time_t p1968 = -61505153, p2026 = Y2026;
    // The two results round separately. The largest fraction is 0.99999999977: as microseconds it
    // rounds to 1000000 and carries, giving second 1 and 0, while as nanoseconds it rounds to
    // 1000000000 and stays in the nanosecond field. The smallest fraction, about 0.23 ns, rounds
    // to 0 in both.
    const row rows[] = {
        {"Unix epoch", {2208988800u, 0}, &p2026, 0, 0, 0, 0},
        {"half a second", {2208988800u, 0x80000000u}, &p2026, 0, 500000, 0, 500000000},
        {"fraction carries into timeval seconds only",
         {2208988800u, 0xFFFFFFFFu},
         &p2026,
         1,
         0,
         0,
         1000000000},
        {"2036 era change", {0, 0}, &p2026, 2085978496, 0, 2085978496, 0},
        {"after 2038", {61505152u, 0x40000000u}, &p2026, 2147483648, 250000, 2147483648, 250000000},
        {"era 0 with an old pivot", {0, 1}, &p1968, -2208988800LL, 0, -2208988800LL, 0},
        {"null pivot is now", {0, 0}, nullptr, 2085978496, 0, 2085978496, 0},
    };
    pin(Y2026);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const timeval tv = lfp_stamp_to_tval(r.stamp, r.pivot);
        EXPECT_EQ(static_cast<vint64>(tv.tv_sec), r.tval_sec);
        EXPECT_EQ(tv.tv_usec, r.usec);
        const timespec ts = lfp_stamp_to_tspec(r.stamp, r.pivot);
        EXPECT_EQ(static_cast<vint64>(ts.tv_sec), r.tspec_sec);
        EXPECT_EQ(ts.tv_nsec, r.nsec);
    }
}

// ---- Build date -----------------------------------------------------------------

// The verdict on QUORD_IGNORE_BUILD_DATE holds for the life of a process, so
// each case runs in a fresh one and reports through its exit status:
// 0 = ignored with 1970-01-01, 1 = a plausible build date, 2 = anything else.
[[noreturn]] void build_date_child(const char* env) {
    if (env != nullptr) {
        setenv("QUORD_IGNORE_BUILD_DATE", env, 1);
    } else {
        unsetenv("QUORD_IGNORE_BUILD_DATE");
    }
    ntpcal_date d{};
    // A leftover value, to see that the fallback date overwrites the weekday with 0.
    d.weekday = 5;
    const int got = ntpcal_get_build_date(&d);
    int status = 2;
    if (got == 0 && d.year == 1970 && d.month == 1 && d.monthday == 1 && d.hour == 0 &&
        d.weekday == 0) {
        status = 0;
    } else if (got == 1 && d.year >= 2024 && d.month >= 1 && d.month <= 12 && d.monthday >= 1 &&
               d.monthday <= 31 && d.hour < 24 && d.minute < 60 && d.second <= 60) {
        // stable for the process: a second call answers the same
        ntpcal_date again{};
        // Change the variable after the first answer: a second call that read it again would now
        // return 0 and leave the status at 2.
        setenv("QUORD_IGNORE_BUILD_DATE", "yes", 1);
        if (ntpcal_get_build_date(&again) == 1 && again.year == d.year) {
            status = 1;
        }
    }
    // Ends at once without exit handlers or static destructors, so nothing but the status leaves
    // the child.
    std::_Exit(status);
}

TEST(CalendarBuildDate, EnvironmentOverride) {
    // A verdict already reached in the parent must not be inherited, so the child has to be a
    // newly started process and not just a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* env;
        int status;
    };
    // An empty value counts as yes, and the case of the letters does not matter, but the whole
    // value has to match: "yes please" does not switch the build date off.
    for (const row& r : {row{"", 0}, row{"yes", 0}, row{"YES", 0}, row{"Yes", 0}, row{"no", 1},
                         row{"1", 1}, row{"yes please", 1}, row{nullptr, 1}}) {
        SCOPED_TRACE(r.env != nullptr ? r.env : "(unset)");
        EXPECT_EXIT(build_date_child(r.env), ::testing::ExitedWithCode(r.status), "");
    }
}

// ---- Reference-clock year placement ---------------------------------------------

TEST_F(PinnedNow, ClocktimePlacesTheYear) {
    pin(Y2026);
    // The stamp of 1 January of a year; for 2037 it wraps past 2^32, which the last row needs.
    const auto ystart = [](int year) {
        return static_cast<std::uint32_t>((vint64{ntpcal_year_to_ystart(year)} - 693596) * 86400);
    };
    // A time code without a year, the stamp at which it was received, and the remembered year
    // start, where 0 means none. yday counts from 1, and tzoff is added in hours, so 7:00 with
    // offset 5 is 12:00.
    struct row {
        const char* what;
        int yday, hour, minute, second, tzoff;
        std::uint32_t rec;
        std::uint32_t yearstart_in;
        int want_rc;
        std::uint32_t want_ts;
        std::uint32_t want_yearstart;
    };
    const std::uint32_t y2024 = ystart(2024), y2025 = ystart(2025), y2026 = ystart(2026),
                        y2027 = ystart(2027);
    // The year chosen brings the code closest to the receive time: day 365, 23:59, received at
    // 00:30 on 1 January 2026 belongs to 2025. A code 8 hours off returns 0 but still delivers its
    // stamp. With a remembered start 100 days late the result is 299 + 100 = 399 days into 2026,
    // and that start is kept; one 200 days late is replaced.
    const row rows[] = {
        {"previous year at new year", 365, 23, 59, 0, 0, y2026 + 1800, 0, 1, y2026 - 60, y2025},
        {"leap year's day 366", 366, 23, 59, 0, 0, y2025 + 1800, 0, 1, y2025 - 60, y2024},
        {"next year at year end", 1, 0, 10, 0, 0, y2027 - 600, 0, 1, y2027 + 600, y2027},
        {"same year", 100, 12, 0, 0, 0, y2026 + 99 * 86400 + 43200 + 5, 0, 1,
         y2026 + 99 * 86400 + 43200, y2026},
        {"zone offset", 100, 7, 0, 0, 5, y2026 + 99 * 86400 + 43200, 0, 1,
         y2026 + 99 * 86400 + 43200, y2026},
        {"more than 4 hours off", 100, 12, 0, 0, 0, y2026 + 99 * 86400 + 20 * 3600, 0, 0,
         y2026 + 99 * 86400 + 43200, y2026},
        {"remembered year start reused", 100, 12, 0, 0, 0, y2026 + 99 * 86400 + 43200, y2026, 1,
         y2026 + 99 * 86400 + 43200, y2026},
        {"remembered start 100 days off is kept", 300, 0, 0, 0, 0, y2026 + 299 * 86400,
         y2026 + 100 * 86400, 0, y2026 + 399 * 86400, y2026 + 100 * 86400},
        {"remembered start 200 days off is replaced", 300, 0, 0, 0, 0, y2026 + 299 * 86400,
         y2026 + 200 * 86400, 1, y2026 + 299 * 86400, y2026},
        {"across the 2036 era change", 1, 0, 0, 30, 0, ystart(2037) + 10, 0, 1, ystart(2037) + 30,
         ystart(2037)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Passed in and out, so each row works on its own copy.
        std::uint32_t yearstart = r.yearstart_in;
        std::uint32_t ts = 0xDEADBEEF;
        EXPECT_EQ(clocktime(r.yday, r.hour, r.minute, r.second, r.tzoff, r.rec, &yearstart, &ts),
                  r.want_rc);
        EXPECT_EQ(ts, r.want_ts);
        EXPECT_EQ(yearstart, r.want_yearstart);
    }
}

TEST_F(PinnedNow, ClocktimeRefusesImpossibleTimeCodes) {
    pin(Y2026);
    struct row {
        int yday, hour, minute, second, tzoff;
    };
    // Here hour 24 and second 61 are refused, although caltontp accepts hour 24. The last row has
    // extreme values in each field, so the range checks must come before any arithmetic that could
    // overflow.
    for (const row& r :
         {row{0, 0, 0, 0, 0}, row{367, 0, 0, 0, 0}, row{-5, 0, 0, 0, 0}, row{1, 24, 0, 0, 0},
          row{1, -1, 0, 0, 0}, row{1, 0, 60, 0, 0}, row{1, 0, 0, 61, 0}, row{1, 0, 0, -1, 0},
          row{1, 0, 0, 0, 24}, row{1, 0, 0, 0, -24},
          row{2147483647, 2147483647, 2147483647, 2147483647, 2147483647}}) {
        SCOPED_TRACE(r.yday);
        // Marker values: a refused time code must leave both outputs as they were.
        std::uint32_t yearstart = 12345, ts = 678;
        EXPECT_EQ(
            clocktime(r.yday, r.hour, r.minute, r.second, r.tzoff, 3900000000u, &yearstart, &ts),
            0);
        EXPECT_EQ(yearstart, 12345u);
        EXPECT_EQ(ts, 678u);
    }
}

TEST(Calendar, NamesOfMonthsAndDays) {
    // The indexes match tm_mon and the civil weekday: January and Sunday are both 0.
    EXPECT_STREQ(months[0], "Jan");
    EXPECT_STREQ(months[11], "Dec");
    EXPECT_STREQ(daynames[0], "Sun");
    EXPECT_STREQ(daynames[6], "Sat");
}

} // namespace
