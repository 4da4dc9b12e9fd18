// Type 36, the WWV and WWVH shortwave time signals from a receiver's audio
// output: the whole state of the receiver (unit record, station records,
// digits, demodulator and second-sync state) and the steps that cross from
// one concern of the driver to another, so that tests, the fuzz target and
// the benchmark drive each alone.
//
// The driver's files:
//   refclock_wwv.cpp         start, shutdown, poll, receive, the filters,
//                            minute sync, the comb filter, the channel
//                            search and a new game
//   refclock_wwv_sync.cpp    second sync and the sample-clock loop
//   refclock_wwv_decode.cpp  the second processing and time-code decoding
//   refclock_wwv_search.cpp  tuning the radio and the gain step
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;

// ---- sizes ----

inline constexpr int WWV_SECOND = 8000;   // samples a second
inline constexpr int WWV_MINUTE = 480000; // samples a minute
inline constexpr int WWV_NCHAN = 5;       // channels: 2.5, 5, 10, 15, 20 MHz
inline constexpr int WWV_DIGITS = 9;
inline constexpr int WWV_DATA_CELLS = 1360; // 170 ms: the data matched filter
inline constexpr int WWV_SYNC_CELLS = 6400; // 800 ms: the minute-pulse matched filter
inline constexpr int WWV_TICK_CELLS = 40;   // 5 ms: the second-tick matched filter
inline constexpr int WWV_SINE_CELLS = 80;   // one cycle of the references' sine
inline constexpr int WWV_PROGX_ROWS = 61;   // seconds 0 to 60
inline constexpr int WWV_BUFSIZ = 320;      // record buffer of the audio device
inline constexpr int WWV_REFID_LEN = 5;     // "WV10" and its NUL
inline constexpr int8_t WWV_PRECISION = -10;

// ---- limits and thresholds ----

inline constexpr double WWV_MAX_AMP = 6000;        // samples clipped at this
inline constexpr double WWV_MAX_FREQ = 1.5;        // vfo_freq limit, samples a second
inline constexpr double WWV_MIN_SYNC = 2500;       // minute-pulse and tick amplitude
inline constexpr double WWV_MIN_MINUTE_SNR = 20;   // dB, minute pulse
inline constexpr double WWV_MIN_SECOND_SNR = 15;   // dB, second tick
inline constexpr double WWV_MIN_DATA = 1000;       // data pulse amplitude
inline constexpr double WWV_MIN_DATA_SNR = 10;     // dB, data pulse
inline constexpr double WWV_MIN_METRIC_HEARD = 13; // a station is heard
inline constexpr double WWV_MIN_METRIC_SYNC = 50;  // metric for minute sync
inline constexpr int WWV_AVG_MIN = 8;              // avg_interval range, seconds
inline constexpr int WWV_AVG_MAX = 1024;
inline constexpr int WWV_MINUTE_SLACK = 160; // 20 ms: a minute pulse may move this
inline constexpr int WWV_WATCH_LIMIT = 6;    // minutes: metric 0 beyond
inline constexpr int WWV_GAIN_START = 127;
inline constexpr int WWV_MAX_GAIN = 255;
inline constexpr int WWV_MONITOR_ON = 127;

// ---- status bits ----

inline constexpr int WWV_MINUTE_SYNC = 0x0001;    // minute synchronized
inline constexpr int WWV_SECOND_SYNC = 0x0002;    // second synchronized
inline constexpr int WWV_DIGIT_AGREED = 0x0004;   // a digit reached full agreement
inline constexpr int WWV_CLOCK_SYNC = 0x0008;     // clock synchronized
inline constexpr int WWV_FREQ_GATE = 0x0010;      // the frequency loop may update
inline constexpr int WWV_DATA_WEAK = 0x0020;      // data pulse too weak in this second
inline constexpr int WWV_DATA_AMBIGUOUS = 0x0040; // data bit or digit ambiguous in this second
inline constexpr int WWV_HEARD = 0x0080;          // a station is heard
inline constexpr int WWV_SEL_WWV = 0x0100;        // WWV selected
inline constexpr int WWV_SEL_WWVH = 0x0200;       // WWVH selected
inline constexpr int WWV_LEAP_MINUTE = 0x1000;    // the current minute carries a leap second

// ---- alarm bits (cleared each minute at second 1) ----

inline constexpr int WWV_ALARM_CHANGED = 0x1; // a digit or miscellaneous bit changed its value
inline constexpr int WWV_ALARM_ERRORS = 0x2;  // more than 40 seconds with data errors
inline constexpr int WWV_ALARM_DIGITS = 0x4;  // fewer than 9 digits fully agreed
inline constexpr int WWV_ALARM_SECOND = 0x8;  // not tracking second sync

// ---- miscellaneous time-code bits (misc_bits) ----

