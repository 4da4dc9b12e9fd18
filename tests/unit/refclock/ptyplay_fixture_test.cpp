// The fixtures of the kit's pty player.
#include <gtest/gtest.h>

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
    EXPECT_EQ(f->steps[0].bytes, "$GPGGA,1\r\n");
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
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(rckit::parse_fixture(c.text, &why).has_value()) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

} // namespace
