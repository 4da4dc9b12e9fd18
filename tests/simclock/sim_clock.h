// A simulated clock behind the clock interface, for unit tests: time moves
// only when the test advances it, calls are counted, and each call can be
// made to fail with a chosen errno.
#pragma once

#include "quor/clock_iface.h"
#include "sim_kernel.h"

#include <cstdint>

namespace simclock {

class sim_clock : public clock_iface {
  public:
    // Starts at the given Unix time (seconds) with the oscillator's own
    // frequency error in PPM.
    explicit sim_clock(double start_unix = 1.8e9, double drift_ppm = 0.0);

    // Lets time pass on the base (monotonic) clock.
    void advance(double seconds);
    void advance_ns(int64_t ns);

    int64_t now_ns() const { return kernel.now(base_ns); }
    double now() const { return static_cast<double>(now_ns()) / 1e9; }
    // Moves the virtual clock without counting a call (as an outside event,
    // for example another program stepping it back).
    void jump(double seconds);

    struct failures {
        int clock_gettime = 0; // errno to fail with; 0 works
        int clock_settime = 0;
        int adjtime = 0;
        int settimeofday = 0;
        int ntp_adjtime = 0;
    };
    struct counts {
        int clock_gettime = 0;
        int clock_settime = 0;
        int adjtime = 0;
        int settimeofday = 0;
        int ntp_adjtime = 0;
    };
    failures fail;
    counts calls;
    struct timeval last_adjtime {}; // the delta of the last adjtime call
    bool last_adjtime_null = false;

    sim_kernel kernel;
    int64_t base_ns = 0;
    // What is_kernel_clock answers: a test may let this clock pass for the
    // kernel's, whose arrival stamps are then taken as its readings.
    bool kernel_clock = false;
    bool is_kernel_clock() override { return kernel_clock; }

    int clock_gettime(clockid_t clk, struct timespec* ts) override;
    int clock_settime(clockid_t clk, const struct timespec* ts) override;
    int adjtime(const struct timeval* delta, struct timeval* olddelta) override;
    int settimeofday(const struct timeval* tv, const struct timezone* tz) override;
    int ntp_adjtime(struct timex* tx) override;
};

} // namespace simclock
