// The clock discipline on the simulated clock: states, step and slew,
// panic gate, frequency clamp, poll adaptation, the kernel loop and
// convergence of a drifting clock.
#include "ntp_loopfilter.h"

#include <signal.h>
#include <sys/timex.h>

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "../libquor/log_capture.h"
#include "ignored_timer.h"
#include "ntp_monitor.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_timer.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "quord.h"
#include "sim_clock.h"

namespace {

constexpr double start_unix = 1.8e9;

// The simulated clock, keeping every record handed to ntp_adjtime; it can
// also behave as a kernel without the call (SIGSYS).
class recording_clock : public simclock::sim_clock {
  public:
    using sim_clock::sim_clock;
    // Holds copies, so a record stays as the caller sent it. Tests that count calls clear it first
    // or compare against an earlier size.
    std::vector<struct timex> kernel_calls;
    bool raise_sigsys = false;

    int ntp_adjtime(struct timex* tx) override {
        // Raised before anything is recorded, as a kernel without the call would do. The caller
        // must have a SIGSYS handler in place, because the default action ends the process.
        if (raise_sigsys) raise(SIGSYS);
        // The copy is taken before the base class runs, since ntp_adjtime uses the same struct for
        // its answer and would overwrite what was sent.
        kernel_calls.push_back(*tx);
        return sim_clock::ntp_adjtime(tx);
    }
};

// Fixture that runs the real discipline, which lives in global variables, against a simulated
// clock. Because the globals outlive a test, SetUp puts them back to known values. Tests that loop
// over rows call init_loopfilter themselves so that one row does not leak into the next.
class Loop : public ::testing::Test {
  protected:
    recording_clock clk{start_unix};
    clock_iface* previous = nullptr;
    // Minimum poll, maximum poll and delay, in that order. The zero delay matters only to the
    // huff-puff tests, which pass their own record.
    loop_peer_info info{6, 10, 0.0};

    // Order matters here. The simulated clock is installed before init_systime, and
    // init_loopfilter comes last because the starting poll and jitter follow from ntp_minpoll and
    // sys_precision set above it. Zero fuzz and a 1 us tick keep the slews exact enough to
    // compare.
    void SetUp() override {
        ignored_timer();
        previous = set_clock_iface(&clk);
        init_systime();
        sys_fuzz = 0;
        sys_fuzz_nsec = 0;
        sys_tick = 1e-6;
        trunc_os_clock = 0;
        debug = 0;
        current_time = 0;
        allow_panic = 0;
        mode_quorset = 0;
        sys_precision = -20;
        ntp_minpoll = 3;
        sys_rootdisp = sys_rootdelay = 0;
        sys_leap = 3;
        init_loopfilter();
    }
    // The earlier interface has to go back before the fixture dies, since clk is a member and the
    // global pointer would otherwise refer to a destroyed object.
    void TearDown() override {
        init_loopfilter();
        set_clock_iface(previous);
    }

