// A test clock that refuses to be set, as the sandbox and an unprivileged
// host do: every setting call fails with EPERM and is counted. A test
// derives from it and gives the reading.
#pragma once

#include <cerrno>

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
