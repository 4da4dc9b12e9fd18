// Reading, slewing and stepping the clock, through the simulated clock.
#include "quor/systime.h"

#include "log_capture.h"
#include "quor/clock_iface.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "sim_clock.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The daemon's signal-driven input sets it.
extern int using_sigio;

namespace {

// A whole number of seconds, which a double holds exactly. Several tests compare the clock with
// 1800000000 in integer nanoseconds, so this value and theirs must change together.
constexpr double start = 1.8e9;

// Nanoseconds from a to b (b later: positive).
int64_t ns_between(lfp a, lfp b) {
    // The subtraction is done in fixed point before the conversion. Near 1.8e9 seconds a double
    // resolves only about 240 ns, too coarse for the 1000 ns bounds used below, while a small
    // difference keeps its nanoseconds.
    lfp d = b;
    lfp_sub(d, a);
    return std::llround(lfp_to_double(d) * 1e9);
}

// Builds the expected reading from the simulated nanoseconds by integer arithmetic, with no fuzz
// and no floor, so tests can measure how far get_systime() lies above the clock. It needs a time
// after 1970: a negative count would give a negative tv_nsec.
lfp stamp_of(const simclock::sim_clock& c) {
    const int64_t ns = c.now_ns();
    timespec ts{};
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    return tspec_stamp_to_lfp(ts);
}

// The hooks below are lambdas without captures, stored in plain function pointers, so what they
// record has to live outside the fixture. SetUp() empties both records.
int callback_count = 0;
std::vector<std::string> tod_names;

class Systime : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so the simulated time, call counters and
    // forced failures start afresh there. A test that calls SetUp() again in a loop does not reset
    // them, which is why such loops compare differences.
    simclock::sim_clock clk{start};
    clock_iface* previous = nullptr;
    LogCapture log_;

    void SetUp() override {
        previous = set_clock_iface(&clk);
        sys_fuzz = 0;
        sys_fuzz_nsec = 0;
        sys_tick = 0;
        trunc_os_clock = 0;
        step_callback = nullptr;
        set_tod_using = nullptr;
        using_sigio = 0;
        callback_count = 0;
        tod_names.clear();
        init_systime();
        msyslog_include_timestamp = 0;
    }
    void TearDown() override {
        set_clock_iface(previous);
        msyslog_include_timestamp = 1;
    }
    std::string logged() { return log_.text(); }
    lfp read() {
        lfp now{};
        get_systime(&now);
        return now;
    }
};

TEST_F(Systime, ReadingsWithoutFuzzAreTheClock) {
    EXPECT_EQ(read(), stamp_of(clk));
    clk.advance(0.25);
    EXPECT_EQ(read(), stamp_of(clk));
    EXPECT_EQ(logged(), "");
}

TEST_F(Systime, KernelStampsCountOnlyForTheKernelsClock) {
    // A datagram's arrival stamp, taken by the kernel on its own clock.
    const timespec stamp{1800000000, 123456789};
    struct Case {
        const char* what;
        bool kernel_clock;
        int trunc;
        double tick;
        double fuzz;
        bool taken;
        long want_nsec; // the reading it stands for, before the fuzz
    };
    // Each row sets all four inputs again because no SetUp() runs between rows. With a tick of
    // 1e-3 the unit is 1000000 ns, so 123456789 is cut down to 123000000.
    const Case cases[] = {
        {"a clock that is not the kernel's", false, 0, 0, 0, false, 0},
        {"the kernel's clock", true, 0, 0, 0, true, 123456789},
        {"truncated to the tick", true, 1, 1e-3, 0, true, 123000000},
        {"fuzzed below sys_fuzz", true, 0, 0, 1e-6, true, 123456789},
    };
    for (const Case& c : cases) {
        clk.kernel_clock = c.kernel_clock;
        trunc_os_clock = c.trunc;
        sys_tick = c.tick;
        set_sys_fuzz(c.fuzz);
        // The counter is noted first because a kernel stamp has to be converted from its own
        // value. Reading the clock here would replace the arrival time by the time of processing.
        const int reads = clk.calls.clock_gettime;
        lfp got{7, 7};
        EXPECT_EQ(kernel_stamp_to_systime(stamp, &got), c.taken) << c.what;
        EXPECT_EQ(clk.calls.clock_gettime, reads) << c.what << ": no reading of the clock";
        if (!c.taken) {
            EXPECT_EQ(got, (lfp{7, 7})) << c.what << ": left alone";
            continue;
        }
        const lfp want = tspec_stamp_to_lfp(timespec{stamp.tv_sec, c.want_nsec});
        const int64_t above = ns_between(want, got);
        EXPECT_GE(above, 0) << c.what;
        // The fuzz may only add, and by no more than its own size: 0 to 1000 ns for 1e-6. In the
        // rows without fuzz the upper bound is 0, so the reading has to match to the nanosecond.
        EXPECT_LE(above, std::llround(c.fuzz * 1e9)) << c.what;
    }
    EXPECT_EQ(logged(), "");
}

