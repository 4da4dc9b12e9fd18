// The steps the serial time-code drivers' starts, polls, shutdowns and
// receive functions share: the device opened and registered, the samples
// delivered, the registration ended, the clock a buffer belongs to.
#pragma once

#include <cstdint>

#include "refclock/refclock_io.h"

struct peer;
struct recvbuf;
struct refclock_state;

// Ends a registration (refclock_add_line) and closes the descriptor, if
// there is one.
void refclock_detach_input(refclock_io& io);

// What tells the serial time-code clocks apart at their start.
struct serial_clock_kind {
    const char* device; // printf format of the device path, of the unit number
    const char* trace;  // debug trace at start, of the device path; null: none
    unsigned lflags;    // line flags of refclock_open
    int8_t precision;
    const char* description; // null: none of its own
    const char* refid;       // its first four characters
    void (*receive)(recvbuf*);
};
// Opens the unit's device at speed (a termios speed code), registers it
// and sets the association's precision, description and reference
// identifier; 0 when the device cannot be had.
int serial_clock_open(int unit, peer* p, const serial_clock_kind& kind, unsigned speed);

// A poll's delivery: with samples taken since the last, last_ref is the
// last receive time, they go to the daemon and the last time code to
// clockstats (true); without, clk_no_reply (false).
bool deliver_polled_samples(peer* p);

// The clock state of the association a buffer was read for; null when
// the buffer has none (its clock was removed meanwhile).
refclock_state* clock_of(const recvbuf* rb);
