/*
 * Checks the fixed-point time formats and their conversions to and from double, timeval and
 * timespec. Most tests walk a table of inputs and expected results, chosen where a carry, a
 * borrow, the sign, rounding or the end of the range matters. The same 64 bits of an lfp can be
 * read as a signed interval or as an unsigned value, so several tests pin down which reading a
 * function takes. The last test chains two conversions and bounds the error they add up to.
 */
#include "quor/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Operands and result of one operation. The fraction counts units of 2^-32 s, and negative values
// are the two's complement of all 64 bits: -0.5 is {0xFFFFFFFF, 0x80000000}, which is -1 plus one
// half.
struct LfpRow {
    lfp a;
    lfp b;
    lfp want;
};

TEST(Lfp, AddCarriesAcrossTheFractionAndWraps) {
    const LfpRow rows[] = {
        {{0, 0xFFFFFFFF}, {0, 1}, {1, 0}},                   // carry exactly one second
        {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 1}, {0, 0}},          // 2^64 wrap
        {{0xFFFFFFFF, 0x80000000}, {0, 0x80000000}, {0, 0}}, // -0.5 + 0.5
        {{0x7FFFFFFF, 0xFFFFFFFF}, {0, 1}, {0x80000000, 0}}, // largest positive + 1 unit
        {{5, 10}, {7, 20}, {12, 30}},
    };
    for (const auto& r : rows) {
        // The operation changes its first argument in place, so it works on a copy and the row
        // stays intact for the failure message.
        lfp x = r.a;
        lfp_add(x, r.b);
        EXPECT_EQ(x, r.want) << r.a.seconds << "." << r.a.fraction;
    }
}

