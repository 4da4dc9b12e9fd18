// Time-code lines of clocks that end each line with a carriage return and
// a line feed, the carriage return on time: the canonical input gives a
// line and then an empty one. A time code is stamped with the line end
// before it, so that the on-time mark of the code is its receive time.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"
#include "refclock/clock_input.h"
#include "refclock/refclock_driver.h"

struct recvbuf;

struct line_ends {
    uint8_t line_toggle; // 1 when the last line end was taken as the carriage return
    lfp last_stamp;      // receive time of that line end
};

// Takes the buffer's line into the clock's a_lastcode and lencode; true for
// a time code, with last_rec the stamp of the line end before it (zero when
// none was seen yet), false for an empty line (a line end alone).
bool take_timecode_line(const recvbuf* rb, refclock_state* pp, line_ends& ends);
// take_timecode_line with the debug trace "WHO: timecode LENGTH CODE".
bool take_traced_timecode(const recvbuf* rb, refclock_state* pp, line_ends& ends, const char* who);

// The unit record (with its line_ends as ends) of the clock a buffer was
// read for, when the buffer holds a time code; null for a line end alone
// or a clock that is gone.
template <typename Unit> Unit* next_timecode(const recvbuf* rb, const char* who) {
    refclock_state* pp = clock_of(rb);
    if (pp == nullptr || pp->driver_unit == nullptr) return nullptr;
    auto* up = static_cast<Unit*>(pp->driver_unit);
    return take_traced_timecode(rb, pp, up->ends, who) ? up : nullptr;
}
