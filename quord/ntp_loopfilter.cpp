// The clock discipline: a hybrid phase/frequency-locked loop that either
// slews the clock itself once a second or hands phase and frequency to the
// kernel's loop through ntp_adjtime (via the clock interface).
#include "ntp_loopfilter.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/timex.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control_server.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/status_text.h"
#include "quor/systime.h"
#include "quord.h"

loopfilter_state loopfilter;

namespace {

constexpr double CLOCK_AVG = 8;        // averaging constant of jitter and wander
constexpr double CLOCK_PLL = 16;       // PLL loop gain
constexpr double CLOCK_FLL = 0.25;     // FLL weight
constexpr double CLOCK_FLOOR = 0.0005; // phase floor, s
constexpr double CLOCK_PGATE = 4;      // poll gate
constexpr int CLOCK_LIMIT = 30;        // poll hysteresis limit
constexpr unsigned kern_modes =
    MOD_OFFSET | MOD_MAXERROR | MOD_ESTERROR | MOD_STATUS | MOD_TIMECONST;
static_assert(kern_modes == 0x3d);

// The module's private state, also put back by init_loopfilter.
struct loopfilter_private {
    int freq_settings = 0;         // initial frequencies received (drift file or configuration)
    std::vector<double> huff_ring; // storage behind sys_huffpuff
    struct timex ntv {};
    bool kernel_error_logged = false; // a refusing kernel is logged once
};
loopfilter_private priv;
int& freq_settings = priv.freq_settings;
std::vector<double>& huff_ring = priv.huff_ring;
struct timex& ntv = priv.ntv;
bool& kernel_error_logged = priv.kernel_error_logged;
sigjmp_buf env;
struct sigaction sigsys, newsigsys;
bool exit_hook_registered = false; // once per process, not per init

double log2_to_seconds(int exponent) {
    return std::ldexp(1.0, exponent);
}

// Double to int, truncated toward zero, without overflow (NaN gives 0).
int to_int_saturated(double d) {
    if (!(d == d)) return 0;
    return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
}

double clamp_freq(double f) {
    return std::clamp(f, -NTP_MAXFREQ, NTP_MAXFREQ);
}

bool kernel_loop_in_use() {
    return pll_control && kern_enable;
}

// A failed kernel call leaves its record as it was written, so nothing of
// it may be taken as the kernel's answer; one message until it works again.
void note_kernel_result(int rc, const char* what) {
    if (rc != -1) {
        kernel_error_logged = false;
        return;
    }
    if (!kernel_error_logged) msyslog(LOG_ERR, "%s: ntp_adjtime() failed: %m", what);
    kernel_error_logged = true;
}

void pll_trap(int /*sig*/) {
    pll_control = 0;
    siglongjmp(env, 1);
}

// The first kernel call, with SIGSYS trapped: a kernel without the call
// raises it (or answers ENOSYS) and the daemon's own loop takes over. Any
// other refusal (EPERM where the clock may not be set) keeps the kernel
// loop: reading the kernel's state needs no privilege, and the setting
// calls that fail say so in their own messages.
void probe_kernel() {
    newsigsys.sa_handler = pll_trap;
    newsigsys.sa_flags = 0;
    sigemptyset(&newsigsys.sa_mask);
    if (sigaction(SIGSYS, &newsigsys, &sigsys) != 0) {
        msyslog(LOG_ERR, "sigaction() trap SIGSYS: %m");
        pll_control = 0;
        return;
    }
    if (sigsetjmp(env, 1) == 0) {
        const int rc = sys_clock_iface().ntp_adjtime(&ntv);
        if (rc == -1 && errno == ENOSYS)
            pll_control = 0;
        else
            note_kernel_result(rc, "start_kern_loop");
    }
    if (sigaction(SIGSYS, &sigsys, nullptr) != 0) {
        msyslog(LOG_ERR, "sigaction() restore SIGSYS: %m");
        pll_control = 0;
    }
}

[[noreturn]] void set_and_quit(double fp_offset) {
    if (std::fabs(fp_offset) > clock_max && clock_max > 0) {
        step_systime(fp_offset);
        msyslog(LOG_NOTICE, "quord: time set %+.6f s", fp_offset);
        std::printf("quord: time set %+.6fs\n", fp_offset);
    } else {
        adj_systime(fp_offset);
        msyslog(LOG_NOTICE, "quord: time slew %+.6f s", fp_offset);
        std::printf("quord: time slew %+.6fs\n", fp_offset);
    }
    record_loop_stats(fp_offset, drift_comp, clock_jitter, clock_stability, sys_poll);
    std::exit(0);
}

// The huff-n'-puff correction: half the excess of this delay over the
// minimum of the ring, towards zero offset.
double huffpuff_correction(double delay, double fp_offset) {
    double& slot = sys_huffpuff[sys_huffptr];
    if (delay < slot) slot = delay;
    if (delay < sys_mindly) sys_mindly = delay;
    double dtemp = (delay - sys_mindly) / 2;
    if (fp_offset > 0) dtemp = -dtemp;
    if (debug)
        mprintf("local_clock: size %d mindly %.6f huffpuff %.6f\n", sys_hufflen, sys_mindly, dtemp);
    return dtemp;
}

// One update of the discipline, kept while local_clock runs.
struct update {
    peer* p;
    loop_peer_info info;
    double offset;
    uint32_t mu; // seconds since the last update
    double freq; // working frequency
    int rval;    // result so far
};

enum class next { finish, kernel, frequency };

// S_FREQ: the frequency is measured directly from the offset once
// clock_minstep seconds have passed; before that the update is dropped
// (false).
bool measure_direct_freq(update& u) {
    if (u.mu < clock_minstep) {
        u.rval = 0;
        return false;
    }
    u.freq = direct_freq(u.offset);
    return true;
}

// Outlier: wait in S_SPIK, then step.  Returns the step to go on with,
// or sets u.rval and returns finish.
next outlier(update& u) {
    switch (state) {
    case S_SYNC:
        mprintf_event(S_SPIK, nullptr, "%+.6f s", u.offset);
        state = S_SPIK;
        u.rval = 0;
        return next::finish;
    case S_FREQ:
        if (!measure_direct_freq(u)) return next::finish;
        [[fallthrough]];
    case S_SPIK:
        if (u.mu < clock_minstep) {
            u.rval = 0;
            return next::finish;
        }
        [[fallthrough]];
    default:
        break;
    }
    // A step the host refuses leaves the clock (and the state) as it was:
    // nothing was stepped, so the caller must not restart everything.
    if (!step_systime(u.offset)) {
        u.rval = 0;
        return next::finish;
    }
    mprintf_event(EVNT_CLOCKRESET, nullptr, "%+.6f s", u.offset);
    reinit_timer();
    tc_counter = 0;
    clock_jitter = log2_to_seconds(sys_precision);
    u.rval = 2;
    if (state == S_NSET) {
        rstclock(S_FREQ, 0);
        return next::finish;
    }
    rstclock(S_SYNC, 0);
    return next::kernel;
}

void update_jitter(double fp_offset) {
    const double j = clock_jitter;
    const double d = std::max(std::fabs(fp_offset - last_offset), log2_to_seconds(sys_precision));
    clock_jitter = std::sqrt(j * j + (d * d - j * j) / CLOCK_AVG);
}

// The PLL/FLL update of the working frequency.
void pll_fll_update(update& u) {
    allow_panic = 0;
    if (freq_cnt == 0) {
        const double poll_s = log2_to_seconds(sys_poll);
        const double mu = static_cast<double>(u.mu);
        if (sys_poll >= allan_xpt)
            u.freq += (u.offset - clock_offset) / std::max(poll_s, mu) * CLOCK_FLL;
        const double etemp = std::min(log2_to_seconds(allan_xpt), mu);
        const double dtemp = 4 * CLOCK_PLL * poll_s;
        u.freq += u.offset * etemp / (dtemp * dtemp);
    }
    rstclock(S_SYNC, u.offset);
    if (std::fabs(u.offset) < CLOCK_FLOOR) freq_cnt = 0;
}

next inlier(update& u) {
    update_jitter(u.offset);
    switch (state) {
    case S_NSET:
        adj_systime(u.offset);
        rstclock(S_FREQ, u.offset);
        return next::kernel;
    case S_FREQ:
        if (!measure_direct_freq(u)) return next::finish;
        [[fallthrough]];
    default:
        pll_fll_update(u);
        return next::kernel;
    }
}

void set_pps_bits() {
    if (pps_enable) {
        if (!(pll_status & STA_PPSTIME)) report_event(EVNT_KERN, nullptr, "PPS enabled");
        ntv.status |= STA_PPSTIME | STA_PPSFREQ;
    } else if (pll_status & STA_PPSTIME) {
        report_event(EVNT_KERN, nullptr, "PPS disabled");
    }
}

long to_micros_rounded(double seconds) {
    return std::lround(seconds * 1e6); // half away from zero
}

unsigned long to_micros_truncated(double seconds) {
    const double us = seconds * 1e6;
    return us > 0 ? static_cast<unsigned long>(us) : 0;
}

void kernel_update(update& u) {
    ntv = {};
    ntv.modes = kern_modes;
    ntv.offset = to_micros_rounded(clock_offset);
    ntv.constant = sys_poll - 4;
    ntv.esterror = static_cast<long>(to_micros_truncated(clock_jitter));
    ntv.maxerror = static_cast<long>(to_micros_truncated(sys_rootdelay / 2 + sys_rootdisp));
    ntv.status = STA_PLL;
    set_pps_bits();
    if (sys_leap == 1)
        ntv.status |= STA_INS;
    else if (sys_leap == 2)
        ntv.status |= STA_DEL;
    const int rc = sys_clock_iface().ntp_adjtime(&ntv);
    const int err = errno;
    note_kernel_result(rc, "local_clock");
    if (rc == -1) return;
    if (rc == TIME_ERROR) {
        if (pps_enable && !(ntv.status & STA_PPSSIGNAL))
            report_event(EVNT_KERN, nullptr, "PPS no signal");
        if (debug >= 1) {
            errno = err;
            mprintf("kernel loop status (%s) %d %m\n",
                    k_st_flags(static_cast<uint32_t>(ntv.status)), err);
        }
    }
    pll_status = ntv.status;
    clock_offset = static_cast<double>(ntv.offset) / 1e6;
    u.freq = static_cast<double>(ntv.freq) / 65536e6;
    if (ntv.status & STA_PPSTIME) clock_jitter = static_cast<double>(ntv.jitter) / 1e6;
}

void frequency_update(const update& u) {
    if (std::fabs(u.freq) > NTP_MAXFREQ)
        msyslog(LOG_NOTICE, "frequency error %.0f PPM exceeds tolerance %.0f PPM", u.freq * 1e6,
                NTP_MAXFREQ * 1e6);
    const double wander = (u.freq - drift_comp) * (u.freq - drift_comp);
    drift_comp = clamp_freq(u.freq);
    const double s = clock_stability;
    clock_stability = std::sqrt(s * s + (wander - s * s) / CLOCK_AVG);
}

void poll_adapt(const loop_peer_info& info) {
    if (freq_cnt > 0) {
        tc_counter = 0;
    } else if (std::fabs(clock_offset) < CLOCK_PGATE * clock_jitter) {
        tc_counter += sys_poll;
        if (tc_counter > CLOCK_LIMIT) {
            tc_counter = CLOCK_LIMIT;
            if (sys_poll < info.maxpoll) {
                tc_counter = 0;
                sys_poll++;
            }
        }
    } else {
        tc_counter -= sys_poll << 1;
        if (tc_counter < -CLOCK_LIMIT) {
            tc_counter = -CLOCK_LIMIT;
            if (sys_poll > info.minpoll) {
                tc_counter = 0;
                sys_poll--;
            }
        }
    }
}

bool panic_gate(double fp_offset) {
    if (!(std::fabs(fp_offset) > clock_panic && clock_panic > 0 && !allow_panic)) return false;
    char text[81];
    std::snprintf(text, sizeof(text), "%+.0f s; set clock manually within %.0f s.", fp_offset,
                  clock_panic);
    report_event(EVNT_SYSFAULT, nullptr, text);
    return true;
}

} // namespace

