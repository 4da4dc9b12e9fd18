/*
 * Compares the text made from 64-bit and 16.16 fixed-point values with exact strings. The
 * formatters return a pointer to their text, and each result is compared straight away, before
 * another call is made.
 */
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(Dolfptoa, FormatsUnsignedMagnitudes) {
    struct Case {
        uint32_t i, f;
        int neg;
        short ndec;
        int msec;
        const char* text;
    };
    // The magnitude is unsigned and the sign comes separately in neg. With msec set the value is
    // scaled by 1000 before formatting, so 1 and 0x80000000 (1.5 s) print as 1500.000.
    const Case cases[] = {
        {0, 0, 0, 3, 0, "0.000"},
        {1, 0xFFFFFFFF, 0, 3, 0, "2.000"}, // rounding carries into the seconds
        {0, 0x80000000, 0, 0, 0, "1"},     // half rounds up, no point
        {0, 0x7FFFFFFF, 0, 0, 0, "0"},
        {4294967295u, 0xFFFFFFFF, 0, 0, 0, "4294967296"}, // carry into a new digit
        {99, 0xFFFFFFFF, 0, 2, 0, "100.00"},
        {12, 0, 1, 2, 0, "-12.00"},
        {1, 0x80000000, 0, 3, 1, "1500.000"}, // milliseconds
        {0, 0x00418937, 0, 0, 1, "1"},
        {0, 0, 0, 0, 1, "0"},
        {1, 0x40000000, 0, -1, 0, "1"},       // negative decimals are none
        {0, 1, 0, 20, 0, "0.00000000023283"}, // at most 14 decimals
        {3, 0x40000000, 0, 6, 0, "3.250000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(dolfptoa(c.i, c.f, c.neg, c.ndec, c.msec), c.text);
    }
}

// Here the sign is in the value: 0xFFFFFFFF and 0x80000000 mean -1 + 0.5. The lowest value, -2^31,
// has no positive counterpart in 32 signed bits and must still print.
TEST(Mfptoa, SignedIntervals) {
    EXPECT_STREQ(mfptoa(0xFFFFFFFF, 0x80000000, 3), "-0.500");
    EXPECT_STREQ(mfptoa(0, 0x80000000, 3), "0.500");
    EXPECT_STREQ(mfptoa(0x80000000, 0, 0), "-2147483648");
    EXPECT_STREQ(mfptoms(0xFFFFFFFF, 0x80000000, 3), "-500.000");
    EXPECT_STREQ(mfptoms(2, 0, 1), "2000.0");
}

// Units are 2^-16 s, so 0x00018000 is 1.5, and 0x42 is 66/65536 s, about 1.007 ms.
TEST(Fptoa, FormatsShortFixedPoint) {
    EXPECT_STREQ(fptoa(0x00018000, 3), "1.500");
    EXPECT_STREQ(fptoa(-0x00018000, 3), "-1.500");
    EXPECT_STREQ(fptoa(0x00008000, 0), "1");
    EXPECT_STREQ(fptoa(INT32_MIN, 0), "-32768");
    EXPECT_STREQ(fptoa(0x00010000, 10), "1.000000"); // at most 6 decimals
    EXPECT_STREQ(fptoms(0x00010000, 2), "1000.00");
    EXPECT_STREQ(fptoms(0x00000042, 0), "1"); // at least 3 decimals: the milliseconds
    EXPECT_STREQ(dofptoa(0xFFFFFFFF, 0, 0, 0), "65536");
    EXPECT_STREQ(dofptoa(0x00004000, 1, 2, 0), "-0.25");
}

} // namespace