// The clock stands still between the two readings. The first is the raw time plus less than 1000
// ns, say 400; the second is lifted to at least raw plus 1000, so it is later whatever the random
// part was.
TEST_F(Systime, ReadingsInOneTickStillAdvance) {
    set_sys_fuzz(1e-6);
    EXPECT_EQ(sys_fuzz_nsec, 1000);
    const lfp raw = stamp_of(clk);
    const lfp first = read();
    const lfp second = read(); // the clock did not move
    EXPECT_LT(ns_between(raw, first), 1000) << "fuzz stays below sys_fuzz";
    EXPECT_GE(ns_between(raw, second), 1000) << "raised to the floor";
    EXPECT_GT(ns_between(first, second), 0);
    EXPECT_EQ(logged(), "");
}

TEST_F(Systime, BackwardJumps) {
    struct Case {
        double back;
        bool raised; // to the previous adjusted reading plus the fuzz
    };
    // The limit for treating a backward jump as jitter lies between 40 and 60 ms. Below it the
    // reading is held just above the previous one; beyond it the clock's new time is accepted.
    const Case cases[] = {{0.040, true}, {0.060, false}, {2.0, false}};
    for (const Case& k : cases) {
        SetUp();
        set_sys_fuzz(1e-6);
        // The clock keeps its time from row to row: it ends 0.96 s after the start, then 1.90 s,
        // then 0.90 s. The checks therefore use only differences within a row.
        clk.advance(1.0);
        const lfp before = read();
        clk.jump(-k.back);
        const lfp after = read();
        if (k.raised) {
            EXPECT_GT(ns_between(before, after), 0) << k.back;
            EXPECT_LT(ns_between(before, after), 2000) << k.back;
            // The reading was held up while the clock went back 40 ms, so it must be at least
            // 40000000 ns ahead of the clock.
            EXPECT_GE(ns_between(stamp_of(clk), after), 40000000) << k.back;
        } else {
            // A centre of 500 with a tolerance of 500 means 0 to 1000 ns above the clock: the fuzz
            // alone, with nothing left of the earlier reading.
            EXPECT_NEAR(ns_between(stamp_of(clk), after), 500, 500) << k.back;
        }
        // The next reading obeys the floor again.
        const lfp next = read();
        EXPECT_GT(ns_between(after, next), 0) << k.back;
        EXPECT_EQ(logged(), "") << k.back;
        TearDown();
    }
    SetUp();
}

// With using_sigio set, the second reading at the same instant stays less than 1000 ns above the
// clock, where the floor would have put it at 1000 or more. Once the flag is cleared, readings
// must again come out later than the first.
TEST_F(Systime, SignalContextSkipsTheFloor) {
    set_sys_fuzz(1e-6);
    const lfp first = read();
    using_sigio = 1;
    const lfp in_handler = read(); // the clock did not move
    EXPECT_LT(ns_between(stamp_of(clk), in_handler), 1000);
    using_sigio = 0;
    EXPECT_GT(ns_between(first, read()), 0);
}

