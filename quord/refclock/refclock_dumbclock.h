// Type 33, a dumb clock: it sends its local time of day as "HH:MM:SS"
// once a second. The date is the host's, carried forward by the driver:
// a time more than an hour from the host's clock is moved by a day.
#pragma once

#include <ctime>

#include "refclock/timecode_lines.h"

struct peer;
struct recvbuf;

struct dumbclock_unit {
    line_ends ends; // line_toggle and last_stamp
    tm date;        // the clock's current local date
};

// The UTC time of a local time of day on the local date, moved by a day
// when it lands more than an hour from now; false when it cannot be had.
bool dumbclock_utc(const tm& date, int hour, int minute, int second, time_t now, time_t* utc);

int dumbclock_start(int unit, peer* p);
void dumbclock_shutdown(int unit, peer* p);
void dumbclock_receive(recvbuf* rb);
