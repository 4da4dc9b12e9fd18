// Type 36: WWV and WWVH from a shortwave receiver's audio output. Each
// sample passes a data low-pass filter (the 100 Hz subcarrier) and a sync
// band-pass filter (the 1000 Hz and 1200 Hz ticks and minute pulses); the
// matched filters are running sums over circular buffers. Until the minute
// is synchronized each station's 800-ms filter is searched for the minute
// pulse; a comb filter over the second averages the 5-ms ticks of the
// selected station, and its peak is handed to second sync once a second.
#include "refclock/refclock_wwv.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/audio.h"
#include "refclock/audio_control.h"
#include "refclock/icom.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_irig.h"

namespace {

constexpr const char* WWV_RADIO = "/dev/icom";
constexpr int WWV_START_CHANNEL = 3; // 15 MHz
constexpr int WWV_COMB_BACK = 48;    // 6 ms: the comb filter's noise reference
constexpr int WWV_TICK_DELAY = 40;   // 5 ms: the tick filter's delay
// Half of WWV_DATA_CELLS. A 100 Hz tone of amplitude A in phase with the reference sums to 680 A
// over the 1360 cells, so the scaled sum is A itself.
constexpr double WWV_DATA_SCALE = 680;
// Together with the division by an eighth of the cell count in the amplitude functions this makes
// the result the tone's amplitude: over 6400 cells the products sum to 3200 A, a quarter of that
// is 800 A, and 6400 / 8 is 800.
constexpr double WWV_SYNC_SCALE = 4;
// The table holds one cycle in 80 cells, so 1000 Hz at 8000 samples a second moves 80 * 1000 /
// 8000 = 10 cells a sample.
constexpr int WWV_STEP_WWV = 10;  // sine-table cells a sample at 1000 Hz
constexpr int WWV_STEP_WWVH = 12; // at 1200 Hz
// A quarter cycle ahead in the sine table is the cosine, which gives the quadrature reference
// without a second table.
constexpr int WWV_QUARTER = WWV_SINE_CELLS / 4;
constexpr double qsy_mhz[WWV_NCHAN] = {2.5, 5.0, 10.0, 15.0, 20.0};

// sin(2 pi i / 80), i = 0 to 80.
struct sine_table {
    double v[WWV_SINE_CELLS + 1];
};
// Built on the first call and shared from then on.
const sine_table& sine() {
    static const sine_table t = [] {
        sine_table s{};
        for (int i = 0; i <= WWV_SINE_CELLS; ++i)
            s.v[i] = std::sin(2 * std::numbers::pi * i / WWV_SINE_CELLS);
        return s;
    }();
    return t;
}

// Null after shutdown, which is why the driver's entry points test the result before they use it.
wwv_decoder* unit_of(peer* p) {
    return static_cast<wwv_decoder*>(p->procptr->driver_unit);
}

// ---- filters ----

double data_lowpass(double* l, double x) {
    // The state moves up one place first, so l[1] to l[4] are the previous values when the
    // feedback line computes l[0]. The regions overlap, hence memmove.
    std::memmove(l + 1, l, 4 * sizeof(double));
    l[0] = 5 * x - (0.8360961 * l[4] - 3.48174 * l[3] + 5.452988 * l[2] - 3.807229 * l[1]);
    return 0.003281435 * (l[0] + l[4]) - 0.01149947 * (l[1] + l[3]) + 0.01654858 * l[2];
}

// The same structure as data_lowpass with eight delays. The shift must again come before the new
// b[0], and each call must be one sample in sequence, since the state is the filter's whole
// memory.
double sync_bandpass(double* b, double x) {
    std::memmove(b + 1, b, 8 * sizeof(double));
    b[0] = x - (0.4897278 * b[8] - 2.765914 * b[7] + 8.110921 * b[6] - 15.17732 * b[5] +
                19.75197 * b[4] - 18.14365 * b[3] + 11.59783 * b[2] - 4.73504 * b[1]);
    return 0.008203628 * (b[0] + b[8]) - 0.02375732 * (b[1] + b[7]) + 0.03353214 * (b[2] + b[6]) -
           0.04080258 * (b[3] + b[5]) + 0.04605479 * b[4];
}

// The leaving product out of a running sum, the entering one in.
void running(double* cells, int pos, double* sum, double value) {
    *sum += value - cells[pos];
    // Overwritten only after the old value has left the sum. The sum stays equal to the total of
    // the cells as long as both started at zero, which wwv_reset provides, so the window costs one
    // addition a sample whatever its length.
    cells[pos] = value;
}

void demodulate_data(wwv_decoder* up, double d) {
    wwv_demod& dm = up->demod;
    const double* s = sine().v;
    const int k = up->data_phase_index;
    // One cell a sample takes 80 samples for a cycle, which is 100 Hz; the 1360-cell window holds
    // 17 whole cycles.
    up->data_phase_index = (k + 1) % WWV_SINE_CELLS;
    running(dm.data_i_cells, dm.data_pos, &up->data_i, s[k] * d / WWV_DATA_SCALE);
    running(dm.data_q_cells, dm.data_pos, &up->data_q,
            s[(k + WWV_QUARTER) % WWV_SINE_CELLS] * d / WWV_DATA_SCALE);
    dm.data_pos = (dm.data_pos + 1) % WWV_DATA_CELLS;
}

// One station's matched filters; the 800-ms filter's amplitude.
double station_filters(wwv_station_filter* f, int step, int sync_pos, int tick_pos, double s) {
    // The same two products feed the 800-ms and the 5-ms sums. The positions are shared by both
    // stations and are advanced by wwv_rf after the second one, not here. The 800-ms amplitude is
    // returned, while the 5-ms sums wait for tick_amplitude.
    const double* sn = sine().v;
    const int k = f->ref_index;
    f->ref_index = (k + step) % WWV_SINE_CELLS;
    const double i = sn[k] * s / WWV_SYNC_SCALE;
    const double q = sn[(k + WWV_QUARTER) % WWV_SINE_CELLS] * s / WWV_SYNC_SCALE;
    running(f->sync_i, sync_pos, &f->sync_sum_i, i);
    running(f->sync_q, sync_pos, &f->sync_sum_q, q);
    running(f->tick_i, tick_pos, &f->tick_sum_i, i);
    running(f->tick_q, tick_pos, &f->tick_sum_q, q);
    // The root of the squared sums does not depend on the phase of the received tone.
    return std::sqrt(f->sync_sum_i * f->sync_sum_i + f->sync_sum_q * f->sync_sum_q) /
           (WWV_SYNC_CELLS / 8);
}

double tick_amplitude(const wwv_station_filter& f) {
    return std::sqrt(f.tick_sum_i * f.tick_sum_i + f.tick_sum_q * f.tick_sum_q) /
           (WWV_TICK_CELLS / 8);
}

// ---- minute sync ----

void write_stats(peer* p, const char* text) {
    refclock_clockstats(p, text);
    if (debug > 0) mprintf("%s\n", text);
}

// The end of a minute for one station record.
void minute_end(peer* p, wwv_decoder* up, sync_channel* sp) {
    sp->sync_max = sp->max_energy;
    // The noise is the mean amplitude of the minute with the peak itself taken out. A peak of 3000
    // over a mean of 100 gives 29.5 dB, above the 20 dB needed.
    sp->sync_snr = wwv_snr(sp->sync_max, (sp->noise_energy - sp->sync_max) / WWV_MINUTE);
    // With no accepted minute there is nothing to compare with, so the distance becomes 0 and a
    // strong enough first pulse is accepted wherever it lies.
    if (sp->count == 0) sp->last_pos = sp->peak_pos;
    // Folding measures the shorter way round the minute: from 479990 to 10 is 20 samples, not
    // -479980.
    const int d = wwv_fold(sp->peak_pos - sp->last_pos, WWV_MINUTE);
    // Only the last 16 minutes are ever shown; older bits would overflow.
    sp->reach = (sp->reach << 1) & 0xFFFF;
    // After the shift, bit 6 is the minute that has just left the six-minute window; if it was
    // accepted, it leaves the count too.
    if ((sp->reach & 0x40) != 0 && sp->count > 0) --sp->count;
    if (sp->sync_max > WWV_MIN_SYNC && sp->sync_snr > WWV_MIN_MINUTE_SNR) {
        if (std::abs(d) < WWV_MINUTE_SLACK) {
            sp->reach |= 1;
            if (sp->count < WWV_COUNT_MAX) ++sp->count;
            sp->minute_epoch = sp->peak_pos;
            sp->last_pos = sp->peak_pos;
        } else if (sp->count == 1) {
            // A single accepted minute may itself have been the false one, so the reference moves
            // to the new peak without counting it. With two or more accepted minutes, a stray peak
            // leaves the reference alone.
            sp->last_pos = sp->peak_pos;
        }
    }
    // When a station has been followed for more than six minutes without minute sync, its metric
    // drops to 0, so the channel search that follows can turn to another.
    sp->metric = up->watch > WWV_WATCH_LIMIT ? 0 : wwv_metric(sp);
    refclock_state* pp = p->procptr;
    if (pp->fudge_flags & CLK_FLAG4) {
        char line[128];
        std::snprintf(line, sizeof line, "wwv8 %04x %3d %s %04x %.0f %.0f/%.1f %ld %ld", up->status,
                      up->gain, sp->refid, sp->reach & 0xFFFF, sp->metric, sp->sync_max,
                      sp->sync_snr, static_cast<long>(sp->peak_pos % WWV_SECOND),
                      static_cast<long>(d));
        write_stats(p, line);
    }
    // Only the running values restart; the latched sync_max, sync_snr and metric stay for the
    // channel search.
    sp->max_energy = 0;
    sp->noise_energy = 0;
}

// The minute-sync search of one station record, every sample while the
// minute is not synchronized; delay in samples.
void wwv_qrz(peer* p, wwv_decoder* up, sync_channel* sp, int delay) {
    // The filter peaks when its whole 800-ms window lies on the pulse, so the pulse began 6400
    // samples and the delay earlier. Phase 6500 with a delay of 40 gives 60; phase 100 gives -6340
    // and so 473660. One addition is enough because the delay is below 8000.
    int t = up->minute_phase - delay - WWV_SYNC_CELLS;
    if (t < 0) t += WWV_MINUTE;
    if (sp->amplitude > sp->max_energy) {
        sp->max_energy = sp->amplitude;
        sp->peak_pos = t;
    }
    sp->noise_energy += sp->amplitude;
    // The sample at phase 0 is still counted into the minute it closes.
    if (up->minute_phase == 0) minute_end(p, up, sp);
}

// Once a minute (minute_phase 0).
void minute_boundary(peer* p, wwv_decoder* up) {
    ++up->watch;
    if (!(up->status & WWV_MINUTE_SYNC)) {
        // Until minute sync the channel is chosen anew each minute. With no station heard the
        // watch restarts, so it measures only time spent with a station.
        if (wwv_newchan(p) == 0) up->watch = 0;
    } else if (up->status & WWV_LEAP_MINUTE) {
        // Phase 0 goes back to 472000, which gives the minute a 61st second. The step is a whole
        // second, so the sample of the second is unchanged.
        up->minute_phase = wwv_mod(up->minute_phase - WWV_SECOND, WWV_MINUTE);
    }
}

// Before minute sync: at the selected station's epoch the minute begins.
void try_minute_sync(wwv_decoder* up, int e) {
    const sync_channel* sp = up->station;
    if (sp == nullptr || sp->metric < WWV_MIN_METRIC_SYNC || e != sp->minute_epoch % WWV_SECOND)
        return;
    // Counts how far away the pulse is in the second that follows minute_phase 0, when a new
    // metric is first tested. An epoch of 100000 is 12 whole seconds ahead, so this is second 48.
    // The outer remainder turns 60 into 0 for an epoch in the first second.
    up->second = (60 - sp->minute_epoch / WWV_SECOND) % 60;
    up->second_phase = 0;
    up->status |= WWV_MINUTE_SYNC;
    up->watch = 0;
    // A second epoch already tracked by second sync is kept; only without one does the minute
    // pulse supply it.
    if (!(up->status & WWV_SECOND_SYNC)) up->second_epoch = e;
    up->data_epoch = up->second_epoch;
}

// ---- the comb filter ----

void comb(peer* p, wwv_decoder* up, int e) {
    wwv_demod& dm = up->demod;
    // With no station selected the input is 0, so the averaged cells decay.
    double m = 0;
    if (up->status & WWV_SEL_WWV)
        m = tick_amplitude(dm.wwv);
    else if (up->status & WWV_SEL_WWVH)
        m = tick_amplitude(dm.wwvh);
    double& cell = dm.comb[e];
    // Exponential average of this sample of the second: with an interval of 8, a cell at 800 moves
    // to 900 for an input of 1600. The interval must not be 0; wwv_reset and wwv_newgame set it to
    // WWV_AVG_MIN.
    cell += (m - cell) / up->avg_interval;
    if (cell > dm.comb_peak) {
        dm.comb_peak = cell;
        dm.comb_peak_pos = e;
        // The reference is taken when the peak is found and wraps round the second: a peak at 10
        // looks at cell 7962.
        dm.comb_ref = std::abs(dm.comb[wwv_mod(e - WWV_COMB_BACK, WWV_SECOND)]);
    }
    // Everything below runs once a second, after cell 0 has been updated and has taken part in the
    // peak search.
    if (e != 0) return;
    up->epoch_max = dm.comb_peak;
    up->epoch_snr = wwv_snr(dm.comb_peak, dm.comb_ref);
    // Takes out the tick filter's own delay; a peak at 20 becomes 7980, late in the previous
    // second.
    dm.comb_peak_pos = wwv_mod(dm.comb_peak_pos - WWV_TICK_DELAY, WWV_SECOND);
    wwv_endpoc(p, dm.comb_peak_pos);
    if (!(up->status & WWV_SECOND_SYNC)) up->alarm |= WWV_ALARM_SECOND;
    // Only the peak restarts. The cells keep their averages from second to second.
    dm.comb_peak = 0;
    if (!(up->status & WWV_MINUTE_SYNC)) wwv_gain(p);
}

// ---- the driver's slots ----

void open_radio(peer* p, wwv_decoder* up) {
    // The 0x80 bit of ttl selects the slower line speed.
    const unsigned speed = (p->ttl & 0x80) ? B1200 : B9600;
    up->radio_fd = icom_init(WWV_RADIO, speed, debug > 1 ? 2 : 0);
    if (up->radio_fd <= 0) return;
    // The first tuning command doubles as the test for a radio, so radio_fd must already be set.
    if (wwv_qsy(p, WWV_START_CHANNEL) != 0) {
        msyslog(LOG_NOTICE, "icom: radio not found");
        close(up->radio_fd);
        // Zero marks "no radio" for the channel search and keeps wwv_shutdown from closing the
        // descriptor again.
        up->radio_fd = 0;
    } else {
        msyslog(LOG_NOTICE, "icom: autotune enabled");
    }
}

int wwv_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    if (audio_clock_open(p, wwv_receive, WWV_BUFSIZ, unit) < 0) return 0;
    if (debug > 0) audio_show();
    auto* up = new wwv_decoder{};
    // Must be set before open_radio and wwv_newgame, which find the unit through the peer. The
    // reset has to come before open_radio as well, because it clears radio_fd.
    pp->driver_unit = up;
    wwv_reset(up);
    p->precision = WWV_PRECISION;
    pp->description = "WWV/H Audio Demodulator/Decoder";
    if (p->ttl != 0) open_radio(p, up);
    // Comes after the radio is open, so that its channel search also tunes the radio.
    wwv_newgame(p);
    return 1;
}

