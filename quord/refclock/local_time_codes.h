// The shared last step of clocks that send their local time: the time,
// converted to UTC, becomes a sample, delivered at once.
#pragma once

#include <cstdint>
#include <ctime>

struct peer;
struct recvbuf;

// What tells the local-time clocks apart at their start.
struct local_clock_kind {
    const char* device; // printf format of the device path, of the unit number
    const char* trace;  // debug trace at start, of the device path
    unsigned speed;     // termios speed code
    int8_t precision;
    const char* description;
    const char* refid; // its first four characters
    void (*receive)(recvbuf*);
};
// Opens and registers the unit's device and sets the association's
// precision, description and reference identifier; 0 when the device
// cannot be had.
int local_clock_open(int unit, peer* p, const local_clock_kind& kind);

// A valid date and time of day for mktime, which would otherwise make
// 25:61 on 31 February into some other valid time.
bool valid_local_time(const tm& t);
// Breaks utc down into the clock's day, hour, minute and second and takes
// the sample: clk_fault when it cannot be broken down, clk_bad_time when
// it is too far from its receive time; else it is delivered and its
// time code written to clockstats.
void deliver_utc_sample(peer* p, time_t utc);
