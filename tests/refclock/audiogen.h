// An IRIG time-code signal as the audio input would carry it: IRIG-B (a
// 1000 Hz carrier, 100 bauds a second, a frame a second) or IRIG-E (100 Hz,
// 10 bauds, a frame every 10 s), each baud opening high for 2, 5 or 8 tenths
// of it (a 0, a 1, a position identifier), at a chosen amplitude and
// modulation index, with noise and a sample-rate error, as G.711 mu-law
// octets at 8000 a second.
//
// A frame names the UTC second of its on-time (the start of its reference
// marker) in the fields the IRIG driver reads: bits 1-8 seconds, 10-18
// minutes, 20-28 hours, 30-41 day of the year (units, tens, hundreds), the
// sync digit 1 in bits 55-58, the year of the century in 60-68, the
// straight-binary seconds of the day in 80-88 and 90-97; position
// identifiers at bit 0 and at 9, 19, ... 99; each digit low bit first.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace rckit {

inline constexpr int IRIG_BIT0 = 0;
inline constexpr int IRIG_BIT1 = 1;
inline constexpr int IRIG_MARK = 2; // position identifier

struct irig_signal {
    bool irig_e = false;
    double start = 0;          // Unix time of the first sample
    double amplitude = 10000;  // a high baud's peak (16-bit linear)
    double mod_index = 0.7;    // a low baud's peak is amplitude * (1 - mod_index)
    double noise = 0;          // rms of white noise, 16-bit linear
    double rate_error_ppm = 0; // the code runs this much faster than the samples
    uint32_t seed = 1;
};

// The 100 symbols of the frame whose on-time is that Unix second.
std::array<int, 100> irig_frame(int64_t unix_second);

class irig_generator {
  public:
    explicit irig_generator(const irig_signal& s);
    // The next octets.
    void fill(std::span<uint8_t> out);
    std::vector<uint8_t> next(std::size_t n);
    // Unix time, on the sample clock, at which the frame naming that code
    // second begins.
    double on_time(int64_t code_second) const;
    // Seconds of code from one frame to the next.
    int frame_seconds() const { return s_.irig_e ? 10 : 1; }

  private:
    double sample(uint64_t i);
    irig_signal s_;
    uint64_t index_ = 0;
    int64_t frame_at_ = INT64_MIN; // code second of the frame in frame_
    std::array<int, 100> frame_{};
    std::mt19937 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
};

} // namespace rckit
