// A CHU time code as the audio input would carry it: in seconds 31 to 39
// of each minute a burst of ten 300-baud characters (a start bit, 8 data
// bits least significant first, two stop bits), frequency-shift keyed at
// 2225 Hz for a 1 and 2025 Hz for a 0, phase-continuous, as G.711 mu-law
// octets at 8000 a second; silence between the bursts.
//
// Second 31 carries format B: leap bits (8 when DUT1 is negative), |DUT1|
// in tenths, the year, TAI-UTC and the daylight-time code, then the
// complement of those five characters. Seconds 32 to 39 carry format A:
// 6, the day of the year, hour, minute, 3 and the second number 2 to 9,
// then the same five again. Each digit is a nibble, the first of a
// character its low nibble.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace rckit {

struct chu_fault {
    int second = -1;   // second of the minute (31 to 39) of the burst it hits; -1 none
    int character = 0; // 0 to 9
    enum kind { flip, lost, gap } what = flip;
    int bit = 0;      // flip: the data bit 0 to 7
    double delay = 0; // gap: the characters from this one on come this much later, s
};

struct chu_signal {
    double start = 0; // Unix time of the first sample
    // From the second to the first character's start bit, s: the decoder
    // stamps a character 38.6 ms after its start, so that its samples
    // read 0 with the driver's own 176.8 ms.
    double lead = 0.1382;
    double amplitude = 8000; // 16-bit linear peak
    double noise = 0;        // rms of white noise
    int dut = 3;             // DUT1, tenths of a second
    int tai = 37;            // TAI-UTC, s
    int dst = 0x0a;          // daylight-time code
    int leap_bits = 0;       // 2: a second to insert, 4: to delete
    std::vector<chu_fault> faults;
    uint32_t seed = 1;
};

// The ten characters of the burst in that Unix second, with the faults
// that flip bits; empty outside seconds 31 to 39.
std::vector<uint8_t> chu_burst_chars(int64_t unix_second, const chu_signal& s);
// When character i of that second's burst begins (its start bit), Unix
// time, or a negative value when the faults lose it.
double chu_char_time(int64_t unix_second, int i, const chu_signal& s);

class chu_generator {
  public:
    explicit chu_generator(const chu_signal& s);
    void fill(std::span<uint8_t> out);
    std::vector<uint8_t> next(std::size_t n);

  private:
    // The tone's bit at time t: 1 mark, 0 space, -1 silence.
    int tone_at(double t);
    chu_signal s_;
    uint64_t index_ = 0;
    double phase_ = 0;
    int64_t burst_at_ = INT64_MIN;
    std::vector<uint8_t> burst_;
    std::mt19937 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
};

} // namespace rckit