void wwv_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    wwv_decoder* up = unit_of(p);
    if (up == nullptr) return;
    // The audio input is closed before the unit is deleted, since wwv_receive works on the unit.
    audio_clock_close(p);
    if (up->radio_fd > 0) close(up->radio_fd);
    delete up;
    pp->driver_unit = nullptr;
}

void wwv_poll(int /*unit*/, peer* p) {
    wwv_decoder* up = unit_of(p);
    if (up == nullptr) return;
    // Events noted between polls are held in one field, so a poll reports the latest one and
    // clears it.
    if (up->pending_event != 0) refclock_report(p, up->pending_event);
    up->pending_event = 0;
    ++p->procptr->polls;
}

void log_bad_delay(double* last, double v, int which) {
    // Compares bit patterns because a NaN is unequal to itself; with == it would be logged on each
    // sample of the minute search.
    if (std::bit_cast<uint64_t>(*last) == std::bit_cast<uint64_t>(v)) return;
    *last = v;
    msyslog(LOG_NOTICE, "wwv: fudgetime%d %g outside 0 to 1 s, taken as 0", which, v);
}

} // namespace

// ---- shared steps ----

int wwv_mod(int v, int n) {
    // The remainder takes the sign of v in C++: -48 % 8000 is -48, which becomes 7952.
    const int r = v % n;
    return r < 0 ? r + n : r;
}

