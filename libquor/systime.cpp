// System clock access: the fuzzed, monotonic reading of the clock, slews
// quantised to the clock tick, and steps through the first clock-setting
// call that works. Every system call goes through the clock interface.
#include "quor/systime.h"

#include "isc/assertions.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/iosignal.h" // using_sigio
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/ntp_random.h"
#include "quor/textconv.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

double sys_fuzz = 0.0;
long sys_fuzz_nsec = 0;
double sys_tick = 0.0;
int trunc_os_clock = 0;
double sys_residual = 0.0;
step_callback_t step_callback = nullptr;
set_tod_using_t set_tod_using = nullptr;
const char* const set_tod_used[4] = {"undetermined", "clock_settime", "settimeofday", "stime"};

namespace {

enum tod_method {
    TOD_UNDETERMINED = 0,
    TOD_CLOCK_SETTIME = 1,
    TOD_SETTIMEOFDAY = 2,
    TOD_STIME = 3
};

// A backward jump of the raw clock larger than this suspends the
// monotonic rules for one reading.
constexpr long backward_slack_ns = 50000000;
// Unix seconds the stepped-to time is unfolded near.
constexpr time_t step_pivot = 0x7FFFFFFF;

int systime_init_done = 0;
int lamport_violated = 0;
timespec ts_last{};    // the last raw reading
timespec ts_prev{};    // the previous adjusted reading
lfp lfp_prev{};        // the previous result; zero until the first
double dfuzz_prev = 0; // the fuzz of the previous result
int tod_remembered = TOD_UNDETERMINED;
// A host that refuses slews or steps refuses every one: say so once, and
// again only after one has worked.
bool adj_refusal_logged = false;
bool step_refusal_logged = false;

double tspec_seconds(timespec d) {
    return static_cast<double>(d.tv_sec) + 1e-9 * static_cast<double>(d.tv_nsec);
}

// A result not later than the previous one: tell how it happened.
void log_non_monotonic(timespec old_prev, timespec ts_min, timespec ts, double fuzz, lfp result) {
    lfp diff = lfp_prev;
    lfp_sub(diff, result);
    msyslog(LOG_ERR, "ts_prev %s ts_min %s", tspectoa(old_prev), tspectoa(ts_min));
    msyslog(LOG_ERR, "ts %s", tspectoa(ts));
    msyslog(LOG_ERR, "sys_fuzz %ld nsec, prior fuzz %.9f", sys_fuzz_nsec, dfuzz_prev);
    msyslog(LOG_ERR, "this fuzz %.9f", fuzz);
    msyslog(LOG_ERR, "prev get_systime 0x%x.%08x is %.9f later than 0x%x.%08x", lfp_prev.seconds,
            lfp_prev.fraction, lfp_to_double(diff), result.seconds, result.fraction);
}

// Raises ts to the floor (previous adjusted reading plus the fuzz) unless
// the clock went back; a floor a second or more ahead is fatal.
void apply_floor(timespec& ts, timespec& old_prev, timespec& ts_min) {
    ts_min = add_tspec_ns(ts_prev, sys_fuzz_nsec);
    if (cmp_tspec(ts, ts_min) < 0) {
        const timespec d = sub_tspec(ts_min, ts);
        if (d.tv_sec > 0 && !lamport_violated) {
            msyslog(LOG_ERR, "get_systime Lamport advance exceeds one second (%.9f)",
                    tspec_seconds(d));
            std::exit(1);
        }
        if (!lamport_violated) ts = ts_min;
    }
    old_prev = ts_prev;
    ts_prev = ts;
}

// The whole part of a non-negative x that stands for a count: products and
// quotients of tick lengths land a few units of rounding below the whole
// number they mean (15 x 1e-6 x 1e6 is 14.999999999999998), and plain
// truncation would then lose a whole tick or microsecond.
long whole_count(double x) {
    return static_cast<long>(std::floor(x + x * (8 * DBL_EPSILON)));
}

// A tick of zero (not yet measured) cannot serve as a quantum.
void truncate_to_tick(timespec* ts) {
    if (trunc_os_clock && sys_tick > 0) {
        const long ticks = whole_count(static_cast<double>(ts->tv_nsec) * 1e-9 / sys_tick);
        ts->tv_nsec = whole_count(static_cast<double>(ticks) * 1e9 * sys_tick);
    }
}

// The stamp in NTP time, dithered below the reading granularity; returns
// the dither added.
double fuzzed_stamp(timespec ts, lfp* out) {
    lfp result = tspec_stamp_to_lfp(ts);
    const double fuzz = static_cast<double>(ntp_random()) * 2.0 / LFP_SCALE * sys_fuzz;
    lfp_add(result, lfp_from_double(fuzz));
    *out = result;
    return fuzz;
}

} // namespace

void init_systime() {
    lamport_violated = 0;
    ts_last = {};
    ts_prev = {};
    lfp_prev = {};
    dfuzz_prev = 0;
    sys_residual = 0;
    tod_remembered = TOD_UNDETERMINED;
    adj_refusal_logged = false;
    step_refusal_logged = false;
    systime_init_done = 1;
}

void set_sys_fuzz(double fuzz) {
    INSIST(fuzz >= 0.0);
    INSIST(fuzz <= 1.0);
    sys_fuzz = fuzz;
    sys_fuzz_nsec = static_cast<long>(fuzz * 1e9 + 0.5);
}

