/*
 * Checks arithmetic, comparison, setters, clock reading and formatting for times and intervals
 * held as unsigned seconds plus nanoseconds. The rule behind most cases is that nanoseconds stay
 * below 1000000000, so sums carry into the seconds and differences borrow from them. Results that
 * do not fit the unsigned seconds must come back as ISC_R_RANGE instead of wrapping. The
 * formatting test changes the process's time zone and leaves it changed.
 */
#include "isc/time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

isc_time_t T(unsigned int s, unsigned int ns) {
    return isc_time_t{s, ns};
}
isc_interval_t I(unsigned int s, unsigned int ns) {
    return isc_interval_t{s, ns};
}

TEST(Time, AddAndSubtract) {
    struct Row {
        isc_time_t t;
        isc_interval_t i;
        bool add;
        isc_result_t result;
        isc_time_t want;
    };
    // The first row carries: 1.6 s plus 0.5 s gives 2 s and 100000000 ns. The third overflows
    // through the carry alone. The last borrows: 100 ns less 200 ns becomes 999999900 ns, and the
    // seconds go from 3 - 1 to 1. In rows that expect ISC_R_RANGE the wanted time is a filler that
    // is not compared.
    const Row rows[] = {
        {T(1, 600000000), I(0, 500000000), true, ISC_R_SUCCESS, T(2, 100000000)},
        {T(UINT_MAX, 0), I(1, 0), true, ISC_R_RANGE, T(0, 0)},
        {T(UINT_MAX, 999999999), I(0, 1), true, ISC_R_RANGE, T(0, 0)},
        {T(5, 5), I(5, 5), false, ISC_R_SUCCESS, T(0, 0)},
        {T(5, 5), I(5, 6), false, ISC_R_RANGE, T(0, 0)},
        {T(4, 0), I(5, 0), false, ISC_R_RANGE, T(0, 0)},
        {T(3, 100), I(1, 200), false, ISC_R_SUCCESS, T(1, 999999900)},
    };
    for (const Row& r : rows) {
        // Starts with values no row expects, so a call that reports success without storing a
        // result is caught.
        isc_time_t out{77, 77};
        isc_result_t got =
            r.add ? isc_time_add(&r.t, &r.i, &out) : isc_time_subtract(&r.t, &r.i, &out);
        EXPECT_EQ(got, r.result) << r.t.seconds << (r.add ? " + " : " - ") << r.i.seconds;
        if (got == ISC_R_SUCCESS) {
            EXPECT_EQ(out.seconds, r.want.seconds);
            EXPECT_EQ(out.nanoseconds, r.want.nanoseconds);
        }
    }
}

TEST(Time, CompareAndMicrodiff) {
    // a and b differ in nanoseconds only, while c has fewer nanoseconds but a later second, so the
    // seconds must be compared first.
    isc_time_t a = T(10, 500), b = T(10, 600), c = T(11, 0);
    EXPECT_EQ(isc_time_compare(&a, &b), -1);
    EXPECT_EQ(isc_time_compare(&b, &a), 1);
    EXPECT_EQ(isc_time_compare(&a, &a), 0);
    EXPECT_EQ(isc_time_compare(&c, &b), 1);
    isc_time_t d = T(12, 1500);
    // 2 s and 1000 ns make 2000001 microseconds. The reverse difference would be negative and
    // gives 0.
    EXPECT_EQ(isc_time_microdiff(&d, &a), 2000001u);
    EXPECT_EQ(isc_time_microdiff(&a, &d), 0u);
}

TEST(Time, SettersAndParts) {
    isc_time_t t;
    isc_time_set(&t, 42, 7);
    EXPECT_EQ(isc_time_seconds(&t), 42u);
    EXPECT_EQ(isc_time_nanoseconds(&t), 7u);
    EXPECT_FALSE(isc_time_isepoch(&t));
    isc_time_settoepoch(&t);
    EXPECT_TRUE(isc_time_isepoch(&t));
    time_t secs = 0;
    // The largest second count must convert unchanged, which needs a time_t wider than 32 bits.
    isc_time_set(&t, UINT_MAX, 0);
    EXPECT_EQ(isc_time_secondsastimet(&t, &secs), ISC_R_SUCCESS);
    EXPECT_EQ(secs, static_cast<time_t>(UINT_MAX));
    isc_interval_t i;
    isc_interval_set(&i, 0, 0);
    EXPECT_TRUE(isc_interval_iszero(&i));
    isc_interval_set(&i, 0, 1);
    EXPECT_FALSE(isc_interval_iszero(&i));
    // One past the largest allowed nanosecond count, 999999999.
    EXPECT_DEATH(isc_time_set(&t, 0, 1000000000), "REQUIRE");
    EXPECT_DEATH(isc_interval_set(&i, 0, 1000000000), "REQUIRE");
}

TEST(Time, NowIsNormalised) {
    isc_time_t t;
    ASSERT_EQ(isc_time_now(&t), ISC_R_SUCCESS);
    EXPECT_LT(t.nanoseconds, 1000000000u);
    // 1600000000 falls in September 2020, so this fails on a machine whose clock is set earlier.
    EXPECT_GT(t.seconds, 1600000000u);
    isc_interval_t i = I(UINT_MAX, 0);
    EXPECT_EQ(isc_time_nowplusinterval(&t, &i), ISC_R_RANGE);
    i = I(10, 0);
    isc_time_t later;
    ASSERT_EQ(isc_time_nowplusinterval(&later, &i), ISC_R_SUCCESS);
    // The clock is read a second time for later, so it may have moved on and the sum is a lower
    // bound.
    EXPECT_GE(later.seconds, t.seconds + 10);
}

TEST(Time, Formats) {
    isc_time_t t = T(1000000000, 123456789); // 2001-09-09 01:46:40 UTC
    char buf[64];
    isc_time_formathttptimestamp(&t, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Sun, 09 Sep 2001 01:46:40 GMT");
    isc_time_formatISO8601(&t, buf, sizeof(buf));
    EXPECT_STREQ(buf, "2001-09-09T01:46:40Z");
    // The zone is set only now because the two formats above are in UTC by definition, while the
    // next one prints local time. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    isc_time_formattimestamp(&t, buf, sizeof(buf));
    // The milliseconds are cut, not rounded: 123456789 ns prints as .123.
    EXPECT_STREQ(buf, "09-Sep-2001 01:46:40.123");
    // Too small for the date: the fixed "bad" text, cut to the buffer.
    isc_time_formattimestamp(&t, buf, 8);
    // Eight octets hold seven characters and the closing NUL. The ISO 8601 call below gives an
    // empty string instead when its buffer is too small.
    EXPECT_STREQ(buf, "99-Bad-");
    isc_time_formatISO8601(&t, buf, 5);
    EXPECT_STREQ(buf, "");
}

} // namespace
