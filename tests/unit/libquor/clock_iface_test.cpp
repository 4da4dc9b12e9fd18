// The clock interface switches between the host's clock and a replacement.
#include "quor/clock_iface.h"

#include "quor/ntp_calendar.h"
#include "quor/ntp_worker.h"
#include "sim_clock.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockIface, ReplacementAndBack) {
    EXPECT_EQ(&sys_clock_iface(), &real_clock_iface());
    simclock::sim_clock a(1.0e9), b(2.0e9);
    EXPECT_EQ(set_clock_iface(&a), nullptr);
    EXPECT_EQ(&sys_clock_iface(), &a);
    EXPECT_EQ(set_clock_iface(&b), &a);
    timespec ts{};
    ASSERT_EQ(sys_clock_iface().clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 2000000000);
    EXPECT_EQ(set_clock_iface(nullptr), &b);
    EXPECT_EQ(&sys_clock_iface(), &real_clock_iface());
    // Reading the host's clock is harmless anywhere.
    ASSERT_EQ(sys_clock_iface().clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_GT(ts.tv_sec, 1600000000);
}

TEST(ClockIface, OnlyTheHostsClockIsTheKernels) {
    // No simulated clock is preloaded here (tests/e2e/simclock.sh checks
    // the preloaded case); a replacement is not the kernel's by default.
    EXPECT_TRUE(real_clock_iface().is_kernel_clock());
    simclock::sim_clock a(1.0e9);
    EXPECT_FALSE(a.is_kernel_clock());
}

// Whole seconds come from the clock in use too: the calendar's time source,
// the worker's and the daemon's timer read them through clock_time.
TEST(ClockIface, WholeSecondsFollowTheClockInUse) {
    simclock::sim_clock sim(2.0e9 + 0.75);
    set_clock_iface(&sim);
    time_t stored = 0;
    EXPECT_EQ(clock_time(&stored), 2000000000);
    EXPECT_EQ(stored, 2000000000);
    EXPECT_EQ(now(), 2000000000);
    EXPECT_EQ(worker_real_time(), 2000000000);
    set_clock_iface(nullptr);
    EXPECT_GT(clock_time(), 1600000000);
}

} // namespace
