// The step-or-slew decision and its once-per-run rule, on the simulated
// clock.
#include "clock_setting.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "../libquor/log_capture.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "quorlite_main.h"
#include "sim_clock.h"

namespace {

class SetTime : public ::testing::Test {
  protected:
    // The simulated clock goes in before anything is reset, so the code under test acts on it and
    // not on the host's clock.
    void SetUp() override {
        prior_ = set_clock_iface(&clock_);
        init_systime();
        init_clock_setting();
        init_quorlite_settings();
    }
    void TearDown() override {
        // The earlier clock is put back while clock_ still exists, since the global pointer would
        // otherwise outlive it.
        set_clock_iface(prior_);
        init_systime();
        init_quorlite_settings();
        init_clock_setting();
    }
    // Either call sets the time outright, so either one counts as a step.
    bool stepped() const { return clock_.calls.clock_settime + clock_.calls.settimeofday > 0; }
    bool slewed() const { return clock_.calls.adjtime > 0; }

    simclock::sim_clock clock_;
    clock_iface* prior_ = nullptr;
};

TEST_F(SetTime, StepOrSlew) {
    struct Row {
        bool step, slew;
        double limit, offset;
        bool want_step;
    };
    // With both options on, an offset steps only when its size is strictly above the limit: 0.5
    // against 0.5 slews, while 0.6 and -0.6 step.
    const Row rows[] = {
        {true, false, 0.0, 0.000001, true}, {true, false, 0.5, 0.1, true},
        {false, true, 0.0, 5.0, false},     {true, true, 0.0, 0.000001, true},
        {true, true, 0.0, 0.0, false},      {true, true, 0.5, -0.4, false},
        {true, true, 0.5, 0.6, true},       {true, true, 0.5, 0.5, false},
        {true, true, 0.5, -0.6, true},
    };
    for (const Row& r : rows) {
        clock_.calls = {};
        // Clears time_adjusted; otherwise every row after the first would leave the clock alone.
        init_clock_setting();
        client_opts.step = r.step;
        client_opts.slew = r.slew;
        steplimit = r.limit;
        EXPECT_EQ(set_time(r.offset), 0);
        EXPECT_EQ(time_adjusted, 1);
        EXPECT_EQ(stepped(), r.want_step) << r.step << r.slew << r.limit << " " << r.offset;
        // A zero offset with both options on touches the clock in neither way, yet still counts as
        // adjusted.
        EXPECT_EQ(slewed(), !r.want_step && r.offset != 0.0)
            << r.step << r.slew << r.limit << " " << r.offset;
    }
}

TEST_F(SetTime, OnceARunAndAgainAfterAFailure) {
    client_opts.step = true;
    // Both ways of stepping must fail, or the second could succeed where the first was refused.
    clock_.fail.clock_settime = EPERM;
    clock_.fail.settimeofday = EPERM;
    {
        LogCapture log;
        EXPECT_EQ(set_time(0.6), 1);
        EXPECT_TRUE(log.contains("step-systime: Operation not permitted")) << log.text();
    }
    EXPECT_EQ(time_adjusted, 0);
    clock_.fail = {};
    EXPECT_EQ(set_time(0.6), 0) << "the next reply tries again";
    EXPECT_EQ(time_adjusted, 1);
    // Forgets the successful step, so that stepped() speaks only of the call that follows.
    clock_.calls = {};
    EXPECT_EQ(set_time(0.6), 0);
    EXPECT_FALSE(stepped()) << "a later reply does nothing to the clock";
}

} // namespace
