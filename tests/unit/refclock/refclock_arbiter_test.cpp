// The Arbiter 1088 driver on a bare clock: each poll's command sequence
// (with and without the position queries, in both modes), the time code
// taken from the second broadcast line, the quality table, and replies
// longer than the unit's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bare_serial_clock.h"
#include "ntp_peer.h"
#include "refclock/refclock_arbiter.h"
#include "refclock/refclock_drivers.h"

namespace {

// A broadcast time code of 2027 day 15 at 08:00:SS, 26 characters.
std::string timecode(int second, char sync = ' ') {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c27 015 08:00:%02d UTC   #  ", sync, second);
    return buf;
}

TEST(Arbiter, EachPollsSequence) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint8_t flags;
        std::string written;  // in order, up to the stop
        bool first_line_used; // the first line after the broadcast command is the sample's
    } const cases[] = {
        {"mode 0", 0, 0, "TQSRB5B0", false},
        {"mode 1", 1, 0, "TQSRO5O0", false},
        {"mode 0 with flag4", 0, CLK_FLAG4, "TQSRLALOLHDBB5B0", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bare_serial_clock<arb_unit> a{11, arb_receive, LINE_CLK};
        a.p->ttl = k.mode;
        a.pp.fudge_flags = k.flags;
        refclock_arbiter.poll(0, a.p);
        EXPECT_EQ(a.rec.clock_events("clk_no_reply"), 1); // nothing yet
        a.feed("TQ0", 0.1);
        a.feed("SR123456789", 0.2);
        if (k.flags & CLK_FLAG4) {
            a.feed("LA N48:07:02.2", 0.3);
            a.feed("LO E011:31:00.0", 0.4);
            a.feed("LH 0519.4", 0.5);
            a.feed("DB 12.5", 1.0);
            EXPECT_TRUE(a.logged(" N48:07:02.2  E011:31:00.0  0519.4  12.5"));
        }
        a.feed(timecode(1), 2.0);
        EXPECT_EQ(a.stored(), k.first_line_used);
        if (!k.first_line_used) {
            a.feed(timecode(2), 2.9);
            ASSERT_TRUE(a.stored());
        }
        // The sample's receive time is that of the line before, which came
        // on the second the time code names.
        EXPECT_NEAR(a.last_sample(), 0.0, 1e-6);
        EXPECT_EQ(a.written(), k.written);
        // Quality '0' in the code, the status after it.
        EXPECT_EQ(a.pp.a_lastcode[22], '0');
        EXPECT_NE(std::strstr(a.pp.a_lastcode, "123456789"), nullptr);
        EXPECT_EQ(a.pp.lencode, static_cast<int>(std::strlen(a.pp.a_lastcode)));
        // The next poll delivers it and writes the code to clockstats.
        a.rec.clear();
        refclock_arbiter.poll(0, a.p);
        EXPECT_EQ(a.rec.samples.size(), 1u);
        EXPECT_TRUE(a.logged(a.pp.a_lastcode));
        EXPECT_EQ(a.rec.clock_events("clk_no_reply"), 0);
        // Lines after the stop until the next poll's replies count on.
        EXPECT_EQ(a.written(), "TQ");
    }
}

TEST(Arbiter, QualityTable) {
    struct Case {
        char quality;
        double dispersion;
        bool sample;
        const char* event; // "" none
        bool last_ref_set;
    } const cases[] = {
        {'0', 1e-7, true, "", true},
        {'4', 1e-6, true, "", false},
        {'5', 1e-5, true, "", false},
        {'6', 1e-4, true, "", false},
        {'7', 1e-3, true, "", false},
        {'8', 1e-2, true, "", false},
        {'9', 0.1, true, "", false},
        {'A', 1.0, true, "", false},
        {'B', 10.0, true, "", false},
        {'F', 16.0, false, "clk_fault", false},
        {'Z', 16.0, false, "clk_bad_format", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.quality);
        bare_serial_clock<arb_unit> a{11, arb_receive, LINE_CLK};
        refclock_arbiter.poll(0, a.p);
        a.feed(std::string("TQ") + k.quality, 0.1);
        a.feed("SR0", 0.2);
        a.feed(timecode(0), 0.3);
        a.written();
        a.feed(timecode(1), 1.0);
        EXPECT_DOUBLE_EQ(a.pp.dispersion, k.dispersion);
        EXPECT_EQ(a.stored(), k.sample);
        if (*k.event) {
            EXPECT_EQ(a.rec.clock_events(k.event), 1);
        }
        EXPECT_EQ(a.pp.last_ref.seconds != 0, k.last_ref_set);
        EXPECT_EQ(a.written(), "B0");
    }
}

