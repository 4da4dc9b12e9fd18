// Type 7, the CHU time code: 300-baud FSK bursts, demodulated from the
// audio input or read from an external modem, gathered into bursts,
// decoded and voted on over the minute. The unit record and the steps that
// tests and the fuzz targets drive alone.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;

// Status bits of the minute.
inline constexpr int CHU_RUNT = 0x0001;       // a burst had fewer than 9 characters
inline constexpr int CHU_NOISE = 0x0002;      // a burst was neither format A nor B
inline constexpr int CHU_BFRAME = 0x0004;     // format B not a perfect complement
inline constexpr int CHU_BFORMAT = 0x0008;    // format B did not parse
inline constexpr int CHU_AFRAME = 0x0010;     // format A framing distance too small
inline constexpr int CHU_AVALID = 0x0020;     // format A without a valid second number
inline constexpr int CHU_DECODE = 0x0040;     // the minute's digits without a majority
inline constexpr int CHU_STAMP = 0x0080;      // fewer than 20 minute stamps
inline constexpr int CHU_INYR = 0x0100;       // a format A burst was decoded
inline constexpr int CHU_INSYNC = 0x0200;     // a format B burst was decoded
inline constexpr int CHU_INSYNC_SET = 0x0400; // synchronized, kept
inline constexpr int CHU_METRIC = 0x0800;     // a channel has signal, kept
inline constexpr int CHU_KEPT = CHU_INSYNC_SET | CHU_METRIC;

inline constexpr int CHU_BURST_MAX = 11; // characters of a burst
inline constexpr int CHU_STAMPS = 60;
inline constexpr int CHU_CHANNELS = 3;
inline constexpr int CHU_SURVIVORS = 8;
inline constexpr double CHU_CHAR_TIME = 11.0 / 300;
// The station's channels, MHz; the radio is tuned 1 kHz above them.
inline constexpr double CHU_QSY[CHU_CHANNELS] = {3.330, 7.850, 14.670};

struct uart_survivor {
    lfp stamp;        // time of the last sample taken
    double shift[12]; // places 1 to 11: the last 11 bit samples, newest in 1
    double span;      // maximum minus minimum of the 11
    double distance;  // decision quality
    int bits;         // the 11 decided bits, oldest in bit 0
};

struct chu_channel {
    int metrics[3]; // the last 3 minute qualities
    int sum;
    int index;     // next slot
    int probe_age; // minutes since the channel was last scored
};

struct chu_decoder {
    int votes[20][16]; // counts per nibble position and value
    lfp char_stamps[CHU_BURST_MAX];
    lfp minute_stamps[CHU_STAMPS];
    lfp sample_stamp;
    lfp last_char_stamp;
    lfp char_time;
    int second;
    int pending_event;
    int status;
    char ident[5];
    int radio_fd;
    int channel, dwell;
    chu_channel channel_stats[CHU_CHANNELS];
    int burst_chars[CHU_BURST_MAX];
    int stamp_count, burst_len;
    int prev_second;
    int burst_distance, sync_distance, burst_count;
    double signal;
    int gain;
    int leap_bits, dut, tai, dst;
    int audio_fd;
    double expand[256];
    int port, monitor_gain, clip_count, second_samples;
    lfp sample_tick;
    double bpf[9];
    double disc_line[10];
    double lpf_line[27];
    int disc_index;
    double bit_phase;
    uart_survivor survivors[CHU_SURVIVORS];
    int survivor_index, burst_phase, blank_count;
};

// A new decoder as the start makes it (gain 127, the expansion table, one
// character time, "CHU"); audio_fd and radio_fd as given.
void chu_reset(chu_decoder* up, int audio_fd, int radio_fd);

// The clock's receive function: the audio path when the decoder reads the
// audio device, else the modem line.
void chu_receive(recvbuf* rb);
// One audio sample, already expanded and clipped, through the demodulator.
void chu_rf(peer* p, double sample);
// The character decision of one survivor with its next bit sample.
void chu_uart(uart_survivor* s, double sample);

// The character sink: one character and its stamp.
void chu_decode(peer* p, int octet, lfp stamp);
// Classifies the burst gathered so far.
void chu_burst(peer* p);
// Equal bits minus different bits of two octets: 8 to -8.
int chu_dist(int a, int b);
// The once-a-second step; the minute's processing at the wrap.
void chu_second(int unit, peer* p);
// The majority of the minute's votes: their total.
double chu_major(peer* p);
// The minute's state back at its start; kept status bits stay.
void chu_clear(chu_decoder* up);
// Scores the tuned channel with quality q and tunes the next: the tuning
// result, 0 without a radio.
int chu_newchan(peer* p, double q);