    // The discipline in a given state, mu seconds after its epoch.
    void enter(int st, unsigned long mu, bool kernel = false) {
        // Call this after init_loopfilter, which puts the state back to S_NONE. With the epoch at
        // 0, current_time is itself the elapsed time that the stepout checks see.
        state = st;
        clock_epoch = 0;
        current_time = mu;
        pll_control = kernel ? 1 : 0;
    }
    // Counts both ways of setting the clock, so a test need not know which one was used. The
    // counters run on through a test, so loops compare with a value taken beforehand.
    int steps() const { return clk.calls.clock_settime + clk.calls.settimeofday; }
    // What the last adj_systime was asked for: the whole microseconds
    // handed to adjtime plus the residual kept for the next slew (the
    // residual must be 0 before).
    double last_slew() const {
        // A 50 ms slew, for example, reads as 50000 us plus whatever fraction of a microsecond was
        // held back. Without the residual, sums finer than 1 us would look wrong.
        return static_cast<double>(clk.last_adjtime.tv_sec) +
               static_cast<double>(clk.last_adjtime.tv_usec) / 1e6 + sys_residual;
    }
};

TEST_F(Loop, StartValues) {
    // Equals ntp_minpoll from SetUp; the jitter below is likewise 2 to the power of sys_precision,
    // not a fixed constant.
    EXPECT_EQ(sys_poll, 3);
    EXPECT_DOUBLE_EQ(clock_jitter, std::ldexp(1.0, -20));
    EXPECT_EQ(freq_cnt, 300);
    EXPECT_DOUBLE_EQ(clock_max, 0.128);
    EXPECT_DOUBLE_EQ(clock_minstep, 300);
    EXPECT_DOUBLE_EQ(clock_panic, 1000);
    EXPECT_DOUBLE_EQ(clock_phi, 15e-6);
    EXPECT_EQ(allan_xpt, 11);
    EXPECT_EQ(kern_enable, 1);
    EXPECT_EQ(ntp_enable, 1);
    EXPECT_EQ(state, S_NONE);
    EXPECT_EQ(sys_huffpuff, nullptr);
}

struct transition {
    const char* name;
    int from;
    double offset;
    unsigned long mu;
    // Return value of local_clock_with: 0 means the offset was ignored, 1 that it was accepted and
    // slewed, 2 that the clock was stepped, and -1 (see PanicGate) that it was beyond the panic
    // threshold.
    int result;
    int to;
    bool stepped;
};

// Rows straddle the two default limits, 0.128 s between inlier and outlier and 300 s of stepout.
// The S_FREQ outlier shows the second is inclusive: ignored at 299 s, stepped at 300 s. A negative
// offset is judged by its size, as the -0.5 and -0.05 rows show.
TEST_F(Loop, StateTransitions) {
    const transition rows[] = {
        {"none outlier steps", S_NONE, 0.5, 0, 2, S_SYNC, true},
        {"fset outlier steps", S_FSET, 0.5, 0, 2, S_SYNC, true},
        {"fset inlier updates", S_FSET, 0.05, 10, 1, S_SYNC, false},
        {"nset outlier steps into freq", S_NSET, 0.5, 0, 2, S_FREQ, true},
        {"nset inlier slews into freq", S_NSET, 0.05, 0, 1, S_FREQ, false},
        {"freq outlier early ignored", S_FREQ, 0.5, 299, 0, S_FREQ, false},
        {"freq outlier late steps", S_FREQ, 0.5, 300, 2, S_SYNC, true},
        {"freq inlier early ignored", S_FREQ, 0.05, 100, 0, S_FREQ, false},
        {"freq inlier late updates", S_FREQ, 0.03, 600, 1, S_SYNC, false},
        {"spike outlier early ignored", S_SPIK, 0.5, 100, 0, S_SPIK, false},
        {"spike outlier late steps", S_SPIK, -0.5, 300, 2, S_SYNC, true},
        {"spike inlier back to sync", S_SPIK, 0.05, 10, 1, S_SYNC, false},
        {"sync outlier is a spike", S_SYNC, 0.5, 1000, 0, S_SPIK, false},
        {"sync inlier updates", S_SYNC, -0.05, 64, 1, S_SYNC, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        enter(row.from, row.mu);
        const int before = steps();
        const double clock_before = clk.now();
        EXPECT_EQ(local_clock_with(nullptr, info, row.offset), row.result);
        EXPECT_EQ(state, row.to);
        EXPECT_EQ(steps() > before, row.stepped);
        if (row.stepped) {
            // The row lets no simulated time pass, so the difference between the two readings is
            // the step itself, sign included.
            EXPECT_NEAR(clk.now() - clock_before, row.offset, 1e-6);
        }
    }
}

// After a step the old samples describe a clock that no longer exists, so the poll counter, jitter
// and last offset start over and the epoch moves to the present, here 50.
TEST_F(Loop, StepResetsTheDiscipline) {
    enter(S_FSET, 50);
    tc_counter = 12;
    clock_jitter = 0.01;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.5), 2);
    EXPECT_EQ(tc_counter, 0);
    EXPECT_DOUBLE_EQ(clock_jitter, std::ldexp(1.0, -20));
    EXPECT_EQ(clock_epoch, 50U);
    EXPECT_DOUBLE_EQ(last_offset, 0);
}

TEST_F(Loop, FirstInlierSlewedWholeThenFrequencyFromOffset) {
    enter(S_NSET, 0);
    // last_slew adds this residual, so a leftover from earlier would be counted as part of the 50
    // ms.
    sys_residual = 0;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.05), 1);
    EXPECT_NEAR(last_slew(), 0.05, 1e-12);
    EXPECT_EQ(state, S_FREQ);
    // The epoch is still 0, so 600 s have passed. The 0.03 s gathered since the full slew gives
    // the frequency directly: 0.03 / 600 = 5e-5, or 50 PPM.
    current_time = 600;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.03), 1);
    EXPECT_NEAR(drift_comp, 0.03 / 600, 1e-12);
    EXPECT_EQ(state, S_SYNC);
}

// A threshold of 0 turns stepping off instead of making every offset an outlier, so even 5 s is
// slewed. It also gives up the kernel loop. The panic gate still applies, and 5 s is far below its
// 1000 s.
TEST_F(Loop, StepThresholdZeroNeverSteps) {
    loop_config(LOOP_STEP, 0);
    EXPECT_EQ(kern_enable, 0);
    enter(S_SYNC, 64);
    const int before = steps();
    EXPECT_EQ(local_clock_with(nullptr, info, 5.0), 1);
    EXPECT_EQ(state, S_SYNC);
    EXPECT_EQ(steps(), before);
}

TEST_F(Loop, RefusedStepLeavesStateAndKeepsRunning) {
    // Both setters must fail, otherwise the step could still succeed through the other one.
    clk.fail.clock_settime = EPERM;
    clk.fail.settimeofday = EPERM;
    LogCapture log;
    enter(S_FSET, 0);
    // A refused step returns 0 like an ignored offset, and the state stays put, so a later update
    // can try again.
    EXPECT_EQ(local_clock_with(nullptr, info, 0.5), 0);
    EXPECT_EQ(state, S_FSET);
    EXPECT_TRUE(log.contains("step-systime"));
}

