// A test clock that refuses to be set, as the sandbox and an unprivileged
// host do: every setting call fails with EPERM and is counted. A test
// derives from it and gives the reading.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "quor/clock_iface.h"

class refusing_clock : public clock_iface {
  public:
    int settime_calls = 0;

    int clock_settime(clockid_t, const timespec*) override { return refuse(); }
    int adjtime(const timeval*, timeval*) override { return refuse(); }
    int settimeofday(const timeval*, const struct timezone*) override { return refuse(); }
    int ntp_adjtime(struct timex*) override { return refuse(); }

  protected:
    ~refusing_clock() = default;

  private:
    int refuse() {
        ++settime_calls;
        errno = EPERM;
        return -1;
    }
};

// One that moves on by a millisecond at every reading, from a start in
// Unix seconds, so that each time stamp of a packet is told apart.
class ticking_clock final : public refusing_clock {
  public:
    int64_t ns;

    explicit ticking_clock(int64_t unix_seconds) : ns(unix_seconds * 1000000000LL) {}
    int clock_gettime(clockid_t, timespec* ts) override {
        ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
        ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
        ns += 1000000;
        return 0;
    }
};
