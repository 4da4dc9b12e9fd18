// The one-second timer: a POSIX interval timer raises SIGALRM once a
// second, the handler only counts, and the main loop then calls `timer`,
// which advances `current_time` and runs the daemon's periodic tasks.
#pragma once

#include <time.h>

#include <cstdint>

// Alarms counted by the handler and not yet taken by the main loop, and
// those that came while one was still pending (lost).
extern volatile int alarm_flag;
extern volatile int alarm_overflow;

// Next times (on the current_time scale) of the periodic tasks.
extern unsigned long adjust_timer;
extern unsigned long huffpuff_timer;
extern unsigned long keys_timer;
extern unsigned long interface_timer;
extern unsigned long worker_idle_timer; // 0: not armed
extern unsigned long stats_timer;
extern unsigned long check_leapfile; // next time the leap-file state may be reported

// Leap-second state kept by the per-second leap step: the proximity of
// the coming leap second (0..3), its TAI difference while one is
// scheduled, and the current TAI-UTC offset.
extern int leapsec;
extern int leapdif;
extern uint32_t sys_tai;

// Counters reported by the management servers.
extern unsigned long timer_xmtcalls;
extern unsigned long timer_timereset;

// Puts the module state back to its start values (tests; init_timer does
// the same before it creates the timer).
void reset_timer_state();
// Creates and arms the timer; exits with status 1 when it cannot.
void init_timer();
void set_timer_or_die(const itimerspec* value);
// Re-arms the timer after a clock step so that the next alarm still comes
// within about a second.
void reinit_timer();
// The SIGALRM handler.
void alarming(int sig);
// The one-second tasks.
void timer();
void timer_interfacetimeout(unsigned long when);
void intres_timeout_req(unsigned int seconds);
void timer_clr_stats();
// The per-second leap-second step; reset when the system is unsynchronized.
void check_leapsec(uint32_t now, const time_t* wall, bool reset);
