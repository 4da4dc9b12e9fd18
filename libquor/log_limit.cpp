// Rate-limited log lines; see include/quor/log_limit.h.
#include "quor/log_limit.h"

#include <time.h>

#include <cerrno>
#include <cstdarg>

#include "quor/clock_iface.h"
#include "quor/msyslog.h"

namespace {

// Lets the first message of a kind through, counts the others until its window ends, then logs the
// count. Each log_limit belongs to its caller and is linked here on first use, so it must stay
// alive while listed. No timer runs: a window closes at the next message of its kind or in
// log_limit_flush.
log_limit* limits = nullptr; // every kind used so far

int64_t monotonic_seconds() {
    timespec ts{};
    if (sys_clock_iface().clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

void enlist(log_limit& lim) {
    if (lim.listed) return;
    lim.listed = true;
    lim.next = limits;
    limits = &lim;
}

// Ends the window of lim when its minute is over, logging its count.
void close_if_over(log_limit& lim, int64_t now) {
    if (!lim.window_open || now - lim.window_start < LOG_LIMIT_WINDOW) return;
    lim.window_open = false;
    if (lim.suppressed == 0) return;
    const unsigned long n = lim.suppressed;
    lim.suppressed = 0;
    msyslog(lim.level, "%s: %lu more suppressed", lim.kind, n);
}

} // namespace

void msyslog_limited(log_limit& lim, int level, const char* fmt, ...) {
    const int saved_errno = errno; // for the message's "%m"
    enlist(lim);
    const int64_t now = monotonic_seconds();
    close_if_over(lim, now);
    if (lim.window_open) {
        ++lim.suppressed;
        lim.level = level;
        return;
    }
    lim.window_open = true;
    lim.window_start = now;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Reading the clock or logging a count line may have changed errno, so it is put back just
    // before mvsnprintf reads it.
    errno = saved_errno;
    mvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    addto_syslog(level, buf);
}

void msyslog_held(log_limit& lim, int level) {
    enlist(lim);
    const int64_t now = monotonic_seconds();
    close_if_over(lim, now);
    // The window is opened without printing, because close_if_over reports a count only for an
    // open one.
    if (!lim.window_open) { // a window with nothing logged: the count line still comes
        lim.window_open = true;
        lim.window_start = now;
    }
    ++lim.suppressed;
    lim.level = level;
}

void log_limit_flush() {
    const int64_t now = monotonic_seconds();
    for (log_limit* lim = limits; lim != nullptr; lim = lim->next)
        close_if_over(*lim, now);
}

void init_log_limits() {
    log_limit* lim = limits;
    while (lim != nullptr) {
        // The link is read first because the entry's own copy is cleared below.
        log_limit* next = lim->next;
        lim->window_open = false;
        lim->window_start = 0;
        lim->suppressed = 0;
        lim->listed = false;
        lim->next = nullptr;
        lim = next;
    }
    limits = nullptr;
}