void init_loopfilter() {
    loopfilter = loopfilter_state{};
    priv = loopfilter_private{};

    sys_poll = ntp_minpoll;
    clock_jitter = log2_to_seconds(sys_precision);
    freq_cnt = static_cast<int>(clock_minstep);
}

int local_clock_with(peer* p, const loop_peer_info& info, double fp_offset) {
    if (!ntp_enable) {
        record_loop_stats(fp_offset, drift_comp, clock_jitter, clock_stability, sys_poll);
        return 0;
    }
    if (panic_gate(fp_offset)) return -1;
    if (mode_quorset) set_and_quit(fp_offset);
    if (sys_huffpuff != nullptr) fp_offset += huffpuff_correction(info.delay, fp_offset);

    const uint8_t old_poll = sys_poll;
    sys_poll = std::min(std::max(sys_poll, info.minpoll), info.maxpoll);
    update u{p, info, fp_offset, static_cast<uint32_t>(current_time - clock_epoch), drift_comp, 1};

    const bool is_outlier = std::fabs(fp_offset) > clock_max && clock_max > 0;
    if ((is_outlier ? outlier(u) : inlier(u)) == next::finish) return u.rval;

    if (kernel_loop_in_use() && freq_cnt == 0) kernel_update(u);
    frequency_update(u);
    poll_adapt(info);
    if (sys_poll != old_poll && p != nullptr) // none when driven without an association
        poll_update(p, sys_poll);

    record_loop_stats(clock_offset, drift_comp, clock_jitter, clock_stability, sys_poll);
    if (debug)
        mprintf("local_clock: offset %.9f jit %.9f freq %.3f stab %.3f poll %d\n", clock_offset,
                clock_jitter, drift_comp * 1e6, clock_stability * 1e6, sys_poll);
    return u.rval;
}

