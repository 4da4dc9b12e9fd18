// Signal-driven input: descriptors raise SIGIO when data arrive; the
// handler only time-stamps the arrival and notes it, and the main loop
// reads the descriptors with that time stamp.
#pragma once

#include <span>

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
// Called with SIGIO and SIGALRM blocked: sleeps until one of them is
// pending and takes it without running its handler (no signal frame, no
// sigreturn, no read of the mask: one system call). Returns the signal, or
// -1 when another signal's handler interrupted the wait. A SIGIO taken
// counts as input (input_pending), stamped now as its handler would;
// SIGALRM is left to the caller.
int wait_for_signal();
// The same without waiting: 0 when neither is pending.
int take_pending_signal();
// Marks input as pending again, for every descriptor: a reader that
// stopped at its budget before a descriptor was drained comes back to it
// on the next pass.
void input_again();
// The descriptors the pending input came from, when the signals named
// them all (sockets signal with a queued signal naming the descriptor);
// empty when every descriptor is to be looked at. Valid until the reader
// returns.
std::span<const int> named_input();
// Throws away the queued signals that name descriptors; a reader that
// then looks at every descriptor misses nothing, and signals left by
// datagrams it read with others do not pile up.
void flush_input_signals();

// Called with SIGIO blocked: when input arrived since the last call, run
// the input reader with the arrival time and return true.
bool service_pending_input();
// True while input arrived and was not yet read.
bool input_pending();

// Back to the initial state (tests).
void init_iosignal();
