// What the reference-clock fuzz targets share: the set-up each process
// makes once (the fixed clock, system time read through it, /dev/null for
// what a driver writes, a memory file for PPS edges, and for clocks on
// local time a time zone with daylight saving) and the check that a
// clock's time code stays a bounded text.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fixed_clock.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/refclock_driver.h"

namespace refclock_fuzz {

// Once per process: the fixed clock as the system clock, system time read
// through it.
inline void set_up_clock() {
    static FixedClock fixed;
    static const bool done = [] {
        set_clock_iface(&fixed);
        init_systime();
        return true;
    }();
    (void)done;
}

// Once per process; the descriptor a driver's writes go to.
inline int sink() {
    static const int fd = [] {
        const int f = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (f < 0) __builtin_trap();
        return f;
    }();
    return fd;
}

// The clock and the sink; returns the sink.
inline int set_up() {
    set_up_clock();
    return sink();
}

// Once per process: for drivers whose codes depend on the system
// precision, and (zone given) on local time, the clock with both set.
inline void set_up_precise(const char* zone = nullptr) {
    static bool done = false;
    if (done) return;
    done = true;
    if (zone != nullptr) {
        setenv("TZ", zone, 1);
        tzset();
    }
    set_up_clock();
    sys_precision = -20;
}

// Once per process: the memory file PPS edges are read from.
inline int edge_file() {
    static const int fd = [] {
        const int f = memfd_create("edges", 0);
        if (f < 0) __builtin_trap();
        return f;
    }();
    return fd;
}

// Puts one edge in the edge file, as the PPS device shows it.
inline void write_edge(uint32_t sequence, int64_t sec, long nsec) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%010u %020lld %09ld\n", sequence,
                                static_cast<long long>(sec), nsec);
    if (pwrite(edge_file(), text, static_cast<std::size_t>(n), 0) != n) __builtin_trap();
}

// a_lastcode holds lencode characters, or (exact false) at least that many.
inline void check_code_text(const refclock_state& pp, bool exact = true) {
    if (pp.lencode < 0 || pp.lencode >= BMAX) __builtin_trap();
    const std::size_t len = strnlen(pp.a_lastcode, sizeof pp.a_lastcode);
    if (len >= sizeof pp.a_lastcode) __builtin_trap();
    const auto want = static_cast<std::size_t>(pp.lencode);
    if (exact ? len != want : len < want) __builtin_trap();
}

// The time code as check_code_text, and a leap indicator in range.
inline void check_lastcode(const refclock_state& pp, bool exact = true) {
    check_code_text(pp, exact);
    if (pp.leap > LEAP_ALARM) __builtin_trap();
}

} // namespace refclock_fuzz
