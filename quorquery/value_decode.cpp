// Decoders of the values in the daemon's text: time stamps (hexadecimal,
// decimal or a date), milliseconds, integers in three bases and arrays of
// milliseconds. Each returns 1 on success and leaves its output alone on
// failure.
#include <cctype>
#include <cstring>

#include "quor/ntp_calendar.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

namespace {

// A plain range test is fine with a negative char, which std::isdigit would not accept without a
// cast.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// At least min_digits and at most max_digits decimal digits.
bool take_number(const char*& cp, int min_digits, int max_digits, int* out) {
    int v = 0;
    int n = 0;
    // Stopping at max_digits keeps v small, at most 9999 for the calls here, and leaves further
    // digits to the caller's next check: "123-" read as a day stops at "3", where the "-" is
    // expected.
    while (n < max_digits && is_digit(*cp)) {
        v = v * 10 + (*cp - '0');
        ++cp;
        ++n;
    }
    // cp may already have moved on failure. The callers give up at once and never read on from it.
    if (n < min_digits) return false;
    *out = v;
    return true;
}

bool take_char(const char*& cp, char c) {
    if (*cp != c) return false;
    ++cp;
    return true;
}

} // namespace

// "D-Mon-Y H:M:S": day, month name, year of up to four digits, time of day.
int rtdatetolfp(const char* str, lfp* lfp) {
    const char* cp = str;
    // A leading "-" stands for no time and decodes to the zero time stamp, as a success; the rest
    // of the text is not looked at.
    if (*cp == '-') {
        *lfp = ::lfp{0, 0};
        return 1;
    }
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!take_number(cp, 1, 2, &day) || !take_char(cp, '-')) return 0;
    int month = 0;
    for (int m = 0; m < 12; ++m) {
        // The match is case-sensitive. strncmp stops at a NUL, so a text that is too short matches
        // no month and the step of 3 below stays within the string.
        if (std::strncmp(cp, months[m], 3) == 0) {
            month = m + 1;
            break;
        }
    }
    if (month == 0) return 0;
    cp += 3;
    if (!take_char(cp, '-') || !take_number(cp, 1, 4, &year)) return 0;
    // Year 0 also means the zero time stamp, and the time of day after it is not examined.
    if (year == 0) {
        *lfp = ::lfp{0, 0};
        return 1;
    }
    if (!take_char(cp, ' ') || !take_number(cp, 1, 2, &hour) || !take_char(cp, ':') ||
        !take_number(cp, 1, 2, &minute) || !take_char(cp, ':') || !take_number(cp, 1, 2, &second))
        return 0;
    if (*cp != '\0') return 0;
    // Second 60 is let through for a leap second.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
    // Short years pivot at 72: 71 becomes 2071 and 72 becomes 1972. After the first line has added
    // 2000 the second no longer applies, and a year such as 1995 is left as it is.
    if (year < 72) year += 2000;
    if (year < 100) year += 1900;

    ntpcal_date cal{};
    cal.year = static_cast<std::uint16_t>(year);
    cal.month = static_cast<std::uint8_t>(month);
    cal.monthday = static_cast<std::uint8_t>(day);
    cal.hour = static_cast<std::uint8_t>(hour);
    cal.minute = static_cast<std::uint8_t>(minute);
    cal.second = static_cast<std::uint8_t>(second);
    const std::optional<std::uint32_t> secs = caltontp(&cal);
    if (!secs) return 0;
    *lfp = ::lfp{*secs, 0};
    return 1;
}

// The first characters choose the form, and the order matters: a prefixed or quoted text is
// settled at once, and the date form is tried last, when atolfp has refused the text.
int decodets(const char* str, lfp* lfp) {
    if (str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) return hextolfp(str + 2, lfp);
    if (str[0] == '"') {
        // The longest date form, such as "31-Dec-2024 23:59:59", has 20 characters and fits.
        char buf[30];
        std::size_t n = 0;
        for (const char* cp = str + 1; *cp != '"' && *cp != '\0' && n < sizeof buf - 1; ++cp)
            buf[n++] = *cp;
        buf[n] = '\0';
        return rtdatetolfp(buf, lfp);
    }
    // Neither a decimal number nor a date starts with a letter, so a leading A to F marks
    // hexadecimal without a prefix. Hexadecimal that starts with a digit needs the "0x".
    if ((str[0] >= 'A' && str[0] <= 'F') || (str[0] >= 'a' && str[0] <= 'f'))
        return hextolfp(str, lfp);
    if (atolfp(str, lfp)) return 1;
    return rtdatetolfp(str, lfp);
}

int decodetime(const char* str, lfp* lfp) {
    return mstolfp(str, lfp);
}

int decodeint(const char* str, long* val) {
    // The leading 0 picks the base: "010" gives 8, "0x10" gives 16 and "10" gives 10. A lone "0"
    // goes through octtoint.
    if (str[0] == '0') {
        unsigned long u = 0;
        const int ok = (str[1] == 'x' || str[1] == 'X') ? hextoint(str + 2, &u) : octtoint(str, &u);
        if (ok) *val = static_cast<long>(u);
        return ok;
    }
    return atoint(str, val);
}

int decodeuint(const char* str, unsigned long* val) {
    if (str[0] == '0') {
        if (str[1] == 'x' || str[1] == 'X') return hextoint(str + 2, val);
        return octtoint(str, val);
    }
    return atouint(str, val);
}

int decodearr(const char* cp, int* narr, lfp* lfparr, int amax) {
    // Values are collected here first, so a bad one in the middle of the text leaves lfparr and
    // *narr untouched.
    lfp vals[NTP_SHIFT];
    int n = 0;
    // Values beyond the limit are ignored, not treated as an error. A blank text succeeds with a
    // count of 0.
    const int limit = amax < NTP_SHIFT ? amax : NTP_SHIFT;
    while (n < limit) {
        while (std::isspace(static_cast<unsigned char>(*cp)))
            ++cp;
        if (*cp == '\0') break;
        char buf[MAXARRNUMLEN + 1];
        std::size_t len = 0;
        while (*cp != '\0' && !std::isspace(static_cast<unsigned char>(*cp))) {
            if (len == MAXARRNUMLEN) return 0; // no millisecond value is this long
            buf[len++] = *cp++;
        }
        buf[len] = '\0';
        if (!decodetime(buf, &vals[n])) return 0;
        ++n;
    }
    for (int i = 0; i < n; ++i)
        lfparr[i] = vals[i];
    *narr = n;
    return 1;
}

} // namespace quorquery
