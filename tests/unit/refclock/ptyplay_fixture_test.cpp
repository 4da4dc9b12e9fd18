// The fixtures of the kit's pty player.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "ptyplay_fixture.h"

namespace {

TEST(PtyplayFixture, EscapesStandForTheirOctets) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    } const cases[] = {
        {"abc", true, "abc"},
        {"12:34\\r\\n", true, "12:34\r\n"},
        {"\\x10\\x03\\xFF\\xa0", true, std::string("\x10\x03\xff\xa0", 4)},
        {"\\x00", true, std::string(1, '\0')},
        {"a\\\\b\\t", true, "a\\b\t"},
        {"\\x1", false, ""},
        {"\\xg0", false, ""},
        {"\\q", false, ""},
        {"end\\", false, ""},
    };
    for (const Case& c : cases) {
        const auto b = rckit::unescape(c.text);
        ASSERT_EQ(b.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(*b, c.bytes) << c.text;
        EXPECT_EQ(rckit::unescape(rckit::escape(*b)), *b) << c.text; // and back
    }
    EXPECT_EQ(rckit::escape(std::string("A\r\n\x01\\", 5)), "A\\r\\n\\x01\\\\");
}

TEST(PtyplayFixture, StepsFollowTheStart) {
    std::string why;
    const auto f = rckit::parse_fixture("# NMEA at 4800\n"
                                        "start 2027-01-15T08:00:00Z\n"
                                        "at 0.5 send $GPGGA,1\\r\\n\r\n"
                                        "expect PGRM\n"
                                        "\n"
                                        "pps 1\n"
                                        "at 12 end\n",
                                        &why);
    ASSERT_TRUE(f.has_value()) << why;
    EXPECT_EQ(f->start, 1800000000);
    ASSERT_EQ(f->steps.size(), 4U);
    EXPECT_EQ(f->steps[0].what, rckit::fixture_step::kind::send);
    EXPECT_EQ(f->steps[0].at, 0.5);
    EXPECT_EQ(f->steps[0].reply.render(0, 0), "$GPGGA,1\r\n");
    EXPECT_EQ(f->steps[0].line, 3);
    EXPECT_EQ(f->steps[1].what, rckit::fixture_step::kind::expect);
    EXPECT_EQ(f->steps[1].bytes, "PGRM");
    EXPECT_EQ(f->steps[2].what, rckit::fixture_step::kind::pps);
    EXPECT_EQ(f->steps[2].at, 1.0);
    EXPECT_EQ(f->steps[3].what, rckit::fixture_step::kind::end);
    EXPECT_EQ(f->steps[3].at, 12.0);
}