TEST_F(Systime, ResultNotLaterIsReported) {
    // 1e-10 s is a tenth of a nanosecond, so sys_fuzz_nsec becomes 0 and the floor cannot lift the
    // second reading above the first. That is the way to reach the report, whose pieces are looked
    // for below.
    set_sys_fuzz(1e-10); // below a nanosecond: no floor, no visible fuzz
    EXPECT_EQ(sys_fuzz_nsec, 0);
    const lfp first = read();
    const lfp second = read();
    EXPECT_EQ(first, second) << "still returned";
    const std::string log = logged();
    EXPECT_NE(log.find("ts_prev "), std::string::npos) << log;
    EXPECT_NE(log.find(" ts_min "), std::string::npos);
    EXPECT_NE(log.find("sys_fuzz 0 nsec, prior fuzz 0.000000000"), std::string::npos);
    EXPECT_NE(log.find("this fuzz 0.000000000"), std::string::npos);
    EXPECT_NE(log.find("is 0.000000000 later than 0x"), std::string::npos);
}

TEST_F(Systime, LamportAdvanceOverOneSecondEndsTheProgram) {
    set_sys_fuzz(1.0);
    // The clock does not move, so with a fuzz of one second repeated readings push the floor
    // further ahead of it until the gap passes the limit. The statement runs in a child process;
    // the log is sent to stderr there because that is the text the pattern is matched against.
    EXPECT_EXIT(
        {
            syslog_file = stderr;
            read();
            read();
            read();
        },
        ::testing::ExitedWithCode(1), "get_systime Lamport advance exceeds one second");
}

// One value on each side of the accepted range. Other tests here pass 0 and 1.0, so both ends must
// remain valid. The empty pattern accepts any message.
TEST_F(Systime, FuzzOutOfRangeAsserts) {
    EXPECT_DEATH(set_sys_fuzz(1.5), "");
    EXPECT_DEATH(set_sys_fuzz(-0.1), "");
}

TEST_F(Systime, RawReadingAndTruncation) {
    struct Case {
        int trunc;
        double tick;
        long nsec_in;
        long nsec_out;
    };
    // Truncation goes down to a multiple of the tick: 0.01 s is 10000000 ns, and 123456789 holds
    // twelve of them, giving 120000000.
    const Case cases[] = {
        {0, 0.01, 123456789, 123456789},
        {1, 0.01, 123456789, 120000000},
        {1, 0.0, 123456789, 123456789}, // no tick yet: no division by it
        {1, 1e-6, 999999999, 999999000},
        // On a tick boundary, where the floating quotient falls just short.
        {1, 1e-5, 270000, 270000},
        {1, 1e-5, 279999, 270000},
    };
    for (const Case& k : cases) {
        simclock::sim_clock c(1.8e9 + static_cast<double>(k.nsec_in) / 1e9);
        // The constructor takes a double, which cannot hold single nanoseconds at this size, so
        // the exact integer time is put in afterwards. Without it the expected tv_nsec values
        // would be missed by up to about a hundred nanoseconds.
        c.kernel.virt_ref = 1800000000LL * 1000000000 + k.nsec_in;
        set_clock_iface(&c);
        trunc_os_clock = k.trunc;
        sys_tick = k.tick;
        timespec ts{};
        get_ostime(&ts);
        EXPECT_EQ(ts.tv_sec, 1800000000) << k.tick;
        EXPECT_EQ(ts.tv_nsec, k.nsec_out) << k.tick;
    }
    // Each c ends with its loop pass, so the fixture's clock must be in place again before
    // anything reads the time.
    set_clock_iface(&clk);
}

TEST_F(Systime, ClockReadFailureEndsTheProgram) {
    clk.fail.clock_gettime = EINVAL;
    EXPECT_EXIT(
        {
            syslog_file = stderr;
            read();
        },
        ::testing::ExitedWithCode(1), "read system clock failed: Invalid argument \\(22\\)");
}