int local_clock(peer* p, double fp_offset) {
    return local_clock_with(p, {p->minpoll, p->maxpoll, p->delay}, fp_offset);
}

void adj_host_clock() {
    sys_rootdisp += clock_phi;
    if (!ntp_enable || mode_quorset) return;

    double offset_adj = 0;
    if (state == S_SYNC) {
        if (freq_cnt > 0) {
            offset_adj = clock_offset / (CLOCK_PLL * 2);
            freq_cnt--;
        } else if (!kernel_loop_in_use()) {
            offset_adj = clock_offset / (CLOCK_PLL * log2_to_seconds(sys_poll));
        }
    }
    const double freq_adj = kernel_loop_in_use() ? 0 : drift_comp;

    // Never more than the frequency limit in all.
    if (offset_adj + freq_adj > NTP_MAXFREQ)
        offset_adj = NTP_MAXFREQ - freq_adj;
    else if (offset_adj + freq_adj < -NTP_MAXFREQ)
        offset_adj = -NTP_MAXFREQ - freq_adj;

    clock_offset -= offset_adj;
    adj_systime(offset_adj + freq_adj);
}

void rstclock(int trans, double offset) {
    if (debug > 1)
        mprintf("local_clock: mu %lu state %d poll %d count %d\n", current_time - clock_epoch,
                trans, sys_poll, tc_counter);
    if (trans != state && trans != S_FSET) report_event(trans, nullptr, nullptr);
    state = trans;
    last_offset = clock_offset = offset;
    clock_epoch = static_cast<uint32_t>(current_time);
}

