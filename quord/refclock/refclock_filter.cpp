// The sample ring and the trimmed-mean filter of every reference clock, and
// the delivery of its result to the daemon's clock filter.
#include "refclock/refclock_filter.h"

#include <algorithm>
#include <cmath>

#include "control_server.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "refclock/refclock_driver.h"

namespace {

constexpr int REFCLK_ATOM_PPS = 22; // a PPS system peer calibrates the others
constexpr double CALIBRATION_GAIN = 0.1;

// Wraps from slot 59 to slot 0.
int ring_next(int i) {
    return (i + 1) % MAXSTAGE;
}

// Moves fudgetime1 a tenth of the way against the measured offset while a PPS clock is the system
// peer: an offset of 0.010 s lowers it by 0.001 s. The PPS clock itself is never adjusted.
void calibrate(const peer* p, refclock_state* pp) {
    if (!cal_enable || std::fabs(last_offset) >= sys_mindisp || sys_peer == nullptr) return;
    if (sys_peer->clock_type != REFCLK_ATOM_PPS || p->clock_type == REFCLK_ATOM_PPS) return;
    pp->fudgetime1 -= pp->offset * CALIBRATION_GAIN;
}

} // namespace

// ring_put equal to ring_get means an empty ring, so at most 59 of the 60 slots hold waiting
// samples. When the writer catches up with the reader, the reader moves on one slot and the oldest
// sample is lost.
void refclock_store(refclock_state* pp, double sample) {
    pp->ring_put = ring_next(pp->ring_put);
    pp->samples[pp->ring_put] = sample;
    if (pp->ring_put == pp->ring_get) pp->ring_get = ring_next(pp->ring_get);
}

// The sample is code time minus receive time plus fudge: code 100.000, received at 100.020 with
// fudge 0.005, stores -0.015.
void refclock_process_offset(refclock_state* pp, lfp code, lfp rec, double fudge) {
    pp->last_rec = rec;
    lfp_sub(code, rec);
    refclock_store(pp, lfp_to_double(code) + fudge);
}

// The caller must set last_rec first, since it serves both as the reference for clocktime and as
// the receive time. When the date is refused, 0 is returned and nothing is stored.
int refclock_process_f(refclock_state* pp, double fudge) {
    uint32_t sec = 0;
    if (!clocktime(pp->day, pp->hour, pp->minute, pp->second, 0, pp->last_rec.seconds,
                   &pp->year_start, &sec))
        return 0;
    lfp code{sec, 0};
    lfp_add(code, lfp_from_double(pp->nsec / 1e9));
    refclock_process_offset(pp, code, pp->last_rec, fudge);
    return 1;
}

int refclock_process(refclock_state* pp) {
    return refclock_process_f(pp, pp->fudgetime1);
}

// Input must be in ascending order. Drops the end farther from the median until about 60 percent
// remain, the upper end on a tie. From 1, 2, 3, 4, 20, m is 3: 20 goes, then 1, leaving offset 3
// and jitter sqrt(2/3). Jitter comes from the steps between neighbours.
trimmed_mean refclock_trim(std::span<const double> sorted) {
    const int n = static_cast<int>(sorted.size());
    const int m = n - (4 * n) / 10;
    int i = 0;
    int j = n;
    while (j - i > m) {
        const double median = sorted[static_cast<std::size_t>((i + j) / 2)];
        if (sorted[static_cast<std::size_t>(j - 1)] - median <
            median - sorted[static_cast<std::size_t>(i)])
            ++i;
        else
            --j;
    }
    trimmed_mean r{0.0, 0.0};
    for (int k = i; k < j; ++k) {
        r.offset += sorted[static_cast<std::size_t>(k)];
        if (k > i) {
            const double d =
                sorted[static_cast<std::size_t>(k)] - sorted[static_cast<std::size_t>(k - 1)];
            r.jitter += d * d;
        }
    }
    // An empty span leaves m at 0, and both results stay zero.
    if (m > 0) {
        r.offset /= m;
        r.jitter = std::sqrt(r.jitter / m);
    }
    return r;
}

// Consumes every waiting sample, including those the trim discards, and returns the count before
// trimming.
int refclock_sample(refclock_state* pp) {
    double work[MAXSTAGE];
    int n = 0;
    while (pp->ring_get != pp->ring_put && n < MAXSTAGE) {
        pp->ring_get = ring_next(pp->ring_get);
        work[n++] = pp->samples[pp->ring_get];
    }
    if (n == 0) return 0;
    std::sort(work, work + n);
    const trimmed_mean r =
        refclock_trim(std::span<const double>(work, static_cast<std::size_t>(n)));
    pp->offset = r.offset;
    // A single sample has no spread, so the system precision, as a power of two in seconds, is the
    // floor.
    pp->jitter = std::max(r.jitter, std::ldexp(1.0, sys_precision));
    if (debug > 0)
        mprintf("refclock_sample: n %d offset %.6f disp %.6f jitter %.6f\n", n, pp->offset,
                pp->dispersion, pp->jitter);
    return n;
}

// Drivers must set last_ref, last_rec, dispersion and leap beforehand, as these are copied to the
// peer here.
void refclock_receive(peer* p) {
    refclock_state* pp = p->procptr;
    if (debug > 0) mprintf("refclock_receive: at %lu %s\n", current_time, socktoa(&p->srcadr));
    p->leap = pp->leap;
    // Not synchronized: the samples wait for a later delivery.
    if (p->leap == LEAP_ALARM) return;

    ++p->received;
    p->timerec = static_cast<uint32_t>(current_time);
    if (p->reach == 0) {
        refclock_out.report_event(PEVNT_REACH, p, nullptr);
        p->timereach = static_cast<uint32_t>(current_time);
    }
    p->reach |= 1;
    p->reftime = pp->last_ref;
    p->aorg = pp->last_rec;
    p->rootdisp = pp->dispersion;
    get_systime(&p->dst);

    // With no sample waiting, the peer still counts as reached, but the clock filter is not run.
    if (refclock_sample(pp) == 0) return;
    refclock_out.clock_filter(p, pp->offset, 0.0, pp->jitter);
    // Runs after the filter has had this offset, so the changed fudge affects only samples stored
    // later.
    calibrate(p, pp);
}
