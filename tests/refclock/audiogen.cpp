// The time code as symbols, the symbols as an amplitude-modulated carrier
// whose positive-going zero crossings open each baud.
#include "audiogen.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

#include "mulaw.h"

namespace rckit {

namespace {

constexpr double kRate = 8000;

// A BCD digit of `bits` bits at `at`, low bit first.
void put_digit(std::array<int, 100>& f, int at, int bits, int value) {
    for (int b = 0; b < bits; ++b)
        f[static_cast<std::size_t>(at + b)] = (value >> b) & 1;
}

} // namespace

std::array<int, 100> irig_frame(int64_t unix_second) {
    std::array<int, 100> f{};
    const time_t t = static_cast<time_t>(unix_second);
    tm u{};
    gmtime_r(&t, &u);
    const int day = u.tm_yday + 1;
    const int year = u.tm_year % 100;
    put_digit(f, 1, 4, u.tm_sec % 10);
    put_digit(f, 6, 3, u.tm_sec / 10);
    put_digit(f, 10, 4, u.tm_min % 10);
    put_digit(f, 15, 3, u.tm_min / 10);
    put_digit(f, 20, 4, u.tm_hour % 10);
    put_digit(f, 25, 2, u.tm_hour / 10);
    put_digit(f, 30, 4, day % 10);
    put_digit(f, 35, 4, day / 10 % 10);
    put_digit(f, 40, 2, day / 100);
    put_digit(f, 55, 4, 1); // the sync digit: the time is good
    put_digit(f, 60, 4, year % 10);
    put_digit(f, 65, 4, year / 10);
    const int sbs = u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec;
    put_digit(f, 80, 9, sbs);
    put_digit(f, 90, 8, sbs >> 9);
    f[0] = IRIG_MARK;
    for (int p = 9; p < 100; p += 10)
        f[static_cast<std::size_t>(p)] = IRIG_MARK;
    return f;
}

irig_generator::irig_generator(const irig_signal& s) : s_(s), rng_(s.seed) {}

double irig_generator::on_time(int64_t code_second) const {
    return s_.start +
           (static_cast<double>(code_second) - s_.start) / (1 + s_.rate_error_ppm * 1e-6);
}

double irig_generator::sample(uint64_t i) {
    const double bauds = s_.irig_e ? 10 : 100;
    const double carrier = s_.irig_e ? 100 : 1000;
    // The code's time at this sample, counted from the frame boundary
    // before the start so that a fractional start keeps its precision.
    const double step = frame_seconds();
    const double base = std::floor(s_.start / step) * step;
    const double since =
        (s_.start - base) + static_cast<double>(i) / kRate * (1 + s_.rate_error_ppm * 1e-6);
    const double baud_pos = since * bauds;
    const double baud_floor = std::floor(baud_pos);
    const auto baud = static_cast<int64_t>(baud_floor);
    const int bit = static_cast<int>(baud % 100);
    const int64_t code_second = static_cast<int64_t>(base) + baud / 100 * frame_seconds();
    if (code_second != frame_at_) {
        frame_ = irig_frame(code_second);
        frame_at_ = code_second;
    }
    static constexpr double widths[] = {0.2, 0.5, 0.8};
    const double width = widths[frame_[static_cast<std::size_t>(bit)]];
    const double in_baud = baud_pos - baud_floor;
    const double level = in_baud < width ? s_.amplitude : s_.amplitude * (1 - s_.mod_index);
    const double cycles = in_baud * carrier / bauds; // whole cycles per baud
    double v = level * std::sin(2 * std::numbers::pi * cycles);
    if (s_.noise > 0) v += s_.noise * gauss_(rng_);
    return v;
}

void irig_generator::fill(std::span<uint8_t> out) {
    for (uint8_t& o : out) {
        o = mulaw_encode_sample(sample(index_++));
    }
}

std::vector<uint8_t> irig_generator::next(std::size_t n) {
    std::vector<uint8_t> v(n);
    fill(v);
    return v;
}

} // namespace rckit
