// The minute's symbols from its UTC time, the symbols as pulse widths of
// the 100 Hz subcarrier.
#include "audiogen_wwv_code.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <numbers>

namespace rckit {

namespace {

// A BCD digit of `bits` bits from second `at`, low bit first.
void put_digit(std::vector<int>& m, int at, int bits, int value) {
    // A value of 5 in 4 bits gives one, zero, one, zero from second `at` on.
    for (int b = 0; b < bits; ++b)
        m[static_cast<std::size_t>(at + b)] = (value >> b) & 1 ? WWV_CODE_ONE : WWV_CODE_ZERO;
}

void put_bit(std::vector<int>& m, int at, bool on) {
    m[static_cast<std::size_t>(at)] = on ? WWV_CODE_ONE : WWV_CODE_ZERO;
}

} // namespace

std::vector<int> wwv_code_minute(int64_t unix_minute, const wwv_code_flags& flags,
                                 bool leap_second) {
    const int length = leap_second ? 61 : 60;
    // Seconds that nothing below assigns, such as 1, 14 and 18, go out as a 0 pulse, not as
    // silence.
    std::vector<int> m(static_cast<std::size_t>(length), WWV_CODE_ZERO);
    const time_t t = static_cast<time_t>(unix_minute);
    tm u{};
    gmtime_r(&t, &u);
    const int day = u.tm_yday + 1;
    const int year = u.tm_year % 100;
    m[0] = WWV_CODE_NONE;
    put_bit(m, 2, (flags.dst & 2) != 0);
    put_bit(m, 3, flags.leap_warning);
    put_digit(m, 4, 4, year % 10);
    put_digit(m, 10, 4, u.tm_min % 10);
    put_digit(m, 15, 3, u.tm_min / 10);
    put_digit(m, 20, 4, u.tm_hour % 10);
    put_digit(m, 25, 2, u.tm_hour / 10);
    put_digit(m, 30, 4, day % 10);
    put_digit(m, 35, 4, day / 10 % 10);
    put_digit(m, 40, 2, day / 100);
    // A DUT1 of 0 counts as positive; -3 clears this bit and sets seconds 56 and 57.
    put_bit(m, 50, flags.dut1_tenths >= 0);
    put_digit(m, 51, 4, year / 10);
    put_bit(m, 55, (flags.dst & 1) != 0);
    put_digit(m, 56, 3, std::abs(flags.dut1_tenths) & 7);
    for (int p : {9, 19, 29, 39, 49})
        m[static_cast<std::size_t>(p)] = WWV_CODE_MARKER;
    // This is second 59 or, in a leap minute, second 60; second 59 then stays a 0.
    m.back() = WWV_CODE_MARKER;
    return m;
}

int64_t wwv_time_code::position(double elapsed, int* second, double* into) const {
    double u = s_.start + elapsed;
    // Past the end of leap_minute, u holds one second that Unix time does not count. With
    // leap_minute 1200, u = 1260.4 is second 60 of that minute, while 1261.4 becomes 1260.4,
    // second 0 of minute 1260.
    if (s_.leap_minute >= 0 && u >= static_cast<double>(s_.leap_minute) + 60) {
        const double leap = static_cast<double>(s_.leap_minute) + 60;
        if (u < leap + 1) {
            *second = 60;
            *into = u - leap;
            return s_.leap_minute;
        }
        u -= 1;
    }
    const double minute = std::floor(u / 60) * 60;
    double in_minute = u - minute;
    // A u of -1e-20 gives minute -60 and a difference that rounds to 60, which would name a second
    // 60 in an ordinary minute.
    if (in_minute >= 60) in_minute = std::nextafter(60.0, 0.0); // rounding at the edge
    *second = static_cast<int>(in_minute);
    *into = in_minute - *second;
    return static_cast<int64_t>(minute);
}

double wwv_time_code::minute_begins(int64_t unix_minute) const {
    // Strictly greater, since the leap minute itself begins before its extra second.
    const double after_leap = s_.leap_minute >= 0 && unix_minute > s_.leap_minute ? 1 : 0;
    return static_cast<double>(unix_minute) - s_.start + after_leap;
}

double wwv_time_code::level(double elapsed) {
    int second = 0;
    double into = 0;
    const int64_t minute = position(elapsed, &second, &into);
    // The symbols are kept until the minute changes; a jump in either direction only costs a
    // rebuild.
    if (minute != minute_at_) {
        minute_ = wwv_code_minute(minute, s_.flags, minute == s_.leap_minute);
        minute_at_ = minute;
    }
    // Indexed by the WWV_CODE_ values, so the order must follow them. The width 0 keeps second 0
    // low throughout, as into is never below 0.
    static constexpr double widths[] = {0.2, 0.5, 0.8, 0.0};
    const auto at_second = static_cast<std::size_t>(second);
    const auto symbol =
        at_second < minute_.size() ? static_cast<std::size_t>(minute_[at_second]) : WWV_CODE_NONE;
    // With low_db at 15 the low level is about 0.178 of the peak.
    const double high = into < widths[symbol] ? 1 : std::pow(10.0, -s_.low_db / 20);
    return high * std::sin(2 * std::numbers::pi * 100 * into);
}

} // namespace rckit