// In normal operation a 50 ms offset is an inlier: no step, the clock is
// slewed there second by second; a 0.5 s one waits out the stepout
// interval as a spike and is then stepped.
TEST_F(Loop, SlewsSmallOffsetsStepsLargeOnes) {
    struct Case {
        const char* name;
        double offset;
        int result_first, result_late;
        bool stepped;
    };
    const Case cases[] = {
        {"50 ms slewed", 0.05, 1, 1, false},
        {"0.5 s stepped after the stepout", 0.5, 0, 2, true},
        {"-0.5 s stepped after the stepout", -0.5, 0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        init_loopfilter();
        init_systime();
        enter(S_SYNC, 64);
        const double start = clk.now();
        const int before = steps();
        ASSERT_EQ(local_clock_with(nullptr, info, c.offset), c.result_first);
        // The offset persists for the stepout interval (a slewed one is
        // being taken out meanwhile; it is not measured again here).
        unsigned long s = 64;
        // Each round is one second: time advances first, then adj_host_clock commands the slew for
        // it. By the end 400 s have gone by since the first update, more than the 300 s stepout.
        for (; s < 64 + 400; ++s) {
            clk.advance(1.0);
            current_time = s + 1;
            adj_host_clock();
        }
        if (c.stepped) {
            EXPECT_EQ(local_clock_with(nullptr, info, c.offset), c.result_late);
            EXPECT_EQ(state, S_SYNC);
            EXPECT_NEAR(clk.now() - start - 400, c.offset, 1e-5);
        } else {
            // During the startup clamp the slew is held to 0.5 ms a second, so 50 ms falls to 16
            // ms in roughly 68 s. After that about a 32nd of the rest goes each second, leaving
            // well under 0.1 ms.
            EXPECT_EQ(steps(), before);
            EXPECT_NEAR(clk.now() - start - 400, c.offset, 1e-4);
            EXPECT_LT(std::fabs(clock_offset), 1e-4);
        }
        EXPECT_EQ(steps() > before, c.stepped);
    }
}

// A host that refuses slews and steps (EPERM): one message each, and the
// discipline goes on answering every update and every second.
TEST_F(Loop, RefusedSlewsLoggedOnceAndDisciplineGoesOn) {
    clk.fail.adjtime = EPERM;
    clk.fail.clock_settime = EPERM;
    clk.fail.settimeofday = EPERM;
    LogCapture log;
    enter(S_SYNC, 64);
    for (int round = 0; round < 4; ++round) {
        // From the second round on this starts in S_SPIK, so it also checks that an inlier brings
        // the discipline back to normal after a refused step.
        ASSERT_EQ(local_clock_with(nullptr, info, 0.01), 1) << round;
        for (int i = 0; i < 64; ++i) {
            current_time++;
            adj_host_clock();
        }
        EXPECT_EQ(local_clock_with(nullptr, info, 0.6), 0) << round; // a spike
        EXPECT_EQ(state, S_SPIK);
        // Takes the spike past the stepout interval, so the next outlier asks for a real step,
        // which the host refuses.
        current_time += 300;
        EXPECT_EQ(local_clock_with(nullptr, info, 0.6), 0) << "refused step: nothing stepped";
        EXPECT_EQ(state, S_SPIK);
    }
    // Four refused steps and 256 seconds of refused slews still give one line each, so a host
    // without the privilege does not fill its log.
    EXPECT_EQ(log.count("adj_systime: Operation not permitted"), 1);
    EXPECT_EQ(log.count("step-systime: Operation not permitted"), 1);
    // The 10 ms inliers are too large to end the startup clamp (see SmallInlierEndsStartupClamp),
    // so the count can only have dropped through the per-second calls.
    EXPECT_LT(freq_cnt, 300); // the seconds went on being counted
}

struct panic_row {
    const char* name;
    double offset;
    double panic;
    int allow;
    int result;
};

// The comparison is strict: 1000 s against a threshold of 1000 still steps, while 2000 s of either
// sign returns -1. A threshold of 0 disables the gate, and allow_panic lets a larger offset
// through.
TEST_F(Loop, PanicGate) {
    const panic_row rows[] = {
        {"beyond", 2000, 1000, 0, -1},
        {"beyond negative", -2000, 1000, 0, -1},
        {"at the threshold", 1000, 1000, 0, 2},
        {"allowed once", 2000, 1000, 1, 2},
        {"disabled", 1e6, 0, 0, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        loop_config(LOOP_PANIC, row.panic);
        allow_panic = row.allow;
        enter(S_FSET, 0);
        EXPECT_EQ(local_clock_with(nullptr, info, row.offset), row.result);
    }
}

TEST_F(Loop, AllowPanicClearedByFirstUpdate) {
    allow_panic = 1;
    enter(S_FSET, 0);
    ASSERT_EQ(local_clock_with(nullptr, info, 2000), 2);
    // The large step alone does not use up the permission. It is withdrawn by the following inlier
    // update, after which the same 2000 s is refused.
    EXPECT_EQ(allow_panic, 1);
    current_time = 64;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.001), 1);
    EXPECT_EQ(allow_panic, 0);
    EXPECT_EQ(local_clock_with(nullptr, info, 2000), -1);
}

using LoopDeathTest = Loop;

