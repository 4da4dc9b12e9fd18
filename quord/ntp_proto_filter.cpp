// The clock filter: each association's last eight samples, their ranking,
// and the choice of the best one.
#include <algorithm>
#include <cmath>
#include <utility>

#include "control_server.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_util.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {

constexpr double FILTER_WEIGHT = 0.5; // weight of the dispersion sum
constexpr double POPCORN_GATE = 3.0;  // a jump beyond this many jitters is a spike

// Ages the stages from the oldest (position 7) to the newest (position 0)
// and gives each position its stage and distance.
void age_stages(const filter_stages& st, uint32_t now, double age, int allan_xpt, filter_pass& fp) {
    // The intercept may be configured up to 255: from 2^32 s on no sample
    // age (an unsigned 32-bit count) can exceed it.
    const bool can_be_old = allan_xpt < 32;
    const uint32_t allan = can_be_old ? (allan_xpt > 0 ? 1U << allan_xpt : 1U) : 0;
    int j = st.nextpt;
    for (int i = FILTER_STAGES - 1; i >= 0; --i) {
        if (i != 0) st.filtdisp[j] += age;
        if (st.filtdisp[j] >= MAXDISPERSE) {
            st.filtdisp[j] = MAXDISPERSE;
            fp.dist[i] = MAXDISPERSE;
        } else if (can_be_old && now - st.filter_epoch[j] > allan) {
            fp.dist[i] = st.filtdelay[j] + st.filtdisp[j];
        } else {
            fp.dist[i] = st.filtdelay[j];
        }
        fp.order[i] = static_cast<uint8_t>(j);
        j = (j + 1) % FILTER_STAGES;
    }
}

// Exchanges only strictly greater distances, so equal ones keep their
// order (newest first).
void sort_by_distance(filter_pass& fp) {
    for (int i = 1; i < FILTER_STAGES; ++i) {
        for (int j = 0; j < i; ++j) {
            if (fp.dist[j] > fp.dist[i]) {
                std::swap(fp.dist[j], fp.dist[i]);
                std::swap(fp.order[j], fp.order[i]);
            }
        }
    }
}

int count_usable(const filter_pass& fp, double maxdist) {
    int m = 0;
    for (int i = 0; i < FILTER_STAGES; ++i) {
        if (fp.dist[i] >= MAXDISPERSE || (m >= 2 && fp.dist[i] >= maxdist)) continue;
        ++m;
    }
    return m;
}

} // namespace

filter_pass filter_rank(const filter_stages& st, uint32_t now, double age, int allan_xpt, bool sort,
                        double maxdist) {
    filter_pass fp{};
    age_stages(st, now, age, allan_xpt, fp);
    if (sort) sort_by_distance(fp);
    fp.m = count_usable(fp, maxdist);
    const double best = st.filtoffset[fp.order[0]];
    for (int i = FILTER_STAGES - 1; i >= 0; --i) {
        const int j = fp.order[i];
        fp.dispersion = FILTER_WEIGHT * (fp.dispersion + st.filtdisp[j]);
        if (i < fp.m) {
            const double d = st.filtoffset[j] - best;
            fp.jitter += d * d;
        }
    }
    return fp;
}

namespace {

void store_sample(peer* p, double offset, double delay, double disp) {
    const int n = p->filter_nextpt;
    p->filtoffset[n] = offset;
    p->filtdelay[n] = delay;
    p->filtdisp[n] = disp;
    p->filter_epoch[n] = static_cast<uint32_t>(current_time);
    p->filter_nextpt = (n + 1) % FILTER_STAGES;
}

// A jump of more than three jitters within two poll intervals of the last
// accepted sample, while the filter holds good samples.
bool popcorn_spike(const peer* p, int k, double e) {
    const uint32_t since = p->filter_epoch[k] - p->epoch;
    return p->dispersion < sys_maxdist && p->filtdisp[k] < sys_maxdist &&
           e > POPCORN_GATE * p->jitter && since < 2 * (1UL << p->hpoll);
}

} // namespace

void clock_filter(peer* p, double sample_offset, double sample_delay, double sample_disp) {
    store_sample(p, sample_offset, sample_delay, sample_disp);

    const double age =
        clock_phi * static_cast<double>(static_cast<uint32_t>(current_time) - p->update);
    p->update = static_cast<uint32_t>(current_time);
    const filter_stages st{p->filtoffset, p->filtdelay, p->filtdisp, p->filter_epoch,
                           p->filter_nextpt};
    const filter_pass fp = filter_rank(st, p->update, age, allan_xpt, freq_cnt == 0, sys_maxdist);
    std::copy(std::begin(fp.order), std::end(fp.order), p->filter_order);
    p->dispersion = fp.dispersion;
    p->jitter = fp.jitter;
    if (fp.m == 0) {
        clock_select();
        return;
    }

    const int k = fp.order[0];
    const double e = std::fabs(p->offset - p->filtoffset[k]);
    p->offset = p->filtoffset[k];
    p->delay = p->filtdelay[k];
    if (fp.m > 1) p->jitter /= fp.m - 1;
    p->jitter = std::max(std::sqrt(p->jitter), std::ldexp(1.0, sys_precision));

    if (popcorn_spike(p, k, e)) {
        mprintf_event(PEVNT_POPCORN, p, "%.6f s", e);
        return;
    }
    if (p->filter_epoch[k] <= p->epoch) {
        if (debug >= 2)
            mprintf("clock_filter: old sample %lu\n", current_time - p->filter_epoch[k]);
        return;
    }
    p->epoch = p->filter_epoch[k];

    record_peer_stats(&p->srcadr, ctlpeerstatus(p), p->offset, p->delay, p->dispersion, p->jitter);
    if (debug)
        mprintf("clock_filter: n %d off %.6f del %.6f dsp %.6f jit %.6f\n", fp.m, p->offset,
                p->delay, p->dispersion, p->jitter);
    if (p->burst_left == 0 || sys_leap == LEAP_NOTINSYNC) clock_select();
}
