// The clock interface: every read, slew and step of the system clock goes
// through one object, so tests can put a simulated clock in its place.
#pragma once

#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

// Each method behaves as the system call of the same name: 0 (or the
// clock state, for ntp_adjtime) on success, -1 with errno on failure.
// Never deleted through this interface: its destructor is trivial, so the
// host's clock object needs no run-time construction or destruction.
class clock_iface {
  public:
    virtual int clock_gettime(clockid_t clk, struct timespec* ts) = 0;
    virtual int clock_settime(clockid_t clk, const struct timespec* ts) = 0;
    virtual int adjtime(const struct timeval* delta, struct timeval* olddelta) = 0;
    virtual int settimeofday(const struct timeval* tv, const struct timezone* tz) = 0;
    virtual int ntp_adjtime(struct timex* tx) = 0;
    // True when CLOCK_REALTIME read here is the kernel's own clock, so a
    // time stamp the kernel takes (a datagram's arrival, SO_TIMESTAMPNS)
    // is a reading of this clock. Any other clock says no: its readers
    // then take their own reading instead of the kernel's stamp.
    virtual bool is_kernel_clock() { return false; }

  protected:
    ~clock_iface() = default;
};

// The host's clock, reached through the system calls: the kernel's clock.
// (A preloaded simulated clock moves the kernel's datagram stamps onto its
// own time, so it passes for the kernel's as well.)
clock_iface& real_clock_iface();

// The clock in use: the host's unless a test installed another.
clock_iface& sys_clock_iface();

// The whole seconds of the clock in use (CLOCK_REALTIME), as time() gives
// them: -1 when it cannot be read; stored in *t as well when t is given.
time_t clock_time(time_t* t = nullptr);

// Installs a replacement (not owned; it must outlive its use); null puts
// the host's clock back. Returns the one installed before (null = host).
clock_iface* set_clock_iface(clock_iface* replacement);