int wwv_fold(int v, int n) {
    // With n = 8000, 7990 becomes -10 and 4000 becomes -4000, so the upper end is excluded.
    const int r = wwv_mod(v, n);
    return r >= n / 2 ? r - n : r;
}

double wwv_snr(double signal, double noise) {
    // Written as a negated comparison so that a NaN signal also gives 0.
    if (!(signal > 0)) return 0;
    if (!(noise > 0)) return 40;
    return std::min(20 * std::log10(signal / noise), 40.0);
}

double wwv_metric(const sync_channel* sp) {
    // The cap of 5999 keeps amplitude worth less than one accepted minute, so count ranks first
    // and amplitude decides between equal counts. Three minutes and an amplitude of 3000 give
    // 21000 / 42000, exactly the 50 needed for minute sync; the maximum stays just below 100.
    return (sp->count * 6000 + std::min(sp->sync_max, 5999.0)) / 42000 * 100;
}

double wwv_qsy_mhz(int chan) {
    return qsy_mhz[wwv_mod(chan, WWV_NCHAN)];
}

int wwv_delay_samples(peer* p, bool wwvh) {
    wwv_decoder* up = unit_of(p);
    const double v = wwvh ? p->procptr->fudgetime2 : p->procptr->fudgetime1;
    // 0.005 s gives 40 samples. A NaN fails both comparisons and is treated like a value out of
    // range.
    if (v >= 0 && v < 1) return static_cast<int>(v * WWV_SECOND);
    log_bad_delay(wwvh ? &up->bad_delay2 : &up->bad_delay1, v, wwvh ? 2 : 1);
    return 0;
}

