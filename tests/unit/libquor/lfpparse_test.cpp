/*
 * Runs three text parsers, for decimal seconds, decimal milliseconds and hexadecimal, through
 * tables of input, verdict and expected value. One helper takes the parser as a function pointer,
 * so the tables share a single contract: return 1 and fill the result, or return 0 and leave it as
 * it was. Expected millisecond values come mostly from the seconds parser, which ties the two to
 * the same bits. Null text is tested apart, because one parser asserts on it while the other two
 * return 0.
 */
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct LfpCase {
    std::string text;
    bool ok;
    // Whole seconds as 32 bits, in two's complement when the value is negative. The fraction
    // counts units of 2^-32 upwards, so -0.5 is 0xFFFFFFFF and 0x80000000, that is -1 plus one
    // half.
    uint32_t seconds;
    uint32_t fraction;
};

using Parser = int (*)(const char*, lfp*);

void run_table(Parser parse, const std::vector<LfpCase>& cases) {
    for (const LfpCase& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // Start from a pattern that no row expects, so a parser that writes its result before it
        // fails is caught below.
        lfp out{0xAAAAAAAA, 0x55555555};
        // A wrong verdict leaves this helper at once and skips the remaining rows, while a wrong
        // value only marks the test failed and goes on.
        ASSERT_EQ(parse(c.text.c_str(), &out), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(out.seconds, c.seconds);
            EXPECT_EQ(out.fraction, c.fraction);
        } else {
            EXPECT_EQ(out.seconds, 0xAAAAAAAAu) << "output untouched on failure";
            EXPECT_EQ(out.fraction, 0x55555555u);
        }
    }
}

TEST(Atolfp, ParsesDecimalSeconds) {
    // Nine decimals count, and the result is rounded to the nearest unit: 0.1 * 2^32 is
    // 429496729.6, hence 0x1999999A, and 0.999999999 * 2^32 is about 4294967291.7, hence
    // 0xFFFFFFFC.
    run_table(atolfp, {
                          {"1.5", true, 1, 0x80000000},
                          {"  -0.5\n", true, 0xFFFFFFFF, 0x80000000},
                          {".5", true, 0, 0x80000000},
                          {"0.1", true, 0, 0x1999999A}, // rounded to nearest
                          {"1.0000000001", true, 1, 0}, // the tenth decimal is ignored
                          {"1.999999999999", true, 1, 0xFFFFFFFC},
                          {"-+1", true, 0xFFFFFFFF, 0},
                          {"+2", true, 2, 0},
                          {"1.", true, 1, 0},
                          {".", true, 0, 0},
                          {"7 trailing words", true, 7, 0},
                          {"\t3.25\r", true, 3, 0x40000000},
                          {"4294967295", true, 0xFFFFFFFF, 0},
                          {"4294967295.5", true, 0xFFFFFFFF, 0x80000000},
                          {"-2147483648", true, 0x80000000, 0},
                          {std::string(300, '0') + "1", true, 1, 0},
                          {"1." + std::string(300, '9'), true, 1, 0xFFFFFFFC},
                          {"", false, 0, 0},
                          {"   ", false, 0, 0},
                          {"-", false, 0, 0},
                          {"+-1", false, 0, 0},
                          {"1x", false, 0, 0},
                          {"1.5x", false, 0, 0},
                          {"1.2.3", false, 0, 0},
                          {"x1", false, 0, 0},
                          // The integer part no longer wraps modulo 2^32.
                          {"4294967296", false, 0, 0},
                          {"4294967297.5", false, 0, 0},
                          {"99999999999999999999999", false, 0, 0},
                          // Nor does a negative value wrap round to a positive one.
                          {"-2147483648.5", false, 0, 0},
                          {"-2147483649", false, 0, 0},
                          {"-4294967295", false, 0, 0},
                      });
}

TEST(Mstolfp, ParsesMilliseconds) {
    // Gets the expected value from atolfp for the same quantity written in seconds. A failed parse
    // is reported here and yields zeros.
    auto seconds = [](const char* text) {
        lfp v{};
        EXPECT_EQ(atolfp(text, &v), 1) << text;
        return v;
    };
    const lfp half_ms = seconds("0.0005");
    const lfp ms_1_5 = seconds("0.0015");
    const lfp ms_neg = seconds("-12.345");
    // The longest fraction that still parses as milliseconds: a point and 94 digits. One digit
    // more is refused in the table.
    const lfp long_frac = seconds(("0.000" + std::string(94, '1')).c_str());
    // Milliseconds move the decimal point three places, so "0.5" must equal "0.0005" seconds bit
    // for bit. One millisecond is 4294967.296 units, hence 0x00418937, and 4294967296000 ms is
    // 2^32 seconds, one more than the field holds.
    run_table(mstolfp,
              {
                  {"1000", true, 1, 0},
                  {"0.5", true, half_ms.seconds, half_ms.fraction},
                  {".5", true, half_ms.seconds, half_ms.fraction},
                  {"1.5", true, ms_1_5.seconds, ms_1_5.fraction},
                  {"  -12345 rest", true, ms_neg.seconds, ms_neg.fraction},
                  {"0", true, 0, 0},
                  {"1", true, 0, 0x00418937},
                  {"." + std::string(94, '1'), true, long_frac.seconds, long_frac.fraction},
                  {"", false, 0, 0},
                  {"-", false, 0, 0},
                  {"+1", false, 0, 0},
                  {"1x", false, 0, 0},
                  {"1.5.", false, 0, 0},
                  {"4294967296000", false, 0, 0}, // seconds overflow
                  // Text whose rewritten form does not fit the work buffer.
                  {"." + std::string(95, '1'), false, 0, 0},
                  {std::string(200, '1'), false, 0, 0},
                  {"0." + std::string(5000, '0'), false, 0, 0},
              });
}

TEST(Hextolfp, ParsesHexSecondsAndFraction) {
    // Each half needs exactly eight hex digits and the point between them may be left out. The
    // digits are the bits themselves, so nothing is rounded.
    run_table(hextolfp, {
                            {"01234567.89abcdef", true, 0x01234567, 0x89abcdef},
                            {"0123456789abcdef", true, 0x01234567, 0x89abcdef},
                            {"  FFFFFFFF.FFFFFFFF next", true, 0xFFFFFFFF, 0xFFFFFFFF},
                            {"00000000.00000001\n", true, 0, 1},
                            {"1234567.89abcdef", false, 0, 0},
                            {"01234567.89abcde", false, 0, 0},
                            {"0123456789abcdef0", false, 0, 0},
                            {"01234567..89abcdef", false, 0, 0},
                            {"01234567.89abcdeg", false, 0, 0},
                            {"01234567.", false, 0, 0},
                            {"0x234567.89abcdef", false, 0, 0},
                            {"", false, 0, 0},
                        });
}

TEST(LfpParsers, MilliAndHexRefuseNullText) {
    lfp v{};
    EXPECT_EQ(mstolfp(nullptr, &v), 0);
    EXPECT_EQ(hextolfp(nullptr, &v), 0);
}

} // namespace

namespace {

TEST(AtolfpDeathTest, NullTextIsAnAssertion) {
    lfp v{};
    // The assertion ends only the child process of the death test; its message has to match this
    // text.
    EXPECT_DEATH(atolfp(nullptr, &v), "str != nullptr");
}

} // namespace
