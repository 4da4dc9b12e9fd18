// The records a reference clock shares with the rest of the daemon: its
// input registration (refclock_io, which the input handler reads), the
// status and settings exchange of refclock_control (clock_stat: the
// configuration's fudge lines, the control server's clock variables, the
// private server's clock requests) and the debugging record of
// refclock_buginfo (clock_bug).
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;
struct ctl_var;

// A clock's input registration: the driver fills it and hands it to
// io_addclock; every read from fd then becomes a receive buffer for
// receive, its source the clock's association.
struct refclock_io {
    refclock_io* next;           // link in the input handler's list of clocks
    void (*receive)(recvbuf*);   // the driver's receive function
    int (*input_hook)(recvbuf*); // may consume a buffer before it is queued; null: none
    struct peer* peer;           // the clock's association
    int read_size;               // octets per read; 0 or above 2120: 2120
    int fd;                      // device descriptor; -1 when none
    uint32_t received;           // buffers queued from this clock
    int active;                  // 1 while registered
    // Told once that the device's input ended: error 0 at end of file, else
    // the errno of a read that failed for good. It runs in the main loop
    // after the buffers read before the end have reached receive, and may
    // io_closeclock the record (and io_addclock it anew later). Null: the
    // descriptor is only no longer watched.
    void (*input_ended)(refclock_io* rio, int error);
};

// Fudge flags (clock_stat flags, the clock's fudge_flags).
inline constexpr uint8_t CLK_FLAG1 = 0x01;
inline constexpr uint8_t CLK_FLAG2 = 0x02;
inline constexpr uint8_t CLK_FLAG3 = 0x04;
inline constexpr uint8_t CLK_FLAG4 = 0x08;

// Which fields of a clock_stat are given (input) or meaningful (output).
inline constexpr uint8_t HAVE_TIME1 = 0x01;
inline constexpr uint8_t HAVE_TIME2 = 0x02;
inline constexpr uint8_t HAVE_VAL1 = 0x04;
inline constexpr uint8_t HAVE_VAL2 = 0x08;
inline constexpr uint8_t HAVE_FLAG1 = 0x10;
inline constexpr uint8_t HAVE_FLAG2 = 0x20;
inline constexpr uint8_t HAVE_FLAG3 = 0x40;
inline constexpr uint8_t HAVE_FLAG4 = 0x80;

// A clock's status and settings. Callers clear an input record before
// filling it.
struct clock_stat {
    uint8_t type;         // clock type
    uint8_t flags;        // fudge flags CLK_FLAG1 .. CLK_FLAG4
    uint8_t have_flags;   // HAVE_* bits
    uint16_t lencode;     // length of the last time code
    const char* lastcode; // the last time code (the clock's own text)
    uint32_t polls;
    uint32_t noreply;
    uint32_t badformat;
    uint32_t baddata;
    uint32_t time_reset; // seconds since the clock started
    const char* description;
    double fudgetime1;   // seconds
    double fudgetime2;   // seconds
    int32_t fudgeval1;   // stratum
    uint32_t fudgeval2;  // reference identifier, first character at the lowest address
    uint8_t status;      // current clock status: the last event code reported
    uint8_t event_count; // events reported, held at 15
    ctl_var* extra_vars; // the driver's own clock variables, or none
};

// A clock's debugging values.
struct clock_bug {
    uint8_t nvalues;
    uint8_t ntimes;
    uint16_t svalues; // bit i: value i is signed
    uint32_t stimes;  // bit i: time i is signed
    uint32_t values[16];
    lfp times[32];
};