void wwv_reset(wwv_decoder* up) {
    // Rebuilt in place, since assigning from a temporary would need a second copy of the large
    // filter buffers. This also clears radio_fd and station, so it must not be used while a radio
    // is open.
    std::destroy_at(up);
    std::construct_at(up);
    irig_expand_table(up->expand);
    up->sample_tick = lfp_from_double(1.0 / WWV_SECOND);
    up->avg_interval = WWV_AVG_MIN;
    up->gain = WWV_GAIN_START;
    for (int i = 0; i < WWV_DIGITS; ++i)
        up->digits[i].radix = wwv_radix[i];
}

// ---- the channel search and a new game ----

int wwv_newchan(peer* p) {
    wwv_decoder* up = unit_of(p);
    refclock_state* pp = p->procptr;
    sync_channel* best = nullptr;
    int best_chan = 0;
    double best_metric = 0;
    for (int j = 0; j < WWV_NCHAN; ++j) {
        for (sync_channel* sp : {&up->channels[j].wwvh, &up->channels[j].wwv}) {
            // With >= the later candidate wins a tie, so WWV goes before WWVH on the same channel
            // and a higher channel before a lower one.
            if (sp->metric >= best_metric) {
                best = sp;
                best_chan = j;
                best_metric = sp->metric;
            }
        }
    }
    up->status &= ~(WWV_SEL_WWV | WWV_SEL_WWVH);
    int chosen = 0;
    if (best_metric < WWV_MIN_METRIC_HEARD) {
        // With no station heard, each call steps to the next channel in turn. The old station
        // pointer may remain, but its metric is below 13 and so try_minute_sync refuses it.
        up->data_channel = (up->data_channel + 1) % WWV_NCHAN;
        // The event is reported only on the change from heard to not heard, not on each silent
        // minute.
        if (up->status & WWV_HEARD) {
            up->status &= ~WWV_HEARD;
            refclock_report(p, CEVNT_PROP);
        }
    } else {
        up->data_channel = best_chan;
        up->station = best;
        char id[5] = {};
        // Four characters are copied into five zeroed ones, so "WV10" fills the identifier and
        // stays terminated.
        std::memcpy(id, best->refid, 4);
        pp->refid = refclock_refid(id);
        p->refid = pp->refid;
        up->status |= WWV_HEARD;
        if (best->select == WWV_SEL_WWV) {
            up->status |= WWV_SEL_WWV;
            up->prop_delay = pp->fudgetime1;
        } else if (best->select == WWV_SEL_WWVH) {
            up->status |= WWV_SEL_WWVH;
            up->prop_delay = pp->fudgetime2;
        } else {
            up->prop_delay = 0;
        }
        chosen = 1;
    }
    if (up->radio_fd > 0) wwv_qsy(p, up->data_channel);
    return chosen;
}

