// The Zyfer GPStarplus driver on a bare clock: the "!TIME" message whole
// and gathered over reads, its time and operation modes, two messages in
// one read, and the delivery at the first good message after a poll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bare_serial_clock.h"
#include "ntp_peer.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_zyfer.h"

namespace {

using zyfer = bare_serial_clock<zyfer_unit>;

// The message of 2027 day 15 at 08:00:SS.
std::string message(int second, int time_mode = 2, int operation_mode = 1) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "!TIME,2027,015,08,00,%02d,%d,4,%d", second, time_mode,
                  operation_mode);
    return buf;
}

TEST(Zyfer, TheDocumentedMessage) {
    zyfer z{42, zyfer_receive, LINE_RAW};
    const std::string m = "!TIME,2002,017,07,59,32,2,4,1";
    ASSERT_EQ(m.size(), 29u);
    z.feed(m, 1.0);
    EXPECT_EQ(z.pp.year, 2002);
    EXPECT_EQ(z.pp.day, 17);
    EXPECT_EQ(z.pp.hour, 7);
    EXPECT_EQ(z.pp.minute, 59);
    EXPECT_EQ(z.pp.second, 32);
    EXPECT_EQ(z.pp.leap, LEAP_NONE);
    ASSERT_EQ(z.rec.clockstats.size(), 1u);
    EXPECT_EQ(z.rec.clockstats[0].text, m);
    EXPECT_EQ(z.rec.clock_events("clk_bad_time"), 1); // 25 years from the receive time
}

TEST(Zyfer, MessagesOverReads) {
    const std::string m = message(1);
    struct Case {
        const char* name;
        std::vector<std::string> reads; // each at 1.0 s, the first stamping
        int samples;
        const char* event;
    } const cases[] = {
        {"whole", {m + "\r\n"}, 1, ""},
        {"'!' and two pieces of 14", {"!", m.substr(1, 14), m.substr(15)}, 1, ""},
        {"CR LF in the last piece", {"!", m.substr(1, 14), m.substr(15) + "\r\n"}, 1, ""},
        {"top bits and controls in a piece", {"!TIME,2027,01\x80\x01", "5,08,00,01,2,4,1"}, 1, ""},
        {"two in one read", {m + message(2)}, 2, ""},
        {"two in one read and the start of a third",
         {m + message(2) + "!TIME,20", "27,015,08,00,03,2,4,1"},
         3,
         ""},
        {"not begun with '!'", {"TIME,2027,015,08,00,01,2,4,1"}, 0, ""},
        {"text after the message", {m + "xx"}, 0, "clk_bad_time"},
        {"time mode 1", {message(1, 1)}, 0, "clk_bad_time"},
        {"a sign in a number", {"!TIME,2027,015,08,00,+1,2,4,1"}, 0, "clk_bad_format"},
        {"a blank in a number", {"!TIME,2027,015,08,00, 1,2,4,1"}, 0, "clk_bad_format"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zyfer z{42, zyfer_receive, LINE_RAW};
        for (std::size_t i = 0; i < k.reads.size(); ++i)
            z.feed(k.reads[i], 1.0 + static_cast<double>(i) * 0.01);
        int stored = 0;
        for (int i = z.pp.ring_get; i != z.pp.ring_put; i = (i + 1) % MAXSTAGE)
            ++stored;
        EXPECT_EQ(stored, k.samples);
        if (*k.event) {
            EXPECT_EQ(z.rec.clock_events(k.event), 1);
        }
        EXPECT_LE(z.pp.lencode, BMAX - 1);
    }
}

TEST(Zyfer, OperationModeZeroGivesNoSample) {
    zyfer z{42, zyfer_receive, LINE_RAW};
    z.feed(message(1, 2, 0), 1.0);
    EXPECT_EQ(z.pp.leap, LEAP_ALARM);
    EXPECT_FALSE(z.stored());
    z.feed(message(2, 2, 1), 2.0);
    EXPECT_EQ(z.pp.leap, LEAP_NONE);
    EXPECT_TRUE(z.stored());
}

TEST(Zyfer, DeliversAtTheFirstGoodMessageAfterAPoll) {
    zyfer z{42, zyfer_receive, LINE_RAW};
    z.up.poll_countdown = 2;
    z.feed(message(1), 1.0);
    EXPECT_TRUE(z.rec.samples.empty()); // no poll yet
    refclock_zyfer.poll(0, z.p);
    z.feed(message(2, 2, 0), 2.0); // not good: waits
    EXPECT_TRUE(z.rec.samples.empty());
    z.feed(message(3), 3.0);
    EXPECT_EQ(z.rec.samples.size(), 1u);
    z.feed(message(4), 4.0);
    EXPECT_EQ(z.rec.samples.size(), 1u); // one delivery per poll
    EXPECT_EQ(z.up.poll_countdown, 2);
    // Silent: two polls pass, the third reports no reply.
    for (int i = 0; i < 3; ++i)
        refclock_zyfer.poll(0, z.p);
    EXPECT_EQ(z.rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(z.pp.polls, 4u);
}

} // namespace
