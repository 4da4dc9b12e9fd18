// The clock interface switches between the host's clock and a replacement.
#include "quor/clock_iface.h"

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

} // namespace