void wwv_newgame(peer* p) {
    wwv_decoder* up = unit_of(p);
    // A status of 0 means nothing had been acquired, as on the first start, and then no event is
    // raised.
    if (up->status != 0) up->pending_event = CEVNT_TIMEOUT;
    p->leap = LEAP_ALARM;
    up->alarm = 0;
    up->status = 0;
    up->watch = 0;
    up->avg_interval = WWV_AVG_MIN;
    up->vfo_freq = 0;
    up->gain = WWV_GAIN_START;
    for (int j = 0; j < WWV_NCHAN; ++j) {
        wwv_channel& c = up->channels[j];
        // Clears the metrics of both stations too, so the search below finds no one heard.
        c = wwv_channel{};
        c.gain = WWV_GAIN_START;
        const double mhz = std::floor(qsy_mhz[j]);
        c.wwv.select = WWV_SEL_WWV;
        std::snprintf(c.wwv.refid, sizeof c.wwv.refid, "WV%.0f", mhz);
        c.wwvh.select = WWV_SEL_WWVH;
        std::snprintf(c.wwvh.refid, sizeof c.wwvh.refid, "WH%.0f", mhz);
    }
    // With all metrics at 0, wwv_newchan steps on by one, so the search really begins at channel
    // 3, which is WWV_START_CHANNEL.
    up->data_channel = 2;
    wwv_newchan(p);
    up->probe_channel = up->data_channel;
}