void set_freq(double freq) {
    const char* loop_desc = "quord";
    drift_comp = freq;
    if (pll_control) {
        ntv = {};
        ntv.modes = MOD_FREQUENCY;
        if (kern_enable) {
            loop_desc = "kernel";
            ntv.freq = static_cast<long>(drift_comp * 65536e6);
        }
        note_kernel_result(sys_clock_iface().ntp_adjtime(&ntv), "set_freq");
    }
    mprintf_event(S_FSET, nullptr, "%s %.3f PPM", loop_desc, drift_comp * 1e6);
}

double direct_freq(double fp_offset) {
    // Callers wait out the stepout interval first; never divide by zero.
    const unsigned long mu = std::max(current_time - clock_epoch, 1UL);
    set_freq(fp_offset / static_cast<double>(mu));
    return drift_comp;
}

void start_kern_loop() {
    pll_control = 1;
    ntv = {};
    ntv.modes = kern_modes;
    ntv.maxerror = 16;
    ntv.esterror = 16;
    ntv.status = STA_PLL;
    ntv.constant = sys_poll;
    probe_kernel();
    pll_status = ntv.status;
    if (!pll_control) return;
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit(stop_kern_loop);
    }
    report_event(EVNT_KERN, nullptr, "kernel time sync enabled");
}

