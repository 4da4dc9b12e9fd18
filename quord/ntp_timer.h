// The one-second timer: a POSIX interval timer raises SIGALRM once a
// second, the handler only counts, and the main loop then calls `timer`,
// which advances `current_time` and runs the daemon's periodic tasks.
#pragma once

#include <time.h>

#include <cstdint>

inline constexpr unsigned long HOUR = 3600;

// The module's state, with the values it has when the timer starts.
struct timer_state {
    // Alarms counted by the handler and not yet taken by the main loop, and
    // those that came while one was still pending (lost).
    volatile int alarm_flag = 0;
    volatile int alarm_overflow = 0;

    // Next times (on the current_time scale) of the periodic tasks.
    unsigned long adjust_timer = 1;
    unsigned long huffpuff_timer = 0;
    unsigned long keys_timer = 0;
    unsigned long interface_timer = 0;
    unsigned long worker_idle_timer = 0; // 0: not armed
    unsigned long stats_timer = HOUR;
    unsigned long check_leapfile = 0; // next time the leap-file state may be reported

    // Leap-second state kept by the per-second leap step: the proximity of
    // the coming leap second (0..3), its TAI difference while one is
    // scheduled, and the current TAI-UTC offset.
    int leapsec = 0;
    int leapdif = 0;
    uint32_t sys_tai = 0;

    // Counters reported by the management servers.
    unsigned long timer_xmtcalls = 0;
    unsigned long timer_timereset = 0;
};
extern timer_state timer_module;

inline volatile int& alarm_flag = timer_module.alarm_flag;
inline volatile int& alarm_overflow = timer_module.alarm_overflow;
inline unsigned long& adjust_timer = timer_module.adjust_timer;
inline unsigned long& huffpuff_timer = timer_module.huffpuff_timer;
inline unsigned long& keys_timer = timer_module.keys_timer;
inline unsigned long& interface_timer = timer_module.interface_timer;
inline unsigned long& worker_idle_timer = timer_module.worker_idle_timer;
inline unsigned long& stats_timer = timer_module.stats_timer;
inline unsigned long& check_leapfile = timer_module.check_leapfile;
inline int& leapsec = timer_module.leapsec;
inline int& leapdif = timer_module.leapdif;
inline uint32_t& sys_tai = timer_module.sys_tai;
inline unsigned long& timer_xmtcalls = timer_module.timer_xmtcalls;
inline unsigned long& timer_timereset = timer_module.timer_timereset;

// Puts the module state back to its start values and current_time to 0
// (tests; init_timer does the same before it creates the timer).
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
