// Signal-driven input; see include/quor/iosignal.h.
//
// The SIGIO handler does only what is safe in signal context: it takes the
// arrival time and marks input as pending. The main loop then reads every
// ready descriptor (with SIGIO blocked) and gives the buffers that arrival
// time, so no log call, allocation or list change ever runs inside a
// handler.
#include "quor/iosignal.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "isc/assertions.h"
#include "quor/msyslog.h"
#include "quor/signals.h"
#include "quor/systime.h"

int using_sigio = 0;

namespace {

input_handler_t input_handler_callback = nullptr;
volatile sig_atomic_t sigio_handler_active = 0;
int sigio_block_count = 0;

// Arrival time of the oldest input not yet read; valid while pending.
volatile sig_atomic_t sigio_pending = 0;
lfp sigio_stamp;

// Stamps the arrival of the oldest input not yet read and notes it.
void note_input() {
    if (!sigio_pending) {
        get_systime(&sigio_stamp);
        sigio_pending = 1;
    }
}

void sigio_handler(int /*sig*/) {
    const int saved_errno = errno;
    note_input();
    errno = saved_errno;
}

// Add or remove signals from the blocked set, logging a failing step.
void change_mask(int how, const char* who, bool with_alarm) {
    sigset_t set;
    if (sigemptyset(&set) != 0) {
        msyslog(LOG_ERR, "%s: sigemptyset() failed: %m", who);
        return;
    }
    if (sigaddset(&set, SIGIO) != 0) {
        msyslog(LOG_ERR, "%s: sigaddset(SIGIO) failed: %m", who);
        return;
    }
    if (with_alarm && sigaddset(&set, SIGALRM) != 0) {
        msyslog(LOG_ERR, "%s: sigaddset(SIGALRM) failed: %m", who);
        return;
    }
    if (sigprocmask(how, &set, nullptr) != 0) msyslog(LOG_ERR, "%s: sigprocmask() failed: %m", who);
}

} // namespace

void set_signal(input_handler_t input) {
    INSIST(input != nullptr);
    input_handler_callback = input;
    using_sigio = 1;
    signal_no_reset(SIGIO, sigio_handler);
}

void init_socket_sig(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        msyslog(LOG_ERR, "fcntl(F_GETFL) fails: %m - EXITING");
        exit(1);
    }
    if (fcntl(fd, F_SETFL, flags | O_ASYNC) == -1) {
        msyslog(LOG_ERR, "fcntl(...|FASYNC) fails: %m - EXITING");
        exit(1);
    }
    // Linux sends SIGIO to the descriptor's owner, set with F_SETOWN.
    if (fcntl(fd, F_SETOWN, getpid()) == -1) {
        msyslog(LOG_ERR, "fcntl(F_SETOWN) fails: %m - EXITING");
        exit(1);
    }
}

void block_sigio() {
    if (sigio_handler_active) return;
    ++sigio_block_count;
    if (sigio_block_count > 1) msyslog(LOG_INFO, "block_sigio: sigio_block_count > 1");
    if (sigio_block_count < 1) msyslog(LOG_INFO, "block_sigio: sigio_block_count < 1");
    change_mask(SIG_BLOCK, "block_sigio", false);
}

void unblock_sigio() {
    if (sigio_handler_active) return;
    --sigio_block_count;
    if (sigio_block_count > 0) msyslog(LOG_INFO, "unblock_sigio: sigio_block_count > 0");
    if (sigio_block_count < 0) msyslog(LOG_INFO, "unblock_sigio: sigio_block_count < 0");
    change_mask(SIG_UNBLOCK, "unblock_sigio", false);
}

void block_io_and_alarm() {
    change_mask(SIG_BLOCK, "block_io_and_alarm", true);
}

void unblock_io_and_alarm() {
    change_mask(SIG_UNBLOCK, "unblock_io_and_alarm", true);
}

namespace {

// Takes SIGIO or SIGALRM when one is pending, waiting up to limit (for
// ever when null), without a handler frame; SIGIO taken counts as input.
int take_signal(const timespec* limit) {
    sigset_t set;
    if (sigemptyset(&set) != 0 || sigaddset(&set, SIGIO) != 0 || sigaddset(&set, SIGALRM) != 0)
        return 0;
    const int sig =
        limit != nullptr ? sigtimedwait(&set, nullptr, limit) : sigwaitinfo(&set, nullptr);
    if (sig == SIGIO) note_input();
    if (sig > 0) return sig;
    if (errno != EINTR && errno != EAGAIN)
        msyslog(LOG_ERR, "wait_for_signal: sigwaitinfo() failed: %m");
    return errno == EINTR ? -1 : 0;
}

} // namespace

int wait_for_signal() {
    return take_signal(nullptr);
}

int take_pending_signal() {
    const timespec no_wait{0, 0};
    return take_signal(&no_wait);
}

void input_again() {
    note_input();
}

bool input_pending() {
    return sigio_pending != 0;
}

bool service_pending_input() {
    if (!sigio_pending) return false;
    lfp stamp = sigio_stamp;
    sigio_pending = 0;
    INSIST(input_handler_callback != nullptr);
    sigio_handler_active = 1;
    input_handler_callback(&stamp);
    sigio_handler_active = 0;
    return true;
}

void init_iosignal() {
    input_handler_callback = nullptr;
    sigio_handler_active = 0;
    sigio_block_count = 0;
    sigio_pending = 0;
    using_sigio = 0;
}
