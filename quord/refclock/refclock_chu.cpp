// Type 7, CHU: the bursts of 300-baud FSK characters (a start bit, 8 data
// bits least significant first, two stop bits), demodulated from the audio
// input or taken from an external modem on "/dev/chuN". The demodulator
// band-pass filters and limits the samples, reads the tone through a
// 1.25 ms delay discriminator, low-pass filters it and feeds eight
// character decoders, one per eighth of a bit, taking the best of them
// once a bit. With a mode set, an ICOM radio is tuned among the
// station's channels.
#include "refclock/refclock_chu.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/audio.h"
#include "refclock/audio_control.h"
#include "refclock/icom.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_irig.h"
#include "refclock/refclock_lines.h"

namespace {

constexpr int8_t CHU_PRECISION = -10;
constexpr int CHU_BUFSIZ = 240; // record buffer of the audio device
constexpr int SECOND = 8000;    // samples a second
constexpr double CLIP = 6000;   // samples are clipped here
constexpr double LIMIT = 1000;  // the limiter after the band-pass
constexpr int DISC_DELAY = 10;  // samples: 1.25 ms
constexpr double EIGHTH = 1.0 / 2400;
constexpr double BIT_GAIN = -6;
constexpr double MIN_SPAN = 800;
constexpr int BLANK_STEPS = 88; // a character's 11 bits of eighths
constexpr int START_STOP_MASK = 0x601;
constexpr int START_STOP = 0x600; // start bit 0, both stop bits 1
constexpr int GAIN_START = 127;
constexpr int MAX_GAIN = 255;
constexpr int GAIN_STEP = 4;
constexpr int CLIPS_HIGH = 100; // clipped samples a second above which the gain falls
constexpr int MONITOR_ON = 127;
constexpr const char* RADIO_DEVICE = "/dev/icom";

// The low-pass filter's weights, symmetric about the centre tap.
constexpr double LPF_HALF[14] = {0.02538771, 0.1084671, 0.2003159, 0.2985303, 0.4003697,
                                 0.5028552,  0.6028795, 0.6973249, 0.7831828, 0.8576717,
                                 0.9183463,  0.9631951, 0.9907208, 1.0};

chu_decoder* unit_of(peer* p) {
    return static_cast<chu_decoder*>(p->procptr->driver_unit);
}

double bandpass(chu_decoder* up, double x) {
    double* b = up->bpf;
    std::memmove(b + 1, b, 8 * sizeof(double));
    b[0] = x - (0.5844676 * b[8] + 0.488486 * b[7] + 2.704384 * b[6] + 1.645032 * b[5] +
                4.644557 * b[4] + 1.879165 * b[3] + 3.522634 * b[2] + 0.7315738 * b[1]);
    return 0.006176213 * (b[0] + b[8]) + 0.003156599 * (b[1] + b[7]) + 0.007567487 * (b[2] + b[6]) +
           0.00434458 * (b[3] + b[5]) + 0.01190128 * b[4];
}

double lowpass(chu_decoder* up, double d) {
    double* line = up->lpf_line;
    std::memmove(line + 1, line, 26 * sizeof(double));
    line[0] = d;
    double f = LPF_HALF[13] * line[13];
    for (int i = 0; i < 13; ++i)
        f += LPF_HALF[i] * (line[i] + line[26 - i]);
    return f;
}

// Once a bit, at the burst's phase: the best survivor that holds a
// framed character of enough signal.
void take_character(peer* p, chu_decoder* up) {
    const uart_survivor* best = nullptr;
    double best_distance = 0;
    for (const uart_survivor& s : up->survivors) {
        if ((s.bits & START_STOP_MASK) != START_STOP || !(s.span >= MIN_SPAN)) continue;
        if (s.distance > best_distance) {
            best_distance = s.distance;
            best = &s;
        }
    }
    if (best == nullptr) return;
    up->signal = best->span;
    chu_decode(p, (best->bits >> 1) & 0xFF, best->stamp);
    up->blank_count = BLANK_STEPS;
}

void chu_gain(chu_decoder* up) {
    if (up->clip_count == 0)
        up->gain = std::min(up->gain + GAIN_STEP, MAX_GAIN);
    else if (up->clip_count > CLIPS_HIGH)
        up->gain = std::max(up->gain - GAIN_STEP, 0);
    audio_gain(up->gain, up->monitor_gain, up->port);
    up->clip_count = 0;
}

void chu_audio_receive(recvbuf* rb, peer* p, chu_decoder* up) {
    refclock_state* pp = p->procptr;
    const int n = std::clamp(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    up->sample_stamp = audio_first_sample(rb->recv_time, n);
    for (int i = 0; i < n; ++i) {
        chu_rf(p, audio_clip(up->expand[~rb->recv_buffer[i] & 0xFF], CLIP, up->clip_count));
        lfp_add(up->sample_stamp, up->sample_tick);
        up->second_samples = (up->second_samples + 1) % SECOND;
        if (up->second_samples == 0) chu_gain(up);
    }
    up->port = static_cast<int>((pp->fudge_flags & CLK_FLAG2) ? AUDIO_LINE_IN : AUDIO_MICROPHONE);
    up->monitor_gain = (pp->fudge_flags & CLK_FLAG3) ? MONITOR_ON : 0;
}

// Every octet a character: a modem may hand several in one read, the
// last received at the buffer's time, each before it a character earlier.
void chu_serial_receive(recvbuf* rb, peer* p, chu_decoder* up) {
    const int n = std::clamp(rb->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    for (int i = 0; i < n; ++i) {
        lfp stamp = rb->recv_time;
        lfp_sub(stamp, lfp_from_double((n - 1 - i) * lfp_to_double(up->char_time)));
        chu_decode(p, rb->recv_buffer[i], stamp);
    }
}

int chu_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    int fd = audio_init(AUDIO_DEVICE, CHU_BUFSIZ, unit);
    const bool audio = fd >= 0;
    if (audio) {
        if (debug > 0) audio_show();
    } else {
        char device[20];
        std::snprintf(device, sizeof device, "/dev/chu%d", unit);
        fd = refclock_open(device, B300, LINE_RAW);
        if (fd <= 0) return 0;
    }
    auto* up = new chu_decoder{};
    pp->io.receive = chu_receive;
    pp->io.peer = p;
    pp->io.read_size = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        if (audio) audio_release(fd);
        close(fd);
        pp->io.fd = -1;
        delete up;
        return 0;
    }
    pp->driver_unit = up;
    chu_reset(up, audio ? fd : -1, 0);
    p->precision = CHU_PRECISION;
    pp->description = "CHU Audio/Modem Receiver";
    pp->refid = refclock_refid(up->ident);
    if (p->ttl != 0) {
        const unsigned speed = (p->ttl & 0x80) ? B1200 : B9600;
        up->radio_fd = icom_init(RADIO_DEVICE, speed, debug > 1 ? 2 : 0);
        if (up->radio_fd > 0) {
            if (chu_newchan(p, 0) != 0) {
                msyslog(LOG_NOTICE, "icom: radio not found");
                close(up->radio_fd);
                up->radio_fd = 0;
            } else {
                msyslog(LOG_NOTICE, "icom: autotune enabled");
            }
        }
    }
    return 1;
}

void chu_shutdown(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    chu_decoder* up = unit_of(p);
    if (up == nullptr) return;
    if (pp->io.fd != -1) {
        audio_release(pp->io.fd);
        io_closeclock(&pp->io);
    }
    if (up->radio_fd > 0) close(up->radio_fd);
    delete up;
    pp->driver_unit = nullptr;
}

// Samples are delivered by the minute's processing.
void chu_poll(int /*unit*/, peer* p) {
    ++p->procptr->polls;
}

} // namespace

