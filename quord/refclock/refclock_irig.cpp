// Type 6: IRIG-B (1000 Hz carrier, 100 bauds a second) or IRIG-E (100 Hz,
// 10 bauds) from the audio input. The driver band-pass filters the
// samples, tracks the carrier with an oscillator that drops or doubles
// samples, finds the bauds and frames, reads each baud's pulse width as a
// symbol and each frame's symbols as a time code, and hands on one sample a
// frame once the loop has settled.
#include "refclock/refclock_irig.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "refclock/audio.h"
#include "refclock/audio_control.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"

namespace {

constexpr int8_t IRIG_PRECISION = -17;
constexpr int IRIG_BUFSIZ = 320; // record buffer of the audio device
constexpr int SECOND = 8000;     // samples a second
constexpr double MAX_FREQ = 2.0; // oscillator limit, samples a second (250 PPM)
constexpr double MIN_AMP = 100;
constexpr double MIN_MOD = 0.5;
// How far the oscillator's frequency (samples a second) may move over the
// bauds that let the time constant grow, for IRIG-B; IRIG-E's loop counts
// in samples and bauds ten times as long, so its steps are 100 times this.
constexpr double FREQ_SETTLED = 0.003;
// The carrier's phase error (decimated samples) below which the oscillator's
// frequency learns.
constexpr double PULL_IN_PHASE = 1.5;
constexpr int GAIN_START = 127;
constexpr int MAX_GAIN = 255;
constexpr int GAIN_STEP = 4;
constexpr double GAIN_LOW = 2000; // signal_max below: more gain
constexpr double GAIN_HIGH = 3000;
constexpr int MONITOR_ON = 127;
// From a baud's start to the sample that strikes its stamp, seconds: the
// band-pass filter's delay and where the decoder's carrier cycle ends, as
// measured on generated code (this audio path adds no codec delay).
constexpr double DELAY_B = 1.78e-3;
constexpr double DELAY_E = 2.15e-3;
constexpr int CYCLE_MASK = 0x303C0F03; // three bauds: two high cycles first, two low last
constexpr int CYCLE_MATCH = 0x300C0300;

irig_decoder* unit_of(peer* p) {
    return static_cast<irig_decoder*>(p->procptr->driver_unit);
}

// ---- filters ----

double bandpass_b(irig_decoder* up, double x) {
    double* s = up->bpf_b;
    std::memmove(s + 1, s, 8 * sizeof(double));
    s[0] = x - (0.6505491 * s[8] - 3.87518 * s[7] + 11.5118 * s[6] - 21.41264 * s[5] +
                27.12837 * s[4] - 23.84486 * s[3] + 14.27663 * s[2] - 5.352734 * s[1]);
    return 0.004952157 * (s[0] + s[8]) - 0.02055878 * (s[1] + s[7]) + 0.04401413 * (s[2] + s[6]) -
           0.06558851 * (s[3] + s[5]) + 0.07462108 * s[4];
}

double bandpass_e(irig_decoder* up, double x) {
    double* t = up->bpf_e;
    std::memmove(t + 1, t, 4 * sizeof(double));
    t[0] = x - (0.8694604 * t[4] - 3.589893 * t[3] + 5.570154 * t[2] - 3.849667 * t[1]);
    return 0.003215696 * (t[0] + t[4]) - 0.01174951 * (t[1] + t[3]) + 0.01712074 * t[2];
}

void irig_base(peer* p, double y);

void irig_rf(peer* p, double x) {
    irig_decoder* up = unit_of(p);
    const double yb = bandpass_b(up, x);
    up->energy_b += yb * yb;
    const double ye = bandpass_e(up, x);
    up->energy_e += ye * ye;
    up->decim_count = (up->decim_count + 1) % up->decimation;
    if (up->decim_count == 0) irig_base(p, up->decimation == 1 ? yb : ye);
}

// ---- baud timing ----

void irig_baud(peer* p, int bits) {
    irig_decoder* up = unit_of(p);
    up->baud_offset = -up->baud_error;
    if (std::abs(up->baud_phase_ref - up->baud_phase) <= 1) {
        if (++up->tc_count > 20 * up->time_constant) {
            // A longer time constant makes the loop slower: it waits while
            // the oscillator's frequency still moves (pulling the carrier
            // in sets it off), else the frequency is left off and the code
            // slips once the loop has become too slow to follow.
            if (std::abs(up->vfo_freq - up->tc_freq) <=
                FREQ_SETTLED * up->decimation * up->decimation)
                up->time_constant = std::min(up->time_constant + 1, IRIG_TC_MAX);
            up->tc_count = 0;
            up->tc_freq = up->vfo_freq;
            up->baud_phase_ref = up->baud_phase;
        } else {
            up->baud_offset -= up->baud_phase_ref - up->baud_phase;
        }
    } else {
        up->tc_count = 0;
        up->tc_freq = up->vfo_freq;
        up->baud_phase_ref = up->baud_phase;
    }
    up->prev_baud_stamp = up->baud_stamp;
    up->baud_stamp = up->sample_stamp;
    lfp_sub(up->baud_stamp,
            lfp_from_double(up->decimation * up->baud_offset / SECOND + up->filter_delay));
    irig_decode(p, irig_symbol(bits, &up->error_bits));
}

// Once a baud: the amplitude, the modulation index and the oscillator.
void baud_boundary(irig_decoder* up) {
    up->signal_max = up->integ_max;
    up->noise = up->integ_min;
    up->integ_min = 1e6;
    up->integ_max = -1e6;
    if (up->signal_max < MIN_AMP) up->error_bits |= IRIG_ERR_AMP;
    up->mod_index = up->signal_max > 0 ? (up->signal_max - up->noise) / up->signal_max : 0;
    if (up->mod_index < MIN_MOD) up->error_bits |= IRIG_ERR_MOD;
    if (up->error_bits & IRIG_ERR_LOOP) {
        up->time_constant = IRIG_TC_MIN;
        up->tc_count = 0;
        up->tc_freq = up->vfo_freq;
    }
    const double d = up->zero_cross * up->decimation / IRIG_BAUD_CELLS;
    up->baud_error = d;
    up->zero_cross = 0;
    up->vfo_phase += d / up->time_constant;
    // Pulling in a carrier that starts far off its phase would set the
    // frequency off as well: it learns only once the phase is near.
    if (std::abs(d) * IRIG_BAUD_CELLS * 8 / (10.0 * up->decimation) <= PULL_IN_PHASE)
        up->vfo_freq += d / (4.0 * up->time_constant * up->time_constant);
    if (std::abs(up->vfo_freq) >= MAX_FREQ || !std::isfinite(up->vfo_freq)) {
        up->vfo_freq = std::copysign(MAX_FREQ, up->vfo_freq);
        up->error_bits |= IRIG_ERR_FREQ;
    }
}

// Once a carrier cycle: the cycle counter kept in step with the bauds, the
// envelope sliced into the baud's pattern.
void carrier_cycle(peer* p, irig_decoder* up) {
    const double v = (up->integ_by_phase[2] - up->integ_by_phase[6]) / 2;
    up->integ_max = std::max(up->integ_max, v);
    up->integ_min = std::min(up->integ_min, v);
    up->cycle = (up->cycle + 1) % 10;
    up->cycle_pattern <<= 1;
    if (v >= (up->signal_max + up->noise) / 2) up->cycle_pattern |= 1;
    if ((up->cycle_pattern & CYCLE_MASK) == CYCLE_MATCH) {
        if (up->cycle != 0) up->error_bits |= IRIG_ERR_SYNC;
        up->cycle = 0;
    }
    const double e = (up->raw_by_phase[2] - up->raw_by_phase[6]) / 2;
    up->baud_pattern <<= 1;
    if (e >= up->slice) up->baud_pattern |= 1;
    switch (up->cycle) {
    case 0:
        irig_baud(p, up->baud_pattern);
        up->env_min = std::min(up->env_min, e);
        // Averaged over the bauds as the envelope's integrator is: one
        // baud's peaks alone move with the noise, and a cycle near the
        // slice then reads wrong.
        up->slice += ((up->env_max + up->env_min) / 2 - up->slice) / (5.0 * up->time_constant);
        up->env_min = 1e6;
        up->env_max = -1e6;
        break;
    case 1:
        up->env_max = e;
        break;
    case 2:
        up->env_max = std::max(up->env_max, e);
        break;
    case 9:
        up->env_min = e;
        break;
    default:
        break;
    }
}

void irig_base(peer* p, double y) {
    irig_decoder* up = unit_of(p);
    up->baud_phase = (up->baud_phase + 1) % IRIG_BAUD_CELLS;
    double& cell = up->baud_integ[up->baud_phase];
    cell += (y - cell) / (5.0 * up->time_constant);
    const int phase = up->baud_phase % 8;
    up->raw_by_phase[phase] = y;
    up->integ_by_phase[phase] = cell;
    if (up->last_integ > 0 && cell <= 0) {
        // The crossing lies between the last cell and this one: where the
        // line through them meets zero. Counting whole samples only would
        // leave a phase error inside one sample uncorrected, and the loop
        // off frequency.
        const double at = phase - 1 + up->last_integ / (up->last_integ - cell);
        up->zero_cross += (at - 4) / 8.0;
    }
    up->last_integ = cell;
    if (up->baud_phase == 0) baud_boundary(up);
    if (phase == 7) carrier_cycle(p, up);
}

// ---- once a second ----

void irig_gain(irig_decoder* up) {
    if (up->signal_max < GAIN_LOW)
        up->gain = std::min(up->gain + GAIN_STEP, MAX_GAIN);
    else if (up->signal_max > GAIN_HIGH)
        up->gain = std::max(up->gain - GAIN_STEP, 0);
    audio_gain(up->gain, up->monitor_gain, up->port);
}

void next_second(irig_decoder* up) {
    if (up->energy_b > up->energy_e) {
        up->decimation = 1;
        up->filter_delay = DELAY_B;
    } else {
        up->decimation = 10;
        up->filter_delay = DELAY_E;
    }
    up->energy_b = 0;
    up->energy_e = 0;
    irig_gain(up);
}

// ---- the frame ----

void frame_text(peer* p, irig_decoder* up) {
    refclock_state* pp = p->procptr;
    std::snprintf(pp->a_lastcode, sizeof pp->a_lastcode,
                  "%02x %02d %03d %02d:%02d:%02d %4.0f %3d %6.3f %2d %6.2f %6.1f %s",
                  up->error_bits, pp->year, pp->day, pp->hour, pp->minute, pp->second,
                  up->signal_max, up->gain, up->mod_index, up->time_constant,
                  up->baud_offset * 1e6 / SECOND, up->vfo_freq * 1e6 / SECOND,
                  dolfptoa(pp->last_rec.seconds, pp->last_rec.fraction, 0, 6, 0));
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));
    up->error_bits = 0;
    if (pp->fudge_flags & CLK_FLAG4) {
        refclock_clockstats(p, pp->a_lastcode);
        if (debug > 0) mprintf("irig %s\n", pp->a_lastcode);
    }
}

