// Seconds with a fixed number of sub-second digits, and the timeval and
// timespec records as such text.
#include <quor/fixed_point.h>
#include <quor/lib_strbuf.h>
#include <quor/textconv.h>

#include <climits>
#include <cstdlib>

#include <isc/assertions.h>

namespace {

// Floor division, so that the remainder is never negative.
void floor_divmod(long long value, long long limit, long long* quot, long long* rem) {
    *quot = value / limit;
    *rem = value % limit;
    if (*rem < 0) {
        *rem += limit;
        --*quot;
    }
}

} // namespace

const char* format_time_fraction(time_t secs, long frac, int prec) {
    REQUIRE(prec != 0);
    bool unsigned_form = prec < 0;
    int digits = std::abs(prec);

    long long limit = 1;
    for (int i = 0; i < digits; ++i) {
        INSIST(limit <= LLONG_MAX / 10);
        limit *= 10;
    }

    long long seconds = secs;
    long long value = frac;
    if (value < 0 || value >= limit) {
        long long carry;
        floor_divmod(value, limit, &carry, &value);
        // Wraps like the 64-bit time it is instead of overflowing.
        seconds = static_cast<long long>(static_cast<unsigned long long>(seconds) +
                                         static_cast<unsigned long long>(carry));
    }

    // The unsigned form shows the seconds as a 32-bit count; the signed form
    // shows every second of a 64-bit time, which a 32-bit field would wrap.
    if (unsigned_form) {
        return lib_bufprintf("%u.%0*lld", static_cast<unsigned>(seconds), digits, value);
    }
    if (seconds >= 0) {
        return lib_bufprintf("%lld.%0*lld", seconds, digits, value);
    }
    // The magnitude, in unsigned arithmetic so that the most negative time
    // has one too.
    unsigned long long magnitude = 0ull - static_cast<unsigned long long>(seconds);
    if (value != 0) {
        magnitude -= 1;
        value = limit - value;
    }
    return lib_bufprintf("-%llu.%0*lld", magnitude, digits, value);
}

const char* tvaltoa(timeval x) {
    return format_time_fraction(x.tv_sec, x.tv_usec, 6);
}

const char* tspectoa(timespec x) {
    return format_time_fraction(x.tv_sec, x.tv_nsec, 9);
}
