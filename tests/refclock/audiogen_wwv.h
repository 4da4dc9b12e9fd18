// The WWV and WWVH second ticks and minute pulses as a shortwave receiver's
// audio output would carry them: per station a 5-ms tick at the start of
// each second (none at seconds 29 and 59, as the stations leave them out)
// and an 800-ms pulse at second 0 of each minute, 1000 Hz for WWV and
// 1200 Hz for WWVH, each at its amplitude and arriving after its
// propagation delay; with it, if chosen, the time code on its 100 Hz
// subcarrier (audiogen_wwv_code.h); both mixed; white noise at a signal-to-noise ratio;
// the sample clock off by a rate error; as G.711 mu-law octets, nominally
// 8000 a second.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "audiogen_wwv_code.h"

namespace rckit {

struct wwv_station_signal {
    bool on = false;
    double amplitude = 16000; // tone peak, 16-bit linear
    double delay = 0;         // seconds from the station's second to the receiver
    double code = 4000;       // the time code's 100 Hz peak during a pulse (0: none)
};

struct wwv_signal {
    double start = 0; // Unix time of the first sample
    wwv_station_signal wwv{true};
    wwv_station_signal wwvh{};
    // Power of the stronger tone over the noise's, dB; infinite: no noise.
    double snr_db = INFINITY;
    // The sample clock's error: positive gives more samples a second.
    double rate_error_ppm = 0;
    uint32_t seed = 1;
    wwv_code_flags code_flags; // what each minute's time code carries besides its time
    int64_t leap_minute = -1;  // the Unix minute that lasts 61 s (-1: none)
};

class wwv_generator {
  public:
    explicit wwv_generator(const wwv_signal& s);
    void fill(std::span<uint8_t> out);
    std::vector<uint8_t> next(std::size_t n);
    // Unix time at which the next sample is taken.
    double now() const;
    // A new rate error from the next sample on; the time runs on unbroken.
    void set_rate_ppm(double ppm);
    // Amplitudes and noise may change between blocks.
    wwv_signal& signal() { return s_; }

  private:
    double sample();
    double tone(const wwv_station_signal& st, double hz, double since) const;
    wwv_signal s_;
    int64_t second0_; // whole second at or before the start
    double base_ = 0; // time since second0_ of sample base_index_
    uint64_t base_index_ = 0;
    uint64_t index_ = 0;
    std::mt19937 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
    wwv_time_code code_; // both stations send the same code, each at its delay
};

} // namespace rckit
