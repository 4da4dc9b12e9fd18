// A clock for the fuzz targets: always reads the same moment and refuses
// every setting, so a run depends on its input alone.
#pragma once

#include "quor/clock_iface.h"

class FixedClock : public clock_iface {
  public:
    int clock_gettime(clockid_t, struct timespec* ts) override {
        ts->tv_sec = 1800000000;
        ts->tv_nsec = 0;
        return 0;
    }
    int clock_settime(clockid_t, const struct timespec*) override { return -1; }
    int adjtime(const struct timeval*, struct timeval*) override { return -1; }
    int settimeofday(const struct timeval*, const struct timezone*) override { return -1; }
    int ntp_adjtime(struct timex*) override { return -1; }
};
