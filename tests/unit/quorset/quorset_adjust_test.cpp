// quorset's one adjustment, on the simulated clock: slews half as far
// again (at most 1/16 s more), steps at 0.5 s, and failures that count.
#include <cerrno>

#include "../libquor/log_capture.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "quorset_test_support.h"
#include "sim_clock.h"

namespace {

using namespace quorset_test;
using quorset::opts;
using quorset::server_rec;

// Runs quorset's adjustment against a simulated clock, so a test can count the clock calls and
// read back what was asked for. The fixture installs that clock, and server_with_offset fills one
// server with equal samples that clock_adjust then selects from. Whether a slew or a step was
// chosen is read from the log, the clock's counters and its time. The options and the server list
// are global, so loops reset them with init_quorset before each case.
class Adjust : public QuorsetTest {
  protected:
    // The simulated clock goes in before init_systime, so that any clock use there already meets
    // the simulation.
    void SetUp() override {
        QuorsetTest::SetUp();
        set_clock_iface(&clock);
        init_systime();
    }
    // The clock is a member of the fixture and dies with it, so the global interface must let go
    // of it first.
    void TearDown() override {
        set_clock_iface(nullptr);
        QuorsetTest::TearDown();
    }

    // One server with `n` equal samples of the offset.
    server_rec& server_with_offset(double offset, int n = 4) {
        server_rec& s = add("127.0.0.2");
        s.stratum = 2;
        s.org = lfp{3900000000u, 0};
        s.reftime = lfp{3900000000u - 64, 0};
        // The request count matches the number of samples, as after n answered requests.
        s.xmtcnt = uint16_t(n);
        // 1311 is about 0.02 s in 16.16 form; it must not be zero, because a zero delay marks a
        // missing sample.
        for (int i = 0; i < n; ++i)
            quorset::server_data(s, 1311, secs(offset), 0);
        return s;
    }

    simclock::sim_clock clock;
};

// For 0.49999 half would be 0.249995 s, so the cap of 0.0625 s applies and gives 0.56249 s. With
// negative offsets both seconds and microseconds are negative: -3 and -62500.
TEST_F(Adjust, SlewGoesHalfAsFarAgainAtMostASixteenth) {
    struct Case {
        double offset;
        int calls;
        long sec, usec;
    };
    const Case cases[] = {
        {0.49999, 1, 0, 562490},                        // + 1/16 s
        {0.1, 1, 0, 150000},                            // + half: 0.05 s
        {-0.1, 1, 0, -150000},   {0.125, 1, 0, 187500}, // half is exactly 1/16 s
        {3.0, 1, 3, 62500},                             // -B with 3 s: 3.0625 s
        {-3.0, 1, -3, -62500},   {0.9375, 1, 1, 0},     // a whole second is still a slew
        {-2.9375, 1, -3, 0},                            //
        {0.0, 0, 0, 0},          {1e-7, 0, 0, 0},       // below a microsecond: nothing to do
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The counter runs on through the whole test, so each case looks at the difference.
        const int before = clock.calls.adjtime;
        EXPECT_EQ(quorset::l_adj_systime(secs(c.offset)), 1);
        ASSERT_EQ(clock.calls.adjtime - before, c.calls);
        // Without a call, last_adjtime still holds the values of an earlier case.
        if (c.calls == 0) continue;
        EXPECT_EQ(clock.last_adjtime.tv_sec, c.sec);
        EXPECT_EQ(clock.last_adjtime.tv_usec, c.usec);
    }
    // Eight of the ten cases above called adjtime, so a total still at 8 shows that this slew
    // added none.
    debug = 1;
    quorset::l_adj_systime(secs(0.2));
    quorset::l_step_systime(secs(2.0));
    EXPECT_EQ(clock.calls.adjtime, 8) << "with -d the clock is left alone";
    EXPECT_EQ(clock.calls.clock_settime + clock.calls.settimeofday, 0);
}

// The call ends the process, so EXPECT_EXIT runs it in a child and matches the message on its
// stderr.
TEST_F(Adjust, ARefusedSlewEndsTheProgram) {
    clock.fail.adjtime = EPERM;
    EXPECT_EXIT(quorset::l_adj_systime(secs(0.2)), testing::ExitedWithCode(1),
                "Can't adjust the time of day: Operation not permitted");
}

// The limit applies to the size of the offset, and 0.5 itself already steps. always_step makes
// even 0.01 s a step; never_step turns 3 s into a slew.
TEST_F(Adjust, StepsFromHalfASecondSlewsBelow) {
    struct Case {
        double offset;
        int always, never;
        bool step;
    };
    const Case cases[] = {
        {0.49, 0, 0, false}, {0.5, 0, 0, true},  {-0.5, 0, 0, true},   {-0.49, 0, 0, false},
        {0.01, 1, 0, true},  {3.0, 0, 1, false}, {-40000, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // This resets the options too, so always_step and never_step are set only afterwards.
        quorset::init_quorset();
        init_systime();
        opts.always_step = c.always;
        opts.never_step = c.never;
        server_with_offset(c.offset);
        const double before = clock.now();
        LogCapture log;
        EXPECT_EQ(quorset::clock_adjust(), 0);
        const char* line =
            c.step ? "step time server 127.0.0.2 offset " : "adjust time server 127.0.0.2 offset ";
        EXPECT_TRUE(log.contains(line)) << log.text();
        if (c.step) {
            // A step moves the simulated clock at once by the offset; the tolerance leaves room
            // for time that passes in between.
            EXPECT_NEAR(clock.now() - before, c.offset, 0.01);
        }
    }
}

TEST_F(Adjust, QueryOnlyPrintsAndLeavesTheClockAlone) {
    opts.simple_query = 1;
    for (double offset : {0.2, 2.0}) {
        quorset::init_quorset();
        // init_quorset has just put the options back to their defaults, so the flag is set again
        // in each round.
        opts.simple_query = 1;
        server_with_offset(offset);
        LogCapture log;
        testing::internal::CaptureStdout();
        EXPECT_EQ(quorset::clock_adjust(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with start position 0 succeeds only at the beginning, which makes this a test for
        // the prefix.
        EXPECT_EQ(out.rfind("server 127.0.0.2, stratum 2, offset ", 0), 0u) << out;
        EXPECT_TRUE(log.contains(offset < 0.5 ? "adjust time server 127.0.0.2 offset 0.200000 sec"
                                              : "step time server 127.0.0.2 offset 2.000000 sec"))
            << log.text();
    }
    EXPECT_EQ(clock.calls.adjtime + clock.calls.clock_settime + clock.calls.settimeofday, 0);
}

TEST_F(Adjust, ARefusedStepIsNoSuccess) {
    // Both ways of setting the time are refused, so falling back from one to the other cannot
    // succeed.
    clock.fail.clock_settime = EPERM;
    clock.fail.settimeofday = EPERM;
    server_with_offset(2.0);
    LogCapture log;
    EXPECT_EQ(quorset::clock_adjust(), 1);
    EXPECT_TRUE(log.contains("step-systime: Operation not permitted")) << log.text();
    EXPECT_FALSE(log.contains("step time server"));
}

TEST_F(Adjust, NoSuitableServer) {
    // The four samples are good, so the leap value 3 alone rules this server out.
    server_with_offset(0.1).leap = 3;
    LogCapture log;
    EXPECT_EQ(quorset::clock_adjust(), 1);
    EXPECT_TRUE(log.contains("no server suitable for synchronization found"));
    EXPECT_EQ(clock.calls.adjtime + clock.calls.clock_settime, 0);
}

} // namespace
