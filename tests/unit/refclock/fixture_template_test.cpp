// The reply templates of the kit's pty player: fields of the moment, BCD,
// checksums, zones and the faults they are refused for.
#include <gtest/gtest.h>

#include <string>

#include "fixture_template.h"

namespace {

// 2024-12-31T23:59:59.999Z: the 366th day of a leap year.
constexpr int64_t kLastMoment = 1735689599;
// One nanosecond short of the next second. A field that rounded instead of cutting would carry
// here: the tenths could not stay 9, nor the year 2024.
constexpr long kLastNsec = 999999999;

// Parses with an empty table, so the text may use only the built-in fields, then renders at sec
// and nsec. A template that does not parse is reported with its reason, and the empty string
// returned keeps the empty optional from being dereferenced.
std::string render(const char* text, int64_t sec, long nsec, int zone = 0) {
    std::string why;
    auto t = rckit::parse_template(text, {}, &why);
    EXPECT_TRUE(t.has_value()) << text << ": " << why;
    if (!t) return "";
    // The zone is set on the parsed template, not in its text. It is in minutes east of UTC, so
    // +05:30 is 330 and -05:00 is -300.
    t->zone_minutes = zone;
    return t->render(sec, nsec);
}

// Each field is rendered at two moments. The second shows that the zone is applied before the date
// is split into fields, since year, day of the year, month and day must all step back with the
// hour.
TEST(FixtureTemplate, FieldsGiveTheMomentCutNotRounded) {
    struct Case {
        const char* text;
        std::string utc;        // at the last moment of 2024
        std::string east_of_ny; // 2025-01-01T02:30:00.05Z under -05:00: still 2024
    } const cases[] = {
        {"{year}", "2024", "2024"},
        {"{yy}", "24", "24"},
        {"{doy}", "366", "366"},
        {"{month}", "12", "12"},
        {"{day}", "31", "31"},
        {"{hour}", "23", "21"},
        {"{minute}", "59", "30"},
        {"{second}", "59", "00"},
        {"{tenths}", "9", "0"},
        {"{hundredths}", "99", "05"},
        {"{ms}", "999", "050"},
        {"T{hour}:{minute}:{second}.{ms}\\r\\n", "T23:59:59.999\r\n", "T21:30:00.050\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.text, kLastMoment, kLastNsec), c.utc) << c.text;
        // 1735698600 is 9000 seconds past midnight UTC, so 02:30. Taking off 300 minutes gives
        // 21:30 on 31 December. The 50000000 ns are .05 s: tenths 0, hundredths 05, milliseconds
        // 050, so the leading zeros count.
        EXPECT_EQ(render(c.text, 1735698600, 50000000, -5 * 60), c.east_of_ny) << c.text;
    }
    // Across midnight the other way: 2024-12-31T22:00Z under +05:30.
    EXPECT_EQ(render("{year}-{month}-{day} {doy} {hour}{minute}", 1735682400, 0, 330),
              "2025-01-01 001 0330");
    // 1704067200 is midnight UTC on that date, the lowest day of the year; it must still fill
    // three digits.
    EXPECT_EQ(render("{doy}", 1704067200, 0), "001"); // 2024-01-01: padded
}

// Digits are packed from the right, so an odd count gets a 0 in front: 123 becomes 01 23. Fields
// inside the brackets are rendered first and their digits joined: day 366 and hour 23 give 36623,
// packed as 03 66 23. Literal text around the brackets passes through unpacked.
TEST(FixtureTemplate, BcdPacksTwoDigitsAnOctetHighFirst) {
    struct Case {
        const char* text;
        // Held as std::string because the packed form can contain a zero octet, at which a plain C
        // string would end.
        std::string octets;
    } const cases[] = {
        {"bcd(1234)", "\x12\x34"},
        {"bcd(123)", std::string("\x01\x23", 2)},
        {"bcd(7)", "\x07"},
        {"bcd(0)", std::string(1, '\0')},
        {"bcd({doy}{hour})", std::string("\x03\x66\x23", 3)},            // 5 digits, led by 0
        {"bcd({hour}{minute}{second})", std::string("\x23\x59\x59", 3)}, // 6 digits
        {"<bcd({ms})>", std::string("<\x09\x99>", 4)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, kLastMoment, kLastNsec), c.octets) << c.text;
}

// The checksum takes what was rendered after the last mark, up to a stop if there is one. Without
// a stop it also takes the output of an earlier checksum. For "c" the xor is 63, and the sum then
// adds the characters "6" and "3": 63 + 36 + 33 = CC in hex. Sums keep their low 8 bits, so FF +
// FF = 1FE gives FE.
TEST(FixtureTemplate, ChecksumsCoverTheOctetsSinceTheMark) {
    struct Case {
        const char* text;
        std::string octets;
    } const cases[] = {
        {"${mark}GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W{stop}*{xor:hex}",
         "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"},
        {"{mark}N4X1234561000101240030000000AWI1F2E{sum:hex}",
         "N4X1234561000101240030000000AWI1F2E7A"},
        {"{mark}N4X1234561000101240030000000AWI1F2E{sum:octet}",
         "N4X1234561000101240030000000AWI1F2E\x7a"},
        {"\\x02{mark}\\x01\\x03{xor:octet}", "\x02\x01\x03\x02"},
        {"{mark}{xor:hex}", "00"}, // nothing since the mark
        {"{mark}ab{mark}c{xor:hex}{sum:hex}",
         "abc63CC"},                             // the last mark; the sum takes the xor's digits
        {"{mark}ab{stop}cd{xor:hex}", "abcd03"}, // up to the stop
        {"{stop}{mark}ab{xor:hex}", "ab03"},     // a mark after a stop starts anew
        {"{mark}\\xff\\xff{sum:hex}", "\xff\xff"
                                      "FE"}, // 8 bits
    };
    // No template here holds a time field, so the moment does not matter and 0 will do.
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, 0, 0), c.octets) << c.text;
}

