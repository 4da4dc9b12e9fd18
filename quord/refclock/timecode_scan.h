// Time codes read the way a scanf format reads them, but with numbers of
// digits only: a clock's reply with a sign or a blank inside a number
// ("+1", " 8") is not a time code.
//
//     %Nd  one to N decimal digits (N omitted: up to 9); %Nld the same
//     %Nx  one to N hex digits
//     %c   any one character, its code as the value
//     ' '  any run of blanks, or none
//     other characters stand for themselves
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The number of conversions made, in order, into out (as many as it has
// room for), up to the first that fails.
constexpr int scan_timecode(std::string_view text, std::string_view format, std::span<long> out) {
    std::size_t t = 0;
    int done = 0;
    for (std::size_t f = 0; f < format.size(); ++f) {
        const char c = format[f];
        if (c == ' ') {
            while (t < text.size() && (text[t] == ' ' || text[t] == '\t'))
                ++t;
            continue;
        }
        if (c != '%') {
            if (t >= text.size() || text[t] != c) return done;
            ++t;
            continue;
        }
        std::size_t width = 0;
        while (f + 1 < format.size() && format[f + 1] >= '0' && format[f + 1] <= '9')
            width = width * 10 + static_cast<std::size_t>(format[++f] - '0');
        if (f + 1 < format.size() && format[f + 1] == 'l') ++f;
        if (f + 1 >= format.size() || static_cast<std::size_t>(done) >= out.size()) return done;
        const char conv = format[++f];
        if (conv == 'c') {
            if (t >= text.size()) return done;
            out[static_cast<std::size_t>(done++)] = static_cast<unsigned char>(text[t++]);
            continue;
        }
        const int base = conv == 'x' ? 16 : 10;
        if (width == 0) width = 9;
        long v = 0;
        std::size_t n = 0;
        for (; n < width && t < text.size(); ++n, ++t) {
            const char d = text[t];
            int digit = -1;
            if (d >= '0' && d <= '9')
                digit = d - '0';
            else if (base == 16 && d >= 'a' && d <= 'f')
                digit = d - 'a' + 10;
            else if (base == 16 && d >= 'A' && d <= 'F')
                digit = d - 'A' + 10;
            if (digit < 0) break;
            v = v * base + digit;
        }
        if (n == 0) return done;
        out[static_cast<std::size_t>(done++)] = v;
    }
    return done;
}
