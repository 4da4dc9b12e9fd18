// The end of the benchmark timers (startline, firstreply): the median of
// the runs that gave a time.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

// Prints "median X.XXX ms" over times (or "median none"); the timer's exit
// status: 0 when each of the runs gave a time, else 1.
inline int print_median(std::vector<double> times, long runs) {
    if (times.empty()) {
        std::printf("median none\n");
        return 1;
    }
    std::sort(times.begin(), times.end());
    const size_t m = times.size() / 2;
    const double median = times.size() % 2 ? times[m] : (times[m - 1] + times[m]) / 2;
    std::printf("median %.3f ms\n", median);
    return static_cast<long>(times.size()) == runs ? 0 : 1;
}

} // namespace bench
