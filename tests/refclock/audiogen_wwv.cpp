// Each sample's time on the true clock, each station's second at that time
// less its delay, and the tone its schedule gives there.
#include "audiogen_wwv.h"

#include <algorithm>
#include <numbers>

#include "mulaw.h"

namespace rckit {

namespace {

// Mixes the ticks, minute pulses and time code of up to two stations into mu-law samples. sample()
// turns the sample index into seconds since second0_, and each station's tone and code level are
// read at that time less its delay. base_ and base_index_ anchor the index to the time, so the
// rate can change in mid-stream.
constexpr double kRate = 8000;
constexpr double kTick = 0.005;
constexpr double kPulse = 0.8;

} // namespace

// code_ is built from second0_, so second0_ must be declared before it in the class.
wwv_generator::wwv_generator(const wwv_signal& s)
    : s_(s), second0_(static_cast<int64_t>(std::floor(s.start))), rng_(s.seed),
      code_({static_cast<double>(second0_), 1, 15, s.code_flags, s.leap_minute}) {
    base_ = s.start - static_cast<double>(second0_);
}

double wwv_generator::now() const {
    return static_cast<double>(second0_) + base_ +
           static_cast<double>(index_ - base_index_) / (kRate * (1 + s_.rate_error_ppm * 1e-6));
}

void wwv_generator::set_rate_ppm(double ppm) {
    // The time reached must be taken at the old rate and anchor before either is replaced, or the
    // clock would jump.
    base_ = now() - static_cast<double>(second0_);
    base_index_ = index_;
    s_.rate_error_ppm = ppm;
}

// since: seconds since second0_ on the receiver's side.
double wwv_generator::tone(const wwv_station_signal& st, double hz, double since) const {
    if (!st.on || st.amplitude == 0) return 0;
    // Negative during the first delay: 0.01 less 0.03 gives -0.02, which floor turns into 0.98 of
    // the previous second.
    const double at = since - st.delay;
    double frac = at - std::floor(at);
    int64_t of_minute = 0;
    if (s_.leap_minute >= 0) {
        // The code's clock knows the 61-second minute.
        int sec = 0;
        code_.position(at, &sec, &frac);
        of_minute = sec;
    } else {
        const int64_t second = second0_ + static_cast<int64_t>(std::floor(at));
        of_minute = ((second % 60) + 60) % 60;
    }
    double length = kTick;
    if (of_minute == 0)
        length = kPulse;
    else if (of_minute == 29 || of_minute >= 59) // none before the minute pulse
        return 0;
    if (frac >= length) return 0;
    // Both tones fit whole cycles into a tick (5 and 6), so it starts and ends at a zero crossing.
    return st.amplitude * std::sin(2 * std::numbers::pi * hz * frac);
}

double wwv_generator::sample() {
    const double since = base_ + static_cast<double>(index_ - base_index_) /
                                     (kRate * (1 + s_.rate_error_ppm * 1e-6));
    ++index_;
    double v = tone(s_.wwv, 1000, since) + tone(s_.wwvh, 1200, since);
    for (const wwv_station_signal* st : {&s_.wwv, &s_.wwvh})
        if (st->on && st->code > 0) v += st->code * code_.level(since - st->delay);
    if (std::isfinite(s_.snr_db)) {
        const double peak =
            std::max(s_.wwv.on ? s_.wwv.amplitude : 0.0, s_.wwvh.on ? s_.wwvh.amplitude : 0.0);
        // The noise follows the stronger station's peak: 10000 at 20 dB gives 7071 / 10, about 707
        // rms.
        const double rms = peak / std::sqrt(2.0) / std::pow(10.0, s_.snr_db / 20);
        v += rms * gauss_(rng_);
    }
    return v;
}

void wwv_generator::fill(std::span<uint8_t> out) {
    for (uint8_t& o : out) {
        o = mulaw_encode_sample(sample());
    }
}

std::vector<uint8_t> wwv_generator::next(std::size_t n) {
    std::vector<uint8_t> v(n);
    fill(v);
    return v;
}

} // namespace rckit
