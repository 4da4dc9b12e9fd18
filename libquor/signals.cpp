// Signal helpers; see include/quor/signals.h.
#include "quor/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
volatile ctrl_c_fn ctrl_c_hook = nullptr;
} // namespace

void signal_no_reset(int sig, signal_handler_fn handler) {
    struct sigaction vec {};
    vec.sa_handler = handler;
    sigemptyset(&vec.sa_mask);
    vec.sa_flags = sig == SIGPOLL ? SA_RESTART : 0;
    for (;;) {
        if (sigaction(sig, &vec, nullptr) == 0) return;
        if (errno != EINTR) break;
    }
    std::perror("sigaction");
    std::exit(1);
}

void sigint_handler(int sig) {
    (void)sig;
    const ctrl_c_fn hook = ctrl_c_hook;
    if (hook != nullptr) hook();
}

void set_ctrl_c_hook(ctrl_c_fn hook) {
    ctrl_c_hook = hook;
    signal_no_reset(SIGINT, hook != nullptr ? sigint_handler : SIG_DFL);
}
