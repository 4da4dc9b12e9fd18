// System clock access: reading (fuzzed, monotonic), slewing and stepping.
// Every system call goes through the clock interface (quor/clock_iface.h).
#pragma once

#include "quor/fixed_point.h"

#include <sys/time.h>
#include <time.h>

using step_callback_t = void (*)();
using set_tod_using_t = void (*)(const char* method);

extern double sys_fuzz;               // reading granularity of the clock, seconds (0 .. 1)
extern long sys_fuzz_nsec;            // sys_fuzz rounded to nanoseconds
extern double sys_tick;               // clock tick, seconds: quantum of slews and of truncation
extern int trunc_os_clock;            // truncate every reading to a multiple of sys_tick
extern double sys_residual;           // what the last slew could not express in whole ticks
extern step_callback_t step_callback; // called after every successful step
extern set_tod_using_t set_tod_using; // told once which clock-setting call worked
// Names of the clock-setting methods: "undetermined", "clock_settime",
// "settimeofday", "stime".
extern const char* const set_tod_used[4];

// Marks the module initialised and puts its private state (previous
// readings, the backward-jump flag, the remembered setting method) back
// to the start.
void init_systime();
// Asserts 0 <= fuzz <= 1.
void set_sys_fuzz(double fuzz);
// The raw clock, truncated to sys_tick when trunc_os_clock is set; ends the
// program (status 1) when the clock cannot be read.
void get_ostime(struct timespec* ts);
// The current time, fuzzed below sys_fuzz and, outside signal context,
// later than the previous result unless the clock went back.
void get_systime(lfp* now);
// A CLOCK_REALTIME stamp the kernel took at an earlier moment (a
// datagram's arrival) as get_systime would have read it then: truncated to
// sys_tick when asked, in NTP time, fuzzed. A past reading is not held to
// the monotonic rules of the current one. False, with *when unchanged,
// when the clock in use is not the kernel's (clock_iface::is_kernel_clock).
bool kernel_stamp_to_systime(struct timespec stamp, lfp* when);
// Slews by offset seconds: 1 on success or nothing to do, 0 on failure.
int adj_systime(double offset);
// Steps by step seconds: 1 when the clock was set, 0 on failure.
int step_systime(double step);
// Sets the clock: 0 on success, else -1 with errno from the last call tried.
int ntp_set_tod(struct timeval* tv, void* tz);
