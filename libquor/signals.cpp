// Signal helpers; see include/quor/signals.h.
#include "quor/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
volatile ctrl_c_fn ctrl_c_hook = nullptr;

void install(int sig, signal_handler_fn handler, int flags) {
    struct sigaction vec {};
    vec.sa_handler = handler;
    sigemptyset(&vec.sa_mask);
    vec.sa_flags = flags;
    // Only an interrupted call is tried again; any other failure ends the program.
    for (;;) {
        if (sigaction(sig, &vec, nullptr) == 0) return;
        if (errno != EINTR) break;
    }
    std::perror("sigaction");
    std::exit(1);
}
} // namespace

// Without SA_RESTART a signal makes a blocking call return with EINTR; SIGPOLL is the exception.
void signal_no_reset(int sig, signal_handler_fn handler) {
    install(sig, handler, sig == SIGPOLL ? SA_RESTART : 0);
}

void signal_restarting(int sig, signal_handler_fn handler) {
    install(sig, handler, SA_RESTART);
}

void sigint_handler(int sig) {
    (void)sig;
    // One read serves both the test and the call, so they see the same pointer.
    const ctrl_c_fn hook = ctrl_c_hook;
    if (hook != nullptr) hook();
}

void set_ctrl_c_hook(ctrl_c_fn hook) {
    // Stored before the handler is installed, so the first SIGINT finds the new hook.
    ctrl_c_hook = hook;
    signal_no_reset(SIGINT, hook != nullptr ? sigint_handler : SIG_DFL);
}
