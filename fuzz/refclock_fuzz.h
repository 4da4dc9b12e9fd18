// What the reference-clock fuzz targets share: the set-up each process
// makes once (the fixed clock, system time read through it, /dev/null for
// what a driver writes) and the check that a clock's time code stays a
// bounded text.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstring>

#include "fixed_clock.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/refclock_driver.h"

namespace refclock_fuzz {

// Once per process; returns the descriptor a driver's writes go to.
inline int set_up() {
    static FixedClock fixed;
    static const int sink = [] {
        set_clock_iface(&fixed);
        init_systime();
        const int fd = open("/dev/null", O_WRONLY);
        if (fd < 0) __builtin_trap();
        return fd;
    }();
    return sink;
}

// a_lastcode holds lencode characters, or (exact false) at least that many.
inline void check_lastcode(const refclock_state& pp, bool exact = true) {
    if (pp.lencode < 0 || pp.lencode >= BMAX) __builtin_trap();
    const std::size_t len = strnlen(pp.a_lastcode, sizeof pp.a_lastcode);
    if (len >= sizeof pp.a_lastcode) __builtin_trap();
    const auto want = static_cast<std::size_t>(pp.lencode);
    if (exact ? len != want : len < want) __builtin_trap();
    if (pp.leap > LEAP_ALARM) __builtin_trap();
}

} // namespace refclock_fuzz