TEST(FixtureTemplate, DefinedTemplatesAreInlinedAndEscapesKept) {
    rckit::template_table defined;
    std::string why;
    // A definition must be in the table before a template that names it is parsed, because the
    // name is looked up while parsing.
    defined.emplace("hms", *rckit::parse_template("{hour}{minute}{second}", {}, &why));
    // An escaped brace is literal text, while {hms} between the two is replaced by its definition.
    // The same definition is used again after the mark, where its rendered digits go into the
    // checksum.
    const auto t = rckit::parse_template("\\{{hms}\\}\\x00{mark}{hms}{xor:octet}", defined, &why);
    ASSERT_TRUE(t.has_value()) << why;
    // The length is given because the text holds a zero octet. The literal is split after \0 since
    // the digits that follow would otherwise be read as part of an octal escape. The xor of
    // "235959" is 01: 2 with 3 leaves 1, and the two pairs of 5 and 9 cancel.
    EXPECT_EQ(t->render(kLastMoment, 0), std::string("{235959}\0"
                                                     "235959\x01",
                                                     16));
    // Two braces, two times six digits, the zero octet and the checksum octet make 16. The mark
    // adds nothing to the size.
    EXPECT_EQ(t->max_size(), 16U);
    EXPECT_TRUE(t->marks_checksums());
    // A checksum without a mark still parses; only the mark makes the answer true.
    EXPECT_FALSE(rckit::parse_template("x{xor:hex}", {}, &why)->marks_checksums());
}

// The texts are compared whole, so a change of wording in the parser must be made here too. Where
// two faults meet, the inner one is named: in "bcd({hour)" it is the brace, not the bracket.
TEST(FixtureTemplate, FaultsAreSaid) {
    struct Case {
        const char* text;
        const char* why;
    } const cases[] = {
        {"{hours}", "unknown field {hours}"},
        {"{}", "unknown field {}"},
        {"{hour", "unclosed brace"},
        {"{hour{minute}}", "unclosed brace"},
        {"hour}", "unopened brace"},
        {"bcd(12", "unclosed bcd("},
        {"bcd(1a)", "non-digit in bcd("},
        {"bcd(1 2)", "non-digit in bcd("},
        {"bcd({mark})", "non-digit in bcd(: {mark}"},
        {"bcd()", "empty bcd()"},
        {"bcd({hour)", "unclosed brace"},
        {"\\q", "broken escape"},
        {"\\x4", "broken escape"},
        {"ab\\", "broken escape"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so a message left by the case before cannot pass for this one.
        std::string why;
        EXPECT_FALSE(rckit::parse_template(c.text, {}, &why).has_value()) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

TEST(FixtureTemplate, RenderingIsBounded) {
    std::string why;
    // Exactly the limit is allowed; one octet more is refused.
    EXPECT_TRUE(rckit::parse_template(std::string(rckit::MAX_RENDERED, 'x'), {}, &why).has_value());
    EXPECT_FALSE(
        rckit::parse_template(std::string(rckit::MAX_RENDERED + 1, 'x'), {}, &why).has_value());
    EXPECT_EQ(why, "the send renders longer than 4096 octets");
    // Templates that double at each step stop at the bound, not at memory's end.
    rckit::template_table defined;
    // Four octets to start with. Step i renders 4 times 2 to the power i, so t10 has 4096 and
    // still passes, and t11 would have 8192 and is refused.
    defined.emplace("t0", *rckit::parse_template("{year}", {}, &why));
    bool refused = false;
    // The 64 only ends the loop should nothing be refused; the check of the flag after it then
    // fails.
    for (int i = 1; i < 64 && !refused; ++i) {
        const std::string prev = "{t" + std::to_string(i - 1) + "}";
        const auto t = rckit::parse_template(prev + prev, defined, &why);
        if (!t) {
            refused = true;
            break;
        }
        // The size of a nested template counts what its parts render, not the few characters of
        // its own text. Otherwise the doubling would never be noticed.
        EXPECT_LE(t->max_size(), rckit::MAX_RENDERED);
        defined.emplace("t" + std::to_string(i), *t);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(why, "the send renders longer than 4096 octets");
    // Packing halves the digits, but 9000 of them still make 4500 octets, over the limit.
    EXPECT_FALSE(
        rckit::parse_template("bcd(" + std::string(9000, '1') + ")", {}, &why).has_value());
}

TEST(FixtureTemplate, NamesAndZones) {
    for (const char* ok : {"rmc", "Reply-2", "a_b"})
        EXPECT_TRUE(rckit::template_name_ok(ok)) << ok;
    // Names of built-in fields are refused, as a definition would clash with them. So are an empty
    // name, a leading digit, and a colon, space or brace within.
    for (const char* bad : {"", "2x", "hour", "mark", "xor:hex", "a b", "a{"})
        EXPECT_FALSE(rckit::template_name_ok(bad)) << bad;
    int m = 0;
    EXPECT_TRUE(rckit::parse_zone("+05:30", &m));
    EXPECT_EQ(m, 330);
    EXPECT_TRUE(rckit::parse_zone("-05:00", &m));
    EXPECT_EQ(m, -300);
    // The form is fixed: a sign, two digits of hours up to 23, a colon and two digits of minutes
    // up to 59, with nothing after them.
    for (const char* bad : {"05:00", "+5:00", "+24:00", "+05:60", "+05:0x", "+05:000"})
        EXPECT_FALSE(rckit::parse_zone(bad, &m)) << bad;
}

} // namespace
