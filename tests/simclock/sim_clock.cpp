// The simulated clock for unit tests; see sim_clock.h.
#include "sim_clock.h"

#include <cerrno>
#include <cmath>

namespace simclock {

namespace {

// Answers the clock interface's calls from a kernel model and base_ns, a counter that moves only
// in advance_ns. Each of the five calls counts itself first, then returns -1 with the errno
// planted in fail, if nonzero, before the model is touched. Otherwise it passes base_ns to the
// model, which works out what has happened since its last update. Model errors come back in a
// variable, and fail_with turns them into errno and -1.
int fail_with(int err) {
    errno = err;
    return -1;
}

// Division truncates toward zero, so a negative time borrows a second to keep tv_nsec in
// 0..999999999: -1 ns becomes -1 s and 999999999 ns.
void to_timespec(int64_t ns, struct timespec* ts) {
    int64_t sec = ns / ns_per_s;
    int64_t sub = ns % ns_per_s;
    if (sub < 0) {
        sub += ns_per_s;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = sub;
}

bool is_realtime(clockid_t clk) {
    return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE;
}

} // namespace

sim_clock::sim_clock(double start_unix, double drift_ppm)
    : kernel(sim_kernel::start(0, std::llround(start_unix * 1e9), drift_ppm)) {}

void sim_clock::advance(double seconds) {
    advance_ns(std::llround(seconds * 1e9));
}

void sim_clock::advance_ns(int64_t ns) {
    // Zero and negative steps are ignored, which keeps the base clock monotonic.
    if (ns > 0) base_ns += ns;
}

void sim_clock::jump(double seconds) {
    kernel.settime(base_ns, now_ns() + std::llround(seconds * 1e9));
}

int sim_clock::clock_gettime(clockid_t clk, struct timespec* ts) {
    ++calls.clock_gettime;
    if (fail.clock_gettime != 0) return fail_with(fail.clock_gettime);
    if (is_realtime(clk))
        to_timespec(now_ns(), ts);
    else if (clk == CLOCK_TAI)
        to_timespec(now_ns() + kernel.tai * ns_per_s, ts);
    else
        to_timespec(base_ns, ts);
    return 0;
}

int sim_clock::clock_settime(clockid_t clk, const struct timespec* ts) {
    ++calls.clock_settime;
    if (fail.clock_settime != 0) return fail_with(fail.clock_settime);
    if (clk != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= ns_per_s)
        return fail_with(EINVAL);
    return kernel.settime(base_ns, static_cast<int64_t>(ts->tv_sec) * ns_per_s + ts->tv_nsec);
}

int sim_clock::adjtime(const struct timeval* delta, struct timeval* olddelta) {
    ++calls.adjtime;
    // The request is recorded before the planted failure, so a test can inspect what was asked
    // even when the call is refused.
    last_adjtime_null = delta == nullptr;
    if (delta != nullptr) last_adjtime = *delta;
    if (fail.adjtime != 0) return fail_with(fail.adjtime);
    int err = 0;
    if (kernel.adjtime(base_ns, delta, olddelta, &err) < 0) return fail_with(err);
    return 0;
}

int sim_clock::settimeofday(const struct timeval* tv, const struct timezone*) {
    ++calls.settimeofday;
    if (fail.settimeofday != 0) return fail_with(fail.settimeofday);
    if (tv == nullptr) return 0;
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return fail_with(EINVAL);
    return kernel.settime(base_ns,
                          static_cast<int64_t>(tv->tv_sec) * ns_per_s + tv->tv_usec * 1000);
}

int sim_clock::ntp_adjtime(struct timex* tx) {
    ++calls.ntp_adjtime;
    if (fail.ntp_adjtime != 0) return fail_with(fail.ntp_adjtime);
    int err = 0;
    const int rc = kernel.adjtimex(base_ns, tx, &err);
    // A non-negative result is the clock state, TIME_ERROR included, and goes back as it is.
    return rc < 0 ? fail_with(err) : rc;
}

} // namespace simclock