void stop_kern_loop() {
    if (pll_control && kern_enable) report_event(EVNT_KERN, nullptr, "kernel time sync disabled");
}

void select_loop(int use_kern_loop) {
    if (kern_enable == use_kern_loop) return;
    if (pll_control && !use_kern_loop) stop_kern_loop();
    kern_enable = use_kern_loop;
    if (pll_control && use_kern_loop) start_kern_loop();
    if (pll_control && loop_started) set_freq(drift_comp);
}

void huffpuff() {
    if (sys_huffpuff == nullptr) return;
    sys_huffptr = (sys_huffptr + 1) % sys_hufflen;
    sys_huffpuff[sys_huffptr] = HUFFPUFF_EMPTY;
    sys_mindly = HUFFPUFF_EMPTY;
    for (int i = 0; i < sys_hufflen; i++)
        sys_mindly = std::min(sys_mindly, sys_huffpuff[i]);
}

namespace {

void drift_init() {
    if (mode_quorset) return;
    start_kern_loop();
    set_freq(clamp_freq(init_drift_comp / 1e6));
    rstclock(freq_settings ? S_FSET : S_NSET, 0);
    loop_started = 1;
}

// Spans are bounded so that a mistyped value cannot exhaust memory.
constexpr double max_huffpuff_slots = 1e6;

void make_huffpuff_ring(double span) {
    if (!(span >= HUFFPUFF)) // also NaN
        span = HUFFPUFF;
    sys_hufflen = static_cast<int>(std::min(span / HUFFPUFF, max_huffpuff_slots));
    huff_ring.assign(static_cast<size_t>(sys_hufflen), HUFFPUFF_EMPTY);
    sys_huffpuff = huff_ring.data();
    sys_huffptr = 0;
    sys_mindly = HUFFPUFF_EMPTY;
}

} // namespace

void loop_config(int item, double freq) {
    if (debug > 1) mprintf("loop_config: item %d freq %f\n", item, freq);
    switch (item) {
    case LOOP_DRIFT_INIT:
        drift_init();
        break;
    case LOOP_KERNEL_CLEAR:
        break;
    case LOOP_STEP:
        clock_max = freq;
        if (clock_max == 0 || clock_max > 0.5) select_loop(0);
        break;
    case LOOP_PANIC:
        clock_panic = freq;
        break;
    case LOOP_DISPERSION:
        clock_phi = freq / 1e6;
        break;
    case LOOP_STEPOUT:
        clock_minstep = freq < MIN_STEPOUT ? MIN_STEPOUT : freq;
        break;
    case LOOP_ALLAN:
        allan_xpt = static_cast<uint8_t>(to_int_saturated(freq));
        break;
    case LOOP_HUFFPUFF:
        make_huffpuff_ring(freq);
        break;
    case LOOP_FREQ:
        init_drift_comp = freq;
        freq_settings++;
        break;
    case LOOP_CODEC:
        clock_codec = freq / 1e6;
        break;
    case LOOP_TICK:
        set_sys_tick_precision(freq);
        break;
    default:
        msyslog(LOG_NOTICE, "loop_config: unsupported option %d", item);
        break;
    }
}
