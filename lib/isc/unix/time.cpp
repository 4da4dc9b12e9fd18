// Time values and intervals.
#include <isc/time.h>

#include <isc/assertions.h>
#include <isc/error.h>
#include <isc/strerror.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/time.h>
#include <syslog.h>

namespace {

// Does arithmetic on times held as unsigned seconds plus a nanosecond part below one second, and
// turns them into text. Both additions go through add_checked, and the current time enters through
// isc_time_now, which rescales the system's microseconds. The text functions share format_seconds
// and differ in what they leave behind when nothing fits. Broken preconditions stop at REQUIRE,
// while sums and differences that cannot be represented come back as ISC_R_RANGE.
constexpr unsigned int US_PER_S = 1000000U;
constexpr unsigned int NS_PER_US = 1000U;
constexpr unsigned int NS_PER_MS = 1000000U;

// Adds an interval; false when the seconds would overflow.
bool add_checked(const isc_time_t& t, const isc_interval_t& i, isc_time_t& out) {
    // Summed in 64 bits so that an overflow shows up as a value above UINT_MAX instead of
    // wrapping.
    uint64_t seconds = uint64_t{t.seconds} + i.seconds;
    unsigned int nanoseconds = t.nanoseconds + i.nanoseconds;
    // Two parts below one second add up to less than two, so a single carry is enough: 5 s
    // 700000000 ns plus 1 s 600000000 ns gives 7 s 300000000 ns.
    if (nanoseconds >= NS_PER_S) {
        seconds++;
        nanoseconds -= NS_PER_S;
    }
    if (seconds > UINT_MAX) {
        return false;
    }
    // Written only after the range check and after both inputs were read, so out may be the same
    // object as t and keeps its value on failure.
    out.seconds = static_cast<unsigned int>(seconds);
    out.nanoseconds = nanoseconds;
    return true;
}

// Formats t's seconds with fmt, in UTC or in local time; returns the length
// written, 0 when the text does not fit.
size_t format_seconds(const isc_time_t* t, const char* fmt, bool utc, char* buf, unsigned int len) {
    REQUIRE(t != 0);
    REQUIRE(buf != 0);
    REQUIRE(len > 0);
    time_t now = static_cast<time_t>(t->seconds);
    struct tm tm;
    size_t flen = 0;
    // If the conversion fails or strftime runs out of room, flen stays 0 and the contents of buf
    // are unspecified; the callers must then store something themselves.
    if ((utc ? gmtime_r(&now, &tm) : localtime_r(&now, &tm)) != nullptr) {
        flen = strftime(buf, len, fmt, &tm);
    }
    // strftime's count leaves out the terminator, so the result is a valid index into buf, which
    // format_utc relies on.
    INSIST(flen < len);
    return flen;
}

// Formats t in UTC with fmt; an empty text when it does not fit.
void format_utc(const isc_time_t* t, const char* fmt, char* buf, unsigned int len) {
    // Writing at the returned length empties the buffer on 0 and merely repeats the terminator
    // otherwise.
    buf[format_seconds(t, fmt, true, buf, len)] = '\0';
}

} // namespace

void isc_interval_set(isc_interval_t* i, unsigned int seconds, unsigned int nanoseconds) {
    REQUIRE(i != 0);
    REQUIRE(nanoseconds < NS_PER_S);
    i->seconds = seconds;
    i->nanoseconds = nanoseconds;
}

bool isc_interval_iszero(const isc_interval_t* i) {
    REQUIRE(i != 0);
    return i->seconds == 0 && i->nanoseconds == 0;
}

void isc_time_set(isc_time_t* t, unsigned int seconds, unsigned int nanoseconds) {
    REQUIRE(t != 0);
    REQUIRE(nanoseconds < NS_PER_S);
    t->seconds = seconds;
    t->nanoseconds = nanoseconds;
}

void isc_time_settoepoch(isc_time_t* t) {
    REQUIRE(t != 0);
    t->seconds = 0;
    t->nanoseconds = 0;
}

bool isc_time_isepoch(const isc_time_t* t) {
    REQUIRE(t != 0);
    REQUIRE(t->nanoseconds < NS_PER_S);
    return t->seconds == 0 && t->nanoseconds == 0;
}

isc_result_t isc_time_now(isc_time_t* t) {
    REQUIRE(t != 0);
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == -1) {
        char text[128];
        isc__strerror(errno, text, sizeof(text));
        isc_error_unexpected(__FILE__, __LINE__, "%s", text);
        return ISC_R_UNEXPECTED;
    }
    // A kernel that hands out a bad microsecond count is corrected, not trusted.
    if (tv.tv_usec < 0 || tv.tv_usec >= static_cast<long>(US_PER_S)) {
        // Division truncates toward zero, so a negative remainder needs the borrow below: -1
        // becomes 999999 with one second less, while 2500000 becomes 500000 with two seconds more.
        tv.tv_sec += tv.tv_usec / static_cast<long>(US_PER_S);
        tv.tv_usec %= static_cast<long>(US_PER_S);
        if (tv.tv_usec < 0) {
            tv.tv_sec--;
            tv.tv_usec += US_PER_S;
        }
        syslog(LOG_ERR, "gettimeofday returned bad tv_usec: corrected");
    }
    // The seconds field is unsigned, so a clock before 1970 or beyond UINT_MAX seconds is refused,
    // not wrapped.
    if (tv.tv_sec < 0 || tv.tv_sec > static_cast<time_t>(UINT_MAX)) {
        return ISC_R_UNEXPECTED;
    }
    t->seconds = static_cast<unsigned int>(tv.tv_sec);
    t->nanoseconds = static_cast<unsigned int>(tv.tv_usec) * NS_PER_US;
    return ISC_R_SUCCESS;
}