inline constexpr int WWV_MISC_DUT1 = 0x01;         // second 56
inline constexpr int WWV_MISC_DUT2 = 0x02;         // second 57
inline constexpr int WWV_MISC_DUT4 = 0x04;         // second 58
inline constexpr int WWV_MISC_DUT_PLUS = 0x08;     // second 50: DUT1 positive
inline constexpr int WWV_MISC_DST1 = 0x10;         // second 55
inline constexpr int WWV_MISC_DST2 = 0x20;         // second 2
inline constexpr int WWV_MISC_LEAP_WARNING = 0x40; // second 3: leap-second warning

// ---- digits ----

// The digits' order in wwv_decoder::digits.
enum wwv_digit_index : int {
    WWV_MINUTE_UNITS = 0,
    WWV_MINUTE_TENS,
    WWV_HOUR_UNITS,
    WWV_HOUR_TENS,
    WWV_DAY_UNITS,
    WWV_DAY_TENS,
    WWV_DAY_HUNDREDS,
    WWV_YEAR_UNITS,
    WWV_YEAR_TENS,
};
inline constexpr int wwv_radix[WWV_DIGITS] = {10, 6, 10, 3, 10, 10, 4, 10, 10};

// One station on one channel.
struct sync_channel {
    double max_energy;         // largest minute-pulse amplitude in the current minute
    double noise_energy;       // sum of the amplitudes over the current minute
    int peak_pos;              // sample of the minute of max_energy
    int last_pos;              // position of the last accepted peak
    int minute_epoch;          // sample of the minute at which the minute pulse begins
    double amplitude;          // current output of the 800-ms matched filter
    double peak_energy;        // largest amplitude within the current second
    double sync_max;           // minute-pulse amplitude latched for the minute
    double sync_snr;           // its SNR, dB
    double metric;             // station quality, 0 to 100
    int reach;                 // one bit a minute, set when the pulse was accepted
    int count;                 // accepted minutes among the last six
    int select;                // WWV_SEL_WWV or WWV_SEL_WWVH
    char refid[WWV_REFID_LEN]; // "WV2", "WH5", "WV10" ...
};

struct wwv_channel {
    int gain; // input gain last used on this channel
    sync_channel wwv;
    sync_channel wwvh;
};

struct digit_state {
    int radix;
    int digit;   // current value
    int count;   // agreement count, 0 to 3
    double prob; // best likelihood
    double snr;  // dB
    double likelihood[10];
};

// ---- the demodulator (per sample) ----

// Both matched filters of one station: the 1000 Hz (WWV) or 1200 Hz (WWVH)
// reference's products in an 800-ms and a 5-ms running sum.
struct wwv_station_filter {
    double sync_i[WWV_SYNC_CELLS];
    double sync_q[WWV_SYNC_CELLS];
    double sync_sum_i, sync_sum_q;
    double tick_i[WWV_TICK_CELLS];
    double tick_q[WWV_TICK_CELLS];
    double tick_sum_i, tick_sum_q;
    int ref_index; // phase of the reference, index of the sine table
};

struct wwv_demod {
    double lpf[5]; // data low-pass state, l0..l4
    double bpf[9]; // sync band-pass state, b0..b8
    double data_i_cells[WWV_DATA_CELLS];
    double data_q_cells[WWV_DATA_CELLS];
    int data_pos;            // next cell of the data buffers
    wwv_station_filter wwv;  // 1000 Hz
    wwv_station_filter wwvh; // 1200 Hz
    int sync_pos;            // next cell of both stations' 800-ms buffers
    int tick_pos;            // next cell of both stations' 5-ms buffers
    double comb[WWV_SECOND]; // the comb filter, one cell a sample of the second
    double comb_peak;        // running peak of the second
    int comb_peak_pos;       // its sample of the second
    double comb_ref;         // the cell 6 ms before the peak, when it was taken
};

// ---- second sync and the frequency loop (once a second) ----

struct wwv_epoch_state {
    int positions[3]; // the last three candidate positions
    int seconds;      // seconds counted
    int candidate;    // the median of the three
    int previous;     // the previous candidate
    int run;          // seconds with an unchanged candidate
    int longest_run;  // of the interval
    int longest_end;  // seconds count at its end
    int longest_pos;  // its position
    int update_end;   // seconds count of the last update
    int update_pos;   // position of the last update
    int interval;     // seconds counted in the averaging interval
    int ratchet;      // -3 to 3
};

// ---- the second processing and time-code decoding (once a second) ----