TEST(PtyplayFixture, FaultsNameTheirLine) {
    struct Case {
        const char* text;
        const char* why;
    } const cases[] = {
        {"at 1 send x\n", "line 1: the fixture must name its start first"},
        {"", "line 0: no start"},
        {"start 2027-01-15 08:00:00\n", "line 1: start wants YYYY-MM-DDTHH:MM:SSZ"},
        {"start 2027-01-15T08:00:00Z\nat -1 send x\n", "line 2: at wants seconds"},
        {"start 2027-01-15T08:00:00Z\nat 1 write x\n", "line 2: at wants send or end"},
        {"start 2027-01-15T08:00:00Z\nat 1 send \\x\n", "line 2: broken escape"},
        {"start 2027-01-15T08:00:00Z\nexpect\n", "line 2: expect wants octets"},
        {"start 2027-01-15T08:00:00Z\npps soon\n", "line 2: pps wants seconds"},
        {"start 2027-01-15T08:00:00Z\nwait 3\n", "line 2: unknown step"},
        {"start 2027-01-15T08:00:00Z\nat 1 send {hours}\n", "line 2: unknown field {hours}"},
        {"start 2027-01-15T08:00:00Z\n\nat 1 send {hour\n", "line 3: unclosed brace"},
        {"start 2027-01-15T08:00:00Z\nat 1 send bcd(12\n", "line 2: unclosed bcd("},
        {"start 2027-01-15T08:00:00Z\nat 1 send bcd(1x)\n", "line 2: non-digit in bcd("},
        {"start 2027-01-15T08:00:00Z\nat 1 send *{xor:hex}\n", "line 2: checksum without mark"},
        {"define 1x y\n", "line 1: define wants a name and a template"},
        {"define hour y\n", "line 1: define wants a name and a template"},
        {"define a {b}\n", "line 1: unknown field {b}"},
        {"define a x\ndefine a y\n", "line 2: a defined twice"},
        {"zone 05:00\n", "line 1: zone wants +HH:MM or -HH:MM"},
        {"include x.tpl\n", "line 1: include x.tpl: no files here"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(rckit::parse_fixture(c.text, &why).has_value()) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// Included files as a reader that knows only these.
rckit::include_reader files(std::map<std::string, std::string> texts) {
    return
        [texts](const std::string& name, const std::string&, std::string* path, std::string* text) {
            const auto it = texts.find(name);
            if (it == texts.end()) {
                *text = "no such file";
                return false;
            }
            *path = "tpl/" + name;
            *text = it->second;
            return true;
        };
}

TEST(PtyplayFixture, DefinesIncludesAndZonesShapeTheSends) {
    const auto reader = files({
        {"nmea.tpl", "# an NMEA clock\n"
                     "define hms {hour}{minute}{second}\n"
                     "include inner.tpl\n"},
        {"inner.tpl", "define rmc ${mark}GPRMC,{hms}{stop}*{xor:hex}\\r\\n\n"},
    });
    std::string why;
    const auto f = rckit::parse_fixture("include nmea.tpl\n"
                                        "start 2027-01-15T08:00:00Z\n"
                                        "at 1 send {rmc}\n"
                                        "zone -05:00\n"
                                        "at 2 send {hms}\n"
                                        "zone +00:00\n"
                                        "at 3 send {hms}\n",
                                        &why, reader);
    ASSERT_TRUE(f.has_value()) << why;
    ASSERT_EQ(f->steps.size(), 3U);
    const int64_t at = f->start + 3600 * 2 + 60 * 3 + 4; // 10:03:04Z
    EXPECT_EQ(f->steps[0].reply.render(at, 0), "$GPRMC,100304*61\r\n");
    EXPECT_EQ(f->steps[1].reply.render(at, 0), "050304");
    EXPECT_EQ(f->steps[2].reply.render(at, 0), "100304");
}

TEST(PtyplayFixture, FaultsInIncludedFilesNameTheFileAndLine) {
    struct Case {
        std::map<std::string, std::string> texts;
        const char* why;
    } const cases[] = {
        {{{"a.tpl", "# fine\ndefine x {minutes}\n"}}, "tpl/a.tpl line 2: unknown field {minutes}"},
        {{{"a.tpl", "start 2027-01-15T08:00:00Z\n"}},
         "tpl/a.tpl line 1: an included file holds defines, includes and zones"},
        {{{"a.tpl", "include b.tpl\n"}}, "tpl/a.tpl line 1: include b.tpl: no such file"},
        {{{"a.tpl", "include a.tpl\n"}}, "tpl/a.tpl line 1: includes nested deeper than 8"},
        {{}, "line 2: include a.tpl: no such file"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(rckit::parse_fixture("start 2027-01-15T08:00:00Z\ninclude a.tpl\n", &why,
                                          files(c.texts))
                         .has_value())
            << c.why;
        EXPECT_EQ(why, c.why);
    }
}

TEST(PtyplayFixture, TheKitsExampleTemplatesLoadFromTheirFolder) {
    std::string why;
    const auto f = rckit::parse_fixture(
        "include example.tpl\nstart 2024-12-31T23:59:59Z\nat 0 send {rmc}\nat 0 send {bcdtime}\n",
        &why, rckit::file_include_reader(QUOR_KIT_TEMPLATES), "/nowhere/fixture");
    ASSERT_TRUE(f.has_value()) << why;
    const std::string rmc = f->steps[0].reply.render(f->start, 0);
    EXPECT_EQ(rmc.substr(0, 17), "$GPRMC,235959.00,");
    ASSERT_NE(rmc.find(",311224,,*"), std::string::npos) << rmc;
    unsigned x = 0;
    for (const char c : rmc.substr(1, rmc.find('*') - 1))
        x ^= static_cast<unsigned char>(c);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    EXPECT_EQ(rmc.substr(rmc.find('*') + 1), std::string(hex) + "\r\n");
    EXPECT_EQ(f->steps[1].reply.render(f->start, 0),
              std::string("\x02\x03\x66\x23\x59\x59\x3e\x03", 8)); // the sum of the BCD octets
}

} // namespace