// The alias gives the suite a name ending in DeathTest, which makes googletest run it ahead of the
// ordinary suites.
TEST_F(LoopDeathTest, SetAndQuitSetsOrSlewsThenExits) {
    // In this style the child re-executes the test binary instead of only forking. The exits
    // happen in that child, so the parent's state and mode_quorset are unchanged for the last
    // check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mode_quorset = 1;
    enter(S_FSET, 0);
    EXPECT_EXIT(local_clock_with(nullptr, info, 0.5), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(local_clock_with(nullptr, info, 0.05), ::testing::ExitedWithCode(0), "");
    // The panic gate comes first.
    EXPECT_EQ(local_clock_with(nullptr, info, 5000), -1);
}

// The same offset and state would step if the discipline were enabled, as the S_FSET outlier row
// in StateTransitions shows.
TEST_F(Loop, DisabledDisciplineIgnoresOffsets) {
    ntp_enable = 0;
    enter(S_FSET, 0);
    EXPECT_EQ(local_clock_with(nullptr, info, 0.5), 0);
    EXPECT_EQ(state, S_FSET);
    EXPECT_EQ(steps(), 0);
}

TEST_F(Loop, FrequencyClampedAndLogged) {
    loop_config(LOOP_STEP, 0); // every offset an inlier
    enter(S_FREQ, 300);
    LogCapture log;
    // 0.3 s over 300 s is 0.001, twice the 500 PPM limit. The log reports the unclamped figure,
    // while drift_comp gets the limit.
    ASSERT_EQ(local_clock_with(nullptr, info, 0.3), 1); // 1000 PPM
    EXPECT_DOUBLE_EQ(drift_comp, NTP_MAXFREQ);
    EXPECT_TRUE(log.contains("frequency error 1000 PPM exceeds tolerance 500 PPM"));
}

TEST_F(Loop, PllAndFllTerms) {
    // PLL only below the Allan intercept.
    enter(S_SYNC, 64);
    // Ends the startup clamp by hand, so that the frequency terms act on this update.
    freq_cnt = 0;
    sys_poll = 6;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.01), 1);
    // With poll 6 below the default intercept of 11, only the phase term counts: 0.01 * 64 /
    // 4096^2, about 3.8e-8.
    const double pll = 0.01 * 64 / std::pow(64.0 * 64, 2);
    EXPECT_NEAR(drift_comp, pll, 1e-15);

    // FLL as well at and above it.
    init_loopfilter();
    loop_config(LOOP_ALLAN, 6);
    enter(S_SYNC, 128);
    freq_cnt = 0;
    sys_poll = 6;
    // Phase still waiting to be slewed. The frequency term must subtract it, or the same error
    // would be corrected twice.
    clock_offset = 0.002;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.01), 1);
    // (0.01 - 0.002) / 128 * 0.25 is about 1.56e-5, far larger than the phase term.
    const double fll = (0.01 - 0.002) / 128 * 0.25;
    // Although 128 s have passed, the phase term uses only 64, the length of one poll interval at
    // poll 6.
    const double pll2 = 0.01 * 64 / std::pow(64.0 * 64, 2);
    EXPECT_NEAR(drift_comp, fll + pll2, 1e-15);
}

// An offset of 10 ms leaves the startup countdown alone, while 0.1 ms shows the phase is already
// good and sets it to 0 at once.
TEST_F(Loop, SmallInlierEndsStartupClamp) {
    enter(S_SYNC, 64);
    EXPECT_EQ(freq_cnt, 300);
    ASSERT_EQ(local_clock_with(nullptr, info, 0.01), 1);
    EXPECT_EQ(freq_cnt, 300);
    ASSERT_EQ(local_clock_with(nullptr, info, 0.0001), 1);
    EXPECT_EQ(freq_cnt, 0);
}

struct poll_row {
    const char* name;
    double offset;
    int freq_count;
    int tc_before;
    uint8_t poll_before;
    uint8_t minpoll, maxpoll;
    int tc_after;
    uint8_t poll_after;
};

// A quiet update adds the poll exponent to the counter and a noisy one subtracts twice that. 28 +
// 6 = 34 passes 30, so the poll rises and the counter clears; -25 - 14 = -39 passes -30, so it
// falls. At a poll limit the counter sticks at 30 or -30. The poll is clamped before the sum: 3
// becomes 6, giving 0 + 6.
TEST_F(Loop, PollAdaptation) {
    const poll_row rows[] = {
        {"quiet raises", 0.0, 0, 28, 6, 6, 10, 0, 7},
        {"quiet below limit counts", 0.0, 0, 10, 6, 6, 10, 16, 6},
        {"quiet at maxpoll holds", 0.0, 0, 28, 8, 6, 8, 30, 8},
        {"noisy lowers", 0.1, 0, -25, 7, 6, 10, 0, 6},
        {"noisy at minpoll holds", 0.1, 0, -25, 6, 6, 10, -30, 6},
        {"startup clamp resets", 0.001, 100, 28, 6, 6, 10, 0, 6},
        {"clamped up to minpoll", 0.0, 0, 0, 3, 6, 10, 6, 6},
        {"clamped down to maxpoll", 0.0, 0, 0, 12, 6, 10, 10, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        loop_config(LOOP_STEP, 0);
        enter(S_SYNC, 64);
        // These assignments must follow init_loopfilter, which would overwrite them. Setting
        // last_offset to the offset itself keeps the jitter near 1 ms, so 0.1 s is clearly noisy
        // and 0 clearly quiet.
        freq_cnt = row.freq_count;
        tc_counter = row.tc_before;
        sys_poll = row.poll_before;
        clock_jitter = 0.001;
        last_offset = row.offset;
        const loop_peer_info pinfo{row.minpoll, row.maxpoll, 0.0};
        ASSERT_EQ(local_clock_with(nullptr, pinfo, row.offset), 1);
        EXPECT_EQ(tc_counter, row.tc_after);
        EXPECT_EQ(sys_poll, row.poll_after);
    }
}

TEST_F(Loop, JitterAverages) {
    enter(S_SYNC, 64);
    clock_jitter = 0.001;
    last_offset = 0.002;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.006), 1);
    // The squares are averaged with weight 1/8. The offset changed by 4 ms, so the mean square
    // goes from 1e-6 to 2.875e-6 and the jitter to about 1.7 ms.
    EXPECT_NEAR(clock_jitter, std::sqrt(1e-6 + (16e-6 - 1e-6) / 8), 1e-12);
}

