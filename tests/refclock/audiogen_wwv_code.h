// The WWV/WWVH time code as a receiver's audio carries it: a 100 Hz
// subcarrier, whole cycles in each second, high for 0.2 s (a 0), 0.5 s (a 1)
// or 0.8 s (a position marker) from the second's start and 15 dB lower for
// the rest of the second.
//
// Each minute names itself (the UTC minute it begins), its BCD digits least
// significant bit first: year units in seconds 4-7, minute units 10-13,
// minute tens 15-17, hour units 20-23, hour tens 25-26, day of the year
// units 30-33, tens 35-38, hundreds 40-41, year tens 51-54; the daylight
// state in seconds 2 (high bit) and 55 (low bit), the leap-second warning
// in 3, the DUT1 sign in 50 (set: positive) and its magnitude in tenths in
// 56-58; markers in 9, 19, 29, 39, 49 and the minute's last second; second
// 0 has no pulse. A minute with a leap second lasts 61 seconds.
#pragma once

#include <cstdint>
#include <vector>

namespace rckit {

inline constexpr int WWV_CODE_ZERO = 0;
inline constexpr int WWV_CODE_ONE = 1;
inline constexpr int WWV_CODE_MARKER = 2;
inline constexpr int WWV_CODE_NONE = 3; // second 0: the low level only

struct wwv_code_flags {
    int dut1_tenths = 0; // -7 to 7
    int dst = 0;         // 0 to 3: second 55 the low bit, second 2 the high bit
    bool leap_warning = false;
};

// The symbols of the minute that begins at unix_minute (a multiple of 60):
// 60 of them, or 61 when that minute carries a leap second.
std::vector<int> wwv_code_minute(int64_t unix_minute, const wwv_code_flags& flags,
                                 bool leap_second = false);

struct wwv_code_signal {
    double start = 0;        // Unix time at elapsed 0 on the code's clock
    double amplitude = 2000; // a high pulse's peak (16-bit linear)
    double low_db = 15;      // the rest of the second, this much lower
    wwv_code_flags flags;
    int64_t leap_minute = -1; // the Unix minute that lasts 61 s, -1: none
};

class wwv_time_code {
  public:
    explicit wwv_time_code(const wwv_code_signal& s) : s_(s) {}
    // The subcarrier at `elapsed` seconds after the start, on the code's
    // clock (the caller applies any rate error).
    double at(double elapsed) { return s_.amplitude * level(elapsed); }
    // The same for a peak of 1.
    double level(double elapsed);
    // Where the minute naming unix_minute begins, in elapsed seconds.
    double minute_begins(int64_t unix_minute) const;
    // The minute (its Unix time) and the second within it (0 to 60) of an
    // elapsed time; *into is the part of that second already gone.
    int64_t position(double elapsed, int* second, double* into) const;

  private:
    wwv_code_signal s_;
    int64_t minute_at_ = INT64_MIN;
    std::vector<int> minute_;
};

} // namespace rckit
