// Signal-driven input; see include/quor/iosignal.h.
//
// The SIGIO handler does only what is safe in signal context: it takes the
// arrival time and marks input as pending. The main loop then reads every
// ready descriptor (with SIGIO blocked) and gives the buffers that arrival
// time, so no log call, allocation or list change ever runs inside a
// handler.
//
// Sockets signal with a queued real-time signal (F_SETSIG) that names the
// descriptor, so that the loop reads just that one instead of asking every
// descriptor with select first. A plain SIGIO (the kernel's when the queue
// is full, a raise, a device) names none: then every descriptor is looked
// at. A queued signal may be stale (its datagram was read with others):
// its read then finds nothing; after a read of several, the queue is
// flushed and every descriptor looked at once, so stale signals never pile
// up.
#include "quor/iosignal.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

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

// What the pending input is: every descriptor, or only those named.
volatile sig_atomic_t scan_all = 0;
constexpr int kMaxNamed = 8;
int named_fds[kMaxNamed];
int named_count = 0;

int input_signal() {
    return SIGRTMIN + 1;
}

// Stamps the arrival of the oldest input not yet read and notes it.
void note_input() {
    if (!sigio_pending) {
        get_systime(&sigio_stamp);
        sigio_pending = 1;
    }
}

void note_all_input() {
    scan_all = 1;
    note_input();
}

// Called outside signal handlers only.
void note_named_input(int fd) {
    if (!scan_all) {
        bool known = false;
        for (int i = 0; i < named_count; ++i)
            known = known || named_fds[i] == fd;
        if (!known && named_count < kMaxNamed)
            named_fds[named_count++] = fd;
        else if (!known)
            scan_all = 1;
    }
    note_input();
}

void sigio_handler(int /*sig*/) {
    const int saved_errno = errno;
    note_all_input();
    errno = saved_errno;
}

// Add or remove signals from the blocked set, logging a failing step.
void change_mask(int how, const char* who, bool with_alarm) {
    sigset_t set;
    if (sigemptyset(&set) != 0) {
        msyslog(LOG_ERR, "%s: sigemptyset() failed: %m", who);
        return;
    }
    if (sigaddset(&set, SIGIO) != 0 || sigaddset(&set, input_signal()) != 0) {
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
    struct sigaction sa {};
    sa.sa_handler = sigio_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(input_signal(), &sa, nullptr) != 0) {
        msyslog(LOG_ERR, "sigaction(SIGRTMIN+1) fails: %m - EXITING");
        exit(1);
    }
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
    // Where the queued signal that names the descriptor cannot be had, the
    // plain SIGIO still comes, and every descriptor is looked at.
    (void)fcntl(fd, F_SETSIG, input_signal());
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

// Takes SIGIO (either kind) or SIGALRM when one is pending, waiting up to
// limit (for ever when null), without a handler frame; SIGIO taken counts
// as input.
int take_signal(const timespec* limit) {
    sigset_t set;
    if (sigemptyset(&set) != 0 || sigaddset(&set, SIGIO) != 0 ||
        sigaddset(&set, input_signal()) != 0 || sigaddset(&set, SIGALRM) != 0)
        return 0;
    siginfo_t info{};
    const int sig = limit != nullptr ? sigtimedwait(&set, &info, limit) : sigwaitinfo(&set, &info);
    if (sig == input_signal() && info.si_code > 0) { // POLL_IN and the others name the descriptor
        note_named_input(info.si_fd);
        return SIGIO;
    }
    if (sig == SIGIO || sig == input_signal()) {
        note_all_input();
        return SIGIO;
    }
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
    note_all_input();
}

void flush_input_signals() {
    if (!using_sigio) return;
    // Queued signals are thrown away by ignoring their signal a moment
    // (it stays blocked all the while).
    struct sigaction ignore {};
    struct sigaction was {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(input_signal(), &ignore, &was) == 0) sigaction(input_signal(), &was, nullptr);
}

bool input_pending() {
    return sigio_pending != 0;
}

std::span<const int> named_input() {
    if (scan_all) return {};
    return std::span<const int>(named_fds, static_cast<size_t>(named_count));
}

bool service_pending_input() {
    if (!sigio_pending) return false;
    lfp stamp = sigio_stamp;
    sigio_pending = 0;
    INSIST(input_handler_callback != nullptr);
    sigio_handler_active = 1;
    input_handler_callback(&stamp);
    sigio_handler_active = 0;
    // What the reader was told is done with; input noted meanwhile (from
    // input_again) is for every descriptor.
    named_count = 0;
    if (!sigio_pending) scan_all = 0;
    return true;
}

void init_iosignal() {
    input_handler_callback = nullptr;
    sigio_handler_active = 0;
    sigio_block_count = 0;
    sigio_pending = 0;
    scan_all = 0;
    named_count = 0;
    using_sigio = 0;
}
