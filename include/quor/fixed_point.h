// Fixed-point time values: lfp (32.32) for time stamps and precise
// intervals, sfp (16.16) for packet-header delays and dispersions, and the
// conversions between lfp and the platform's timeval and timespec.
//
// An lfp interval is the whole 64-bit value read as two's complement: it is
// negative exactly when the top bit of the seconds is set, and the fraction
// is always a plain unsigned count (minus half a second is seconds
// 0xFFFFFFFF, fraction 0x80000000). An all-zero lfp means "not set".
#pragma once

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <ctime>

struct lfp {
    uint32_t seconds;  // unsigned for a time stamp, two's complement for an interval
    uint32_t fraction; // units of 2^-32 s
};
static_assert(sizeof(lfp) == 8);

using sfp = int32_t;  // signed 16.16: offsets and delays
using ufp = uint32_t; // unsigned 16.16: root delay and root dispersion

constexpr uint32_t JAN_1970 = 2208988800U; // seconds from 1900-01-01 to 1970-01-01
constexpr double LFP_SCALE = 4294967296.0; // lfp fraction units per second
constexpr double SFP_SCALE = 65536.0;      // sfp fraction units per second
constexpr long MICROS_PER_SEC = 1000000;
constexpr long NANOS_PER_SEC = 1000000000;

// ---- lfp arithmetic (whole 64 bits, modulo 2^64) ----

constexpr uint64_t lfp_to_u64(lfp a) {
    return (uint64_t(a.seconds) << 32) | a.fraction;
}
constexpr lfp u64_to_lfp(uint64_t q) {
    return lfp{uint32_t(q >> 32), uint32_t(q)};
}

constexpr void lfp_add(lfp& a, lfp b) {
    a = u64_to_lfp(lfp_to_u64(a) + lfp_to_u64(b));
}
constexpr void lfp_sub(lfp& a, lfp b) {
    a = u64_to_lfp(lfp_to_u64(a) - lfp_to_u64(b));
}
constexpr void lfp_neg(lfp& a) {
    a = u64_to_lfp(~lfp_to_u64(a) + 1);
}
constexpr bool lfp_is_neg(lfp a) {
    return (a.seconds & 0x80000000U) != 0;
}
constexpr bool lfp_is_zero(lfp a) {
    return a.seconds == 0 && a.fraction == 0;
}
// a later than b, both read as unsigned 64-bit numbers.
constexpr bool lfp_gt_unsigned(lfp a, lfp b) {
    return lfp_to_u64(a) > lfp_to_u64(b);
}
constexpr bool operator==(lfp a, lfp b) {
    return lfp_to_u64(a) == lfp_to_u64(b);
}

// Seconds to lfp. Magnitudes beyond the 32 integer bits saturate rather
// than overflow; NaN gives 0.
inline lfp lfp_from_double(double d) {
    const bool negative = d < 0;
    if (negative) d = -d;
    // Scaling by 2^32 is exact either way; the product spares every time
    // stamp a library call to ldexp.
    const double scaled = d * 4294967296.0;
    uint64_t q = 0;
    if (scaled >= 18446744073709551616.0)
        q = UINT64_MAX;
    else if (scaled > 0)
        q = uint64_t(scaled);
    if (negative) q = ~q + 1;
    return u64_to_lfp(q);
}

inline double lfp_to_double(lfp a) {
    uint64_t q = lfp_to_u64(a);
    const bool negative = lfp_is_neg(a);
    if (negative) q = ~q + 1;
    double d = double(uint32_t(q >> 32)) * LFP_SCALE + double(uint32_t(q));
    d = std::ldexp(d, -32);
    return negative ? -d : d;
}

// ---- sfp ----

constexpr double sfp_to_double(sfp x) {
    return x / SFP_SCALE;
}
constexpr double sfp_to_double(ufp x) {
    return x / SFP_SCALE;
}

// d * 65536 truncated toward zero; out-of-range values saturate.
constexpr sfp double_to_sfp(double d) {
    const double v = d * SFP_SCALE;
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return sfp(v);
}
constexpr ufp double_to_ufp(double d) {
    const double v = d * SFP_SCALE;
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return ufp(v);
}

