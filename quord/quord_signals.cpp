// The termination and debug-level signals. Their handlers only record
// what arrived; the main loop logs, changes the debug level or exits.
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <csignal>

#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/msyslog.h"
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

} // namespace

void finish(int sig) {
    exit_signal_pending = sig;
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
