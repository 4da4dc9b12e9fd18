// The shared last step of clocks that send their local time: the time,
// converted to UTC, becomes a sample, delivered at once.
#pragma once

#include <ctime>

struct peer;

// A valid date and time of day for mktime, which would otherwise make
// 25:61 on 31 February into some other valid time.
bool valid_local_time(const tm& t);
// Breaks utc down into the clock's day, hour, minute and second and takes
// the sample: clk_fault when it cannot be broken down, clk_bad_time when
// it is too far from its receive time; else it is delivered and its
// time code written to clockstats.
void deliver_utc_sample(peer* p, time_t utc);