void chu_reset(chu_decoder* up, int audio_fd, int radio_fd) {
    *up = chu_decoder{};
    std::memcpy(up->ident, "CHU", 4);
    up->char_time = lfp_from_double(CHU_CHAR_TIME);
    up->audio_fd = audio_fd;
    up->radio_fd = radio_fd;
    up->gain = GAIN_START;
    irig_expand_table(up->expand);
    up->sample_tick = lfp_from_double(1.0 / SECOND);
}

void chu_receive(recvbuf* rb) {
    peer* p = rb->recv_peer;
    chu_decoder* up = unit_of(p);
    if (up == nullptr) return;
    if (up->audio_fd >= 0)
        chu_audio_receive(rb, p, up);
    else
        chu_serial_receive(rb, p, up);
}

void chu_rf(peer* p, double x) {
    chu_decoder* up = unit_of(p);
    const double l = std::clamp(bandpass(up, x), -LIMIT, LIMIT);
    double& cell = up->disc_line[up->disc_index];
    double d = cell * -l;
    cell = l;
    up->disc_index = (up->disc_index + 1) % DISC_DELAY;
    d = d >= 0 ? std::sqrt(d) : -std::sqrt(-d);
    const double f = lowpass(up, d);

    up->bit_phase += 1.0 / SECOND;
    if (!(up->bit_phase > EIGHTH)) return;
    up->bit_phase -= EIGHTH;
    up->survivor_index = (up->survivor_index + 1) % CHU_SURVIVORS;
    uart_survivor& s = up->survivors[up->survivor_index];
    s.stamp = up->sample_stamp;
    chu_uart(&s, BIT_GAIN * f);
    if (up->blank_count > 0) {
        if (--up->blank_count > 0) return;
        up->burst_phase = up->survivor_index;
    }
    if (up->survivor_index == up->burst_phase) take_character(p, up);
}

void chu_uart(uart_survivor* s, double v) {
    s->shift[0] = v;
    for (int i = 11; i > 0; --i)
        s->shift[i] = s->shift[i - 1];
    double hi = s->shift[1];
    double lo = s->shift[1];
    for (int i = 2; i <= 11; ++i) {
        hi = std::max(hi, s->shift[i]);
        lo = std::min(lo, s->shift[i]);
    }
    s->span = hi - lo;
    const double slice = lo + 0.45 * s->span;
    int bits = 0;
    double sum = 0;
    for (int i = 1; i <= 11; ++i) {
        const bool one = s->shift[i] > slice;
        bits = (bits << 1) | (one ? 1 : 0);
        if (i <= 2)
            sum += s->shift[i] - lo; // the stop bits
        else if (i == 11)
            sum += hi - s->shift[i]; // the start bit
        else
            sum += one ? s->shift[i] - lo : hi - s->shift[i];
    }
    s->bits = bits;
    // A flat line decides nothing.
    s->distance = s->span > 0 ? sum / (11 * s->span) : 0;
}

const refclock_driver refclock_chu{chu_start, chu_shutdown, chu_poll,  nullptr,
                                   nullptr,   nullptr,      chu_second};