// ---- per sample ----

void wwv_rf(peer* p, double x) {
    wwv_decoder* up = unit_of(p);
    wwv_demod& dm = up->demod;
    demodulate_data(up, data_lowpass(dm.lpf, x));
    const double s = sync_bandpass(dm.bpf, x);
    // Advanced before the searches and the comb filter, so they all see the same position for this
    // sample.
    up->minute_phase = (up->minute_phase + 1) % WWV_MINUTE;
    const int e = up->minute_phase % WWV_SECOND;
    wwv_channel& ch = up->channels[wwv_mod(up->active_channel, WWV_NCHAN)];
    const bool searching = !(up->status & WWV_MINUTE_SYNC);
    ch.wwv.amplitude = station_filters(&dm.wwv, WWV_STEP_WWV, dm.sync_pos, dm.tick_pos, s);
    if (searching) wwv_qrz(p, up, &ch.wwv, wwv_delay_samples(p, false));
    ch.wwvh.amplitude = station_filters(&dm.wwvh, WWV_STEP_WWVH, dm.sync_pos, dm.tick_pos, s);
    if (searching) wwv_qrz(p, up, &ch.wwvh, wwv_delay_samples(p, true));
    // Both stations have now used these cells; moving on between them would put the second
    // station's products in the wrong place.
    dm.sync_pos = (dm.sync_pos + 1) % WWV_SYNC_CELLS;
    dm.tick_pos = (dm.tick_pos + 1) % WWV_TICK_CELLS;
    // Comes after both searches, whose minute_end has just computed the metrics that the channel
    // search compares.
    if (up->minute_phase == 0) minute_boundary(p, up);
    if (up->status & WWV_MINUTE_SYNC)
        wwv_epoch(p);
    else
        try_minute_sync(up, e);
    comb(p, up, e);
}

void wwv_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    wwv_decoder* up = unit_of(p);
    if (up == nullptr) return;
    // Keeps the loop within the receive buffer whatever length was reported.
    const int n = std::clamp(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    up->sample_stamp = audio_first_sample(rb->recv_time, n);
    for (int i = 0; i < n; ++i) {
        // The octet is complemented before it indexes the table. The mask is needed because ~
        // works on an int and would give a negative index.
        const double sample =
            audio_clip(up->expand[~rb->recv_buffer[i] & 0xFF], WWV_MAX_AMP, up->clip_count);
        // Gathers the sample-clock error in fractions of a sample. At a total of 1 sample a second
        // the phase reaches 0.5 after 4000 samples, and after that one sample is dropped about
        // every 8000.
        up->vfo_phase += (up->vfo_freq + clock_codec) / WWV_SECOND;
        if (up->vfo_phase >= 0.5) {
            up->vfo_phase -= 1; // the sample clock is fast: this one is dropped
        } else if (up->vfo_phase < -0.5) {
            up->vfo_phase += 1; // slow: this one counts twice
            wwv_rf(p, sample);
            wwv_rf(p, sample);
        } else {
            wwv_rf(p, sample);
        }
        // One tick for each octet received, whether it was dropped or used twice, because the
        // stamp follows the input and not the calls of wwv_rf.
        lfp_add(up->sample_stamp, up->sample_tick);
    }
    // The flags are read once a buffer, so a changed setting takes effect without a restart of the
    // clock.
    up->port = static_cast<int>((pp->fudge_flags & CLK_FLAG2) ? AUDIO_LINE_IN : AUDIO_MICROPHONE);
    up->monitor_gain = (pp->fudge_flags & CLK_FLAG3) ? WWV_MONITOR_ON : 0;
}

const refclock_driver refclock_wwv{wwv_start, wwv_shutdown, wwv_poll, nullptr,
                                   nullptr,   nullptr,      nullptr};
