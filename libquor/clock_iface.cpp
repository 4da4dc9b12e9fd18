// The host's clock behind the clock interface, and the switch that lets
// tests install a simulated one.
#include "quor/clock_iface.h"

namespace {

class real_clock final : public clock_iface {
  public:
    int clock_gettime(clockid_t clk, struct timespec* ts) override {
        return ::clock_gettime(clk, ts);
    }
    int clock_settime(clockid_t clk, const struct timespec* ts) override {
        return ::clock_settime(clk, ts);
    }
    int adjtime(const struct timeval* delta, struct timeval* olddelta) override {
        return ::adjtime(delta, olddelta);
    }
    int settimeofday(const struct timeval* tv, const struct timezone* tz) override {
        return ::settimeofday(tv, tz);
    }
    int ntp_adjtime(struct timex* tx) override { return ::ntp_adjtime(tx); }
    bool is_kernel_clock() override { return true; }
};

// Constant-initialised: the clock is also read from signal handlers, where
// a guarded first-use initialisation would not be safe.
constinit real_clock host_clock;
constinit clock_iface* installed = nullptr;

} // namespace

clock_iface& real_clock_iface() {
    return host_clock;
}

clock_iface& sys_clock_iface() {
    return installed != nullptr ? *installed : real_clock_iface();
}

clock_iface* set_clock_iface(clock_iface* replacement) {
    clock_iface* old = installed;
    installed = replacement;
    return old;
}

time_t clock_time(time_t* t) {
    timespec ts{};
    const time_t now = sys_clock_iface().clock_gettime(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : -1;
    if (t != nullptr) *t = now;
    return now;
}
