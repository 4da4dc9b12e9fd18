// Log lines that input from outside can trigger (a datagram, a request)
// must not let a sender drive the log. Each such message kind has one
// log_limit: the first line of the kind is logged, the rest within the
// next minute are only counted, and once that minute is over a line says
// how many were held back.
//
//     static log_limit bad_mac{"MAC decrypt: MAC length error"};
//     msyslog_limited(bad_mac, LOG_ERR, "MAC decrypt: MAC length error");
//
// The kind text names the kind in the count line ("<kind>: <n> more
// suppressed"); it is usually the message itself, or its fixed part when
// the message carries an address. Time is the monotonic clock of the
// clock interface, so a step of the system clock changes no window.
// Main-loop use only (not from signal handlers).
#pragma once

#include <cstdint>

struct log_limit {
    const char* kind;
    // Filled in by use.
    bool window_open = false;
    int64_t window_start = 0;     // monotonic seconds of the line that opened it
    unsigned long suppressed = 0; // held back in the open window
    int level = 0;                // of the last line held back
    log_limit* next = nullptr;    // in the list that log_limit_flush walks
    bool listed = false;

    explicit constexpr log_limit(const char* kind_text) : kind(kind_text) {}
};

constexpr int64_t LOG_LIMIT_WINDOW = 60; // seconds

// As msyslog, but at most one line of this kind per window.
void msyslog_limited(log_limit& lim, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Counts one line of this kind that the caller held back by a gate of
// its own (as if msyslog_limited had held it), so the count line says how
// many were not logged whichever gate held them.
void msyslog_held(log_limit& lim, int level);

// Closes every window that has run its minute and logs the count line of
// each that held lines back. The daemon calls it once a second; a kind
// used again later closes its own window on the way.
void log_limit_flush();

// Forgets every window and count (for tests and a fresh start).
void init_log_limits();