// One slot covers 900 s and fractions are dropped: 2700 gives 3 and 1000 gives 1. Spans too short
// for a slot, even a negative one, still get one, so the ring is never empty.
TEST_F(Loop, HuffPuffRingSizes) {
    const struct {
        double span;
        int slots;
    } rows[] = {{1000, 1}, {500, 1}, {2700, 3}, {900, 1}, {-5, 1}};
    for (const auto& row : rows) {
        loop_config(LOOP_HUFFPUFF, row.span);
        ASSERT_NE(sys_huffpuff, nullptr);
        EXPECT_EQ(sys_hufflen, row.slots) << row.span;
        EXPECT_DOUBLE_EQ(sys_mindly, HUFFPUFF_EMPTY);
        for (int i = 0; i < sys_hufflen; i++)
            EXPECT_DOUBLE_EQ(sys_huffpuff[i], HUFFPUFF_EMPTY);
    }
}

TEST_F(Loop, HuffPuffCorrectsTowardsMinimumDelay) {
    loop_config(LOOP_HUFFPUFF, 2700);
    enter(S_SYNC, 64);
    const loop_peer_info fast{6, 10, 0.020};
    ASSERT_EQ(local_clock_with(nullptr, fast, 0.001), 1);
    EXPECT_DOUBLE_EQ(sys_mindly, 0.020);
    EXPECT_DOUBLE_EQ(last_offset, 0.001); // minimum delay: no correction

    const loop_peer_info slow{6, 10, 0.060};
    // The delay is 40 ms above the minimum and half of that, 20 ms, is taken as asymmetry. The
    // offset shrinks towards zero by this amount whatever its sign: 30 ms becomes 10 ms, and -30
    // ms becomes -10 ms.
    ASSERT_EQ(local_clock_with(nullptr, slow, 0.030), 1);
    EXPECT_NEAR(last_offset, 0.030 - 0.020, 1e-12);
    ASSERT_EQ(local_clock_with(nullptr, slow, -0.030), 1);
    EXPECT_NEAR(last_offset, -0.030 + 0.020, 1e-12);

    // The minimum leaves the ring after its slot comes round again.
    huffpuff();
    EXPECT_DOUBLE_EQ(sys_mindly, 0.020);
    huffpuff();
    // 2700 s makes three slots, so the third call returns to the slot that held the 20 ms sample
    // and empties it. The other slots received no samples, hence the empty value.
    huffpuff();
    EXPECT_DOUBLE_EQ(sys_mindly, HUFFPUFF_EMPTY);
}

TEST_F(Loop, HuffPuffWithoutRingDoesNothing) {
    huffpuff();
    EXPECT_EQ(sys_huffpuff, nullptr);
    EXPECT_EQ(sys_huffptr, 0);
}

struct host_row {
    const char* name;
    int st;
    int freq_count;
    bool kernel;
    double offset;
    double drift;
    uint8_t poll;
    double slew;         // commanded this second
    double offset_after; // left to amortize
};

// The phase part is offset / 32 at startup and offset / (16 * 2^poll) later, so 0.0256 at poll 4
// gives 0.0001. It is capped at 0.0005: 0.032 / 32 = 0.001 is cut in half. Frequency and phase
// share that cap, so a drift of 0.0005 leaves no room for a positive phase, while -0.0005 does.
// With the kernel in use, startup slews the phase and leaves out the drift.
TEST_F(Loop, AdjHostClock) {
    const host_row rows[] = {
        {"startup fast phase", S_SYNC, 300, false, 0.0032, 0, 6, 0.0001, 0.0031},
        {"startup phase clamped", S_SYNC, 300, false, 0.032, 0, 6, 0.0005, 0.0315},
        {"normal phase and frequency", S_SYNC, 0, false, 0.0256, 0.00005, 4, 0.00015, 0.0255},
        {"not in sync: frequency only", S_FSET, 0, false, 0.01, 0.0001, 6, 0.0001, 0.01},
        {"frequency at limit: no phase", S_SYNC, 0, false, 0.0256, 0.0005, 4, 0.0005, 0.0256},
        {"frequency at negative limit", S_SYNC, 0, false, 0.0256, -0.0005, 4, -0.0004, 0.0255},
        {"startup phase with kernel", S_SYNC, 300, true, 0.0032, 0.0001, 6, 0.0001, 0.0031},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        enter(row.st, 0, row.kernel);
        freq_cnt = row.freq_count;
        clock_offset = row.offset;
        drift_comp = row.drift;
        sys_poll = row.poll;
        // Both parts of last_slew are cleared, so the row sees only what this one second
        // commanded.
        clk.last_adjtime = {};
        sys_residual = 0;
        adj_host_clock();
        EXPECT_NEAR(last_slew(), row.slew, 1e-12);
        EXPECT_NEAR(clock_offset, row.offset_after, 1e-12);
    }
}