void get_ostime(timespec* ts) {
    if (sys_clock_iface().clock_gettime(CLOCK_REALTIME, ts) < 0) {
        const int err = errno;
        msyslog(LOG_ERR, "read system clock failed: %m (%d)", err);
        std::exit(1);
    }
    truncate_to_tick(ts);
}

void get_systime(lfp* now) {
    timespec ts{};
    get_ostime(&ts);
    REQUIRE(systime_init_done);

    if (cmp_tspec(add_tspec_ns(ts, backward_slack_ns), ts_last) < 0) lamport_violated = 1;
    ts_last = ts;

    // In a signal handler (using_sigio) only the backward check above may
    // touch the shared state.
    timespec old_prev{}, ts_min{};
    if (!using_sigio) apply_floor(ts, old_prev, ts_min);

    lfp result{};
    const double fuzz = fuzzed_stamp(ts, &result);

    if (!using_sigio) {
        if (!lfp_is_zero(lfp_prev) && !lamport_violated && !lfp_gt_unsigned(result, lfp_prev) &&
            sys_fuzz > 0.0)
            log_non_monotonic(old_prev, ts_min, ts, fuzz, result);
        lfp_prev = result;
        dfuzz_prev = fuzz;
        lamport_violated = 0;
    }
    *now = result;
}

bool kernel_stamp_to_systime(timespec stamp, lfp* when) {
    if (!sys_clock_iface().is_kernel_clock()) return false;
    truncate_to_tick(&stamp);
    fuzzed_stamp(stamp, when);
    return true;
}

int adj_systime(double offset) {
    if (offset == 0.0) return 1;
    double d = offset + sys_residual;
    const bool negative = d < 0;
    if (negative) d = -d;
    long seconds = static_cast<long>(d);
    d -= static_cast<double>(seconds);

    const double quantum = sys_tick > sys_fuzz ? sys_tick : 1e-6;
    const auto ticks = static_cast<long>(d / quantum + 0.5);
    long micros = whole_count(static_cast<double>(ticks) * quantum * 1e6);
    sys_residual = d - static_cast<double>(micros) / 1e6;
    if (negative) {
        seconds = -seconds;
        micros = -micros;
        sys_residual = -sys_residual;
    }

    if (seconds != 0 || micros != 0) {
        timeval adjtv{};
        adjtv.tv_sec = seconds;
        adjtv.tv_usec = micros;
        if (sys_clock_iface().adjtime(&adjtv, nullptr) < 0) {
            if (!adj_refusal_logged) msyslog(LOG_ERR, "adj_systime: %m");
            adj_refusal_logged = true;
            return 0;
        }
        adj_refusal_logged = false;
    }
    return 1;
}

int step_systime(double step) {
    lfp offset = lfp_from_double(step);
    lfp_add(offset, lfp_from_double(sys_residual));

    // From the reading to the setting nothing may block.
    timespec ts{};
    get_ostime(&ts);
    lfp target = tspec_stamp_to_lfp(ts);
    lfp_add(target, offset);
    timeval tv = lfp_stamp_to_tval(target, &step_pivot);
    if (ntp_set_tod(&tv, nullptr) != 0) {
        if (!step_refusal_logged) msyslog(LOG_ERR, "step-systime: %m");
        step_refusal_logged = true;
        return 0;
    }
    step_refusal_logged = false;

    sys_residual = 0;
    lamport_violated = step < 0;
    if (step_callback != nullptr) step_callback();
    return 1;
}

namespace {

bool may_try(int method) {
    return tod_remembered == TOD_UNDETERMINED || tod_remembered == method;
}

void remember_if_first(int method, int rc) {
    if (tod_remembered == TOD_UNDETERMINED && rc == 0) tod_remembered = method;
}

} // namespace

int ntp_set_tod(timeval* tv, void* tz) {
    if (debug >= 1) mprintf("In ntp_set_tod\n");
    int rc = -1;
    int saved_errno = 0;
    clock_iface& clk = sys_clock_iface();

    if (may_try(TOD_CLOCK_SETTIME)) {
        timespec ts{};
        ts.tv_sec = tv->tv_sec;
        ts.tv_nsec = tv->tv_usec * 1000;
        errno = 0;
        rc = clk.clock_settime(CLOCK_REALTIME, &ts);
        saved_errno = errno;
        if (debug >= 1) mprintf("ntp_set_tod: clock_settime: %d %m\n", rc);
        remember_if_first(TOD_CLOCK_SETTIME, rc);
    }
    if (rc != 0 && may_try(TOD_SETTIMEOFDAY)) {
        // A slew still running would carry on from the new time.
        const timeval zero{};
        clk.adjtime(&zero, nullptr);
        errno = 0;
        rc = clk.settimeofday(tv, static_cast<const struct timezone*>(tz));
        saved_errno = errno;
        if (debug >= 1) mprintf("ntp_set_tod: settimeofday: %d %m\n", rc);
        remember_if_first(TOD_SETTIMEOFDAY, rc);
    }
    // The third method, stime, does not exist on this platform: the two
    // calls above cover every clock it could set.

    errno = saved_errno;
    if (debug >= 1)
        mprintf("ntp_set_tod: Final result: %s: %d %m\n", set_tod_used[tod_remembered], rc);
    if (rc == 0 && set_tod_using != nullptr) {
        set_tod_using(set_tod_used[tod_remembered]);
        set_tod_using = nullptr;
    }
    if (rc != 0) errno = saved_errno;
    return rc;
}
