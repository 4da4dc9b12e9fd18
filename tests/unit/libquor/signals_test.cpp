/*
 * Installs handlers, raises signals in the test process and counts the calls. Cases that end the
 * process run in a child as death tests.
 */
#include "quor/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

volatile sig_atomic_t hook_calls = 0;
void counting_hook() {
    hook_calls = hook_calls + 1;
}
volatile sig_atomic_t usr1_calls = 0;
void usr1_handler(int) {
    usr1_calls = usr1_calls + 1;
}

TEST(Signals, HandlerStaysInstalled) {
    signal_no_reset(SIGUSR1, usr1_handler);
    raise(SIGUSR1);
    raise(SIGUSR1);
    // Two raises must give two calls; a one-shot handler would be gone after the first, and
    // SIGUSR1 would then kill the test.
    EXPECT_EQ(usr1_calls, 2);
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, usr1_handler);
    EXPECT_EQ(now.sa_flags & SA_RESETHAND, 0);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    signal_no_reset(SIGUSR1, SIG_DFL);
}

TEST(Signals, PollRestartsInterruptedCalls) {
    struct sigaction old {};
    sigaction(SIGPOLL, nullptr, &old);
    signal_no_reset(SIGPOLL, usr1_handler);
    struct sigaction now {};
    sigaction(SIGPOLL, nullptr, &now);
    // SIGPOLL is the exception: SIGUSR1 above must not have SA_RESTART.
    EXPECT_NE(now.sa_flags & SA_RESTART, 0);
    sigaction(SIGPOLL, &old, nullptr);
}

TEST(Signals, CtrlCHookRunsOnSigint) {
    set_ctrl_c_hook(counting_hook);
    raise(SIGINT);
    EXPECT_EQ(hook_calls, 1);
    set_ctrl_c_hook(nullptr);
}

TEST(SignalsDeathTest, ClearingTheHookRestoresTheDefault) {
    EXPECT_EXIT(
        {
            set_ctrl_c_hook(counting_hook);
            set_ctrl_c_hook(nullptr);
            raise(SIGINT);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalsDeathTest, BadSignalExits) {
    EXPECT_EXIT(signal_no_reset(SIGKILL, usr1_handler), ::testing::ExitedWithCode(1),
                "sigaction: Invalid argument");
}

} // namespace
