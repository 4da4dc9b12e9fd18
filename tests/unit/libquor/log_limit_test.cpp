#include "quor/log_limit.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "log_capture.h"
#include "quor/clock_iface.h"
#include "sim_clock.h"

namespace {

// A simulated clock and a captured log; each test starts without windows.
class LogLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = set_clock_iface(&clk_);
        init_log_limits();
    }
    void TearDown() override {
        init_log_limits();
        set_clock_iface(previous_);
    }
    void burst(log_limit& lim, int n) {
        for (int i = 0; i < n; ++i)
            msyslog_limited(lim, LOG_ERR, "bad packet from 127.0.0.%d", i % 250);
    }

    simclock::sim_clock clk_;
    clock_iface* previous_ = nullptr;
    LogCapture log_;
};

TEST_F(LogLimit, BurstLogsOneLineThenTheCountAfterTheWindow) {
    static log_limit lim{"bad packet"};
    burst(lim, 1000);
    EXPECT_EQ(log_.count("bad packet"), 1);
    EXPECT_TRUE(log_.contains("bad packet from 127.0.0.0"));

    // Within the minute nothing more, not even the count.
    clk_.advance(59);
    log_limit_flush();
    burst(lim, 10);
    EXPECT_EQ(log_.count("bad packet"), 1);

    // The minute is over: the count of the 1009 held back, once.
    clk_.advance(1);
    log_limit_flush();
    log_limit_flush();
    EXPECT_EQ(log_.count("bad packet: 1009 more suppressed"), 1);
    EXPECT_EQ(log_.count("bad packet"), 2);
}

TEST_F(LogLimit, NextWindowStartsWithTheNextLine) {
    static log_limit lim{"bad packet"};
    burst(lim, 3);
    clk_.advance(61);
    // No flush: the next line closes the old window itself, count first.
    msyslog_limited(lim, LOG_ERR, "bad packet again");
    const std::string text = log_.text();
    const auto count_at = text.find("bad packet: 2 more suppressed");
    const auto again_at = text.find("bad packet again");
    ASSERT_NE(count_at, std::string::npos);
    ASSERT_NE(again_at, std::string::npos);
    EXPECT_LT(count_at, again_at);
    // The new window holds the next ones back again.
    burst(lim, 5);
    EXPECT_EQ(log_.count("bad packet from"), 1);
    clk_.advance(60);
    log_limit_flush();
    EXPECT_TRUE(log_.contains("bad packet: 5 more suppressed"));
}

TEST_F(LogLimit, QuietWindowEndsWithoutACountLine) {
    static log_limit lim{"lonely"};
    msyslog_limited(lim, LOG_ERR, "lonely %d", 1);
    clk_.advance(120);
    log_limit_flush();
    EXPECT_FALSE(log_.contains("suppressed"));
    msyslog_limited(lim, LOG_ERR, "lonely %d", 2);
    EXPECT_TRUE(log_.contains("lonely 2"));
}

TEST_F(LogLimit, KindsAreCountedApart) {
    static log_limit a{"kind a"};
    static log_limit b{"kind b"};
    burst(a, 4);
    msyslog_limited(b, LOG_WARNING, "kind b line");
    msyslog_limited(b, LOG_WARNING, "kind b line");
    EXPECT_TRUE(log_.contains("kind b line"));
    clk_.advance(60);
    log_limit_flush();
    EXPECT_TRUE(log_.contains("kind a: 3 more suppressed"));
    EXPECT_TRUE(log_.contains("kind b: 1 more suppressed"));
}

// Lines a caller's own gate held back are in the count beside those the
// limiter held, also when the limiter had no window open.
TEST_F(LogLimit, TheCountHoldsTheLinesOfBothGates) {
    static log_limit lim{"gated"};
    burst(lim, 3);
    for (int i = 0; i < 4; ++i)
        msyslog_held(lim, LOG_ERR);
    clk_.advance(60);
    log_limit_flush();
    EXPECT_TRUE(log_.contains("gated: 6 more suppressed"));

    msyslog_held(lim, LOG_ERR); // no line logged in this window
    clk_.advance(60);
    log_limit_flush();
    EXPECT_TRUE(log_.contains("gated: 1 more suppressed"));
    EXPECT_EQ(log_.count("gated"), 2); // the two count lines
}

TEST_F(LogLimit, PercentMIsTheErrorOfTheCaller) {
    static log_limit lim{"read"};
    errno = ENOENT;
    msyslog_limited(lim, LOG_ERR, "read: %m");
    EXPECT_TRUE(log_.contains("read: No such file or directory"));
}

TEST_F(LogLimit, AStepOfTheSystemClockMovesNoWindow) {
    static log_limit lim{"stepped"};
    burst(lim, 2);
    clk_.jump(-3600); // the wall clock goes back an hour
    clk_.advance(60);
    log_limit_flush();
    EXPECT_TRUE(log_.contains("stepped: 1 more suppressed"));
}

} // namespace
