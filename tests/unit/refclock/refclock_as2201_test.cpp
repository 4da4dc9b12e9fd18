// The Austron 2201A driver on a bare clock: the poll's request and its
// stamp, the time code, the answer count and lines, and with flag4 the
// statistics commands in turn, each clockstats line written at the next
// time code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bare_serial_clock.h"
#include "ntp_peer.h"
#include "quor/systime.h"
#include "refclock/refclock_as2201.h"
#include "refclock/refclock_drivers.h"

namespace {

using austron = bare_serial_clock<as2201_unit>;

// 2027 day 15 at 08:00:SS.250.
std::string timecode(int second, char sync = ':') {
    char buf[32];
    std::snprintf(buf, sizeof buf, "27%c015:08:00:%02d.250", sync, second);
    return buf;
}

TEST(Austron, TimeCodes) {
    struct Case {
        std::string line;
        bool sample;
        int day, hour, minute, second;
        int32_t nsec;
        uint8_t leap;
        const char* event;
    } const cases[] = {
        {"98:123:10:20:30.456", false, 123, 10, 20, 30, 456000000, LEAP_NONE, "clk_bad_time"},
        {"98?123:10:20:30.456", false, 123, 10, 20, 30, 456000000, LEAP_ALARM, "clk_bad_time"},
        {timecode(1), true, 15, 8, 0, 1, 250000000, LEAP_NONE, ""},
        {timecode(1, '?'), true, 15, 8, 0, 1, 250000000, LEAP_ALARM, ""},
        {"27:015:08:00:01.25", false, 0, 0, 0, 0, 0, LEAP_NONE, "clk_bad_format"}, // 18
        {"27:015:08:00:+1.250", false, 0, 0, 0, 0, 0, LEAP_NONE, "clk_bad_format"},
        {"27:015:08: 0:01.250", false, 0, 0, 0, 0, 0, LEAP_NONE, "clk_bad_format"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        austron a{10, as2201_receive, LINE_CLK};
        a.pp.fudge_flags = CLK_FLAG2; // stamped as read
        a.feed(k.line, 1.25);
        EXPECT_EQ(a.stored(), k.sample);
        if (*k.event) {
            EXPECT_EQ(a.rec.clock_events(k.event), 1);
        }
        if (std::string_view(k.event) == "clk_bad_format") continue;
        EXPECT_EQ(a.pp.day, k.day);
        EXPECT_EQ(a.pp.hour, k.hour);
        EXPECT_EQ(a.pp.minute, k.minute);
        EXPECT_EQ(a.pp.second, k.second);
        EXPECT_EQ(a.pp.nsec, k.nsec);
        EXPECT_EQ(a.pp.leap, k.leap);
    }
}

TEST(Austron, PollStampsTheRequestUnlessFlag2) {
    for (bool flag2 : {false, true}) {
        SCOPED_TRACE(flag2);
        austron a{10, as2201_receive, LINE_CLK};
        a.pp.fudge_flags = flag2 ? CLK_FLAG2 : 0;
        a.clock.advance(1.0); // the request leaves at 08:00:01
        refclock_as2201.poll(0, a.p);
        EXPECT_EQ(a.written(), "\r*toc\r");
        EXPECT_EQ(a.pp.polls, 1u);
        EXPECT_EQ(a.rec.clock_events("clk_no_reply"), 1);
        a.feed(timecode(1), 1.5); // the answer is read half a second later
        ASSERT_TRUE(a.stored());
        EXPECT_NEAR(a.last_sample(), flag2 ? -0.25 : 0.25, 1e-6);
        refclock_as2201.poll(0, a.p);
        EXPECT_EQ(a.rec.samples.size(), 1u);
    }
}

TEST(Austron, AnswerLinesJoinTheStatisticsLine) {
    austron a{10, as2201_receive, LINE_CLK};
    a.pp.fudge_flags = CLK_FLAG2;
    a.feed(timecode(1), 1.25);
    EXPECT_TRUE(a.rec.clockstats.empty()); // nothing before the first time code
    a.feed("3", 1.3);
    a.feed("ITF 1", 1.4);
    a.feed("ITF 2", 1.5);
    a.feed(timecode(4), 1.6); // the third answer line, not a time code
    EXPECT_EQ(a.pp.ring_put, 1);
    a.feed("x", 2.0); // a count that is no digit counts none
    a.feed(timecode(2), 2.25);
    ASSERT_EQ(a.rec.clockstats.size(), 1u);
    EXPECT_EQ(a.rec.clockstats[0].text, timecode(1) + " ITF 1 ITF 2 " + timecode(4));
    EXPECT_EQ(a.pp.ring_put, 2);
    EXPECT_EQ(a.up.lines_left, 0);
}

TEST(Austron, Flag4SendsTheCommandsInTurn) {
    austron a{10, as2201_receive, LINE_CLK};
    a.pp.fudge_flags = CLK_FLAG4 | CLK_FLAG2;
    std::string sent;
    for (int i = 0; i < AS2201_COMMANDS + 2; ++i) {
        a.feed(timecode(1 + i % 50), 1.25 + i % 50);
        a.feed("1", 1.5 + i % 50);
        a.feed("answer", 1.6 + i % 50);
        sent += a.written();
    }
    std::string want;
    for (int i = 0; i < AS2201_COMMANDS + 2; ++i)
        want += as2201_stat_command[i % AS2201_COMMANDS];
    EXPECT_EQ(sent, want);
    // Each line: the time code, the command sent after it, its answer.
    ASSERT_GE(a.rec.clockstats.size(), 2u);
    EXPECT_EQ(a.rec.clockstats[0].text, timecode(1) + " ITF answer");
    EXPECT_EQ(a.rec.clockstats[19].text, timecode(20) + " OSC;ET;TEMP answer");
}

TEST(Austron, LongAnswersStayWithinTheLine) {
    austron a{10, as2201_receive, LINE_CLK};
    a.pp.fudge_flags = CLK_FLAG4 | CLK_FLAG2;
    a.feed(timecode(1), 1.25);
    a.feed("9", 1.3);
    for (int i = 0; i < 9; ++i)
        a.feed(std::string(60, 'a' + i), 1.4);
    EXPECT_LE(std::strlen(a.up.stats), AS2201_STATS_ROOM);
    EXPECT_EQ(a.up.stats_end, std::strlen(a.up.stats));
    a.feed(timecode(2), 2.25);
    ASSERT_EQ(a.rec.clockstats.size(), 1u);
    // Time code, command, then the answers that fit whole.
    EXPECT_EQ(a.rec.clockstats[0].text,
              timecode(1) + " ITF " + std::string(60, 'a') + " " + std::string(60, 'b'));
}

} // namespace
