// Points in time (seconds since 1970) and intervals, both with nanoseconds.
#pragma once

#include <isc/result.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Two nanosecond fields below this add up to at most 1999999998, which fits a 32-bit unsigned int,
// so a sum needs at most one carry into the seconds.
inline constexpr unsigned int NS_PER_S = 1000000000U;

// Same layout as isc_time but a distinct type, so the compiler rejects a pointer to one where the
// other is expected.
struct isc_interval {
    unsigned int seconds;
    unsigned int nanoseconds; // below NS_PER_S
};
typedef struct isc_interval isc_interval_t;

struct isc_time {
    // Unsigned, so no time before 1970 can be held; at 32 bits the range ends in 2106.
    unsigned int seconds;
    unsigned int nanoseconds; // below NS_PER_S
};
typedef struct isc_time isc_time_t;

void isc_interval_set(isc_interval_t* i, unsigned int seconds, unsigned int nanoseconds);
bool isc_interval_iszero(const isc_interval_t* i);

void isc_time_set(isc_time_t* t, unsigned int seconds, unsigned int nanoseconds);
void isc_time_settoepoch(isc_time_t* t);
bool isc_time_isepoch(const isc_time_t* t);
isc_result_t isc_time_now(isc_time_t* t);
isc_result_t isc_time_nowplusinterval(isc_time_t* t, const isc_interval_t* i);
int isc_time_compare(const isc_time_t* t1, const isc_time_t* t2);
isc_result_t isc_time_add(const isc_time_t* t, const isc_interval_t* i, isc_time_t* result);
isc_result_t isc_time_subtract(const isc_time_t* t, const isc_interval_t* i, isc_time_t* result);
// t1 - t2 in microseconds; 0 when t1 is the earlier.
uint64_t isc_time_microdiff(const isc_time_t* t1, const isc_time_t* t2);
uint32_t isc_time_seconds(const isc_time_t* t);
// Where time_t is a signed 32-bit type, seconds above 2147483647 do not fit it, a case
// isc_time_seconds does not have.
isc_result_t isc_time_secondsastimet(const isc_time_t* t, time_t* secondsp);
uint32_t isc_time_nanoseconds(const isc_time_t* t);

// The formatters return nothing, so a caller gets no result code about a short buf.
void isc_time_formattimestamp(const isc_time_t* t, char* buf, unsigned int len);
void isc_time_formathttptimestamp(const isc_time_t* t, char* buf, unsigned int len);
void isc_time_formatISO8601(const isc_time_t* t, char* buf, unsigned int len);