TEST_F(Systime, SlewsAreQuantisedToTheTick) {
    struct Case {
        double tick, fuzz, residual_in, offset;
        bool called;
        long sec, usec;
        double residual;
    };
    // The residual is added to the offset, the sum is rounded to the nearest unit, and the rest
    // becomes the new residual. With a tick of 0.01, 2.037 is 203.7 ticks, rounded to 204: a slew
    // of 2 s and 40000 us, leaving -0.003. In a negative slew both fields are negative.
    const Case cases[] = {
        {0.01, 0.001, 0, 0.0, false, 0, 0, 0},
        {0.01, 0.001, 0.5, 0.0, false, 0, 0, 0.5}, // nothing to do keeps the residual
        {0.01, 0.001, 0, 0.0123456, true, 0, 10000, 0.0023456},
        {0.01, 0.001, 0.0023456, 0.0076544, true, 0, 10000, 0},
        {0, 0, 0, -0.0000015, true, 0, -2, 0.0000005},
        {0, 0, 0, 0.0000123, true, 0, 12, 0.0000003},
        // Whole microseconds whose floating product falls just short.
        {0, 0, 0, 0.000015, true, 0, 15, 0},
        {0, 0, 0, -0.000015, true, 0, -15, 0},
        {0, 0, 0, 0.000033, true, 0, 33, 0},
        {0.01, 0.001, 0, 2.037, true, 2, 40000, -0.003},
        {0.01, 0.001, 0, -1.5, true, -1, -500000, 0},
        {0.001, 0.01, 0, 0.0004567, true, 0, 457, -0.0000003}, // fuzz above tick: 1 us
        {0.01, 0.001, 0, 0.004, false, 0, 0, 0.004},           // below half a tick
    };
    for (const Case& k : cases) {
        SetUp();
        sys_tick = k.tick;
        sys_fuzz = k.fuzz;
        sys_residual = k.residual_in;
        // The counter runs on across rows, so the difference is what tells whether this row called
        // adjtime(). A sum that rounds to zero must succeed without a call, since a zero slew
        // would cancel one in progress.
        const int calls_before = clk.calls.adjtime;
        EXPECT_EQ(adj_systime(k.offset), 1) << k.offset;
        EXPECT_EQ(clk.calls.adjtime - calls_before, k.called ? 1 : 0) << k.offset;
        if (k.called) {
            EXPECT_EQ(clk.last_adjtime.tv_sec, k.sec) << k.offset;
            EXPECT_EQ(clk.last_adjtime.tv_usec, k.usec) << k.offset;
        }
        EXPECT_NEAR(sys_residual, k.residual, 1e-12) << k.offset;
        TearDown();
    }
    SetUp();
}

TEST_F(Systime, SlewMovesTheSimulatedClock) {
    ASSERT_EQ(adj_systime(0.002), 1);
    clk.advance(2.0);
    // The simulated slew gains 0.5 ms per second, so 2 s of the 2 ms slew add 1 ms. The remaining
    // 1 ms is used up early in the next 10 s, and the total gain stops at 2 ms.
    EXPECT_NEAR(static_cast<double>(clk.now_ns() - 1800000000LL * 1000000000) / 1e9, 2.001, 1e-9);
    clk.advance(10.0);
    EXPECT_NEAR(static_cast<double>(clk.now_ns() - 1800000000LL * 1000000000) / 1e9, 12.002, 1e-9);
}

TEST_F(Systime, SlewFailureIsReported) {
    clk.fail.adjtime = EPERM;
    sys_tick = 0.01;
    sys_fuzz = 0.001;
    // Of 12.3456 ms, the 10 ms that adjtime() refused are not put back into sys_residual; it holds
    // just the part below one tick.
    EXPECT_EQ(adj_systime(0.0123456), 0);
    EXPECT_NEAR(sys_residual, 0.0023456, 1e-12) << "the new remainder is kept";
    EXPECT_NE(logged().find("adj_systime: Operation not permitted"), std::string::npos);
}