// What the second-of-minute program does at a second.
enum class wwv_action : uint8_t {
    nothing,
    latch_pulses,           // second 0: each station's sync_max takes its peak_energy
    statistics,             // second 1: station statistics, time-outs, channel search
    bit,                    // store the bit as BCD bit arg (minute units, always)
    gated_bit,              // store it as bit arg with WWV_DIGIT_AGREED, else 0
    zero_bit,               // store 0 as bit arg
    decide10,               // decide digit arg, 10 values
    decide7,                // 7 values
    decide4,                // 4 values
    decide3,                // 3 values
    misc_bit,               // miscellaneous bit arg
    decide10_misc,          // second 55: decide the year tens, then miscellaneous bit arg
    misc_probe,             // second 58: miscellaneous bit arg, then probe
    minute_end_unless_leap, // second 59
    minute_end,             // second 60
};

// A row of the program: the action and its argument (a BCD bit, a digit
// index or a misc_bits bit).
struct wwv_progx_row {
    wwv_action action;
    int arg;
};

struct wwv_decode_state {
    double bcd[4];                         // BCD bits of the digit being assembled
    double sec_likelihood[WWV_PROGX_ROWS]; // one per second of the minute
    double val_15ms, val_200ms, val_500ms; // data_i latched in the second
    double max_energy;                     // the data channel's energy at 200 ms
};

// ---- the unit record ----

struct wwv_decoder {
    lfp sample_stamp;
    lfp sample_tick;    // 1/8000 s
    double vfo_phase;   // oscillator phase in samples, -0.5 to 0.5
    double vfo_freq;    // sample-clock correction, samples a second, ±1.5
    double prop_delay;  // of the selected station, seconds
    int radio_fd;       // 0 or less: no radio
    int pending_event;  // reported at the next poll; 0 none
    int watch;          // minutes since the last synchronization event
    double expand[256]; // mu-law expansion
    int port, gain, monitor_gain;
    int clip_count;              // samples clipped since the last gain step
    int avg_interval;            // seconds, 8 to 1024
    int second_epoch;            // sample of the second of the second-sync epoch
    int data_epoch;              // buffered second_epoch that ends each second
    double epoch_max, epoch_snr; // comb-filter peak of the last second, its SNR
    double data_i, data_q;       // 170-ms matched filter of the 100 Hz subcarrier
    int data_phase_index;        // 0 to 79
    double data_phase_error;
    int second_phase; // samples since the start of the second
    int minute_phase; // samples since the start of the minute
    wwv_channel channels[WWV_NCHAN];
    sync_channel* station; // chosen by the channel search; null until then
    int data_channel, probe_channel, active_channel;
    digit_state digits[WWV_DIGITS];
    int second;      // second of the minute being processed, 0 to 60
    int digit_count; // digits fully agreed in the current minute
    double data_signal, data_snr;
    int status, alarm, misc_bits;
    int error_count; // seconds with a data error in the current minute

    // Not the receiver's own state, but kept here so that a start puts them
    // all back together: only one clock of this type can hold the audio
    // device, so one copy exists for the process.
    wwv_demod demod;
    wwv_epoch_state epoch;
    wwv_decode_state decode;

    // The delays last found out of range (0 to 1 s), so each new one is
    // logged once.
    double bad_delay1, bad_delay2;
};

// ---- steps that cross between the driver's files ----

// The clock's receive function: every octet of the buffer.
void wwv_receive(recvbuf* rb);
// One sample through the filters, minute sync and the comb filter.
void wwv_rf(peer* p, double x);

// SNR in dB of a signal over a noise value: 0 for a signal not positive,
// 40 for a noise not positive, else at most 40.
double wwv_snr(double signal, double noise);
// Station quality 0 to 100 from count and sync_max.
double wwv_metric(const sync_channel* sp);

// Once a second with the comb filter's peak position (0 to 7999).
void wwv_endpoc(peer* p, int epopos);

// The channel search: 1 when a station was chosen, else 0.
int wwv_newchan(peer* p);
// Every stage of acquisition back at its start.
void wwv_newgame(peer* p);

// Per sample while minute synchronized (the second processing).
void wwv_epoch(peer* p);
// Once a second with the data bit.
void wwv_rsec(peer* p, double bit);
// End of the minute: the clock update and the time-code text.
void wwv_clock(peer* p);
// Tunes the radio to a channel; the result of the frame, 0 without a radio.
int wwv_qsy(peer* p, int chan);
// The gain step, once a second.
void wwv_gain(peer* p);

// The delay of a station in samples, fudgetime1 (WWV) or fudgetime2
// (WWVH); a value outside 0 to 1 s counts as 0 and is logged once.
int wwv_delay_samples(peer* p, bool wwvh);
// The frequency of channel chan in MHz.
double wwv_qsy_mhz(int chan);
// A new unit record's contents (zero, expansion table, tick, radices).
void wwv_reset(wwv_decoder* up);

// ---- added with the demodulator ----

inline constexpr int WWV_COUNT_MAX = 6; // minutes in a station's count

// v modulo n in [0, n), for any sign of v.
int wwv_mod(int v, int n);
// v modulo n folded into [-n/2, n/2): the shorter way round a circle of n.
int wwv_fold(int v, int n);
