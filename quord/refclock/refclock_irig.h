// Type 6, IRIG-B and IRIG-E time codes from the audio input: the decoder's
// unit record and the steps that tests and the fuzz target drive alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;

// Error bits of a frame.
inline constexpr int IRIG_ERR_AMP = 0x01;    // signal amplitude below 100
inline constexpr int IRIG_ERR_FREQ = 0x02;   // oscillator frequency at its limit
inline constexpr int IRIG_ERR_MOD = 0x04;    // modulation index below 0.5
inline constexpr int IRIG_ERR_SYNC = 0x08;   // frame or carrier-cycle synchronization lost
inline constexpr int IRIG_ERR_DECODE = 0x10; // pulse width not decodable
inline constexpr int IRIG_ERR_CHECK = 0x20;  // not the second expected
inline constexpr int IRIG_ERR_ERROR = 0x80;  // the fields do not hold a time
inline constexpr int IRIG_ERR_LOOP = IRIG_ERR_AMP | IRIG_ERR_FREQ | IRIG_ERR_MOD | IRIG_ERR_SYNC;

// Symbols.
inline constexpr int IRIG_BIT0 = 0;
inline constexpr int IRIG_BIT1 = 1;
inline constexpr int IRIG_BITP = 2; // position identifier

inline constexpr int IRIG_CODE_DIGITS = 20;
inline constexpr int IRIG_BAUD_CELLS = 80;
inline constexpr int IRIG_TC_MIN = 2;
inline constexpr int IRIG_TC_MAX = 10;

struct irig_decoder {
    char code_text[IRIG_CODE_DIGITS + 1]; // hexadecimal digits, filled from the end
    lfp sample_stamp;
    lfp sample_tick;
    lfp frame_stamp;
    lfp baud_stamp;
    lfp prev_baud_stamp;
    double baud_integ[IRIG_BAUD_CELLS];
    double vfo_phase;
    double vfo_freq;
    double zero_cross;
    double baud_error;
    double baud_offset;
    double mod_index;
    double energy_b, energy_e;
    int error_bits;
    double expand[256];
    int port, gain, monitor_gain;
    int second_samples;
    double bpf_b[9];
    double bpf_e[5];
    double env_min, env_max, slice;
    double integ_min, integ_max;
    double signal_max, noise;
    double raw_by_phase[8];
    double integ_by_phase[8];
    double last_integ;
    double filter_delay;
    int decimation;
    int baud_phase;
    int baud_phase_ref;
    int time_constant, tc_count;
    double tc_freq; // vfo_freq when tc_count started
    int decim_count;
    int cycle;
    int cycle_pattern;
    int baud_pattern;
    int last_symbol;
    int expected_second;
    int frame_count;
    int text_index;
    int frame_bits;
};

// The mu-law expansion table: octet u reads entry (~u) & 0xFF.
void irig_expand_table(double (&expand)[256]);
// The symbol of a baud's cycle pattern (its low eight bits); *error_bits
// gets IRIG_ERR_DECODE for a pattern that is no symbol.
int irig_symbol(int pattern, int* error_bits);

// The time fields of a code text.
struct irig_fields {
    int year, sync, day, hour, minute, second;
};
enum class irig_scan_result {
    ok,
    unscanned,    // a field missing or not decimal
    out_of_range, // day 1-366, hour 0-23, minute 0-59, second 0-60
};
irig_scan_result irig_scan(std::string_view code_text, irig_fields* out);

// The clock's receive function: every octet of the buffer.
void irig_receive(recvbuf* rb);
// One decoded symbol into the frame.
void irig_decode(peer* p, int symbol);
// A new decoder, as the start makes it.
void irig_reset(irig_decoder* up);
