// The fields of a clock's text line, as a scanf format would take them.
#include "refclock/refclock_scan.h"

#include <algorithm>

// Reads a text field by field through a position the caller keeps; apart from scan_blanks, a
// reader moves that position only when its field is found, so after a failure another try can
// start from the same place.
void scan_blanks(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
}

std::optional<int> scan_int(std::string_view s, std::size_t& pos, std::size_t width) {
    std::size_t i = pos;
    scan_blanks(s, i);
    // The width counts the sign but not the blanks before it: with width 3, two blanks and then
    // -123 give -12 and leave pos at the 3.
    const std::size_t end = std::min(s.size(), i + width);
    bool negative = false;
    if (i < end && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t first = i;
    int v = 0;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i)
        v = v * 10 + (s[i] - '0');
    if (i == first) return std::nullopt;
    pos = i;
    return negative ? -v : v;
}

std::optional<std::string_view> scan_word(std::string_view s, std::size_t& pos, std::size_t width) {
    std::size_t i = pos;
    scan_blanks(s, i);
    const std::size_t first = i;
    const std::size_t end = std::min(s.size(), i + width);
    while (i < end && s[i] != ' ')
        ++i;
    if (i == first) return std::nullopt;
    pos = i;
    return s.substr(first, i - first);
}

std::optional<char> scan_char(std::string_view s, std::size_t& pos) {
    if (pos >= s.size()) return std::nullopt;
    return s[pos++];
}

bool scan_literal(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}
