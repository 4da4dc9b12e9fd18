// systime_probe: the library's clock access (get_systime, step_systime,
// adj_systime) against whatever clock the process has, for the e2e test
// under libsimclock.so.
//
//   systime_probe run OFFSET   expect the clock OFFSET s ahead, step and slew it
//   systime_probe refused      expect steps and slews to be refused, and go on
//   systime_probe kernel yes|no  expect the host's clock interface to be (or
//                              not be) the kernel's clock, whose datagram
//                              arrival stamps are then used
#include "quor/clock_iface.h"
#include "quor/fixed_point.h"
#include "quor/msyslog.h"
#include "quor/systime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

#include "host_clock.h"

namespace {

int failures = 0;
std::string tod_method;

void check(bool ok, const char* what, double v = 0) {
    std::printf("%s: %s (%.6f)\n", ok ? "ok" : "FAIL", what, v);
    if (!ok) ++failures;
}

// get_systime's offset from the host's clock.
double offset() {
    lfp now{};
    get_systime(&now);
    lfp host = lfp_from_double(host_now() + JAN_1970);
    lfp_sub(now, host);
    return lfp_to_double(now);
}

void run(double want) {
    check(std::fabs(offset() - want) < 0.5, "get_systime shows the offset", offset());
    set_tod_using = [](const char* name) { tod_method = name; };
    const double before = offset();
    check(step_systime(100.0) == 1, "step_systime works");
    check(std::fabs(offset() - before - 100.0) < 0.1, "the clock stepped 100 s", offset() - before);
    check(tod_method == "clock_settime", "set_tod_using names clock_settime");
    struct timespec t0 {
    }, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    check(adj_systime(0.001) == 1, "adj_systime works");
    struct timeval left {};
    sys_clock_iface().adjtime(nullptr, &left);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // At 500 us per second, no more than this can be done already, even
    // for a process descheduled in between.
    const double elapsed =
        static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
    const double done_at_most = std::fmax(elapsed, 0.2) * 500e-6;
    const double l = static_cast<double>(left.tv_sec) + left.tv_usec * 1e-6;
    check(l > 0.001 - done_at_most && l <= 0.001, "the slew is under way", l);
}

void refused() {
    check(step_systime(100.0) == 0, "step_systime is refused");
    check(adj_systime(0.001) == 0, "adj_systime is refused");
    check(std::fabs(offset()) < 0.5, "the clock did not move", offset());
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (!clock_setting_is_safe()) {
        std::fprintf(stderr, "systime_probe: run under libsimclock.so or the sandbox\n");
        return 2;
    }
    syslogit = 0;
    syslog_file = stderr;
    msyslog_include_timestamp = 0;
    init_systime();
    if (cmd == "run" && argc > 2)
        run(std::atof(argv[2]));
    else if (cmd == "refused")
        refused();
    else if (cmd == "kernel" && argc > 2)
        check(real_clock_iface().is_kernel_clock() == (std::strcmp(argv[2], "yes") == 0),
              "the clock interface tells whether it is the kernel's clock");
    else {
        std::fprintf(stderr, "usage: systime_probe run OFFSET | refused | kernel yes|no\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