void frame_end(peer* p, irig_decoder* up) {
    refclock_state* pp = p->procptr;
    up->text_index = IRIG_CODE_DIGITS;
    irig_fields f{};
    const irig_scan_result scanned = irig_scan({up->code_text, IRIG_CODE_DIGITS}, &f);
    pp->leap = scanned == irig_scan_result::unscanned ? LEAP_ALARM : LEAP_NONE;
    if (scanned != irig_scan_result::unscanned) {
        pp->year = f.year;
        pp->day = f.day;
        pp->hour = f.hour;
        pp->minute = f.minute;
        pp->second = f.second;
    }
    up->expected_second = (up->expected_second + up->decimation) % 60;
    // Fields that do not all hold a time are no time, whatever they say.
    if (scanned != irig_scan_result::ok || pp->day == 0 || (pp->year != 0 && f.sync == 0))
        up->error_bits |= IRIG_ERR_ERROR;
    if (pp->second != up->expected_second) up->error_bits |= IRIG_ERR_CHECK;
    up->expected_second = pp->second;
    if (up->error_bits == 0 && up->time_constant == IRIG_TC_MAX) {
        pp->last_ref = pp->last_rec;
        pp->last_rec = up->frame_stamp;
        if (!refclock_process(pp)) refclock_report(p, CEVNT_BADTIME);
    }
    frame_text(p, up);
}