// ---- sub-second field <-> fraction, rounded to nearest, halves up ----

constexpr uint32_t tval_frac_to_lfp_frac(long usec) {
    return uint32_t(((uint64_t(usec) << 32) + 500000) / 1000000);
}
constexpr uint32_t tspec_frac_to_lfp_frac(long nsec) {
    return uint32_t(((uint64_t(nsec) << 32) + 500000000) / 1000000000);
}
// A fraction within half a microsecond of a second gives 1000000.
constexpr long lfp_frac_to_tval_frac(uint32_t f) {
    return long((uint64_t(f) * 1000000 + 0x80000000U) >> 32);
}
constexpr long lfp_frac_to_tspec_frac(uint32_t f) {
    return long((uint64_t(f) * 1000000000 + 0x80000000U) >> 32);
}

// ---- timeval / timespec family (by value) ----

namespace quor_detail {
// Carries whole seconds until sub lies in 0 .. unit-1. Large excursions
// (beyond 3 units) move in one division first, so the loops stay short.
template <typename Sec, typename Sub> constexpr void normalize(Sec& sec, Sub& sub, long unit) {
    if (sub < -3 * unit || sub > 3 * unit) {
        const Sub z = sub / unit;
        sec += z;
        sub -= z * unit;
    }
    while (sub < 0) {
        sub += unit;
        --sec;
    }
    while (sub >= unit) {
        sub -= unit;
        ++sec;
    }
}
template <typename T> constexpr int cmp3(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}
} // namespace quor_detail

constexpr timeval normalize_tval(timeval x) {
    quor_detail::normalize(x.tv_sec, x.tv_usec, MICROS_PER_SEC);
    return x;
}
constexpr timespec normalize_tspec(timespec x) {
    quor_detail::normalize(x.tv_sec, x.tv_nsec, NANOS_PER_SEC);
    return x;
}

constexpr timeval add_tval(timeval a, timeval b) {
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    return normalize_tval(a);
}
constexpr timespec add_tspec(timespec a, timespec b) {
    a.tv_sec += b.tv_sec;
    a.tv_nsec += b.tv_nsec;
    return normalize_tspec(a);
}
constexpr timeval add_tval_us(timeval a, long us) {
    a.tv_usec += us;
    return normalize_tval(a);
}
constexpr timespec add_tspec_ns(timespec a, long ns) {
    a.tv_nsec += ns;
    return normalize_tspec(a);
}
constexpr timeval sub_tval(timeval a, timeval b) {
    a.tv_sec -= b.tv_sec;
    a.tv_usec -= b.tv_usec;
    return normalize_tval(a);
}
constexpr timespec sub_tspec(timespec a, timespec b) {
    a.tv_sec -= b.tv_sec;
    a.tv_nsec -= b.tv_nsec;
    return normalize_tspec(a);
}
constexpr timeval sub_tval_us(timeval a, long us) {
    a.tv_usec -= us;
    return normalize_tval(a);
}
constexpr timespec sub_tspec_ns(timespec a, long ns) {
    a.tv_nsec -= ns;
    return normalize_tspec(a);
}
constexpr timeval neg_tval(timeval a) {
    a.tv_sec = -a.tv_sec;
    a.tv_usec = -a.tv_usec;
    return normalize_tval(a);
}
constexpr timespec neg_tspec(timespec a) {
    a.tv_sec = -a.tv_sec;
    a.tv_nsec = -a.tv_nsec;
    return normalize_tspec(a);
}
constexpr timeval abs_tval(timeval a) {
    a = normalize_tval(a);
    if (a.tv_sec < 0) {
        if (a.tv_usec != 0) {
            a.tv_sec = -a.tv_sec - 1;
            a.tv_usec = MICROS_PER_SEC - a.tv_usec;
        } else {
            a.tv_sec = -a.tv_sec;
        }
    }
    return a;
}
constexpr timespec abs_tspec(timespec a) {
    a = normalize_tspec(a);
    if (a.tv_sec < 0) {
        if (a.tv_nsec != 0) {
            a.tv_sec = -a.tv_sec - 1;
            a.tv_nsec = NANOS_PER_SEC - a.tv_nsec;
        } else {
            a.tv_sec = -a.tv_sec;
        }
    }
    return a;
}