isc_result_t isc_time_nowplusinterval(isc_time_t* t, const isc_interval_t* i) {
    REQUIRE(t != 0);
    REQUIRE(i != 0);
    REQUIRE(i->nanoseconds < NS_PER_S);
    // Read into a local, so *t is untouched when the clock fails or the sum is out of range.
    isc_time_t now;
    isc_result_t result = isc_time_now(&now);
    if (result != ISC_R_SUCCESS) {
        return result;
    }
    return add_checked(now, *i, *t) ? ISC_R_SUCCESS : ISC_R_RANGE;
}

int isc_time_compare(const isc_time_t* t1, const isc_time_t* t2) {
    REQUIRE(t1 != 0 && t2 != 0);
    REQUIRE(t1->nanoseconds < NS_PER_S && t2->nanoseconds < NS_PER_S);
    if (t1->seconds != t2->seconds) {
        return t1->seconds < t2->seconds ? -1 : 1;
    }
    if (t1->nanoseconds != t2->nanoseconds) {
        return t1->nanoseconds < t2->nanoseconds ? -1 : 1;
    }
    return 0;
}

isc_result_t isc_time_add(const isc_time_t* t, const isc_interval_t* i, isc_time_t* result) {
    REQUIRE(t != 0 && i != 0 && result != 0);
    REQUIRE(t->nanoseconds < NS_PER_S && i->nanoseconds < NS_PER_S);
    return add_checked(*t, *i, *result) ? ISC_R_SUCCESS : ISC_R_RANGE;
}

isc_result_t isc_time_subtract(const isc_time_t* t, const isc_interval_t* i, isc_time_t* result) {
    REQUIRE(t != 0 && i != 0 && result != 0);
    REQUIRE(t->nanoseconds < NS_PER_S && i->nanoseconds < NS_PER_S);
    // Refuses a difference below zero; equal values pass and give zero.
    if (t->seconds < i->seconds || (t->seconds == i->seconds && t->nanoseconds < i->nanoseconds)) {
        return ISC_R_RANGE;
    }
    unsigned int seconds = t->seconds - i->seconds;
    unsigned int nanoseconds;
    if (t->nanoseconds >= i->nanoseconds) {
        nanoseconds = t->nanoseconds - i->nanoseconds;
    } else {
        // Borrows one second: 5 s 200000000 ns minus 2 s 700000000 ns gives 2 s 500000000 ns.
        // Subtracting from NS_PER_S first keeps the unsigned value from going below zero, and the
        // range check guarantees a second to borrow.
        nanoseconds = NS_PER_S - i->nanoseconds + t->nanoseconds;
        seconds--;
    }
    result->seconds = seconds;
    result->nanoseconds = nanoseconds;
    return ISC_R_SUCCESS;
}

uint64_t isc_time_microdiff(const isc_time_t* t1, const isc_time_t* t2) {
    REQUIRE(t1 != 0 && t2 != 0);
    REQUIRE(t1->nanoseconds < NS_PER_S && t2->nanoseconds < NS_PER_S);
    // Widened before multiplying; the largest time is about 4.3e18 ns, which fits in 64 bits.
    uint64_t i1 = uint64_t{t1->seconds} * NS_PER_S + t1->nanoseconds;
    uint64_t i2 = uint64_t{t2->seconds} * NS_PER_S + t2->nanoseconds;
    // The difference is one-sided: a t1 that is not later than t2 gives 0, not a huge unsigned
    // number.
    if (i1 <= i2) {
        return 0;
    }
    // Rounds down, so 1999 ns counts as 1 microsecond.
    return (i1 - i2) / NS_PER_US;
}

uint32_t isc_time_seconds(const isc_time_t* t) {
    REQUIRE(t != 0);
    REQUIRE(t->nanoseconds < NS_PER_S);
    return t->seconds;
}

isc_result_t isc_time_secondsastimet(const isc_time_t* t, time_t* secondsp) {
    REQUIRE(t != 0);
    REQUIRE(secondsp != 0);
    REQUIRE(t->nanoseconds < NS_PER_S);
    // Matters where time_t is a signed 32-bit type, which ends at 2147483647 while the seconds
    // field goes on to 4294967295.
    if (uintmax_t{t->seconds} > static_cast<uintmax_t>(std::numeric_limits<time_t>::max())) {
        return ISC_R_RANGE;
    }
    *secondsp = static_cast<time_t>(t->seconds);
    return ISC_R_SUCCESS;
}

uint32_t isc_time_nanoseconds(const isc_time_t* t) {
    REQUIRE(t != 0);
    REQUIRE(t->nanoseconds < NS_PER_S);
    return t->nanoseconds;
}

void isc_time_formattimestamp(const isc_time_t* t, char* buf, unsigned int len) {
    const size_t flen = format_seconds(t, "%d-%b-%Y %X", false, buf, len);
    if (flen != 0) {
        // Milliseconds are cut, not rounded: 999999999 ns prints .999, so the fraction never
        // carries into the seconds already written. A tight buffer truncates the fraction.
        snprintf(buf + flen, len - flen, ".%03u", t->nanoseconds / NS_PER_MS);
    } else {
        snprintf(buf, len, "%s", "99-Bad-9999 99:99:99.999");
    }
}

// Formats in UTC, which the literal GMT in the pattern depends on.
void isc_time_formathttptimestamp(const isc_time_t* t, char* buf, unsigned int len) {
    format_utc(t, "%a, %d %b %Y %H:%M:%S GMT", buf, len);
}

void isc_time_formatISO8601(const isc_time_t* t, char* buf, unsigned int len) {
    format_utc(t, "%Y-%m-%dT%H:%M:%SZ", buf, len);
}