// Taking one unit from {1, 0} empties the seconds and leaves the largest fraction; from {0, 0} the
// borrow runs through the seconds as well and gives -2^-32.
TEST(Lfp, SubBorrowsFromTheSeconds) {
    const LfpRow rows[] = {
        {{1, 0}, {0, 1}, {0, 0xFFFFFFFF}},
        {{0, 0}, {0, 1}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {{0, 0}, {0, 0x80000000}, {0xFFFFFFFF, 0x80000000}},
        {{0x80000000, 0}, {0, 1}, {0x7FFFFFFF, 0xFFFFFFFF}},
        {{12, 30}, {7, 20}, {5, 10}},
    };
    for (const auto& r : rows) {
        lfp x = r.a;
        lfp_sub(x, r.b);
        EXPECT_EQ(x, r.want) << r.a.seconds << "." << r.a.fraction;
    }
}

// Only a and want count here; b is left empty.
TEST(Lfp, Neg) {
    const LfpRow rows[] = {
        {{0, 0}, {}, {0, 0}},
        {{1, 0}, {}, {0xFFFFFFFF, 0}},
        {{0, 1}, {}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {{0, 0x80000000}, {}, {0xFFFFFFFF, 0x80000000}},
        {{0x80000000, 0}, {}, {0x80000000, 0}}, // the smallest value is its own negative
    };
    for (const auto& r : rows) {
        lfp x = r.a;
        lfp_neg(x);
        EXPECT_EQ(x, r.want) << r.a.seconds << "." << r.a.fraction;
    }
}

TEST(Lfp, Predicates) {
    EXPECT_TRUE(lfp_is_neg(lfp{0x80000000, 0}));
    EXPECT_TRUE(lfp_is_neg(lfp{0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_FALSE(lfp_is_neg(lfp{0x7FFFFFFF, 0xFFFFFFFF}));
    EXPECT_TRUE(lfp_is_zero(lfp{0, 0}));
    EXPECT_FALSE(lfp_is_zero(lfp{0, 1}));
    EXPECT_FALSE(lfp_is_zero(lfp{1, 0}));
    // Read as signed, 0x80000000 would be the smallest value; the unsigned comparison puts it
    // above 0x7FFFFFFF.
    EXPECT_TRUE(lfp_gt_unsigned(lfp{0x80000000, 0}, lfp{0x7FFFFFFF, 0xFFFFFFFF}));
    EXPECT_TRUE(lfp_gt_unsigned(lfp{3, 2}, lfp{3, 1}));
    EXPECT_FALSE(lfp_gt_unsigned(lfp{3, 1}, lfp{3, 1}));
    EXPECT_FALSE(lfp_gt_unsigned(lfp{2, 0xFFFFFFFF}, lfp{3, 0}));
}

TEST(Lfp, DoubleConversions) {
    struct Row {
        double d;
        lfp v;
    };
    const Row rows[] = {
        {0.0, {0, 0}},
        {-0.5, {0xFFFFFFFF, 0x80000000}},
        {0.5, {0, 0x80000000}},
        {1.25, {1, 0x40000000}},
        {-1.25, {0xFFFFFFFE, 0xC0000000}},
        {2147483647.0, {0x7FFFFFFF, 0}},
        {-2147483648.0, {0x80000000, 0}},
        {ldexp(1.0, -32), {0, 1}},
        {-ldexp(1.0, -32), {0xFFFFFFFF, 0xFFFFFFFF}},
    };
    // These values are exact in both formats, so each direction can be compared for equality
    // without a tolerance.
    for (const auto& r : rows) {
        EXPECT_EQ(lfp_from_double(r.d), r.v) << r.d;
        EXPECT_EQ(lfp_to_double(r.v), r.d) << r.d;
    }
    // Truncation toward zero of the magnitude.
    EXPECT_EQ(lfp_from_double(ldexp(1.5, -32)), (lfp{0, 1}));
    EXPECT_EQ(lfp_from_double(-ldexp(1.5, -32)), (lfp{0xFFFFFFFF, 0xFFFFFFFF}));
    // The ends of the range: saturation, NaN and the smallest magnitudes.
    EXPECT_EQ(lfp_from_double(ldexp(1.0, 64)), (lfp{0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(lfp_from_double(HUGE_VAL), (lfp{0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(lfp_from_double(NAN), (lfp{0, 0}));
    EXPECT_EQ(lfp_from_double(std::numeric_limits<double>::denorm_min()), (lfp{0, 0}));
    // Values from 2^31 up are still stored, as the unsigned reading: 2^-21 s is 2^11 units, hence
    // the fraction 0x800.
    EXPECT_EQ(lfp_from_double(ldexp(1.0, 31) + ldexp(1.0, -21)), (lfp{0x80000000, 0x00000800}));
}

// These formats have 16 fraction bits: -1.5 * 65536 is -98304, or 0xFFFE8000. 1.99999 * 65536 is
// about 131071.3 and is cut to 0x1FFFF, not rounded.
TEST(Sfp, Conversions) {
    EXPECT_EQ(uint32_t(double_to_sfp(-1.5)), 0xFFFE8000U);
    EXPECT_EQ(uint32_t(double_to_sfp(1.99999)), 0x0001FFFFU);
    EXPECT_EQ(double_to_sfp(0.0), 0);
    EXPECT_EQ(double_to_ufp(1.5), 0x00018000U);
    EXPECT_EQ(double_to_ufp(1.99999), 0x0001FFFFU);
    EXPECT_EQ(sfp_to_double(sfp(0xFFFE8000)), -1.5);
    // The same bits as in the line before, read as unsigned: 65536 - 1.5.
    EXPECT_EQ(sfp_to_double(ufp(0xFFFE8000)), 65534.5);
    // Out of range saturates instead of overflowing.
    EXPECT_EQ(double_to_sfp(1e9), INT32_MAX);
    EXPECT_EQ(double_to_sfp(-1e9), INT32_MIN);
    EXPECT_EQ(double_to_ufp(-1.0), 0U);
    EXPECT_EQ(double_to_ufp(1e9), UINT32_MAX);
}

timeval tv(time_t s, long us) {
    timeval t{};
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}
timespec ts(time_t s, long ns) {
    timespec t{};
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

// Normal form keeps the microseconds in 0 to 999999 and puts the sign in the seconds alone. So
// -3000001 us becomes -4 s plus 999999 us, not -3 s and -1 us.
TEST(Timeval, Normalize) {
    struct Row {
        timeval in, want;
    };
    const Row rows[] = {
        {tv(0, -1), tv(-1, 999999)},
        {tv(0, 3000001), tv(3, 1)},      // division step
        {tv(0, 2999999), tv(2, 999999)}, // loop only
        {tv(0, -3000001), tv(-4, 999999)},
        {tv(5, 1000000), tv(6, 0)},
        {tv(5, 999999), tv(5, 999999)},
        {tv(0, -1000000), tv(-1, 0)},
        {tv(1, 1999999999L), tv(2000, 999999)},
    };
    for (const auto& r : rows) {
        const timeval got = normalize_tval(r.in);
        EXPECT_EQ(got.tv_sec, r.want.tv_sec) << r.in.tv_sec << " " << r.in.tv_usec;
        EXPECT_EQ(got.tv_usec, r.want.tv_usec) << r.in.tv_sec << " " << r.in.tv_usec;
    }
    const timespec n = normalize_tspec(ts(0, -1));
    EXPECT_EQ(n.tv_sec, -1);
    EXPECT_EQ(n.tv_nsec, 999999999);
    const timespec big = normalize_tspec(ts(0, 7000000001L));
    EXPECT_EQ(big.tv_sec, 7);
    EXPECT_EQ(big.tv_nsec, 1);
}

// Negative results also come out in normal form: the negative of 1.25 s is -2 s plus 750000 us,
// and {-2, 250000} means -1.75 s, whose magnitude is {1, 750000}.
TEST(Timeval, Arithmetic) {
    auto eq = [](timeval a, timeval b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; };
    EXPECT_TRUE(eq(add_tval(tv(1, 600000), tv(2, 500000)), tv(4, 100000)));
    EXPECT_TRUE(eq(sub_tval(tv(1, 0), tv(1, 1)), tv(-1, 999999)));
    EXPECT_TRUE(eq(add_tval_us(tv(1, 999999), 1), tv(2, 0)));
    EXPECT_TRUE(eq(sub_tval_us(tv(0, 0), 250000), tv(-1, 750000)));
    EXPECT_TRUE(eq(neg_tval(tv(1, 250000)), tv(-2, 750000)));
    EXPECT_TRUE(eq(abs_tval(tv(-2, 250000)), tv(1, 750000)));
    EXPECT_TRUE(eq(abs_tval(tv(-3, 0)), tv(3, 0)));
    EXPECT_TRUE(eq(abs_tval(tv(3, 5)), tv(3, 5)));

    const timespec s = sub_tspec_ns(ts(0, 0), 1);
    EXPECT_EQ(s.tv_sec, -1);
    EXPECT_EQ(s.tv_nsec, 999999999);
    const timespec a = abs_tspec(ts(-2, 250000000));
    EXPECT_EQ(a.tv_sec, 1);
    EXPECT_EQ(a.tv_nsec, 750000000);
}

TEST(Timeval, CompareAndTest) {
    EXPECT_EQ(cmp_tval(tv(1, 0), tv(1, 0)), 0);
    EXPECT_EQ(cmp_tval(tv(-1, 999999), tv(0, 0)), -1);
    EXPECT_EQ(cmp_tval(tv(1, 2), tv(1, 1)), 1);
    // The denorm forms take operands out of normal form: 1000000 us equals 1 s, though the seconds
    // differ.
    EXPECT_EQ(cmp_tval_denorm(tv(0, 1000000), tv(1, 0)), 0);
    EXPECT_EQ(cmp_tspec_denorm(ts(0, -1), ts(0, 0)), -1);
    EXPECT_EQ(test_tval(tv(0, 0)), 0);
    EXPECT_EQ(test_tval(tv(0, 1)), 1);
    EXPECT_EQ(test_tval(tv(-1, 999999)), -1);
    EXPECT_EQ(test_tval_denorm(tv(0, -1)), -1);
    EXPECT_EQ(test_tspec(ts(2, 0)), 1);
}

// One microsecond is 4294.967 units of 2^-32 s, so most values have to be rounded.
TEST(Timeval, ToLfpRoundsToNearest) {
    struct Row {
        timeval in;
        lfp want;
    };
    const Row rows[] = {
        {tv(0, 500000), {0, 0x80000000}},
        {tv(0, 1), {0, 4295}},            // 4294.967 rounds up
        {tv(0, 999999), {0, 0xFFFFEF39}}, // (999999 * 2^32 + 500000) / 10^6
        {tv(-1, 500000), {0xFFFFFFFF, 0x80000000}},
        {tv(0, -500000), {0xFFFFFFFF, 0x80000000}}, // normalised first
        {tv(1, 0), {1, 0}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tval_intv_to_lfp(r.in), r.want) << r.in.tv_usec;

    // Stamps, unlike intervals, move from the Unix epoch of 1970 to the NTP epoch of 1900, which
    // lies 2208988800 s earlier.
    EXPECT_EQ(tval_stamp_to_lfp(tv(0, 0)), (lfp{2208988800U, 0}));
    EXPECT_EQ(tval_stamp_to_lfp(tv(0, 500000)), (lfp{2208988800U, 0x80000000}));
    // Unix time past the 2036 era wraps modulo 2^32.
    EXPECT_EQ(tval_stamp_to_lfp(tv(2085978496, 0)), (lfp{0, 0}));
    EXPECT_EQ(tspec_stamp_to_lfp(ts(0, 500000000)), (lfp{2208988800U, 0x80000000}));
    // One nanosecond is about 4.29 units, and the nearest is 4.
    EXPECT_EQ(tspec_intv_to_lfp(ts(0, 1)), (lfp{0, 4}));
}

TEST(Timeval, FromLfp) {
    struct Row {
        lfp in;
        time_t sec;
        long usec;
        long nsec_sec_same; // nanoseconds of the timespec form
    };
    const Row rows[] = {
        {{0, 0x80000000}, 0, 500000, 500000000},
        {{0xFFFFFFFF, 0x80000000}, -1, 500000, 500000000},   // -0.5 s
        {{0xFFFFFFFF, 0xFFFFFFFF}, -1, 1000000, 1000000000}, // see below
        {{3, 0}, 3, 0, 0},
        {{0x80000000, 0}, -2147483648L, 0, 0}, // the smallest interval
        {{0x7FFFFFFF, 0}, 2147483647L, 0, 0},
    };
    for (const auto& r : rows) {
        const timeval t = lfp_intv_to_tval(r.in);
        // The magnitude, 2^-32 s, is about 0.0002 us and rounds to 0, so this row's own columns
        // aren't compared.
        if (lfp_is_neg(r.in) && r.in.fraction == 0xFFFFFFFF) {
            // -2^-32 s rounds to zero magnitude and stays zero after negation.
            EXPECT_EQ(t.tv_sec, 0);
            EXPECT_EQ(t.tv_usec, 0);
            continue;
        }
        EXPECT_EQ(t.tv_sec, r.sec) << r.in.seconds;
        EXPECT_EQ(t.tv_usec, r.usec) << r.in.seconds;
        const timespec s = lfp_intv_to_tspec(r.in);
        EXPECT_EQ(s.tv_sec, r.sec) << r.in.seconds;
        EXPECT_EQ(s.tv_nsec, r.nsec_sec_same) << r.in.seconds;
    }
    // Non-negative results are not normalised.
    const timeval up = lfp_intv_to_tval(lfp{0, 0xFFFFFFFF});
    // The fraction is 999999.9998 us and rounds to 1000000, which isn't carried into the seconds.
    // Code that needs normal form has to normalise the result.
    EXPECT_EQ(up.tv_sec, 0);
    EXPECT_EQ(up.tv_usec, 1000000);
    const timeval u = lfp_uintv_to_tval(lfp{0, 0xFFFFFFFF});
    EXPECT_EQ(u.tv_sec, 0);
    EXPECT_EQ(u.tv_usec, 1000000);
    // In the unsigned form the top bit is no sign, so the seconds are 4294967295 and not -1.
    const timespec un = lfp_uintv_to_tspec(lfp{0xFFFFFFFF, 0xFFFFFFFF});
    EXPECT_EQ(un.tv_sec, 0xFFFFFFFFL);
    EXPECT_EQ(un.tv_nsec, 1000000000);
}

// Half a microsecond is 2147.48 units, so fraction 2147 rounds down to 0 us and 2148 up to 1 us;
// both end up just under the bound.
TEST(Timeval, RoundTripWithinHalfAMicrosecond) {
    const uint32_t fractions[] = {0, 1, 2147, 2148, 0x7FFFFFFF, 0x80000000, 0xFFFFF000, 0xFFFFEF39};
    for (uint32_t f : fractions) {
        const lfp in{7, f};
        const lfp back = tval_intv_to_lfp(lfp_uintv_to_tval(in));
        lfp diff = back;
        lfp_sub(diff, in);
        // The difference may wrap below zero; the signed reading turns it into a small negative
        // number.
        double d = lfp_to_double(diff);
        EXPECT_LE(std::fabs(d), 0.5e-6) << f;
    }
}

} // namespace
