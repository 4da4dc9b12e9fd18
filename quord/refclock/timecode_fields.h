// Numbers at fixed places of a time code. A clock may pad a number with
// blanks on the left (" 8" for 8), but never give a sign or anything else
// that a scanf conversion would also take ("+1", "-2").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The number in text[pos, pos + width): blanks, then at least one digit,
// digits to the end; nothing when it is anything else or beyond the text.
constexpr std::optional<int> fixed_number(std::string_view text, std::size_t pos,
                                          std::size_t width) {
    if (width == 0 || pos > text.size() || width > text.size() - pos) return std::nullopt;
    std::size_t i = pos;
    const std::size_t end = pos + width;
    while (i < end && text[i] == ' ')
        ++i;
    if (i == end) return std::nullopt;
    int v = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// A time of day the calendar can take: hour 0-23, minute 0-59, second
// 0-60 (a leap second).
constexpr bool valid_time_of_day(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

// A number of one to max_digits digits at text[pos], blanks before it
// skipped; pos moves past it. Nothing, and pos unchanged, when there is
// none.
constexpr std::optional<int> scan_number(std::string_view text, std::size_t& pos,
                                         std::size_t max_digits) {
    std::size_t i = pos;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const std::size_t first = i;
    int v = 0;
    while (i < text.size() && i - first < max_digits && text[i] >= '0' && text[i] <= '9')
        v = v * 10 + (text[i++] - '0');
    if (i == first) return std::nullopt;
    pos = i;
    return v;
}

// "H:M:S" at text[pos], each of one or two digits; what follows is not read.
struct time_of_day {
    int hour, minute, second;
};
constexpr std::optional<time_of_day> scan_time_of_day(std::string_view text, std::size_t pos) {
    int v[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ':') return std::nullopt;
            ++pos;
        }
        const auto n = scan_number(text, pos, 2);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return time_of_day{v[0], v[1], v[2]};
}
