// The shared-memory time segment: another program on this host (a GPS
// daemon, a radio decoder, a test writer) puts a pair of time stamps here
// and marks it valid; the daemon takes it as one sample and clears the
// mark. It is the host's native record, int and time_t at the host's
// widths, because that is what the writers on this host are built with:
// 96 octets on a host with a 64-bit time_t (x86-64), 80 with a 32-bit one.
// System V key 0x4E545030 ("NTP0") plus the unit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

struct shm_segment {
    int mode;         // 0 plain, 1 with the count handshake
    int count;        // the writer increments it before and after each update (mode 1)
    time_t clock_sec; // the reference clock's time, Unix seconds
    int clock_usec;
    time_t receive_sec; // the system clock's time when the reference time was taken
    int receive_usec;
    int leap;      // 0 to 3
    int precision; // log2 seconds
    int nsamples;
    int valid;             // the writer sets it after a sample; the daemon clears it
    unsigned clock_nsec;   // finer than clock_usec, when consistent with it
    unsigned receive_nsec; // finer than receive_usec, when consistent with it
    int reserved[8];
};

inline constexpr key_t SHM_KEY_BASE = 0x4E545030;

static_assert(sizeof(int) == 4);
static_assert(offsetof(shm_segment, mode) == 0);
static_assert(offsetof(shm_segment, count) == 4);
#if defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(time_t) == 8);
static_assert(offsetof(shm_segment, clock_sec) == 8);
static_assert(offsetof(shm_segment, clock_usec) == 16);
static_assert(offsetof(shm_segment, receive_sec) == 24);
static_assert(offsetof(shm_segment, receive_usec) == 32);
static_assert(offsetof(shm_segment, leap) == 36);
static_assert(offsetof(shm_segment, precision) == 40);
static_assert(offsetof(shm_segment, nsamples) == 44);
static_assert(offsetof(shm_segment, valid) == 48);
static_assert(offsetof(shm_segment, clock_nsec) == 52);
static_assert(offsetof(shm_segment, receive_nsec) == 56);
static_assert(offsetof(shm_segment, reserved) == 60);
static_assert(sizeof(shm_segment) == 96);
#else
// A 32-bit time_t: every field four octets, no padding.
static_assert(sizeof(time_t) == 4);
static_assert(offsetof(shm_segment, clock_sec) == 8);
static_assert(offsetof(shm_segment, clock_usec) == 12);
static_assert(offsetof(shm_segment, receive_sec) == 16);
static_assert(offsetof(shm_segment, receive_usec) == 20);
static_assert(offsetof(shm_segment, leap) == 24);
static_assert(offsetof(shm_segment, precision) == 28);
static_assert(offsetof(shm_segment, nsamples) == 32);
static_assert(offsetof(shm_segment, valid) == 36);
static_assert(offsetof(shm_segment, clock_nsec) == 40);
static_assert(offsetof(shm_segment, receive_nsec) == 44);
static_assert(offsetof(shm_segment, reserved) == 48);
static_assert(sizeof(shm_segment) == 80);
#endif