constexpr char hex_digits[] = "0123456789abcdef";

// ---- the driver's slots ----

int irig_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    if (audio_clock_open(p, irig_receive, IRIG_BUFSIZ, unit) < 0) return 0;
    if (debug > 0) audio_show();
    auto* up = new irig_decoder{};
    pp->driver_unit = up;
    p->precision = IRIG_PRECISION;
    pp->description = "Generic IRIG Audio Driver";
    pp->refid = refclock_refid("IRIG");
    irig_reset(up);
    return 1;
}

void irig_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    audio_clock_close(p);
    delete unit_of(p);
    pp->driver_unit = nullptr;
}

void irig_poll(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, CEVNT_TIMEOUT);
        return;
    }
    refclock_receive(p);
    if (!(pp->fudge_flags & CLK_FLAG4)) {
        refclock_clockstats(p, pp->a_lastcode);
        if (debug > 0) mprintf("irig %s\n", pp->a_lastcode);
    }
    ++pp->polls;
}

} // namespace

void irig_expand_table(double (&expand)[256]) {
    expand[0] = 0;
    expand[1] = 1;
    expand[2] = 3;
    double step = 2;
    for (int i = 3; i < 128; ++i) {
        expand[i] = expand[i - 1] + step;
        if (i % 16 == 0) step *= 2;
    }
    for (int i = 0; i < 128; ++i)
        expand[128 + i] = -expand[i];
}

