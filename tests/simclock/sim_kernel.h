// A model of the kernel's time keeping: a virtual CLOCK_REALTIME driven by
// a base clock (nanoseconds), with the kernel's slew, frequency, phase-lock
// loop, error estimates, status bits and leap second.
//
// The state is a plain record so that readers can copy it lock-free; now()
// is a pure function of the state and the base time. Writers first call
// rebase() to fold the time passed into the state.
#pragma once

#include <cstdint>
#include <sys/time.h>
#include <sys/timex.h>

namespace simclock {

inline constexpr int64_t ns_per_s = 1000000000;
inline constexpr double slew_rate = 500e-6;        // adjtime: 500 us per second
inline constexpr double max_freq_ppm = 500.0;      // frequency clamp
inline constexpr int64_t max_phase_ns = 500000000; // PLL offset clamp, 0.5 s
inline constexpr long max_error_us = 16000000;     // error limit, 16 s
inline constexpr int shift_pll = 2;
inline constexpr int shift_fll = 2;
inline constexpr int64_t fll_min_s = 256;  // shortest FLL interval
inline constexpr int64_t pll_max_s = 2048; // longest PLL interval
inline constexpr int max_tc = 10;
inline constexpr long default_tick_us = 10000; // 100 ticks per second

struct sim_kernel {
    int64_t base_ref = 0; // base time of the last rebase
    int64_t virt_ref = 0; // virtual time (ns since 1970) at base_ref
    double drift_ppm = 0; // the oscillator's own error, not visible in timex
    double freq_ppm = 0;  // kernel frequency correction
    long tick_us = default_tick_us;
    int64_t slew_ns = 0; // adjtime offset still to slew
    int64_t pll_ns = 0;  // PLL phase offset still to apply
    double maxerror_us = max_error_us;
    double esterror_us = max_error_us;
    int status = STA_UNSYNC;
    long time_constant = 0; // effective loop time constant (0 .. 10)
    int64_t pll_ref_s = 0;  // virtual seconds of the last PLL update, 0 none
    int tai = 0;
    int state = TIME_OK;
    int64_t leap_at = 0; // virtual ns at which the leap happens, 0 none

    // Starts at virtual time start_ns when the base clock reads base_ns.
    static sim_kernel start(int64_t base_ns, int64_t start_ns, double drift_ppm);

    int64_t now(int64_t base_ns) const;
    void rebase(int64_t base_ns);

    // The system calls, each -1 with *err set on failure.
    int settime(int64_t base_ns, int64_t virt_ns);
    int adjtime(int64_t base_ns, const struct timeval* delta, struct timeval* olddelta, int* err);
    int adjtimex(int64_t base_ns, struct timex* tx, int* err);

  private:
    double rate_ppm() const;
    int64_t slew_done(int64_t dt) const;
    int64_t pll_done(int64_t dt) const;
    int64_t raw_now(int64_t base_ns) const;
    void pll_update(int64_t offset_ns);
    void set_status(int new_status);
    void arm_leap();
    int clock_state() const;
    bool set_modes(struct timex* tx, int* err);
    void report(struct timex* tx) const;
};

} // namespace simclock