// Once the startup clamp is over, the kernel applies phase and frequency itself; an adjtime on top
// would correct the clock twice.
TEST_F(Loop, AdjHostClockKernelInUseCommandsNothing) {
    enter(S_SYNC, 0, true);
    freq_cnt = 0;
    clock_offset = 0.01;
    drift_comp = 0.0001;
    const int before = clk.calls.adjtime;
    adj_host_clock();
    EXPECT_EQ(clk.calls.adjtime, before);
    EXPECT_DOUBLE_EQ(clock_offset, 0.01);
}

// The root dispersion grows by clock_phi, 15e-6, on each call even with the discipline disabled,
// because the error bound widens whether or not anyone steers the clock.
TEST_F(Loop, AdjHostClockGrowsDispersionAlways) {
    ntp_enable = 0;
    const int before = clk.calls.adjtime;
    adj_host_clock();
    adj_host_clock();
    EXPECT_DOUBLE_EQ(sys_rootdisp, 2 * clock_phi);
    EXPECT_EQ(clk.calls.adjtime, before);
}

// LOOP_FREQ only stores a value in PPM; LOOP_DRIFT_INIT applies it as a fraction, so 12.5 becomes
// 12.5e-6. The start state is S_FSET with a stored frequency and S_NSET without. Values beyond 500
// PPM are clamped on either side, and in mode_quorset nothing is started at all.
TEST_F(Loop, DriftInitialisation) {
    loop_config(LOOP_FREQ, 12.5);
    loop_config(LOOP_DRIFT_INIT, 0);
    EXPECT_EQ(state, S_FSET);
    EXPECT_EQ(loop_started, 1);
    EXPECT_EQ(pll_control, 1);
    EXPECT_DOUBLE_EQ(drift_comp, 12.5e-6);
    EXPECT_NEAR(clk.kernel.freq_ppm, 12.5, 1e-4);

    init_loopfilter();
    loop_config(LOOP_DRIFT_INIT, 0);
    EXPECT_EQ(state, S_NSET);
    EXPECT_DOUBLE_EQ(drift_comp, 0);

    init_loopfilter();
    loop_config(LOOP_FREQ, -800);
    loop_config(LOOP_DRIFT_INIT, 0);
    EXPECT_DOUBLE_EQ(drift_comp, -NTP_MAXFREQ);

    init_loopfilter();
    loop_config(LOOP_FREQ, 900);
    loop_config(LOOP_DRIFT_INIT, 0);
    EXPECT_EQ(state, S_FSET);
    EXPECT_DOUBLE_EQ(drift_comp, NTP_MAXFREQ);

    init_loopfilter();
    mode_quorset = 1;
    loop_config(LOOP_DRIFT_INIT, 0);
    EXPECT_EQ(state, S_NONE);
    EXPECT_EQ(loop_started, 0);
}

// The probe still finds the kernel loop, but the kernel is given frequency 0 while drift_comp
// keeps the 20 PPM. Otherwise the kernel and the daemon's own loop would both apply it.
TEST_F(Loop, KernelOffInitialisationStillProbesButSendsZeroFrequency) {
    kern_enable = 0;
    loop_config(LOOP_FREQ, 20);
    loop_config(LOOP_DRIFT_INIT, 0);
    EXPECT_EQ(pll_control, 1);
    ASSERT_FALSE(clk.kernel_calls.empty());
    EXPECT_EQ(clk.kernel_calls.back().modes, static_cast<unsigned>(MOD_FREQUENCY));
    EXPECT_EQ(clk.kernel_calls.back().freq, 0);
    EXPECT_DOUBLE_EQ(drift_comp, 20e-6);
}

struct probe_row {
    const char* name;
    int err;     // errno of a failing call, 0 works
    bool sigsys; // a kernel without the call
    int pll;
    bool logged;
};

