// The kernel time-keeping model; see sim_kernel.h.
#include "sim_kernel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

namespace simclock {

namespace {

// Computes virtual time on demand instead of ticking. now() extrapolates from the pair base_ref
// and virt_ref: it adds the elapsed base time, the rate error and as much of the adjtime slew and
// PLL offset as that time allows, then a leap second if one is due. The system calls run rebase()
// before changing anything, which moves the pair up to the present and takes finished work off the
// outstanding amounts, so a new rate or offset acts only from then on. The helpers behind
// adjtimex() read virt_ref as the current time and depend on that rebase.
constexpr int64_t us_per_s = 1000000;
constexpr int64_t seconds_per_day = 86400;
// adjtime() refuses adjustments beyond this many seconds.
constexpr long adjtime_max_s = INT_MAX / us_per_s - 2;
constexpr long tick_min_us = 9000;
constexpr long tick_max_us = 11000;
constexpr int error_bits_pps = STA_PPSFREQ | STA_PPSTIME;

// Rounds toward minus infinity, so times before 1970 land in the right second or day: -1 / 10
// gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

double clamp_freq(double ppm) {
    return std::clamp(ppm, -max_freq_ppm, max_freq_ppm);
}

} // namespace

sim_kernel sim_kernel::start(int64_t base_ns, int64_t start_ns, double drift) {
    sim_kernel k;
    k.base_ref = base_ns;
    k.virt_ref = start_ns;
    k.drift_ppm = drift;
    return k;
}

double sim_kernel::rate_ppm() const {
    // One microsecond of tick is 100 ppm: a tick of 10001 adds 1 * 1e6 / 10000.
    return drift_ppm + freq_ppm +
           static_cast<double>(tick_us - default_tick_us) * 1e6 / default_tick_us;
}

int64_t sim_kernel::slew_done(int64_t dt) const {
    const auto room = static_cast<int64_t>(std::llround(static_cast<double>(dt) * slew_rate));
    // The slew stops at its target in either direction. A slew of 1000000 ns has 500000 ns of room
    // after one second and is used up after two.
    return slew_ns > 0 ? std::min(slew_ns, room) : std::max(slew_ns, -room);
}

int64_t sim_kernel::pll_done(int64_t dt) const {
    if (pll_ns == 0) return 0;
    // Each second the kernel applies offset / 2^(shift + constant).
    const double keep = 1.0 - std::ldexp(1.0, -(shift_pll + static_cast<int>(time_constant)));
    // The fractional power makes the decay smooth within a second. With time constant 0, keep is
    // 0.75, so an offset of 100 ms has 25 ms applied after 1 s and 43.75 ms after 2 s.
    const double left = std::pow(keep, static_cast<double>(dt) / ns_per_s);
    return static_cast<int64_t>(std::llround(static_cast<double>(pll_ns) * (1.0 - left)));
}

int64_t sim_kernel::raw_now(int64_t base_ns) const {
    const int64_t dt = std::max<int64_t>(0, base_ns - base_ref);
    const double gain = static_cast<double>(dt) * rate_ppm() * 1e-6;
    return virt_ref + dt + static_cast<int64_t>(std::llround(gain)) + slew_done(dt) + pll_done(dt);
}

int64_t sim_kernel::now(int64_t base_ns) const {
    int64_t v = raw_now(base_ns);
    // The test uses the raw time, because an inserted second puts the result back below leap_at: a
    // raw 00:00:00 reads as 23:59:59, which then repeats.
    if (leap_at != 0 && v >= leap_at) v += state == TIME_INS ? -ns_per_s : ns_per_s;
    return v;
}

void sim_kernel::rebase(int64_t base_ns) {
    const int64_t dt = std::max<int64_t>(0, base_ns - base_ref);
    // Taken before anything below changes, since leap_at, state, slew_ns and pll_ns all feed into
    // it. The leap second is then part of virt_ref, and clearing leap_at keeps it from being
    // applied twice.
    int64_t v = now(base_ns);
    if (leap_at != 0 && raw_now(base_ns) >= leap_at) {
        leap_at = 0;
        state = TIME_WAIT;
    }
    slew_ns -= slew_done(dt);
    pll_ns -= pll_done(dt);
    // The error bound grows by 500 us per elapsed second. Once past the limit it is capped and the
    // clock counts as unsynchronized.
    maxerror_us += static_cast<double>(dt) * slew_rate / 1000.0;
    if (maxerror_us > max_error_us) {
        maxerror_us = max_error_us;
        status |= STA_UNSYNC;
    }
    virt_ref = v;
    base_ref = base_ns;
}

int sim_kernel::settime(int64_t base_ns, int64_t virt_ns) {
    // Needed although virt_ref is overwritten next: it moves base_ref to the present, so that the
    // new time counts from here.
    rebase(base_ns);
    virt_ref = virt_ns;
    return 0;
}

int sim_kernel::adjtime(int64_t base_ns, const struct timeval* delta, struct timeval* olddelta,
                        int* err) {
    int64_t offset_us = 0;
    if (delta != nullptr) {
        // Whole seconds held in tv_usec are carried over before the range check: {0, 1500000}
        // becomes 1 s, and the remainder of 500000 us is added back below.
        const long sec = delta->tv_sec + delta->tv_usec / us_per_s;
        if (sec > adjtime_max_s || sec < -adjtime_max_s) {
            *err = EINVAL;
            return -1;
        }
        offset_us = static_cast<int64_t>(sec) * us_per_s + delta->tv_usec % us_per_s;
    }
    rebase(base_ns);
    // Read after the rebase and before the new delta replaces it, so this is the part of the old
    // slew still undone now.
    if (olddelta != nullptr) {
        const int64_t left_us = slew_ns / 1000;
        olddelta->tv_sec = left_us / us_per_s;
        olddelta->tv_usec = left_us % us_per_s;
    }
    if (delta != nullptr) slew_ns = offset_us * 1000;
    return 0;
}

int sim_kernel::clock_state() const {
    // An error condition takes precedence over the leap state in the returned value.
    const bool error =
        (status & STA_UNSYNC) != 0 ||
        ((status & error_bits_pps) != 0 && (status & STA_PPSSIGNAL) == 0) ||
        ((status & STA_PPSTIME) != 0 && (status & STA_PPSJITTER) != 0) ||
        ((status & STA_PPSFREQ) != 0 && (status & (STA_PPSWANDER | STA_PPSERROR)) != 0);
    return error ? TIME_ERROR : state;
}

void sim_kernel::arm_leap() {
    // Insertion wins when both flags are set.
    const bool ins = (status & STA_INS) != 0;
    const bool del = !ins && (status & STA_DEL) != 0;
    if (!ins && !del) {
        state = TIME_OK;
        leap_at = 0;
        return;
    }
    if (state == TIME_WAIT) return; // one leap per announcement, as the kernel does
    // The next midnight strictly after the current virtual time: from 1.5 days it is second
    // 172800, and a deletion is armed for 172799.
    const int64_t midnight =
        (floor_div(virt_ref, ns_per_s * seconds_per_day) + 1) * seconds_per_day * ns_per_s;
    state = ins ? TIME_INS : TIME_DEL;
    // A deleted second is skipped when 23:59:59 begins.
    leap_at = ins ? midnight : midnight - ns_per_s;
}

void sim_kernel::set_status(int new_status) {
    const bool was_pll = (status & STA_PLL) != 0;
    const bool pll = (new_status & STA_PLL) != 0;
    if (was_pll && !pll) {
        state = TIME_OK;
        // The merge below keeps only the read-only bits of the old status, so this drops them,
        // STA_NANO included. STA_UNSYNC itself stays only if new_status has it.
        status = STA_UNSYNC;
        leap_at = 0;
    }
    // The first update after switching the PLL on measures its interval from this moment.
    if (!was_pll && pll) pll_ref_s = floor_div(virt_ref, ns_per_s);
    status = (status & STA_RONLY) | (new_status & ~STA_RONLY);
    arm_leap();
}

void sim_kernel::pll_update(int64_t offset_ns) {
    if ((status & STA_PLL) == 0) return;
    offset_ns = std::clamp(offset_ns, -max_phase_ns, max_phase_ns);
    const int64_t now_s = floor_div(virt_ref, ns_per_s);
    int64_t secs = now_s - pll_ref_s;
    // A zero interval cancels the frequency term, leaving only the phase correction.
    if ((status & STA_FREQHOLD) != 0 || pll_ref_s == 0) secs = 0;
    pll_ref_s = now_s;

    double adj_ns_per_s = 0; // frequency change, ns per second
    if (secs >= fll_min_s && ((status & STA_FLL) != 0 || secs > pll_max_s)) {
        status |= STA_MODE;
        adj_ns_per_s =
            std::ldexp(static_cast<double>(offset_ns) / static_cast<double>(secs), -shift_fll);
    } else {
        status &= ~STA_MODE;
    }
    // The PLL term is added in FLL mode too. With time constant 6, an offset of 1 ms after 64 s
    // gives 1000000 * 64 / 2^20, about 61 ns per second or 0.061 ppm.
    adj_ns_per_s += std::ldexp(static_cast<double>(offset_ns) * static_cast<double>(secs),
                               -2 * (shift_pll + 2 + static_cast<int>(time_constant)));
    if ((status & STA_FREQHOLD) == 0) freq_ppm = clamp_freq(freq_ppm + adj_ns_per_s / 1000.0);
    pll_ns = offset_ns;
}

bool sim_kernel::set_modes(struct timex* tx, int* err) {
    const unsigned modes = tx->modes;
    // Checked ahead of the other modes, so that a bad tick is refused before any of them takes
    // effect.
    if ((modes & ADJ_TICK) != 0 && (tx->tick < tick_min_us || tx->tick > tick_max_us)) {
        *err = EINVAL;
        return false;
    }
    const bool nano_step = (modes & ADJ_NANO) != 0;
    if ((modes & ADJ_SETOFFSET) != 0) {
        const long limit = nano_step ? ns_per_s : us_per_s;
        if (tx->time.tv_usec < 0 || tx->time.tv_usec >= limit) {
            *err = EINVAL;
            return false;
        }
        virt_ref += static_cast<int64_t>(tx->time.tv_sec) * ns_per_s +
                    tx->time.tv_usec * (nano_step ? 1 : 1000);
    }
    // The order matters from here: the status write can change STA_NANO, the next two lines settle
    // it, and the time constant and offset below are read in the unit it selects.
    if ((modes & ADJ_STATUS) != 0) set_status(tx->status);
    if ((modes & ADJ_NANO) != 0) status |= STA_NANO;
    if ((modes & ADJ_MICRO) != 0) status &= ~STA_NANO;
    if ((modes & ADJ_FREQUENCY) != 0)
        freq_ppm = clamp_freq(static_cast<double>(tx->freq) / 65536.0);
    if ((modes & ADJ_MAXERROR) != 0)
        maxerror_us = static_cast<double>(std::clamp<long>(tx->maxerror, 0, max_error_us));
    if ((modes & ADJ_ESTERROR) != 0)
        esterror_us = static_cast<double>(std::clamp<long>(tx->esterror, 0, max_error_us));
    if ((modes & ADJ_TIMECONST) != 0) {
        const long extra = (status & STA_NANO) != 0 ? 0 : 4;
        time_constant = std::clamp<long>(tx->constant + extra, 0, max_tc);
    }
    // Shares the constant field with ADJ_TIMECONST; a negative value is ignored.
    if ((modes & ADJ_TAI) != 0 && tx->constant >= 0) tai = static_cast<int>(tx->constant);
    if ((modes & ADJ_OFFSET) != 0) {
        const bool nano = (status & STA_NANO) != 0;
        pll_update(nano ? tx->offset : static_cast<int64_t>(tx->offset) * 1000);
    }
    if ((modes & ADJ_TICK) != 0) tick_us = tx->tick;
    return true;
}

void sim_kernel::report(struct timex* tx) const {
    const bool nano = (status & STA_NANO) != 0;
    tx->offset = nano ? pll_ns : pll_ns / 1000;
    tx->freq = std::lround(freq_ppm * 65536.0);
    tx->maxerror = static_cast<long>(maxerror_us);
    tx->esterror = static_cast<long>(esterror_us);
    tx->status = status;
    tx->constant = time_constant;
    tx->precision = 1;
    tx->tolerance = static_cast<long>(max_freq_ppm * 65536.0);
    const int64_t sec = floor_div(virt_ref, ns_per_s);
    const int64_t sub = virt_ref - sec * ns_per_s;
    tx->time.tv_sec = sec;
    // Despite its name, tv_usec carries nanoseconds when STA_NANO is set.
    tx->time.tv_usec = nano ? sub : sub / 1000;
    tx->tick = tick_us;
    tx->ppsfreq = tx->jitter = tx->stabil = 0;
    tx->shift = 0;
    tx->jitcnt = tx->calcnt = tx->errcnt = tx->stbcnt = 0;
    tx->tai = tai;
}

int sim_kernel::adjtimex(int64_t base_ns, struct timex* tx, int* err) {
    const unsigned modes = tx->modes;
    // Masking out ADJ_OFFSET leaves the bit that sets the single-shot modes apart from an ordinary
    // offset update. With it set, only the two exact mode values are accepted.
    const bool adjtime_style = (modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_OFFSET) != 0;
    if (adjtime_style && modes != ADJ_OFFSET_SINGLESHOT && modes != ADJ_OFFSET_SS_READ) {
        *err = EINVAL;
        return -1;
    }
    rebase(base_ns);
    if (adjtime_style) {
        const int64_t old_us = slew_ns / 1000;
        if (modes == ADJ_OFFSET_SINGLESHOT) slew_ns = static_cast<int64_t>(tx->offset) * 1000;
        report(tx);
        // Written after report(), which fills offset with the PLL's value. It is the slew left
        // before this call, in microseconds whatever STA_NANO says.
        tx->offset = old_us;
        return clock_state();
    }
    if (!set_modes(tx, err)) return -1;
    report(tx);
    return clock_state();
}

} // namespace simclock
