/*
 * Checks the strict text-to-integer parsers for decimal, hexadecimal and octal. Each returns 1 and
 * stores the value, or returns 0 and leaves the output alone, and the whole text has to be digits
 * of its base, with a minus sign allowed for atoint. The tables sit at the edges of the 32-bit
 * range, though the results are stored in long types.
 */
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct IntCase {
    const char* text;
    bool ok;
    unsigned long value; // for atoint: the two's complement bits of the long
};

using Parser = int (*)(const char*, unsigned long*);

// Runs one table through any parser with the unsigned signature. The output is preset, so that a
// refusing parser that still wrote to it would be caught.
void run_table(Parser parse, const char* name, std::initializer_list<IntCase> cases) {
    for (const IntCase& c : cases) {
        SCOPED_TRACE(std::string(name) + "(\"" + c.text + "\")");
        unsigned long out = 0xDEADBEEF;
        ASSERT_EQ(parse(c.text, &out), c.ok ? 1 : 0);
        EXPECT_EQ(out, c.ok ? c.value : 0xDEADBEEF) << "output untouched on failure";
    }
}

TEST(HexVal, Digits) {
    EXPECT_EQ(hex_val('0'), 0);
    EXPECT_EQ(hex_val('9'), 9);
    EXPECT_EQ(hex_val('a'), 10);
    EXPECT_EQ(hex_val('F'), 15);
    EXPECT_EQ(hex_val('g'), -1);
    EXPECT_EQ(hex_val(' '), -1);
}

// atoint stores a signed long and doesn't fit Parser, so it has its own loop. Leading zeros don't
// count toward the range.
TEST(Atoint, AcceptsSignedDecimalInRange) {
    struct Case {
        const char* text;
        bool ok;
        long value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"12", true, 12},
        {"-12", true, -12},
        {"2147483647", true, 2147483647L},
        {"-2147483648", true, -2147483648L},
        {"0002147483647", true, 2147483647L},
        {"2147483648", false, 0},  // overflow by one
        {"-2147483649", false, 0}, // overflow by one below
        {"21474836470", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+1", false, 0}, // no plus sign
        {"--1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        long out = 77;
        ASSERT_EQ(atoint(c.text, &out), c.ok ? 1 : 0);
        EXPECT_EQ(out, c.ok ? c.value : 77);
    }
}

// 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64-bit arithmetic, so a range check made
// after the last digit alone would miss it.
TEST(Atouint, AcceptsUnsignedDecimalInRange) {
    run_table(atouint, "atouint",
              {
                  {"0", true, 0},
                  {"4294967295", true, 4294967295ul},
                  {"004294967295", true, 4294967295ul},
                  {"4294967296", false, 0},
                  {"4294967300", false, 0},
                  {"18446744073709551617", false, 0},
                  {"", false, 0},
                  {"-1", false, 0},
                  {"+1", false, 0},
                  {"1.0", false, 0},
                  {"7 ", false, 0},
              });
}

// Eight digits fill 32 bits. Leading zeros are free, but 100000000 is 2^32 and is refused.
TEST(Hextoint, AcceptsUpToEightSignificantDigits) {
    run_table(hextoint, "hextoint",
              {
                  {"0", true, 0},
                  {"0000000012345678", true, 0x12345678},
                  {"FFFFFFFF", true, 0xFFFFFFFF},
                  {"deadBEEF", true, 0xDEADBEEF},
                  {"123456789", false, 0},
                  {"100000000", false, 0},
                  {"0x12", false, 0},
                  {"", false, 0},
                  {"-1", false, 0},
                  {"12g", false, 0},
              });
}

// 37777777777 is 2^32 - 1, the largest value; the next, 40000000000, is 4 * 8^10 = 2^32.
TEST(Octtoint, AcceptsOctalUpTo32Bits) {
    run_table(octtoint, "octtoint",
              {
                  {"0", true, 0},
                  {"777", true, 0777},
                  {"37777777777", true, 0xFFFFFFFF},
                  {"40000000000", false, 0},
                  {"8", false, 0},
                  {"", false, 0},
                  {"-7", false, 0},
                  {"17 ", false, 0},
              });
}

// Null text is an ordinary refusal here, not an assertion.
TEST(IntParsers, RefuseNullText) {
    long l = 5;
    unsigned long u = 5;
    EXPECT_EQ(atoint(nullptr, &l), 0);
    EXPECT_EQ(atouint(nullptr, &u), 0);
    EXPECT_EQ(hextoint(nullptr, &u), 0);
    EXPECT_EQ(octtoint(nullptr, &u), 0);
}

} // namespace
