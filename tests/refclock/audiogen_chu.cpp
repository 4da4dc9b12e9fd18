// CHU bursts as characters, the characters as a phase-continuous FSK tone.
#include "audiogen_chu.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

#include "mulaw.h"

namespace rckit {

namespace {

// Renders CHU bursts as mu-law audio. For each sample chu_generator::fill works out a time,
// tone_at picks the bit sounding then, and an oscillator whose phase carries over from sample to
// sample sounds it. tone_at keeps the characters of one second at a time, rebuilt through
// chu_burst_chars when the second changes. Flip faults act while those characters are built; lost
// and gap faults act when they are timed, in tone_at and chu_char_time alike.
constexpr double kRate = 8000;
constexpr double kBit = 1.0 / 300;
constexpr double kChar = 11 * kBit;
constexpr double kMark = 2225;
constexpr double kSpace = 2025;

const chu_fault* fault_of(const chu_signal& s, int second, int i, chu_fault::kind k) {
    for (const chu_fault& f : s.faults)
        if (f.second == second && f.character == i && f.what == k) return &f;
    return nullptr;
}

// The delay the gap faults put before character i of that second.
double delay_of(const chu_signal& s, int second, int i) {
    // Gaps add up: 0.01 at character 3 and 0.02 at character 5 put characters 3 and 4 late by 0.01
    // s, and 5 to 9 by 0.03 s.
    double d = 0;
    for (const chu_fault& f : s.faults)
        if (f.what == chu_fault::gap && f.second == second && f.character <= i) d += f.delay;
    return d;
}

} // namespace

std::vector<uint8_t> chu_burst_chars(int64_t unix_second, const chu_signal& s) {
    const time_t t = static_cast<time_t>(unix_second);
    tm u{};
    gmtime_r(&t, &u);
    const int second = u.tm_sec;
    if (second < 31 || second > 39) return {};
    int nib[10];
    if (second == 31) {
        const int year = u.tm_year + 1900;
        nib[0] = (s.leap_bits & 7) | (s.dut < 0 ? 8 : 0);
        nib[1] = std::abs(s.dut) % 10;
        nib[2] = year / 1000 % 10;
        nib[3] = year / 100 % 10;
        nib[4] = year / 10 % 10;
        nib[5] = year % 10;
        nib[6] = s.tai / 10 % 10;
        nib[7] = s.tai % 10;
        nib[8] = (s.dst >> 4) & 0xF;
        nib[9] = s.dst & 0xF;
    } else {
        const int day = u.tm_yday + 1;
        nib[0] = 6;
        nib[1] = day / 100;
        nib[2] = day / 10 % 10;
        nib[3] = day % 10;
        nib[4] = u.tm_hour / 10;
        nib[5] = u.tm_hour % 10;
        nib[6] = u.tm_min / 10;
        nib[7] = u.tm_min % 10;
        nib[8] = 3;
        nib[9] = second - 30;
    }
    std::vector<uint8_t> c(10);
    for (int i = 0; i < 5; ++i) {
        // On day 123 the nibbles 6, 1, 2, 3 pack into 0x16 and 0x32.
        const auto v = static_cast<uint8_t>(nib[2 * i] | (nib[2 * i + 1] << 4));
        c[static_cast<std::size_t>(i)] = v;
        c[static_cast<std::size_t>(i + 5)] = second == 31 ? static_cast<uint8_t>(~v) : v;
    }
    // Flips come after the second half is copied, so a flip in character 2 leaves its repeat,
    // character 7, intact.
    for (int i = 0; i < 10; ++i)
        if (const chu_fault* f = fault_of(s, second, i, chu_fault::flip))
            c[static_cast<std::size_t>(i)] ^= static_cast<uint8_t>(1 << (f->bit & 7));
    return c;
}

double chu_char_time(int64_t unix_second, int i, const chu_signal& s) {
    // The second remainder brings times before 1970 into 0 to 59: -1 gives 59.
    const int second = static_cast<int>(((unix_second % 60) + 60) % 60);
    if (fault_of(s, second, i, chu_fault::lost)) return -1;
    return static_cast<double>(unix_second) + s.lead + i * kChar + delay_of(s, second, i);
}

chu_generator::chu_generator(const chu_signal& s) : s_(s), rng_(s.seed) {}

int chu_generator::tone_at(double t) {
    const double whole = std::floor(t);
    const auto second = static_cast<int64_t>(whole);
    if (second != burst_at_) {
        burst_ = chu_burst_chars(second, s_);
        burst_at_ = second;
    }
    if (burst_.empty()) return -1;
    const int sec = static_cast<int>(second % 60);
    // A time is looked up only in its own second's burst, so lead, characters and gaps must fit
    // within one second. With the default lead a burst ends at about 0.505 s.
    const double first = whole + s_.lead;
    const double last = first + 10 * kChar + delay_of(s_, sec, 9);
    // No idle tone around a burst: the discriminator's ripple on a steady
    // mark frames characters now and then.
    if (t < first || t >= last) return -1;
    for (int i = 0; i < 10; ++i) {
        // A lost character's slot falls through to the idle mark below, so the later characters
        // keep their places.
        if (fault_of(s_, sec, i, chu_fault::lost)) continue;
        const double from = first + i * kChar + delay_of(s_, sec, i);
        if (t < from || t >= from + kChar) continue;
        // Bit 0 is the start, 1 to 8 the data, 9 and 10 the stops: 11 ms in is bit 3, data bit 2.
        const int bit = static_cast<int>((t - from) / kBit);
        if (bit == 0) return 0;
        if (bit >= 9) return 1;
        return (burst_[static_cast<std::size_t>(i)] >> (bit - 1)) & 1;
    }
    return 1; // idle between the characters
}

void chu_generator::fill(std::span<uint8_t> out) {
    for (uint8_t& o : out) {
        const double t = s_.start + static_cast<double>(index_++) / kRate;
        const int bit = tone_at(t);
        double v = 0;
        if (bit >= 0) {
            // Advancing the phase, rather than computing it from t, avoids a jump when the tone
            // changes.
            phase_ += 2 * std::numbers::pi * (bit ? kMark : kSpace) / kRate;
            if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
            v = s_.amplitude * std::sin(phase_);
        }
        if (s_.noise > 0) v += s_.noise * gauss_(rng_);
        o = mulaw_encode_sample(v);
    }
}

std::vector<uint8_t> chu_generator::next(std::size_t n) {
    std::vector<uint8_t> v(n);
    fill(v);
    return v;
}

} // namespace rckit
