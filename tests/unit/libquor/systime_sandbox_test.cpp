// On a host where the program may not set the clock (the sandbox refuses
// every clock-setting call with EPERM), slews and steps fail with a clear
// message and the program keeps running.
#include "quor/systime.h"

#include "log_capture.h"
#include "quor/clock_iface.h"
#include "quor/msyslog.h"
#include "sandbox_only.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

class SystimeEperm : public ::testing::Test {
  protected:
    LogCapture log_;

    void SetUp() override {
        // Outside the sandbox these calls would really slew and step the
        // host's clock.
        if (!in_sandbox()) GTEST_SKIP() << "runs only inside the sandbox";
        set_clock_iface(nullptr); // the host's clock
        sys_fuzz = 0;
        sys_fuzz_nsec = 0;
        sys_tick = 0;
        trunc_os_clock = 0;
        step_callback = nullptr;
        set_tod_using = nullptr;
        init_systime();
        msyslog_include_timestamp = 0;
    }
    void TearDown() override { msyslog_include_timestamp = 1; }
    std::string logged() { return log_.text(); }
};

TEST_F(SystimeEperm, RefusedCallsAreReportedAndReadingGoesOn) {
    EXPECT_EQ(adj_systime(0.001), 0);
    EXPECT_EQ(step_systime(1.0), 0);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    errno = 0;
    EXPECT_EQ(ntp_set_tod(&tv, nullptr), -1);
    EXPECT_EQ(errno, EPERM);

    const std::string log = logged();
    EXPECT_NE(log.find("adj_systime: Operation not permitted"), std::string::npos) << log;
    EXPECT_NE(log.find("step-systime: Operation not permitted"), std::string::npos) << log;

    // Reading the clock still works, and so does reading the kernel loop.
    lfp a{}, b{};
    get_systime(&a);
    get_systime(&b);
    EXPECT_TRUE(lfp_gt_unsigned(b, a) || b == a);
    struct timex tx {};
    EXPECT_GE(sys_clock_iface().ntp_adjtime(&tx), 0);
    tx = {};
    tx.modes = ADJ_FREQUENCY;
    errno = 0;
    EXPECT_EQ(sys_clock_iface().ntp_adjtime(&tx), -1);
    EXPECT_EQ(errno, EPERM);
}

} // namespace