// A host that refuses every slew or step is told about once, and again
// after a working call; the refusals are still reported to the caller.
TEST_F(Systime, RefusalsAreLoggedOnceUntilOneWorks) {
    struct Case {
        const char* name;
        int (*call)();
        int* fail;
        const char* text;
    };
    const Case cases[] = {
        {"slew", [] { return adj_systime(0.001); }, &clk.fail.adjtime,
         "adj_systime: Operation not permitted"},
        {"step", [] { return step_systime(1.0); }, &clk.fail.settimeofday,
         "step-systime: Operation not permitted"},
    };
    for (const Case& k : cases) {
        init_systime();
        // A step falls back from clock_settime to settimeofday, so both must refuse for it to
        // fail. Setting this for the slew row as well does no harm.
        clk.fail.clock_settime = EPERM;
        *k.fail = EPERM;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(k.call(), 0) << k.name;
        // Counts in the whole log of the test. The two rows look for different texts, so the
        // messages of the first do not disturb the count of the second.
        const auto count = [&] {
            const std::string text = logged();
            int n = 0;
            for (size_t at = text.find(k.text); at != std::string::npos;
                 at = text.find(k.text, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(), 1) << k.name;
        *k.fail = 0;
        clk.fail.clock_settime = 0;
        // The working call is what allows the next refusal to be logged again, which raises the
        // count from 1 to 2.
        EXPECT_EQ(k.call(), 1) << k.name;
        clk.fail.clock_settime = EPERM;
        *k.fail = EPERM;
        EXPECT_EQ(k.call(), 0) << k.name;
        EXPECT_EQ(count(), 2) << k.name;
        *k.fail = 0;
        clk.fail.clock_settime = 0;
    }
}

TEST_F(Systime, StepsMoveTheClockAndCallTheHook) {
    step_callback = [] { ++callback_count; };
    struct Case {
        double residual;
        double step;
    };
    // The clock must move by step plus residual, for example 1.0 + 0.25 = 1.25 s, and the residual
    // is then used up. Four successful steps give the four hook calls checked at the end.
    const Case cases[] = {{0, 1.5}, {0.25, 1.0}, {0, -3600.0}, {-0.000001, 0.5}};
    for (const Case& k : cases) {
        const int64_t before = clk.now_ns();
        sys_residual = k.residual;
        ASSERT_EQ(step_systime(k.step), 1) << k.step;
        EXPECT_NEAR(static_cast<double>(clk.now_ns() - before) / 1e9, k.step + k.residual, 1e-6)
            << k.step;
        EXPECT_EQ(sys_residual, 0.0);
    }
    EXPECT_EQ(callback_count, 4);
    EXPECT_EQ(logged(), "");
}

TEST_F(Systime, StepBackLetsTheNextReadingBeEarlier) {
    set_sys_fuzz(1e-6);
    clk.advance(5.0);
    const lfp before = read();
    ASSERT_EQ(step_systime(-1.0), 1);
    const lfp after = read();
    // The bound of 0.9 s shows that the reading followed the step back and was not held above the
    // earlier one. After that the floor works from the new time.
    EXPECT_LT(ns_between(before, after), -900000000);
    EXPECT_GT(ns_between(after, read()), 0);
}

TEST_F(Systime, SettingMethodsAreTriedInOrderAndRemembered) {
    set_tod_using = [](const char* name) { tod_names.emplace_back(name); };
    // Forces the fallback: clock_settime is refused, a zero adjtime() cancels the slew, then
    // settimeofday sets the time. The hook is told the name that worked and is cleared, so it is
    // told once.
    clk.fail.clock_settime = EPERM;
    timeval tv{1800000100, 250000};
    ASSERT_EQ(ntp_set_tod(&tv, nullptr), 0);
    EXPECT_EQ(clk.calls.clock_settime, 1);
    EXPECT_EQ(clk.calls.settimeofday, 1);
    EXPECT_EQ(clk.calls.adjtime, 1) << "a running slew is cancelled first";
    EXPECT_EQ(clk.last_adjtime.tv_sec, 0);
    EXPECT_EQ(clk.last_adjtime.tv_usec, 0);
    EXPECT_EQ(clk.now_ns(), 1800000100250000000LL);
    ASSERT_EQ(tod_names, std::vector<std::string>{"settimeofday"});
    EXPECT_EQ(set_tod_using, nullptr);

    // Only the method that worked is tried again, even after it fails.
    clk.fail.clock_settime = 0;
    // The roles are swapped: clock_settime would now work, but its counter must stay at 1 because
    // settimeofday was remembered.
    clk.fail.settimeofday = EPERM;
    errno = 0;
    EXPECT_EQ(ntp_set_tod(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(clk.calls.clock_settime, 1);
    EXPECT_EQ(clk.calls.settimeofday, 2);
    EXPECT_EQ(tod_names.size(), 1U);
}

TEST_F(Systime, ClockSettimeIsFirst) {
    set_tod_using = [](const char* name) { tod_names.emplace_back(name); };
    timeval tv{1800000200, 999999};
    ASSERT_EQ(ntp_set_tod(&tv, nullptr), 0);
    ASSERT_EQ(ntp_set_tod(&tv, nullptr), 0);
    EXPECT_EQ(clk.calls.clock_settime, 2);
    EXPECT_EQ(clk.calls.settimeofday, 0);
    EXPECT_EQ(clk.calls.adjtime, 0);
    // 999999 us become 999999000 ns, the largest fraction a timeval can carry. No adjtime() call
    // is expected on this path, unlike the fallback.
    EXPECT_EQ(clk.now_ns(), 1800000200999999000LL);
    EXPECT_EQ(tod_names, std::vector<std::string>{"clock_settime"}) << "told once";
}

TEST_F(Systime, StepFailureChangesNothing) {
    step_callback = [] { ++callback_count; };
    set_tod_using = [](const char* name) { tod_names.emplace_back(name); };
    clk.fail.clock_settime = EPERM;
    clk.fail.settimeofday = EPERM;
    // 0.125 is exact in binary, so the later comparison can ask for equality. A failed step must
    // keep the residual, because the clock has not taken it up.
    sys_residual = 0.125;
    const int64_t before = clk.now_ns();
    EXPECT_EQ(step_systime(10.0), 0);
    EXPECT_EQ(clk.now_ns(), before);
    EXPECT_EQ(sys_residual, 0.125);
    EXPECT_EQ(callback_count, 0);
    EXPECT_TRUE(tod_names.empty());
    EXPECT_NE(set_tod_using, nullptr);
    EXPECT_NE(logged().find("step-systime: Operation not permitted"), std::string::npos);
    // Both methods stay undetermined: the next step tries both again.
    clk.fail.clock_settime = 0;
    EXPECT_EQ(step_systime(10.0), 1);
    EXPECT_EQ(tod_names, std::vector<std::string>{"clock_settime"});
}

TEST_F(Systime, TracesAtDebugLevelOne) {
    debug = 1;
    clk.fail.clock_settime = EPERM;
    timeval tv{1800000000, 0};
    testing::internal::CaptureStdout();
    ntp_set_tod(&tv, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    debug = 0;
    EXPECT_NE(out.find("In ntp_set_tod\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ntp_set_tod: clock_settime: -1 Operation not permitted\n"),
              std::string::npos);
    // The line for settimeofday must show its own result and not the error text left by the
    // refused clock_settime just before it.
    EXPECT_NE(out.find("ntp_set_tod: settimeofday: 0 Success\n"), std::string::npos);
    EXPECT_NE(out.find("ntp_set_tod: Final result: settimeofday: 0 Success\n"), std::string::npos);
}

} // namespace
