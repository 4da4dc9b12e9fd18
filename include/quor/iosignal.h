// Signal-driven input: descriptors raise SIGIO when data arrive; the
// handler only time-stamps the arrival and notes it, and the main loop
// reads the descriptors with that time stamp.
#pragma once

#include "quor/fixed_point.h"

// Set once input is signal-driven: get_systime is then also called from
// the SIGIO handler and skips its monotonic bookkeeping.
extern int using_sigio;

using input_handler_t = void (*)(lfp*);

// Remember the reader of pending input and catch SIGIO.
void set_signal(input_handler_t input);
// Make a socket, pipe or terminal raise SIGIO when it becomes readable;
// failure ends the program (status 1) after logging why.
void init_socket_sig(int fd);

// Nested blocking of SIGIO alone, and blocking of SIGIO with SIGALRM.
void block_sigio();
void unblock_sigio();
void block_io_and_alarm();
void unblock_io_and_alarm();
// Sleep in sigsuspend with SIGIO and SIGALRM open.
void wait_for_signal();
// Called with SIGIO and SIGALRM blocked: takes one of them that is pending
// without running a handler, which under load is far cheaper than a
// sigsuspend that delivers it (a signal frame and a sigreturn each time).
// Returns the signal taken, 0 when neither is pending, or -1 when another
// signal's handler interrupted the look. A SIGIO taken counts as input
// (input_pending), stamped now as its handler would; SIGALRM is left to
// the caller.
int take_pending_signal();

// Called with SIGIO blocked: when input arrived since the last call, run
// the input reader with the arrival time and return true.
bool service_pending_input();
// True while input arrived and was not yet read.
bool input_pending();

// Back to the initial state (tests).
void init_iosignal();
