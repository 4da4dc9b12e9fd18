// Strict integer parsers: every character must be a digit of the base, and
// values that do not fit 32 bits are refused before they can wrap.
#include <quor/textconv.h>

#include <string_view>

namespace {

int digit_value(char c, unsigned base) {
    const int v = hex_val(c);
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Accumulates the digits of `text`; refuses an empty text, a non-digit, or a
// value that would pass `max` (checked before each digit is added).
bool parse_digits(std::string_view text, unsigned base, unsigned long max, unsigned long* out) {
    if (text.empty()) {
        return false;
    }
    unsigned long value = 0;
    for (char c : text) {
        int d = digit_value(c, base);
        if (d < 0 || value > (max - static_cast<unsigned long>(d)) / base) {
            return false;
        }
        value = value * base + static_cast<unsigned long>(d);
    }
    *out = value;
    return true;
}

} // namespace

int atoint(const char* str, long* ival) {
    if (str == nullptr) {
        return 0;
    }
    std::string_view text(str);
    bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    unsigned long magnitude;
    if (!parse_digits(text, 10, negative ? 2147483648ul : 2147483647ul, &magnitude)) {
        return 0;
    }
    *ival = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    return 1;
}

int atouint(const char* str, unsigned long* uval) {
    if (str == nullptr) {
        return 0;
    }
    return parse_digits(str, 10, 4294967295ul, uval) ? 1 : 0;
}

int hextoint(const char* str, unsigned long* pu) {
    if (str == nullptr) {
        return 0;
    }
    return parse_digits(str, 16, 0xFFFFFFFFul, pu) ? 1 : 0;
}

int octtoint(const char* str, unsigned long* ival) {
    if (str == nullptr) {
        return 0;
    }
    return parse_digits(str, 8, 0xFFFFFFFFul, ival) ? 1 : 0;
}
