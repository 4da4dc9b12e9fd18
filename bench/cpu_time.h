// CPU time of the benchmarks that time a function in-process: the process's
// CPU clock, and the best of several runs of a function.
#pragma once

#include <algorithm>
#include <ctime>

namespace bench {

inline double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least CPU time, in seconds, of rounds runs of fn.
template <class Fn> double best_seconds(int rounds, Fn fn) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = cpu_now();
        fn();
        best = std::min(best, cpu_now() - t0);
    }
    return best;
}

} // namespace bench