TEST(Arbiter, TimeCodes) {
    struct Case {
        std::string line;
        bool sample;
        uint8_t leap;
        const char* event;
    } const cases[] = {
        {timecode(1), true, LEAP_NONE, ""},
        {timecode(1, '?'), true, LEAP_ALARM, ""},
        {"?27 015 08:00:+1 UTC   #  ", false, LEAP_NONE, "clk_bad_format"}, // a sign
        {" 27 015 08: 0:01 UTC   #  ", false, LEAP_NONE, "clk_bad_format"}, // a blank
        {" 27 015 08:00:01 UTC   #", true, LEAP_NONE, ""},                  // 24: enough
        {" 27 015 08:00:01 UTC   ", false, LEAP_NONE, ""},                  // 23: none
        {" 27 015 20:00:01 UTC   #  ", false, LEAP_NONE, "clk_bad_time"},   // 12 h off
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        bare_serial_clock<arb_unit> a{11, arb_receive, LINE_CLK};
        a.pp.leap = LEAP_NONE;
        refclock_arbiter.poll(0, a.p);
        a.feed("TQ0", 0.1);
        a.feed("SR0", 0.2);
        a.feed(timecode(0), 1.0);
        a.feed(k.line, 1.5);
        EXPECT_EQ(a.stored(), k.sample);
        EXPECT_EQ(a.pp.leap, k.leap);
        if (*k.event) {
            EXPECT_EQ(a.rec.clock_events(k.event), 1);
        }
    }
}

TEST(Arbiter, DeliversAtOnceWhileTheAssociationIsFarOff) {
    for (double disp : {1.5, 1.6}) {
        bare_serial_clock<arb_unit> a{11, arb_receive, LINE_CLK};
        a.p->dispersion = disp;
        refclock_arbiter.poll(0, a.p);
        a.feed("TQ0", 0.1);
        a.feed("SR0", 0.2);
        a.feed(timecode(0), 0.3);
        a.feed(timecode(1), 1.0);
        EXPECT_EQ(a.rec.samples.size(), disp > 1.5 ? 1u : 0u) << disp;
    }
}

TEST(Arbiter, LongRepliesAreCutAtTheUnitsTexts) {
    bare_serial_clock<arb_unit> c{11, arb_receive, LINE_CLK};
    c.pp.fudge_flags = CLK_FLAG4;
    refclock_arbiter.poll(0, c.p);
    const std::string reply(125, 'x');
    c.feed("TQ0", 0.1);
    c.feed("SR" + reply, 0.2);
    EXPECT_EQ(std::strlen(c.up.status), ARB_STATUS - 1);
    for (const char* cmd : {"LA", "LO", "LH", "DB"})
        c.feed(cmd + reply, 0.3);
    EXPECT_EQ(std::strlen(c.up.position), ARB_POSITION - 1);
    ASSERT_EQ(c.rec.clockstats.size(), 1u);
    EXPECT_EQ(c.rec.clockstats[0].text, std::string(ARB_POSITION - 1, 'x'));
    // The time code with a long status stays within a_lastcode.
    c.feed(timecode(1) + std::string(100, 'y'), 1.0);
    EXPECT_EQ(c.pp.lencode, BMAX - 1);
    EXPECT_TRUE(c.stored());
}

TEST(Arbiter, ShortAndEmptyLines) {
    bare_serial_clock<arb_unit> c{11, arb_receive, LINE_CLK};
    refclock_arbiter.poll(0, c.p);
    c.feed("", 0.1);
    c.feed("TQ", 0.2); // too short for a reply
    EXPECT_EQ(c.written(), "TQ");
    c.feed("TQ0", 0.3);
    EXPECT_EQ(c.written(), "SR");
}

} // namespace
