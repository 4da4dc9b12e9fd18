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
inline constexpr double MIN_STEPOUT = 300;    // shortest stepout interval, s
inline constexpr int HUFFPUFF = 900;          // huff-n'-puff slot, seconds
inline constexpr double HUFFPUFF_EMPTY = 1e9; // value of an empty slot, seconds

// The module's state, with the values it has when the program starts.
struct loopfilter_state {
    // Settings.
    double clock_max = 0.128;           // step threshold; 0 disables stepping
    double clock_minstep = MIN_STEPOUT; // stepout interval
    double clock_panic = 1000;          // panic threshold; 0 disables the panic test
    double clock_phi = 15e-6;           // dispersion growth rate
    uint8_t allan_xpt = 11;             // Allan intercept, log2 seconds
    int kern_enable = 1;                // use the kernel loop when it is there
    int ntp_enable = 1;                 // discipline the clock at all
    int pps_enable = 0;                 // ask the kernel for PPS discipline
    double clock_codec = 0;             // audio-codec frequency correction

    // Discipline state.
    int state = S_NONE;
    double clock_offset = 0;
    double last_offset = 0;
    uint32_t clock_epoch = 0;
    double clock_jitter = 0;
    double clock_stability = 0;
    double drift_comp = 0;
    int freq_cnt = 0;
    double init_drift_comp = 0;
    int loop_started = 0;
    int tc_counter = 0;
    int pll_control = 0;
    int pll_status = 0;

    // Huff-n'-puff delay filter.
    double* sys_huffpuff = nullptr;
    int sys_hufflen = 0;
    int sys_huffptr = 0;
    double sys_mindly = 0;
};
extern loopfilter_state loopfilter;

inline double& clock_max = loopfilter.clock_max;
inline double& clock_minstep = loopfilter.clock_minstep;
inline double& clock_panic = loopfilter.clock_panic;
inline double& clock_phi = loopfilter.clock_phi;
inline uint8_t& allan_xpt = loopfilter.allan_xpt;
inline int& kern_enable = loopfilter.kern_enable;
inline int& ntp_enable = loopfilter.ntp_enable;
inline int& pps_enable = loopfilter.pps_enable;
inline double& clock_codec = loopfilter.clock_codec;
inline int& state = loopfilter.state;
inline double& clock_offset = loopfilter.clock_offset;
inline double& last_offset = loopfilter.last_offset;
inline uint32_t& clock_epoch = loopfilter.clock_epoch;
inline double& clock_jitter = loopfilter.clock_jitter;
inline double& clock_stability = loopfilter.clock_stability;
inline double& drift_comp = loopfilter.drift_comp;
inline int& freq_cnt = loopfilter.freq_cnt;
inline double& init_drift_comp = loopfilter.init_drift_comp;
inline int& loop_started = loopfilter.loop_started;
inline int& tc_counter = loopfilter.tc_counter;
inline int& pll_control = loopfilter.pll_control;
inline int& pll_status = loopfilter.pll_status;
inline double*& sys_huffpuff = loopfilter.sys_huffpuff;
inline int& sys_hufflen = loopfilter.sys_hufflen;
inline int& sys_huffptr = loopfilter.sys_huffptr;
inline double& sys_mindly = loopfilter.sys_mindly;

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
