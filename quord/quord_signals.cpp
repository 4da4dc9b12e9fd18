// The termination and debug-level signals. Their handlers only record
// what arrived; the main loop logs, changes the debug level or exits.
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <csignal>

#include "pid_file.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/msyslog.h"
#include "quor/signals.h"
#include "quord.h"

namespace {

constexpr int kMaxDebug = 255;

// What the termination and debug-level handlers recorded, in lock-free
// atomics so the handlers may change them safely. Debug-level changes are
// kept in arrival order (a ring of +1 and -1 steps), so that SIGUSR2 then
// SIGUSR1 at level 0 ends at 1, as one at a time would.
constexpr unsigned kDebugSteps = 64;
struct signal_record {
    std::atomic<int> exit_signal_pending{0};
    std::atomic<unsigned> debug_steps_written{0};
    unsigned debug_steps_read = 0;
    std::atomic<signed char> debug_steps[kDebugSteps] = {};
};
signal_record seen;
std::atomic<int>& exit_signal_pending = seen.exit_signal_pending;
std::atomic<unsigned>& debug_steps_written = seen.debug_steps_written;
unsigned& debug_steps_read = seen.debug_steps_read;
std::atomic<signed char> (&debug_steps)[kDebugSteps] = seen.debug_steps;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<signed char>::is_always_lock_free);

void record_debug_step(signed char step) {
    // A handler interrupted by another still gets its own slot. Steps
    // beyond the ring's room before the main loop catches up are lost.
    const unsigned slot = debug_steps_written.fetch_add(1);
    if (slot - debug_steps_read < kDebugSteps) debug_steps[slot % kDebugSteps] = step;
}

void apply_debug_step(signed char step) {
    if (step > 0 && debug < kMaxDebug) {
        ++debug;
        msyslog(LOG_DEBUG, "debug raised to %d", debug);
    } else if (step < 0 && debug > 0) {
        --debug;
        msyslog(LOG_DEBUG, "debug lowered to %d", debug);
    }
}

// The main loop sleeps until SIGIO or SIGALRM. A pending SIGIO (it is
// blocked outside that sleep) wakes it at once to act on what was
// recorded; raise() is safe in a handler.
void wake_main_loop() {
    if (using_sigio) raise(SIGIO);
}

// During start-up a termination signal is acted on at the next checkpoint
// (process_pending_signals between the steps and the configuration's
// statements). Should start-up sit in a call that does not return soon (a
// name lookup), this watchdog ends the process a second after the signal:
// the pid file goes and a line says why, with async-signal-safe calls only.
constexpr long kWatchdogSeconds = 1;
timer_t watchdog_timer{};
volatile sig_atomic_t watchdog_made = 0;
volatile sig_atomic_t log_fd_for_watchdog = -1; // the log file's, noted at each checkpoint

// The last real-time signal: the input uses the first ones (iosignal).
int watchdog_signal() {
    return SIGRTMAX;
}

// Writes the decimal text of n at out (room for 12 characters); the end.
char* put_decimal(char* out, int n) {
    char digits[12];
    int len = 0;
    unsigned v = n < 0 ? 0U - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        digits[len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && len < 11);
    if (n < 0) *out++ = '-';
    while (len > 0)
        *out++ = digits[--len];
    return out;
}

char* put_text(char* out, const char* end, const char* text) {
    while (*text != '\0' && out < end)
        *out++ = *text++;
    return out;
}

void watchdog_fired(int /*sig*/) {
    const int sig = exit_signal_pending;
    remove_pid_file();
    char line[160];
    char* const end = line + sizeof line - 14;
    char* p = put_text(line, end, progname != nullptr ? progname : "quord");
    p = put_text(p, end, " exiting on signal ");
    p = put_decimal(p, sig);
    p = put_text(p, end, " during start-up\n");
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(p - line));
    const int log_fd = log_fd_for_watchdog;
    if (log_fd >= 0 && log_fd != STDERR_FILENO)
        ignored = write(log_fd, line, static_cast<size_t>(p - line));
    (void)ignored;
    _exit(0);
}

void arm_watchdog() {
    if (!watchdog_made) return;
    itimerspec when{};
    when.it_value.tv_sec = kWatchdogSeconds;
    timer_settime(watchdog_timer, 0, &when, nullptr); // async-signal-safe
}

} // namespace

void install_termination_handlers() {
    signal_no_reset(watchdog_signal(), watchdog_fired);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = watchdog_signal();
    watchdog_made = timer_create(CLOCK_MONOTONIC, &ev, &watchdog_timer) == 0;
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGBUS})
        signal_no_reset(sig, finish);
    // A signal that came before the handlers (or before a fork that lost
    // the timer) still gets its second.
    if (exit_signal_pending != 0 && initializing) arm_watchdog();
}

void finish(int sig) {
    exit_signal_pending = sig;
    if (initializing) arm_watchdog();
    wake_main_loop();
}

void moredebug(int /*sig*/) {
    record_debug_step(1);
    wake_main_loop();
}

void lessdebug(int /*sig*/) {
    record_debug_step(-1);
    wake_main_loop();
}

void process_pending_signals() {
    log_fd_for_watchdog = syslog_file != nullptr ? fileno(syslog_file) : -1;
    // Handlers run to completion before the main loop resumes, so every
    // step below the written count is complete.
    const unsigned written = debug_steps_written.load();
    if (written - debug_steps_read > kDebugSteps) debug_steps_read = written - kDebugSteps;
    for (; debug_steps_read != written; ++debug_steps_read)
        apply_debug_step(debug_steps[debug_steps_read % kDebugSteps]);
    const int sig = exit_signal_pending;
    if (sig != 0) {
        const char* name = strsignal(sig);
        msyslog(LOG_NOTICE, "%s exiting on signal %d (%s)", progname, sig,
                name != nullptr ? name : "");
        exit(0);
    }
}

void reset_signal_record() {
    // Atomics are not assigned: the record is made again in place.
    std::destroy_at(&seen);
    std::construct_at(&seen);
}