int irig_symbol(int pattern, int* error_bits) {
    switch (pattern & 0xFF) {
    case 0x00:
    case 0x80:
        return IRIG_BIT0;
    case 0xC0:
    case 0xE0:
    case 0xF0:
        return IRIG_BIT1;
    case 0xF8:
    case 0xFC:
    case 0xFE:
        return IRIG_BITP;
    default:
        *error_bits |= IRIG_ERR_DECODE;
        return IRIG_BIT0;
    }
}

irig_scan_result irig_scan(std::string_view text, irig_fields* out) {
    if (text.size() < static_cast<std::size_t>(IRIG_CODE_DIGITS))
        return irig_scan_result::unscanned;
    const auto is_text = [](char c) { return c > ' ' && c < 0x7F; };
    // The straight-binary seconds and the spare digits are text, not used.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 9, 10})
        if (!is_text(text[i])) return irig_scan_result::unscanned;
    bool digits = true;
    const auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') digits = false;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    irig_fields f{number(6, 2),  number(8, 1),  number(11, 3),
                  number(14, 2), number(16, 2), number(18, 2)};
    if (!digits) return irig_scan_result::unscanned;
    *out = f;
    if (f.day < 1 || f.day > 366 || f.hour > 23 || f.minute > 59 || f.second > 60)
        return irig_scan_result::out_of_range;
    return irig_scan_result::ok;
}

void irig_reset(irig_decoder* up) {
    *up = irig_decoder{};
    irig_expand_table(up->expand);
    up->sample_tick = lfp_from_double(1.0 / SECOND);
    up->time_constant = IRIG_TC_MIN;
    up->decimation = 1;
    up->gain = GAIN_START;
}

void irig_decode(peer* p, int symbol) {
    irig_decoder* up = unit_of(p);
    up->frame_bits >>= 1;
    if (symbol == IRIG_BIT1) up->frame_bits |= 0x200;
    if (symbol == IRIG_BITP && up->last_symbol == IRIG_BITP) {
        if (up->frame_count != 1) up->error_bits |= IRIG_ERR_SYNC;
        up->frame_count = 1;
        up->frame_stamp = up->prev_baud_stamp;
    }
    up->last_symbol = symbol;
    if (up->frame_count % 10 == 0) {
        int t = up->frame_bits;
        if (up->frame_count == 10) t >>= 1; // the first subfield opens with the marker
        if (up->text_index >= 2) {
            up->code_text[up->text_index - 1] = hex_digits[t & 0xF];
            up->code_text[up->text_index - 2] = hex_digits[(t >> 5) & 0xF];
            up->text_index -= 2;
        }
    }
    if (up->frame_count == 0) frame_end(p, up);
    up->frame_count = (up->frame_count + 1) % 100;
}

void irig_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    refclock_state* pp = p->procptr;
    irig_decoder* up = unit_of(p);
    if (up == nullptr) return;
    const int n = std::clamp(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    up->sample_stamp = audio_first_sample(rb->recv_time, n);
    for (int i = 0; i < n; ++i) {
        const double sample = up->expand[~rb->recv_buffer[i] & 0xFF];
        up->vfo_phase += (up->vfo_freq + clock_codec) / SECOND;
        up->vfo_phase += pp->fudgetime2 / 1e6;
        if (up->vfo_phase >= 0.5) {
            up->vfo_phase -= 1; // the oscillator is ahead: this sample is dropped
        } else if (up->vfo_phase < -0.5) {
            up->vfo_phase += 1; // behind: this one counts twice
            irig_rf(p, sample);
            irig_rf(p, sample);
        } else {
            irig_rf(p, sample);
        }
        lfp_add(up->sample_stamp, up->sample_tick);
        up->second_samples = (up->second_samples + 1) % SECOND;
        if (up->second_samples == 0) next_second(up);
    }
    up->port = static_cast<int>((pp->fudge_flags & CLK_FLAG2) ? AUDIO_LINE_IN : AUDIO_MICROPHONE);
    up->monitor_gain = (pp->fudge_flags & CLK_FLAG3) ? MONITOR_ON : 0;
}

const refclock_driver refclock_irig{irig_start, irig_shutdown, irig_poll, nullptr,
                                    nullptr,    nullptr,       nullptr};
