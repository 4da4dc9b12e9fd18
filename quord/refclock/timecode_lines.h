// Time-code lines of clocks that end each line with a carriage return and
// a line feed, the carriage return on time: the canonical input gives a
// line and then an empty one. A time code is stamped with the line end
// before it, so that the on-time mark of the code is its receive time.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"

struct recvbuf;
struct refclock_state;

struct line_ends {
    uint8_t line_toggle; // 1 when the last line end was taken as the carriage return
    lfp last_stamp;      // receive time of that line end
};

// Takes the buffer's line into the clock's a_lastcode and lencode; true for
// a time code, with last_rec the stamp of the line end before it (zero when
// none was seen yet), false for an empty line (a line end alone).
bool take_timecode_line(const recvbuf* rb, refclock_state* pp, line_ends& ends);
