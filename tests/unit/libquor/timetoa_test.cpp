/*
 * Checks the text made from seconds plus a signed fraction, where the two are summed before the
 * sign and digits are written.
 */
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(FormatTimeFraction, CarriesAndSigns) {
    struct Case {
        time_t secs;
        long frac;
        int prec;
        const char* text;
    };
    // Minus 2 s plus 250000 us is -1.75 s, so the fraction cannot simply be appended. A negative
    // precision keeps its digit count but prints the seconds as unsigned 32 bits. INT64_MIN is
    // included because its magnitude does not fit in a signed 64-bit integer.
    const Case cases[] = {
        {-2, 250000, 6, "-1.750000"},
        {0, -1, 6, "-0.000001"},
        {5, 1500000, 6, "6.500000"},
        {0, 0, 6, "0.000000"},
        {-3, 0, 6, "-3.000000"},
        {1, 5, 3, "1.005"},
        {-1, -1, 3, "-1.001"},
        {-1, 500, -3, "4294967295.500"}, // the unsigned form
        {7, 42, 9, "7.000000042"},
        // Seconds beyond 32 bits are shown whole, not wrapped.
        {5000000000, 1, 6, "5000000000.000001"},
        {-5000000000, 1, 6, "-4999999999.999999"},
        {INT64_MIN, 0, 3, "-9223372036854775808.000"},
        {INT64_MIN, 1, 3, "-9223372036854775807.999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(format_time_fraction(c.secs, c.frac, c.prec), c.text);
    }
}

TEST(FormatTimeFraction, TimevalAndTimespec) {
    EXPECT_STREQ(tvaltoa(timeval{-2, 250000}), "-1.750000");
    EXPECT_STREQ(tspectoa(timespec{3, 5}), "3.000000005");
}

TEST(FormatTimeFractionDeathTest, ZeroPrecisionIsAnAssertion) {
    EXPECT_DEATH(format_time_fraction(1, 0, 0), "prec != 0");
}

} // namespace
