// Second sync and the sample-clock loop of the WWV/WWVH driver: once a
// second the comb filter's peak position comes in. A position that holds
// for more than ten seconds is the second's epoch; at the end of each
// averaging interval the drift of the longest-held position since the last
// update corrects the sample clock, and an interval whose drift stays small
// (or large) lets the interval grow (or shrink).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_wwv.h"

namespace {

constexpr int RUN_FOR_SYNC = 10;   // seconds a position must hold, more than
constexpr int FREQ_STEP_MAX = 12;  // samples of drift over an interval (1.5 * 8)
constexpr int FREQ_STEP_SMALL = 6; // below: the interval may grow
constexpr int RATCHET_LIMIT = 3;

int median3(const int (&v)[3]) {
    return std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
}

void write_stats(peer* p, const char* text) {
    refclock_clockstats(p, text);
    if (debug > 0) mprintf("%s\n", text);
}

// A run that ended, when it is at least the longest: the longest now.
void close_run(wwv_epoch_state& st) {
    if (st.run < st.longest_run) return;
    st.longest_run = st.run;
    st.longest_end = st.seconds;
    st.longest_pos = st.previous;
    st.run = 0;
}

// The frequency and the averaging interval from the drift f.
void adjust(wwv_decoder* up, wwv_epoch_state& st, int f) {
    if (std::abs(f) < FREQ_STEP_MAX) {
        const int span = st.longest_end - st.update_end;
        if (span > 0) {
            up->vfo_freq += (f / 2.0) / (3.0 * span);
            up->vfo_freq = std::clamp(up->vfo_freq, -WWV_MAX_FREQ, WWV_MAX_FREQ);
        }
        if (std::abs(f) < FREQ_STEP_SMALL) {
            if (st.ratchet < RATCHET_LIMIT) {
                ++st.ratchet;
            } else {
                if (up->avg_interval < WWV_AVG_MAX) up->avg_interval *= 2;
                st.ratchet = 0;
            }
        }
    } else {
        if (st.ratchet > -RATCHET_LIMIT) {
            --st.ratchet;
        } else {
            if (up->avg_interval > WWV_AVG_MIN) up->avg_interval /= 2;
            st.ratchet = 0;
        }
    }
}

} // namespace

void wwv_endpoc(peer* p, int epopos) {
    wwv_decoder* up = static_cast<wwv_decoder*>(p->procptr->driver_unit);
    wwv_epoch_state& st = up->epoch;
    const bool stats = (p->procptr->fudge_flags & CLK_FLAG4) != 0;

    ++st.seconds;
    if (up->epoch_max < WWV_MIN_SYNC || up->epoch_snr < WWV_MIN_SECOND_SNR) {
        up->status &= ~(WWV_SECOND_SYNC | WWV_FREQ_GATE);
        st.interval = 0;
        st.run = 0;
        st.longest_run = 0;
        return;
    }
    if (!(up->status & (WWV_SEL_WWV | WWV_SEL_WWVH))) return;

    st.positions[2] = st.positions[1];
    st.positions[1] = st.positions[0];
    st.positions[0] = wwv_mod(epopos, WWV_SECOND);
    st.candidate = median3(st.positions);

    const int d = wwv_fold(st.candidate - st.previous, WWV_SECOND);
    if (d == 0) {
        ++st.run;
        if (st.run > RUN_FOR_SYNC && (up->status & WWV_MINUTE_SYNC) &&
            ((up->status & WWV_FREQ_GATE) || st.seconds - st.update_end <= up->avg_interval)) {
            up->status |= WWV_SECOND_SYNC;
            up->second_epoch = st.candidate;
        }
    } else {
        close_run(st);
    }
    if (stats && !(up->status & WWV_MINUTE_SYNC)) {
        char line[128];
        std::snprintf(line, sizeof line, "wwv1 %04x %3d %4d %5.0f %5.1f %5d %4d %4d %4d",
                      up->status, up->gain, st.candidate, up->epoch_max, up->epoch_snr, d,
                      st.interval, st.run, st.longest_run);
        write_stats(p, line);
    }

    ++st.interval;
    if (st.interval < up->avg_interval) {
        st.previous = st.candidate;
        return;
    }

    close_run(st);
    st.previous = st.candidate;
    if (st.longest_run == 0) {
        st.longest_pos = st.candidate;
        st.longest_end = st.seconds;
    }
    const int f = wwv_fold(st.longest_pos - st.update_pos, WWV_SECOND);
    if (up->status & WWV_FREQ_GATE) adjust(up, st, f);
    if (stats) {
        char line[128];
        std::snprintf(line, sizeof line, "wwv2 %04x %5.0f %5.1f %5d %4d %4d %4d %4.0f %7.2f",
                      up->status, up->epoch_max, up->epoch_snr, st.longest_pos, up->avg_interval,
                      st.longest_run, st.longest_end - st.update_end, static_cast<double>(f),
                      up->vfo_freq * 1e6 / WWV_SECOND);
        write_stats(p, line);
    }
    up->status |= WWV_FREQ_GATE;
    st.update_pos = st.longest_pos;
    st.update_end = st.longest_end;
    st.interval = 0;
    st.run = 0;
    st.longest_run = 0;
}
