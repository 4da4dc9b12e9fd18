// Decoders of values and the host display helpers.
#include "quor/textconv.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;

namespace {

// Calls the value decoders and the host display helpers directly, without a daemon or a command
// line. Most tests walk a table of input texts with the expected return value, 1 for accepted and
// 0 for refused, and the expected result. The result is compared only for accepted texts; Dates
// and Arrays also check that a refusal leaves an output as it was.
class Decode : public QuorqueryTest {};

// Seconds since 1900, the NTP epoch; the values exceed a signed 32-bit integer.
constexpr std::uint32_t NTP_2014 = 3597523200u; // 2014-01-01 00:00:00
constexpr std::uint32_t NTP_1999 = 3124137600u; // 1999-01-01 00:00:00

TEST_F(Decode, Dates) {
    // Two-digit years fall on both sides of 2000: 14 is 2014 and 99 is 1999. 01:02:03 adds 3600 +
    // 120 + 3 = 3723 seconds. Year 0 and a leading "-" are accepted and give zero.
    struct Case {
        const char* text;
        int ok;
        std::uint32_t seconds;
    } cases[] = {
        {"1-Jan-14 00:00:00", 1, NTP_2014},
        {"1-Jan-2014 00:00:00", 1, NTP_2014},
        {"1-Jan-99 00:00:00", 1, NTP_1999},
        {"01-Jan-99 0:0:0", 1, NTP_1999},
        {"1-Jan-14 01:02:03", 1, NTP_2014 + 3723},
        {"1-Jan-0 00:00:00", 1, 0},
        {"-", 1, 0},
        {"-anything", 1, 0},
        {"1-jan-14 00:00:00", 0, 0},
        {"1-Janu-14 00:00:00", 0, 0},
        {"1-Jan-14  00:00:00", 0, 0},
        {"1-Jan-14 00:00", 0, 0},
        {"1-Jan-14 00:00:00x", 0, 0},
        {"100-Jan-14 00:00:00", 0, 0},
        {"32-Jan-14 00:00:00", 0, 0},
        {"1-Jan-14 24:00:00", 0, 0},
        {"1-Jan-12345 00:00:00", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 7, so it shows whether a refused text wrote to v.
        lfp v{7, 7};
        EXPECT_EQ(rtdatetolfp(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.seconds, c.seconds) << c.text;
            EXPECT_EQ(v.fraction, 0u) << c.text;
        } else {
            EXPECT_EQ(v.seconds, 7u) << c.text; // untouched
        }
    }
}

TEST_F(Decode, TimeStamps) {
    // A decimal fraction is scaled by 2^32, so .5 becomes 0x80000000. Hex works with or without
    // 0x, and a date with or without quotes.
    struct Case {
        const char* text;
        int ok;
        lfp v;
    } cases[] = {
        {"0xe1234567.89abcdef", 1, {0xe1234567, 0x89abcdef}},
        {"0Xe1234567.00000001", 1, {0xe1234567, 1}},
        {"e1234567.00000000", 1, {0xe1234567, 0}},
        {"\"1-Jan-14 00:00:00\"", 1, {NTP_2014, 0}},
        {"1-Jan-14 00:00:00", 1, {NTP_2014, 0}},
        {"3597523200.5", 1, {NTP_2014, 0x80000000}},
        {"word", 0, {}},
        {"0xzz", 0, {}},
        {"\"1-Jan-14 00:00:00 and much more text here\"", 0, {}},
    };
    for (const Case& c : cases) {
        lfp v{};
        EXPECT_EQ(decodets(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(v == c.v) << c.text;
        }
    }
}

TEST_F(Decode, Integers) {
    // The prefix sets the base: "0x10" is 16, "010" is octal 8, and "08" is refused because 8 is
    // no octal digit.
    struct Case {
        const char* text;
        int ok;
        long v;
    } cases[] = {
        {"12", 1, 12}, {"-5", 1, -5}, {"0x10", 1, 16}, {"0X1f", 1, 31}, {"010", 1, 8},
        {"0", 1, 0},   {"08", 0, 0},  {"x", 0, 0},     {"", 0, 0},      {"1.5", 0, 0},
    };
    for (const Case& c : cases) {
        long v = 99;
        EXPECT_EQ(decodeint(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
        unsigned long u = 99;
        const int uok = decodeuint(c.text, &u);
        if (c.ok && c.v >= 0) {
            EXPECT_EQ(uok, 1) << c.text;
            EXPECT_EQ(long(u), c.v) << c.text;
        }
    }
    unsigned long u = 0;
    EXPECT_EQ(decodeuint("-5", &u), 0);
}

TEST_F(Decode, Arrays) {
    lfp arr[NTP_SHIFT];
    int n = -1;
    EXPECT_EQ(decodearr("1 2.5  -3", &n, arr, NTP_SHIFT), 1);
    EXPECT_EQ(n, 3);
    // Ten numbers fill the eight slots, and the rest are dropped without an error.
    EXPECT_EQ(decodearr("1 2 3 4 5 6 7 8 9 10", &n, arr, NTP_SHIFT), 1);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(decodearr("", &n, arr, NTP_SHIFT), 1);
    EXPECT_EQ(n, 0);
    n = -1;
    EXPECT_EQ(decodearr("1 x 3", &n, arr, NTP_SHIFT), 0);
    EXPECT_EQ(n, -1);
    // 59 characters are accepted and 60 refused although the value stays 1, so the limit is on
    // length.
    const std::string long59 = "1." + std::string(57, '0');
    EXPECT_EQ(decodearr(long59.c_str(), &n, arr, NTP_SHIFT), 1);
    EXPECT_EQ(decodearr((long59 + "0").c_str(), &n, arr, NTP_SHIFT), 0);
}

TEST_F(Decode, Truncation) {
    // Cutting on the left spends one column on "_", so width 5 keeps the last four characters.
    // Width 0 means no limit, and width 1 leaves no room beside the mark, so trunc_left returns
    // the whole text.
    struct Case {
        const char* text;
        std::size_t width;
        const char* right;
        const char* left;
    } cases[] = {
        {"abcdefgh", 5, "abcde", "_efgh"},         {"abcdefgh", 0, "abcdefgh", "abcdefgh"},
        {"abcdefgh", 1, "a", "abcdefgh"},          {"abcdefgh", 8, "abcdefgh", "abcdefgh"},
        {"abcdefgh", 127, "abcdefgh", "abcdefgh"}, {"ab", 2, "ab", "ab"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(trunc_right(c.text, c.width), c.right) << c.text << " " << c.width;
        EXPECT_STREQ(trunc_left(c.text, c.width), c.left) << c.text << " " << c.width;
    }
}

TEST_F(Decode, NumericHostDisplay) {
    const sockaddr_u a = v4("192.0.2.10", 1234);
    EXPECT_STREQ(nntohost(&a), "192.0.2.10");
    EXPECT_STREQ(nntohost_col(&a, 6, true), "_.2.10");
    EXPECT_STREQ(nntohost_col(&a, 6, false), "192.0.");
    EXPECT_STREQ(nntohostp(&a), "192.0.2.10:1234");
    sockaddr_u a6{};
    ASSERT_TRUE(decodenetnum("[2001:db8::1]:99", &a6));
    EXPECT_STREQ(nntohostp(&a6), "[2001:db8::1]:99");
    sockaddr_u n{};
    // The text has no port, so 123 is filled in.
    EXPECT_EQ(getnetnum("192.0.2.3", &n, nullptr, AF_UNSPEC), 1);
    EXPECT_STREQ(sockporttoa(&n), "192.0.2.3:123");
}

} // namespace