TEST_F(Loop, KernelProbe) {
    const probe_row rows[] = {
        {"works", 0, false, 1, false},
        // A host where the daemon may not set the clock still has the
        // kernel loop, whose state anyone may read.
        {"not permitted", EPERM, false, 1, true},
        {"no such call", ENOSYS, false, 0, false},
        {"SIGSYS", 0, true, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        clk.fail.ntp_adjtime = row.err;
        clk.raise_sigsys = row.sigsys;
        LogCapture log;
        start_kern_loop();
        // The faults are lifted straight after the probe, so the next row's init_loopfilter and
        // TearDown meet a working clock.
        clk.raise_sigsys = false;
        clk.fail.ntp_adjtime = 0;
        EXPECT_EQ(pll_control, row.pll);
        EXPECT_EQ(log.contains("start_kern_loop: ntp_adjtime() failed"), row.logged);
        // The trap is gone again.
        struct sigaction now {};
        // A null new action only queries the handler. Left in place, the probe's trap would
        // swallow a later SIGSYS that has nothing to do with it.
        sigaction(SIGSYS, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

TEST_F(Loop, ProbeRecordAsTheKernelSeesIt) {
    sys_poll = 6;
    start_kern_loop();
    ASSERT_EQ(clk.kernel_calls.size(), 1U);
    // Refers into the vector, so it holds only while no further kernel call is recorded.
    const struct timex& tx = clk.kernel_calls[0];
    EXPECT_EQ(tx.modes, 0x3dU);
    EXPECT_EQ(tx.status, STA_PLL);
    EXPECT_EQ(tx.maxerror, 16);
    EXPECT_EQ(tx.esterror, 16);
    // The probe sends the poll exponent unchanged, unlike the updates in KernelUpdateRecord, which
    // send 2 for the same poll of 6.
    EXPECT_EQ(tx.constant, 6);
}

// Offsets go to the kernel in whole microseconds, rounded and not truncated: 1234.6 becomes 1235
// and -2.6 becomes -3. The time constant is the poll less 4, and the maximum error is half the
// root delay plus the root dispersion: 0.25 + 0.25 s = 500000 us.
TEST_F(Loop, KernelUpdateRecord) {
    const struct {
        const char* name;
        double offset;
        uint8_t leap;
        int pps;
        long us;
        int status;
    } rows[] = {
        {"positive", 0.0012346, 0, 0, 1235, STA_PLL},
        {"negative rounds to nearest", -0.0000026, 0, 0, -3, STA_PLL},
        {"insert", 0.001, 1, 0, 1000, STA_PLL | STA_INS},
        {"delete", 0.001, 2, 0, 1000, STA_PLL | STA_DEL},
        {"pps", 0.001, 0, 1, 1000, STA_PLL | STA_PPSTIME | STA_PPSFREQ},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        enter(S_SYNC, 64, true);
        // Without this no record would be sent, since the kernel is left alone until the startup
        // clamp ends.
        freq_cnt = 0;
        sys_poll = 6;
        sys_leap = row.leap;
        pps_enable = row.pps;
        sys_rootdelay = 0.5;
        sys_rootdisp = 0.25;
        clock_jitter = 0.0004;
        last_offset = row.offset;
        clk.kernel_calls.clear();
        ASSERT_EQ(local_clock_with(nullptr, info, row.offset), 1);
        ASSERT_EQ(clk.kernel_calls.size(), 1U);
        const struct timex& tx = clk.kernel_calls[0];
        EXPECT_EQ(tx.modes, 0x3dU);
        EXPECT_EQ(tx.offset, row.us);
        EXPECT_EQ(tx.constant, 2);
        EXPECT_EQ(tx.status, row.status);
        EXPECT_EQ(tx.maxerror, 500000);
        EXPECT_GT(tx.esterror, 0);
    }
    sys_leap = 3;
    sys_rootdelay = sys_rootdisp = 0;
}

TEST_F(Loop, KernelAnswerTakenOver) {
    enter(S_SYNC, 64, true);
    freq_cnt = 0;
    sys_poll = 6;
    // drift_comp starts at 0, so the 30 PPM seen afterwards can only have come from the kernel's
    // answer.
    clk.kernel.freq_ppm = 30;
    ASSERT_EQ(local_clock_with(nullptr, info, 0.001), 1);
    // The kernel keeps the phase and reports its frequency back.
    EXPECT_NEAR(clock_offset, 0.001, 1e-6);
    EXPECT_NEAR(drift_comp, 30e-6, 1e-8);
    EXPECT_NE(pll_status & STA_PLL, 0);
}

// Having the kernel loop under control is not enough: while the startup count runs, the daemon
// slews the phase itself and ntp_adjtime is not called.
TEST_F(Loop, NoKernelCallsBeforeStartupClampEnds) {
    enter(S_SYNC, 64, true);
    ASSERT_EQ(freq_cnt, 300);
    clk.kernel_calls.clear();
    ASSERT_EQ(local_clock_with(nullptr, info, 0.01), 1);
    EXPECT_TRUE(clk.kernel_calls.empty());
}

// A failed call must not replace the known 42 PPM with whatever the record holds, and three
// failures in a row give one message.
TEST_F(Loop, RefusingKernelLoggedOnceAndFrequencyKept) {
    enter(S_SYNC, 64, true);
    freq_cnt = 0;
    drift_comp = 42e-6;
    clk.fail.ntp_adjtime = EPERM;
    LogCapture log;
    for (int i = 0; i < 3; i++) {
        current_time += 64;
        ASSERT_EQ(local_clock_with(nullptr, info, 0.0001), 1);
    }
    EXPECT_EQ(log.count("ntp_adjtime() failed"), 1);
    EXPECT_NEAR(drift_comp, 42e-6, 1e-7);
}

TEST_F(Loop, SelectLoopMovesTheFrequency) {
    loop_config(LOOP_FREQ, 25);
    loop_config(LOOP_DRIFT_INIT, 0);
    ASSERT_NEAR(clk.kernel.freq_ppm, 25, 1e-4);
    // Leaving the kernel loop zeroes the kernel's frequency but keeps drift_comp, so the daemon
    // carries on with the same 25 PPM. Switching back hands it over again, so it is applied in one
    // place at a time.
    select_loop(0);
    EXPECT_EQ(kern_enable, 0);
    EXPECT_NEAR(clk.kernel.freq_ppm, 0, 1e-9);
    EXPECT_DOUBLE_EQ(drift_comp, 25e-6);
    select_loop(1);
    EXPECT_EQ(kern_enable, 1);
    EXPECT_NEAR(clk.kernel.freq_ppm, 25, 1e-4);
    const size_t calls = clk.kernel_calls.size();
    select_loop(1); // no change, no kernel call
    EXPECT_EQ(clk.kernel_calls.size(), calls);
}

struct config_row {
    const char* name;
    int item;
    double value;
    // A lambda without captures converts to this plain pointer; it reads the global only after
    // loop_config has run.
    double (*read)();
    double expected;
};

// Dispersion and codec values are given in millionths, so 20 becomes 20e-6, while the frequency is
// stored in PPM as given. A stepout below 300 is raised to 300. The Allan intercept keeps 8 bits,
// so 300 becomes 300 - 256 = 44.
TEST_F(Loop, LoopConfigCodes) {
    const config_row rows[] = {
        {"step", LOOP_STEP, 0.25, [] { return clock_max; }, 0.25},
        {"step keeps kernel", LOOP_STEP, 0.25, [] { return double(kern_enable); }, 1},
        {"large step stops kernel", LOOP_STEP, 600, [] { return double(kern_enable); }, 0},
        {"panic", LOOP_PANIC, 50, [] { return clock_panic; }, 50},
        {"dispersion", LOOP_DISPERSION, 20, [] { return clock_phi; }, 20e-6},
        {"stepout", LOOP_STEPOUT, 900, [] { return clock_minstep; }, 900},
        {"short stepout", LOOP_STEPOUT, 100, [] { return clock_minstep; }, 300},
        {"allan", LOOP_ALLAN, 12, [] { return double(allan_xpt); }, 12},
        {"allan in 8 bits", LOOP_ALLAN, 300, [] { return double(allan_xpt); }, 44},
        {"freq", LOOP_FREQ, -7.5, [] { return init_drift_comp; }, -7.5},
        {"codec", LOOP_CODEC, 5, [] { return clock_codec; }, 5e-6},
        {"kernel clear", LOOP_KERNEL_CLEAR, 1, [] { return clock_max; }, 0.128},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        init_loopfilter();
        loop_config(row.item, row.value);
        EXPECT_DOUBLE_EQ(row.read(), row.expected);
    }
}

TEST_F(Loop, LoopConfigUnsupported) {
    for (int item : {7, 12, 99}) {
        LogCapture log;
        loop_config(item, 1);
        EXPECT_TRUE(log.contains("loop_config: unsupported option " + std::to_string(item)));
    }
}

TEST_F(Loop, LoopConfigTick) {
    measured_tick = 1e-6;
    loop_config(LOOP_TICK, 4e-6);
    EXPECT_DOUBLE_EQ(sys_tick, 4e-6);
    // The precision follows the new tick as a power of two: 2^-18 is about 3.8e-6, next to 4e-6.
    EXPECT_EQ(sys_precision, -18);
    trunc_os_clock = 0;
    // SetUp does not touch measured_tick, so it must be put back here or it would carry over into
    // later tests.
    measured_tick = 0;
}

// A server whose time is the simulated base clock, queried every poll
// interval, disciplining a clock whose oscillator runs 100 PPM fast.
struct converge_row {
    const char* name;
    bool kernel;
    int allan; // Allan intercept: FLL at and above it
    uint8_t poll;
};

TEST_F(Loop, ConvergesAFastClock) {
    const converge_row rows[] = {
        {"own loop, PLL", false, 11, 6},
        {"own loop, FLL", false, 5, 6},
        {"kernel loop", true, 11, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        recording_clock drifting{start_unix, 100.0};
        set_clock_iface(&drifting);
        init_systime();
        init_loopfilter();
        current_time = 0;
        loop_config(LOOP_ALLAN, row.allan);
        // Done before the drift initialisation, so that the start already knows the kernel is not
        // to be used.
        if (!row.kernel) select_loop(0);
        loop_config(LOOP_DRIFT_INIT, 0);
        ASSERT_EQ(state, S_NSET);
        // Equal limits pin the poll at 6, one update every 64 s. That keeps the FLL row, with
        // intercept 5, on the frequency term and the PLL row, with 11, off it.
        const loop_peer_info pinfo{row.poll, row.poll, 0.0};
        drifting.jump(0.03); // starts 30 ms ahead

        const auto offset_now = [&] {
            // base_ns is the simulated time without the oscillator error. The offset is truth
            // minus clock, so a clock that is ahead gives a negative value, -0.03 at the start.
            const double truth = start_unix + static_cast<double>(drifting.base_ns) / 1e9;
            return truth - drifting.now();
        };
        const double first = std::fabs(offset_now());
        unsigned long next_poll = 1;
        constexpr unsigned long days = 2;
        // Left alone, 100 PPM would pull the clock 17.28 s away over these two days. The
        // per-second slew runs before the poll, so each measurement sees the clock as already
        // adjusted.
        for (unsigned long s = 1; s <= days * 86400; s++) {
            drifting.advance(1.0);
            current_time = s;
            adj_host_clock();
            if (s >= next_poll) {
                ASSERT_GE(local_clock_with(nullptr, pinfo, offset_now()), 0);
                next_poll = s + (1UL << sys_poll);
            }
        }
        EXPECT_EQ(state, S_SYNC);
        // The correction is negative because the oscillator runs fast; it must cancel the 100 PPM.
        EXPECT_NEAR(drift_comp, -100e-6, 1e-6);
        EXPECT_LT(std::fabs(offset_now()), first / 100);
        // drifting ends with this row, so the fixture's clock has to be back in place before the
        // global pointer goes stale.
        set_clock_iface(&clk);
    }
}

} // namespace
