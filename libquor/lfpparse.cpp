// Parsers of fixed-point time values: decimal seconds, decimal
// milliseconds and the hexadecimal "seconds.fraction" form.
#include <quor/textconv.h>

#include <array>
#include <string_view>

#include <isc/assertions.h>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool at_end_or_space(const char* cp) {
    return *cp == '\0' || is_space(*cp);
}

const char* skip_spaces(const char* cp) {
    while (is_space(*cp)) {
        ++cp;
    }
    return cp;
}

// f / 10^n in 32 binary places by long division, rounded up when the
// remainder is more than half (an exact half rounds down).
uint32_t decimal_fraction(uint32_t f, uint32_t pow10) {
    uint64_t rem = f;
    uint32_t frac = 0;
    for (int bit = 31; bit >= 0; --bit) {
        rem *= 2;
        if (rem >= pow10) {
            frac |= uint32_t{1} << bit;
            rem -= pow10;
        }
    }
    if (2 * rem > pow10) {
        ++frac;
    }
    return frac;
}

} // namespace

// [spaces] ['-'] ['+'] [digits] ['.' [digits]] then the end or a space.
// An integer part beyond 32 bits, or a negative value beyond -2^31, is
// refused instead of wrapping.
int atolfp(const char* str, lfp* lfp_out) {
    REQUIRE(str != nullptr);
    const char* cp = skip_spaces(str);
    bool negative = false;
    if (*cp == '-') {
        negative = true;
        ++cp;
    }
    if (*cp == '+') {
        ++cp;
    }
    if (*cp != '.' && !is_digit(*cp)) {
        return 0;
    }

    uint64_t ipart = 0;
    for (; is_digit(*cp); ++cp) {
        ipart = ipart * 10 + static_cast<uint64_t>(*cp - '0');
        if (ipart > 0xFFFFFFFFu) {
            return 0;
        }
    }

    uint32_t f = 0;
    uint32_t pow10 = 1;
    int ndig = 0;
    if (!at_end_or_space(cp)) {
        if (*cp != '.') {
            return 0;
        }
        for (++cp; is_digit(*cp); ++cp) {
            if (ndig < 9) {
                f = f * 10 + static_cast<uint32_t>(*cp - '0');
                pow10 *= 10;
                ++ndig;
            }
        }
        if (!at_end_or_space(cp)) {
            return 0;
        }
    }

    lfp value{static_cast<uint32_t>(ipart), ndig > 0 ? decimal_fraction(f, pow10) : 0u};
    if (negative) {
        if (lfp_to_u64(value) > (uint64_t{1} << 63)) {
            return 0;
        }
        lfp_neg(value);
    }
    *lfp_out = value;
    return 1;
}

// Milliseconds: rewritten as seconds text ("1.5" becomes "0.0015") and
// parsed by atolfp. Text whose rewritten form would not fit the work buffer
// is refused.
int mstolfp(const char* str, lfp* lfp_out) {
    if (str == nullptr) {
        return 0;
    }
    std::array<char, 100> buf{};
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= buf.size()) {
            return false;
        }
        buf[n++] = c;
        return true;
    };

    const char* cp = skip_spaces(str);
    if (*cp == '-' && !put(*cp++)) {
        return 0;
    }
    if (*cp != '.' && !is_digit(*cp)) {
        return 0;
    }
    std::string_view ipart(cp, 0);
    while (is_digit(cp[ipart.size()])) {
        ipart = std::string_view(cp, ipart.size() + 1);
    }
    cp += ipart.size();

    bool ok = true;
    if (ipart.size() <= 3) {
        ok = put('0');
    } else {
        for (char c : ipart.substr(0, ipart.size() - 3)) {
            ok = ok && put(c);
        }
        ipart.remove_prefix(ipart.size() - 3);
    }
    ok = ok && put('.');
    for (std::size_t i = ipart.size(); i < 3; ++i) {
        ok = ok && put('0');
    }
    for (char c : ipart) {
        ok = ok && put(c);
    }
    if (*cp == '.') {
        for (++cp; is_digit(*cp); ++cp) {
            ok = ok && put(*cp);
        }
    }
    if (!ok || !at_end_or_space(cp)) {
        return 0;
    }
    return atolfp(buf.data(), lfp_out);
}

// [spaces] 8 hex digits ['.'] 8 hex digits, then the end or a space.
int hextolfp(const char* str, lfp* lfp_out) {
    if (str == nullptr) {
        return 0;
    }
    auto read_word = [&](const char*& cp, uint32_t* word) {
        uint32_t v = 0;
        int count = 0;
        for (; count < 8 && hex_val(*cp) >= 0; ++cp, ++count) {
            v = (v << 4) | static_cast<uint32_t>(hex_val(*cp));
        }
        *word = v;
        return count == 8;
    };

    const char* cp = skip_spaces(str);
    lfp value{};
    if (!read_word(cp, &value.seconds)) {
        return 0;
    }
    if (*cp == '.') {
        ++cp;
    }
    if (!read_word(cp, &value.fraction) || !at_end_or_space(cp)) {
        return 0;
    }
    *lfp_out = value;
    return 1;
}
