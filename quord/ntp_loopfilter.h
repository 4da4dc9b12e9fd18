// The clock discipline: turns each combined clock offset into a slew, a
// step or a kernel loop update, keeps the frequency correction, jitter and
// wander, and adapts the system poll exponent.
#pragma once

#include <cstdint>

struct peer;

// loop_config codes.
inline constexpr int LOOP_DRIFT_INIT = 1;   // drift initialisation
inline constexpr int LOOP_KERNEL_CLEAR = 2; // accepted, no effect
inline constexpr int LOOP_STEP = 3;         // step threshold, seconds
inline constexpr int LOOP_PANIC = 4;        // panic threshold, seconds
inline constexpr int LOOP_DISPERSION = 5;   // dispersion growth, PPM
inline constexpr int LOOP_STEPOUT = 6;      // stepout interval, seconds
inline constexpr int LOOP_ALLAN = 8;        // Allan intercept, log2 seconds
inline constexpr int LOOP_HUFFPUFF = 9;     // huff-n'-puff span, seconds
inline constexpr int LOOP_FREQ = 10;        // initial frequency, PPM
inline constexpr int LOOP_CODEC = 11;       // audio codec frequency, PPM
inline constexpr int LOOP_TICK = 13;        // configured clock tick, seconds

// Discipline states; each value is also the system event reported on entry.
inline constexpr int S_NONE = 0; // before drift initialisation
inline constexpr int S_NSET = 1; // freq_not_set: no initial frequency
inline constexpr int S_FSET = 2; // freq_set: initial frequency known
inline constexpr int S_SPIK = 3; // spike_detect: outlier seen in S_SYNC
inline constexpr int S_FREQ = 4; // freq_mode: measuring the frequency
inline constexpr int S_SYNC = 5; // clock_sync: normal operation

inline constexpr double NTP_MAXFREQ = 500e-6; // frequency limit, s/s
inline constexpr int HUFFPUFF = 900;          // huff-n'-puff slot, seconds
inline constexpr double HUFFPUFF_EMPTY = 1e9; // value of an empty slot, seconds

// Settings.
extern double clock_max;     // step threshold; 0 disables stepping
extern double clock_minstep; // stepout interval, never below 300
extern double clock_panic;   // panic threshold; 0 disables the panic test
extern double clock_phi;     // dispersion growth rate
extern uint8_t allan_xpt;    // Allan intercept, log2 seconds
extern int kern_enable;      // use the kernel loop when it is there
extern int ntp_enable;       // discipline the clock at all
extern int pps_enable;       // ask the kernel for PPS discipline
extern double clock_codec;   // audio-codec frequency correction

// Discipline state.
extern int state;
extern double clock_offset;
extern double last_offset;
extern uint32_t clock_epoch;
extern double clock_jitter;
extern double clock_stability;
extern double drift_comp;
extern int freq_cnt;
extern double init_drift_comp;
extern int loop_started;
extern int tc_counter;
extern int pll_control;
extern int pll_status;

// Huff-n'-puff delay filter.
extern double* sys_huffpuff;
extern int sys_hufflen;
extern int sys_huffptr;
extern double sys_mindly;

// Start-up values. Also puts the whole module back to its initial state
// (settings, state, huff-n'-puff ring, kernel status), for tests.
void init_loopfilter();
// Disciplines the clock with the combined offset of the system peer:
// -1 panic, 0 ignored, 1 disciplined, 2 stepped.
int local_clock(peer* p, double fp_offset);
// What local_clock reads of the system peer; local_clock passes its
// peer's values, tests pass their own.
struct loop_peer_info {
    uint8_t minpoll;
    uint8_t maxpoll;
    double delay;
};
int local_clock_with(peer* p, const loop_peer_info& info, double fp_offset);
// Once a second: dispersion growth and the daemon's own slew.
void adj_host_clock();
// Moves the huff-n'-puff ring on by one slot.
void huffpuff();
void loop_config(int item, double freq);
void select_loop(int use_kern_loop);
void set_freq(double freq);
double direct_freq(double fp_offset);
void rstclock(int trans, double offset);
void start_kern_loop();
void stop_kern_loop();
