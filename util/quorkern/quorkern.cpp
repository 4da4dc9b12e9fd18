// quorkern: reads the kernel clock discipline's state, applies the
// requested changes with one ntp_adjtime call and prints what the kernel
// returned.
#include "quorkern.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "quor/clock_iface.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/ntp_getopt.h"
#include "quor/textconv.h"

namespace quorkern {

namespace {

constexpr const char* kOptionString = "MNT:cde:f:hm:o:rs:t:";
constexpr int kUsageTimeConstMax = 64; // the limit the usage text names
constexpr int kCostReadings = 20;      // ntp_gettime calls timed by -c

class system_calls final : public kernel_calls {
  public:
    int get_time(struct ntptimeval* ntv) override { return ::ntp_gettime(ntv); }
    int adjust(struct timex* tx) override { return sys_clock_iface().ntp_adjtime(tx); }
};
constinit system_calls host_calls;

// Negative once a kernel call trapped with SIGSYS or failed with ENOSYS.
volatile sig_atomic_t pll_control = 0;
// The protected call point that pll_trap jumps back to, while armed.
sigjmp_buf pll_env;
volatile sig_atomic_t pll_armed = 0;

void pll_trap(int) {
    pll_control = pll_control - 1;
    if (pll_armed) siglongjmp(pll_env, 1);
}

// Runs call from a protected point: a SIGSYS during it comes back here.
// Whatever call changes must not live in registers (volatile or static).
template <typename Call> void protected_call(Call&& call) {
    if (sigsetjmp(pll_env, 1) == 0) {
        pll_armed = 1;
        call();
    }
    pll_armed = 0;
}

struct quorkern_options {
    bool cost = false;    // -c: time twenty ntp_gettime calls
    bool rawtime = false; // -r: also the raw time stamps
    struct timex ntx {};  // what the final ntp_adjtime sets
};

// ppm as the kernel's scaled frequency (65536 per ppm), truncated toward
// zero; beyond the range of long it saturates.
long to_scaled_ppm(const char* text) {
    const double v = std::trunc(std::atof(text) * 65536.0);
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return LONG_MAX;
    if (v <= -9.2e18) return LONG_MIN;
    return long(v);
}

void usage() {
    std::fprintf(stderr,
                 "usage: %s [-%s]\n\n%s%s%s"
                 "-c\t\tdisplay the time taken to call ntp_gettime (us)\n"
                 "-e esterror\testimate of the error (us)\n"
                 "-f frequency\tFrequency error (-500 .. 500) (ppm)\n"
                 "-h\t\tdisplay this help info\n"
                 "-m maxerror\tmax possible error (us)\n"
                 "-o offset\tcurrent offset (ms)\n"
                 "-r\t\tprint the unix and NTP time raw\n"
                 "-s status\tSet the status bits\n"
                 "-t timeconstant\tlog2 of PLL time constant (0 .. %d)\n",
                 progname, kOptionString, "", "", "", kUsageTimeConstMax);
}

// False on a usage error.
bool parse_options(int argc, char** argv, quorkern_options& opt) {
    init_ntp_getopt();
    bool ok = true;
    for (int c; (c = ntp_getopt(argc, argv, kOptionString)) != -1;) {
        struct timex& ntx = opt.ntx;
        switch (c) {
        case 'c':
            opt.cost = true;
            break;
        case 'e':
            ntx.modes |= ADJ_ESTERROR;
            ntx.esterror = ntp_optatoi(ntp_optarg);
            break;
        case 'f':
            ntx.modes |= ADJ_FREQUENCY;
            ntx.freq = to_scaled_ppm(ntp_optarg);
            break;
        case 'm':
            ntx.modes |= ADJ_MAXERROR;
            ntx.maxerror = ntp_optatoi(ntp_optarg);
            break;
        case 'o':
            ntx.modes |= ADJ_OFFSET;
            ntx.offset = ntp_optatoi(ntp_optarg);
            break;
        case 'r':
            opt.rawtime = true;
            break;
        case 's':
            ntx.modes |= ADJ_STATUS;
            ntx.status = int(ntp_optatoi(ntp_optarg));
            if (ntx.status < 0 || ntx.status > 255) ok = false;
            break;
        case 't':
            ntx.modes |= ADJ_TIMECONST;
            ntx.constant = ntp_optatoi(ntp_optarg);
            break;
        default: // M, N, T, d, h and unknown letters
            ok = false;
            break;
        }
    }
    return ok && ntp_optind >= argc;
}

// A sub-second count in microseconds, whatever the kernel's unit.
long micros(long sub, bool nano) {
    return nano ? sub / 1000 : sub;
}
double micros(double v, bool nano) {
    return nano ? v / 1000.0 : v;
}

// The -c readings, kept until the kernel's unit is known.
struct cost_readings {
    long usec[kCostReadings] = {};
};

// Step 3: twenty readings from a protected point (r is the caller's
// static, so what was read before a trap stays).
void read_cost(kernel_calls& calls, cost_readings& r) {
    protected_call([&] {
        for (int i = 0; i < kCostReadings && pll_control >= 0; ++i) {
            struct ntptimeval ntv {};
            calls.get_time(&ntv);
            r.usec[i] = ntv.time.tv_usec;
        }
    });
}

void print_cost(const cost_readings& r, bool nano) {
    std::printf("[ us %06d:", int(micros(r.usec[0], nano)));
    for (int i = 1; i < kCostReadings; ++i)
        std::printf(" %d", int(micros(r.usec[i], nano) - micros(r.usec[i - 1], nano)));
    std::printf(" ]\n");
}

// Steps 4 and 5: one reading of each call from a protected point. Returns
// the status bits of the pure read (0 when it failed).
int probe_kernel(kernel_calls& calls) {
    static struct timex ntx; // static: the jump may not leave it undefined
    ntx = {};
    protected_call([&] {
        struct ntptimeval ntv {};
        if (calls.get_time(&ntv) < 0 && errno == ENOSYS) pll_control = pll_control - 1;
    });
    protected_call([&] {
        ntx.modes = 0;
        if (calls.adjust(&ntx) < 0) {
            if (errno == ENOSYS) pll_control = pll_control - 1;
            ntx.status = 0;
        }
    });
    return ntx.status;
}

// Step 7: the time block, or the failure of ntp_gettime.
void print_time(kernel_calls& calls, bool nano, bool rawtime) {
    struct ntptimeval ntv {};
    const int code = calls.get_time(&ntv);
    if (code < 0) {
        std::perror("ntp_gettime() call fails");
        return;
    }
    long usec = micros(ntv.time.tv_usec, nano);
    if (usec < 0 || usec >= MICROS_PER_SEC) usec = 0; // a kernel out of its range
    std::printf("ntp_gettime() returns code %d (%s)\n", code, timex_state(code));
    lfp ts{uint32_t(ntv.time.tv_sec) + JAN_1970,
           uint32_t(((uint64_t(usec) << 32) + 500000) / 1000000)};
    ts.fraction = (ts.fraction + 2048) & ~uint32_t{0xFFF};
    std::printf("  time %s, (.%0*d),\n", prettydate(&ts), 6, int(usec));
    std::printf("  maximum error %lu us, estimated error %lu us", (unsigned long)ntv.maxerror,
                (unsigned long)ntv.esterror);
    if (rawtime) {
        const time_t secs = ntv.time.tv_sec;
        const char* text = std::ctime(&secs);
        std::printf("  quorkern=%x.%x unixtime=%x.%0*d %s", ts.seconds, ts.fraction,
                    unsigned(ntv.time.tv_sec), 6, int(usec), text != nullptr ? text : "\n");
    }
    std::printf("\n");
}

// Step 9 and 10: the state the kernel returned from the final call.
void print_state(int code, const struct timex& ntx) {
    const bool nano = (ntx.status & STA_NANO) != 0;
    const int shift = ntx.shift < 0 ? 0 : (ntx.shift > 30 ? 30 : int(ntx.shift));
    std::printf("ntp_adjtime() returns code %d (%s)\n", code, timex_state(code));
    std::printf("  modes %s,\n", sprintb(unsigned(ntx.modes), timex_mode_bits));
    std::printf("  offset %.3f", micros(double(ntx.offset), nano));
    std::printf(" us, frequency %.3f ppm, interval %d s,\n", double(ntx.freq) / 65536.0,
                1 << shift);
    std::printf("  maximum error %lu us, estimated error %lu us,\n", (unsigned long)ntx.maxerror,
                (unsigned long)ntx.esterror);
    std::printf("  status %s,\n", sprintb(unsigned(ntx.status), timex_status_bits));
    std::printf("  time constant %lu, precision %.3f us, tolerance %.0f ppm,\n",
                (unsigned long)ntx.constant, double(ntx.precision),
                double(ntx.tolerance) / 65536.0);
    if (ntx.shift == 0) return;
    std::printf("  pps frequency %.3f ppm, stability %.3f ppm, jitter %.3f us,\n",
                double(ntx.ppsfreq) / 65536.0, double(ntx.stabil) / 65536.0,
                micros(double(ntx.jitter), nano));
    std::printf("  intervals %lu, jitter exceeded %lu, stability exceeded %lu, errors %lu.\n",
                (unsigned long)ntx.calcnt, (unsigned long)ntx.jitcnt, (unsigned long)ntx.stbcnt,
                (unsigned long)ntx.errcnt);
}

// Puts the SIGSYS action back: false (after the report) when it fails.
bool restore_sigsys(const struct sigaction& saved) {
    if (sigaction(SIGSYS, &saved, nullptr) == 0) return true;
    std::perror("sigaction() fails to restore SIGSYS trap");
    return false;
}

int run(int argc, char** argv, kernel_calls& calls) {
    progname = argv[0];
    static quorkern_options opt;
    opt = quorkern_options{};
    if (!parse_options(argc, argv, opt)) {
        usage();
        return 2;
    }

    struct sigaction trap {};
    struct sigaction saved {};
    trap.sa_handler = pll_trap;
    sigemptyset(&trap.sa_mask);
    if (sigaction(SIGSYS, &trap, &saved) != 0) {
        std::perror("sigaction() fails to save SIGSYS trap");
        return 1;
    }
    pll_control = 0;

    static cost_readings cost;
    if (opt.cost) read_cost(calls, cost);
    const int status = probe_kernel(calls);
    const bool nano = (status & STA_NANO) != 0;

    if (pll_control < 0) {
        std::printf("NTP user interface routines are not configured in this kernel.\n");
        return restore_sigsys(saved) ? 0 : 1;
    }
    if (opt.cost) print_cost(cost, nano);

    print_time(calls, nano, opt.rawtime);

    struct timex ntx = opt.ntx;
    const int code = calls.adjust(&ntx);
    if (code < 0) {
        std::perror(errno == EPERM ? "Must be root to set kernel values\nntp_adjtime() call fails"
                                   : "ntp_adjtime() call fails");
        restore_sigsys(saved);
        return 1; // the kernel refused: nothing was set
    }
    print_state(code, ntx);
    return 0;
}

} // namespace

kernel_calls& system_kernel_calls() {
    return host_calls;
}

int quorkernmain(int argc, char** argv, kernel_calls& calls) {
    const int status = run(argc, argv, calls);
    std::fflush(stdout);
    return status;
}

} // namespace quorkern
