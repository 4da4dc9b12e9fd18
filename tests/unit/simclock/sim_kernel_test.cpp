// The simulated clock behaves as the kernel's: slew rate, frequency, modes,
// status bits, the phase-lock loop and the leap second.
#include "sim_clock.h"

#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>

using simclock::sim_clock;

namespace {

constexpr double start = 1.8e9; // a UTC midnight is 1.8e9 + 86400 - 1.8e9 % 86400

// With modes left at zero the call changes nothing and only fills in the current values.
struct timex read_kernel(sim_clock& c) {
    struct timex tx {};
    c.ntp_adjtime(&tx);
    return tx;
}

// Seconds the clock moved from its start (exact in nanoseconds first:
// a double of the Unix time itself is too coarse).
double since(const sim_clock& c, double from = start) {
    return static_cast<double>(c.now_ns() - std::llround(from * 1e9)) / 1e9;
}

// At 500 ppm the slew works off 500 us each second, whatever its size. So 1000 us is half done
// after 1 s and finished after 2 s, and the 3 s case shows that it stops there; 2.5 s has lost
// only 5000 us after 10 s.
TEST(SimKernel, AdjtimeSlewsAt500Ppm) {
    struct Case {
        long usec;
        double after;
        double gained;
        long left_us;
    };
    const Case cases[] = {
        {1000, 1.0, 0.0005, 500},
        {1000, 3.0, 0.001, 0},
        {-1000, 1.0, -0.0005, -500},
        {2500000, 10.0, 0.005, 2495000},
    };
    for (const Case& k : cases) {
        sim_clock c(start);
        // Division truncates toward zero, so -1000 us becomes 0 s and -1000 us, and both fields
        // keep the sign of the whole.
        struct timeval d {
            k.usec / 1000000, k.usec % 1000000
        };
        ASSERT_EQ(c.adjtime(&d, nullptr), 0);
        c.advance(k.after);
        EXPECT_NEAR(since(c) - k.after, k.gained, 1e-9) << k.usec;
        struct timeval old {};
        // A null delta only asks for what is left and does not disturb the slew.
        ASSERT_EQ(c.adjtime(nullptr, &old), 0);
        EXPECT_EQ(old.tv_sec * 1000000 + old.tv_usec, k.left_us) << k.usec;
    }
}

TEST(SimKernel, AdjtimeReplacesTheSlewAndRefusesHugeOnes) {
    sim_clock c(start);
    struct timeval d {
        0, 4000
    }, old{};
    c.adjtime(&d, nullptr);
    c.advance(2.0);
    struct timeval d2 {
        0, 100
    };
    // The old remainder comes back from the call that replaces it: 4000 us less two seconds at 500
    // us is 3000. It is discarded, not added to the new 100.
    ASSERT_EQ(c.adjtime(&d2, &old), 0);
    EXPECT_EQ(old.tv_usec, 3000);
    // 3000 s is 3e9 us, more than a signed 32-bit count holds; such a request must fail rather
    // than be cut down.
    struct timeval huge {
        3000, 0
    };
    errno = 0;
    EXPECT_EQ(c.adjtime(&huge, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SimKernel, FrequencyAndTick) {
    struct Case {
        unsigned modes;
        // Scaled ppm with 16 fraction bits, so 100 << 16 is 100 ppm. Values beyond 500 ppm are
        // clamped, not refused: 900 reads back as 500.
        long freq;
        // Microseconds per tick, nominally 10000, so one more or less is 100 ppm. It changes the
        // rate but does not show in the frequency read back.
        long tick;
        double ppm;     // rate seen
        long freq_back; // scaled PPM read back
    };
    const Case cases[] = {
        {ADJ_FREQUENCY, 100L << 16, 0, 100, 100L << 16},
        {ADJ_FREQUENCY, -(20L << 16), 0, -20, -(20L << 16)},
        {ADJ_FREQUENCY, 900L << 16, 0, 500, 500L << 16},
        {ADJ_TICK, 0, 10001, 100, 0},
        {ADJ_TICK, 0, 9999, -100, 0},
    };
    for (const Case& k : cases) {
        sim_clock c(start);
        struct timex tx {};
        tx.modes = k.modes;
        tx.freq = k.freq;
        tx.tick = k.tick;
        ASSERT_GE(c.ntp_adjtime(&tx), 0);
        EXPECT_EQ(tx.freq, k.freq_back);
        c.advance(10.0);
        // A rate of 1 ppm over 10 s gains 1e-5 s, hence the factor.
        EXPECT_NEAR(since(c) - 10.0, k.ppm * 1e-5, 1e-9) << k.modes << " " << k.freq;
    }
}

// The second argument is the oscillator's own error in ppm: 50 over 100 s gains 5 ms. The kernel's
// frequency still reads 0, so a program must find the error by measuring, as the last test does.
TEST(SimKernel, OwnDriftIsHidden) {
    sim_clock c(start, 50.0);
    c.advance(100.0);
    EXPECT_NEAR(since(c) - 100.0, 0.005, 1e-9);
    EXPECT_EQ(read_kernel(c).freq, 0);
}

TEST(SimKernel, InvalidModesAreRefused) {
    struct Case {
        unsigned modes;
        long tick;
        long usec;
    };
    // The ticks lie one step outside 9000 to 11000. The fraction of a set offset must be at least
    // zero and below a whole second in its unit, and a single-shot slew cannot be combined with
    // other modes.
    const Case cases[] = {
        {ADJ_TICK, 8999, 0},
        {ADJ_TICK, 11001, 0},
        {ADJ_SETOFFSET, 0, 1000000},
        {ADJ_SETOFFSET | ADJ_NANO, 0, -1},
        {ADJ_OFFSET_SINGLESHOT | ADJ_FREQUENCY, 0, 0},
    };
    for (const Case& k : cases) {
        sim_clock c(start);
        struct timex tx {};
        tx.modes = k.modes;
        tx.tick = k.tick;
        tx.time.tv_usec = k.usec;
        // Cleared each round, or EINVAL from the previous case could pass for this one's.
        errno = 0;
        EXPECT_EQ(c.ntp_adjtime(&tx), -1) << k.modes;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(since(c), 0.0) << "an invalid call changes nothing";
    }
}

TEST(SimKernel, SetOffsetAndSingleShot) {
    sim_clock c(start);
    struct timex tx {};
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    // The fraction may not be negative, so -2.75 s is written as -3 s plus 0.25 s. With ADJ_NANO,
    // tv_usec holds nanoseconds.
    tx.time.tv_sec = -3;
    tx.time.tv_usec = 250000000;
    ASSERT_GE(c.ntp_adjtime(&tx), 0);
    EXPECT_NEAR(since(c), -2.75, 1e-9);
    // ADJ_NANO outlasts the call that carried it.
    EXPECT_NE(read_kernel(c).status & STA_NANO, 0);

    tx = {};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    // Single-shot offsets stay in microseconds although the clock is now in nanosecond mode: of
    // 2000, 500 are gone after a second and 1500 remain.
    tx.offset = 2000;
    ASSERT_GE(c.ntp_adjtime(&tx), 0);
    EXPECT_EQ(tx.offset, 0) << "the old slew";
    c.advance(1.0);
    tx = {};
    tx.modes = ADJ_OFFSET_SS_READ;
    ASSERT_GE(c.ntp_adjtime(&tx), 0);
    EXPECT_EQ(tx.offset, 1500);
}

TEST(SimKernel, StatusBitsAndClockState) {
    sim_clock c(start);
    EXPECT_EQ(read_kernel(c).status, STA_UNSYNC);
    struct timex tx {};
    EXPECT_EQ(c.ntp_adjtime(&tx), TIME_ERROR) << "unsynchronised at start";

    tx = {};
    tx.modes = ADJ_STATUS;
    // Writing the status replaces its writable bits, so leaving out STA_UNSYNC is what
    // synchronises the clock. The other three are not settable this way.
    tx.status = STA_PLL | STA_NANO | STA_PPSSIGNAL | STA_CLOCKERR;
    EXPECT_EQ(c.ntp_adjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.status, STA_PLL) << "read-only bits stay clear";

    tx = {};
    tx.modes = ADJ_STATUS;
    tx.status = STA_PLL | STA_PPSTIME;
    EXPECT_EQ(c.ntp_adjtime(&tx), TIME_ERROR) << "PPS time without a PPS signal";

    tx = {};
    tx.modes = ADJ_STATUS;
    tx.status = 0;
    tx.status = STA_PLL | STA_NANO;
    c.ntp_adjtime(&tx); // STA_NANO set by mode below
    tx = {};
    // STA_NANO has to be really set here, or the last check, that turning the PLL off clears it,
    // would prove nothing.
    tx.modes = ADJ_NANO;
    c.ntp_adjtime(&tx);
    EXPECT_NE(tx.status & STA_NANO, 0);
    tx = {};
    tx.modes = ADJ_STATUS;
    tx.status = 0;
    EXPECT_EQ(c.ntp_adjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.status, 0) << "PLL off clears the read-only bits";
}

TEST(SimKernel, MaximumErrorGrows) {
    sim_clock c(start);
    struct timex tx {};
    tx.modes = ADJ_MAXERROR | ADJ_ESTERROR | ADJ_STATUS;
    tx.maxerror = 1000;
    tx.esterror = 20;
    // Clears the initial STA_UNSYNC, so that finding it at the end means the error's growth set
    // it.
    tx.status = STA_PLL;
    ASSERT_EQ(c.ntp_adjtime(&tx), TIME_OK);
    c.advance(10.0);
    tx = read_kernel(c);
    // The maximum error grows by 500 us a second: 1000 + 10 * 500. The estimated error does not
    // grow.
    EXPECT_EQ(tx.maxerror, 6000);
    EXPECT_EQ(tx.esterror, 20);
    c.advance(40000.0);
    tx = read_kernel(c);
    // Another 40000 s would add 20 s; the value stops at 16 s, and reaching that limit marks the
    // clock unsynchronised.
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_NE(tx.status & STA_UNSYNC, 0);
}

TEST(SimKernel, PhaseLockLoop) {
    sim_clock c(start);
    struct timex tx {};
    tx.modes = ADJ_OFFSET | ADJ_STATUS | ADJ_TIMECONST | ADJ_MAXERROR;
    tx.maxerror = 100; // else it grows past 16 s and unsynchronises at once
    tx.status = STA_PLL;
    tx.offset = 1024; // microseconds
    tx.constant = 2;  // plus 4: 2^(2+6) = 256 s
    ASSERT_EQ(c.ntp_adjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.constant, 6);
    EXPECT_EQ(tx.freq, 0) << "no interval yet at the first update";
    c.advance(1.0);
    // Each second applies 1/256 of what remains, so the first one moves the clock 1024 / 256 = 4
    // us.
    EXPECT_NEAR(since(c) - 1.0, 1024e-6 / 256, 1e-9);
    c.advance(63.0);
    const double applied = since(c) - 64.0;
    // After 64 such seconds (255/256)^64, about 0.78, is left: some 227 us applied and 797 still
    // to go, which the offset read back must show.
    EXPECT_NEAR(applied, 1024e-6 * (1 - std::pow(255.0 / 256, 64)), 1e-8);
    EXPECT_NEAR(read_kernel(c).offset, 1024 - applied * 1e6, 1.0);

    // The second update, 64 s later, moves the frequency by
    // offset * 64 / 2^20 (in ns per s).
    tx = {};
    tx.modes = ADJ_OFFSET;
    tx.offset = 1024;
    ASSERT_EQ(c.ntp_adjtime(&tx), TIME_OK);
    // 1024000 ns * 64 / 2^20 is 62.5 ns per second, or 0.0625 ppm. The exponent is 2 * (4 + 6),
    // from the time constant of 6 read back above.
    const double ppm = 1024e3 * 64 / 1048576.0 / 1000.0;
    EXPECT_NEAR(static_cast<double>(tx.freq) / 65536.0, ppm, 1e-4);
    EXPECT_EQ(tx.status & STA_MODE, 0);

    // Without STA_PLL an offset is ignored.
    sim_clock off(start);
    tx = {};
    tx.modes = ADJ_OFFSET;
    tx.offset = 1000;
    off.ntp_adjtime(&tx);
    off.advance(10.0);
    EXPECT_EQ(since(off), 10.0);
}

TEST(SimKernel, LongIntervalsUseTheFrequencyLockedLoop) {
    sim_clock c(start);
    struct timex tx {};
    tx.modes = ADJ_OFFSET | ADJ_STATUS | ADJ_TIMECONST;
    tx.status = STA_PLL | STA_FLL;
    tx.constant = 6;
    // The first update only marks the time from which the second one's interval is counted.
    tx.offset = 0;
    c.ntp_adjtime(&tx);
    c.advance(1000.0);
    tx = {};
    tx.modes = ADJ_OFFSET;
    tx.offset = 4000; // 4 ms over 1000 s: FLL adds 4000 ns / (4 * 1000 s)
    c.ntp_adjtime(&tx);
    EXPECT_NE(tx.status & STA_MODE, 0);
    const double fll = 4e6 / 4000.0 / 1000.0;
    // The phase-locked term is added to the frequency-locked one. The constant 6 becomes 10, so
    // the divisor is 2^28 and this part is only about 0.015 ppm beside 1 ppm.
    const double pll = 4e6 * 1000 / std::ldexp(1.0, 2 * (4 + 10)) / 1000.0;
    EXPECT_NEAR(static_cast<double>(tx.freq) / 65536.0, fll + pll, 1e-4);
}

TEST(SimKernel, NanosecondUnits) {
    sim_clock c(start);
    struct timex tx {};
    // One call carries all three, so the unit and STA_PLL must take effect before the offset,
    // which would otherwise be misread or ignored.
    tx.modes = ADJ_NANO | ADJ_STATUS | ADJ_OFFSET;
    tx.status = STA_PLL;
    tx.offset = 300000000; // 0.3 s in nanoseconds
    c.ntp_adjtime(&tx);
    EXPECT_EQ(tx.offset, 300000000);
    tx = {};
    // Only the unit changes; the 0.3 s still held now reads as 300000.
    tx.modes = ADJ_MICRO;
    c.ntp_adjtime(&tx);
    EXPECT_EQ(tx.offset, 300000);
    EXPECT_EQ(tx.status & STA_NANO, 0);
    tx = {};
    tx.modes = ADJ_OFFSET;
    tx.offset = 900000; // clamped to 0.5 s
    c.ntp_adjtime(&tx);
    EXPECT_EQ(tx.offset, 500000);
}

TEST(SimKernel, LeapSeconds) {
    // The start is 28800 s into its day, so this is 57600 s after it. The leap second is due at
    // this boundary.
    const double midnight = start - std::fmod(start, 86400.0) + 86400.0;
    struct Case {
        int bit;
        int state;
        double shift;
    };
    const Case cases[] = {{STA_INS, TIME_INS, -1.0}, {STA_DEL, TIME_DEL, 1.0}};
    for (const Case& k : cases) {
        sim_clock c(midnight - 10.0);
        struct timex tx {};
        // The zeroed maxerror goes in with the leap bit; left to grow past 16 s it would
        // unsynchronise the clock and hide the leap state.
        tx.modes = ADJ_STATUS | ADJ_MAXERROR;
        tx.status = STA_PLL | k.bit;
        EXPECT_EQ(c.ntp_adjtime(&tx), k.state);
        c.advance(5.0);
        EXPECT_EQ(since(c, midnight), -5.0);
        c.advance(10.0);
        // Five seconds past midnight, an inserted second has set the clock back to 4 and a deleted
        // one has put it on to 6.
        EXPECT_EQ(since(c, midnight), 5.0 + k.shift);
        EXPECT_EQ(read_kernel(c).status & k.bit, k.bit);
        tx = {};
        // The leap bit survives the leap, and the state waits until the caller clears it, as the
        // last call does.
        EXPECT_EQ(c.ntp_adjtime(&tx), TIME_WAIT);
        tx = {};
        tx.modes = ADJ_STATUS;
        tx.status = STA_PLL;
        EXPECT_EQ(c.ntp_adjtime(&tx), TIME_OK);
    }
}

TEST(SimClock, StepsCountsAndFailures) {
    sim_clock c(start);
    struct timespec ts {
        static_cast<time_t>(start) + 100, 5
    };
    ASSERT_EQ(c.clock_settime(CLOCK_REALTIME, &ts), 0);
    // Compared as integers, since a double near 1.8e18 could not hold the 5 ns.
    EXPECT_EQ(c.now_ns(), (static_cast<int64_t>(start) + 100) * 1000000000 + 5);
    struct timeval tv {
        static_cast<time_t>(start), 500000
    };
    ASSERT_EQ(c.settimeofday(&tv, nullptr), 0);
    EXPECT_EQ(since(c), 0.5);
    EXPECT_EQ(c.calls.clock_settime, 1);
    EXPECT_EQ(c.calls.settimeofday, 1);

    // The value is the errno the call will fail with; the clock must stay where it was.
    c.fail.clock_settime = EPERM;
    errno = 0;
    EXPECT_EQ(c.clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(since(c), 0.5);

    struct timespec mono {};
    c.advance(2.0);
    c.clock_gettime(CLOCK_MONOTONIC, &mono);
    // The earlier steps of the real-time clock do not show: only the 2 s advanced count.
    EXPECT_EQ(mono.tv_sec, 2) << "the monotonic clock is the base";
    c.jump(-10.0);
    c.clock_gettime(CLOCK_REALTIME, &ts);
    // 0.5 + 2 - 10 is -7.5, and since the nanoseconds are not negative the seconds round down to
    // -8.
    EXPECT_EQ(ts.tv_sec, static_cast<time_t>(start) - 8);
}

} // namespace

namespace {

// A program that feeds the kernel loop the clock's offset every 64 s (as
// the daemon does with its kernel discipline) pulls a clock with its own
// frequency error onto true time and learns that error.
TEST(SimKernel, KernelLoopDisciplinesADriftingClock) {
    // One of each sign, both inside the 500 ppm the frequency can correct.
    const double drifts[] = {50.0, -120.0};
    for (const double drift : drifts) {
        sim_clock c(start, drift);
        const int64_t start_ns = c.now_ns();
        double offset = 0;
        // 4000 updates of 64 s are nearly three days, time for the frequency to settle as well as
        // the offset.
        for (int update = 0; update < 4000; ++update) {
            // base_ns advances without the drift, so it serves as true time. The offset is true
            // minus shown, positive when the clock is behind.
            const int64_t true_ns = start_ns + c.base_ns;
            offset = static_cast<double>(true_ns - c.now_ns()) / 1e9;
            struct timex tx {};
            tx.modes = ADJ_OFFSET | ADJ_MAXERROR | ADJ_ESTERROR | ADJ_STATUS | ADJ_TIMECONST;
            tx.status = STA_PLL;
            tx.offset = std::lround(offset * 1e6);
            tx.constant = 2;
            // Renewed at every update, since the maximum error grows in between and would end in
            // TIME_ERROR.
            tx.maxerror = tx.esterror = 100;
            ASSERT_EQ(c.ntp_adjtime(&tx), TIME_OK);
            c.advance(64.0);
        }
        EXPECT_LT(std::fabs(offset), 50e-6) << drift;
        // The learned frequency cancels the drift, so it has the opposite sign: a clock 50 ppm
        // fast settles near -50.
        EXPECT_NEAR(static_cast<double>(read_kernel(c).freq) / 65536.0, -drift, 0.5) << drift;
    }
}

} // namespace