// For normalised values.
constexpr int cmp_tval(timeval a, timeval b) {
    const int r = quor_detail::cmp3(a.tv_sec, b.tv_sec);
    return r != 0 ? r : quor_detail::cmp3(a.tv_usec, b.tv_usec);
}
constexpr int cmp_tspec(timespec a, timespec b) {
    const int r = quor_detail::cmp3(a.tv_sec, b.tv_sec);
    return r != 0 ? r : quor_detail::cmp3(a.tv_nsec, b.tv_nsec);
}
constexpr int cmp_tval_denorm(timeval a, timeval b) {
    return cmp_tval(normalize_tval(a), normalize_tval(b));
}
constexpr int cmp_tspec_denorm(timespec a, timespec b) {
    return cmp_tspec(normalize_tspec(a), normalize_tspec(b));
}

constexpr int test_tval(timeval a) {
    if (a.tv_sec != 0) return a.tv_sec < 0 ? -1 : 1;
    return a.tv_usec > 0 ? 1 : 0;
}
constexpr int test_tspec(timespec a) {
    if (a.tv_sec != 0) return a.tv_sec < 0 ? -1 : 1;
    return a.tv_nsec > 0 ? 1 : 0;
}
constexpr int test_tval_denorm(timeval a) {
    return test_tval(normalize_tval(a));
}
constexpr int test_tspec_denorm(timespec a) {
    return test_tspec(normalize_tspec(a));
}

// Text in the result ring: seconds, a point and 6 (9) digits.
const char* tvaltoa(timeval a);
const char* tspectoa(timespec a);

constexpr lfp tval_intv_to_lfp(timeval a) {
    a = normalize_tval(a);
    return lfp{uint32_t(a.tv_sec), tval_frac_to_lfp_frac(a.tv_usec)};
}
constexpr lfp tspec_intv_to_lfp(timespec a) {
    a = normalize_tspec(a);
    return lfp{uint32_t(a.tv_sec), tspec_frac_to_lfp_frac(a.tv_nsec)};
}
constexpr lfp tval_stamp_to_lfp(timeval a) {
    lfp r = tval_intv_to_lfp(a);
    r.seconds += JAN_1970;
    return r;
}
constexpr lfp tspec_stamp_to_lfp(timespec a) {
    lfp r = tspec_intv_to_lfp(a);
    r.seconds += JAN_1970;
    return r;
}

// Sign from the lfp; a non-negative result is not normalised, so a fraction
// just below a second gives 1000000 microseconds.
constexpr timeval lfp_intv_to_tval(lfp x) {
    const bool negative = lfp_is_neg(x);
    if (negative) lfp_neg(x);
    timeval r{};
    r.tv_sec = time_t(x.seconds);
    r.tv_usec = lfp_frac_to_tval_frac(x.fraction);
    return negative ? neg_tval(r) : r;
}
constexpr timespec lfp_intv_to_tspec(lfp x) {
    const bool negative = lfp_is_neg(x);
    if (negative) lfp_neg(x);
    timespec r{};
    r.tv_sec = time_t(x.seconds);
    r.tv_nsec = lfp_frac_to_tspec_frac(x.fraction);
    return negative ? neg_tspec(r) : r;
}
constexpr timeval lfp_uintv_to_tval(lfp x) {
    timeval r{};
    r.tv_sec = time_t(x.seconds);
    r.tv_usec = lfp_frac_to_tval_frac(x.fraction);
    return r;
}
constexpr timespec lfp_uintv_to_tspec(lfp x) {
    timespec r{};
    r.tv_sec = time_t(x.seconds);
    r.tv_nsec = lfp_frac_to_tspec_frac(x.fraction);
    return r;
}
