// What a reference-clock driver sees of the framework: its descriptor of
// entry points, the clock's state that the framework keeps for it, the
// event codes it reports trouble with, and where the framework's results
// go (the daemon's clock filter, event reporting and clockstats file).
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"
#include "quor/sockaddr.h"
#include "refclock/refclock_io.h"

struct peer;

// A driver's entry points; a null slot means the driver has no such step.
struct refclock_driver {
    int (*start)(int unit, peer* p); // 1 started, 0 failed
    void (*shutdown)(int unit, peer* p);
    void (*poll)(int unit, peer* p);
    void (*control)(int unit, const clock_stat* in, clock_stat* out, peer* p);
    void (*init)();
    void (*buginfo)(int unit, clock_bug* bug, peer* p);
    void (*timer)(int unit, peer* p);
};

// The driver table: one row per clock type 0 to 45; types without a driver
// point at refclock_none. A type binds only when its row has a start slot.
inline constexpr int NUM_REFCLOCK_CONF = 46;
extern const refclock_driver refclock_none;
extern const refclock_driver* const refclock_conf[NUM_REFCLOCK_CONF];
extern const uint8_t num_refclock_conf;

// Clock event codes (refclock_report); their texts are ceventstr's.
inline constexpr int CEVNT_NOMINAL = 0;  // clk_unspec
inline constexpr int CEVNT_TIMEOUT = 1;  // clk_no_reply: counts noreply
inline constexpr int CEVNT_BADREPLY = 2; // clk_bad_format: counts badformat
inline constexpr int CEVNT_FAULT = 3;    // clk_fault
inline constexpr int CEVNT_PROP = 4;     // clk_bad_signal
inline constexpr int CEVNT_BADDATE = 5;  // clk_bad_date: counts baddata
inline constexpr int CEVNT_BADTIME = 6;  // clk_bad_time: counts baddata

inline constexpr int MAXSTAGE = 60;    // sample ring slots
inline constexpr int BMAX = 128;       // a_lastcode, with its NUL
inline constexpr int EVENT_LIMIT = 15; // event_count is held here

// Leap indicators a clock's samples carry.
inline constexpr uint8_t LEAP_NONE = 0;
inline constexpr uint8_t LEAP_ADD_SEC = 1;
inline constexpr uint8_t LEAP_DEL_SEC = 2;
inline constexpr uint8_t LEAP_ALARM = 3; // not synchronized

// One per reference-clock association (its procptr), created zero-filled
// by refclock_newpeer and freed by refclock_unpeer.
struct refclock_state {
    void* driver_unit; // the driver's unit record: its start allocates, its shutdown frees
    const refclock_driver* driver;
    refclock_io io;
    uint8_t leap;        // leap indicator the next delivered sample carries
    uint8_t status;      // the last event code reported
    uint8_t event_count; // refclock_report calls, held at 15
    uint8_t type;        // clock type
    const char* description;
    uint32_t action_time;    // current_time from which action is due
    void (*action)(peer* p); // run by refclock_timer; the driver clears or reschedules it
    char a_lastcode[BMAX];   // last time code, printable, NUL-terminated
    int lencode;
    int year, day, hour, minute, second; // decoded UTC of the last time code; day 1..366
    int32_t nsec;
    uint32_t year_start; // NTP seconds of the decoded year's start, clocktime's cache
    int ring_put;        // slot of the newest sample
    int ring_get;        // slot of the last sample consumed
    lfp last_ref;        // the time the last time code names
    lfp last_rec;        // local receive time of the last time code or edge
    double offset;       // seconds: mean of the last filter run
    double dispersion;   // seconds: handed on as the association's root dispersion
    double jitter;       // seconds: of the last filter run
    double samples[MAXSTAGE];
    double fudgetime1; // seconds
    double fudgetime2; // seconds
    uint8_t stratum;   // fudge stratum
    uint32_t refid;    // four characters, the first at the lowest address
    uint8_t fudge_flags;
    uint32_t time_started;
    uint32_t polls, noreply, badformat, baddata;
};

// Counts a clock event; a change of status raises a clock event (0x8B).
void refclock_report(peer* p, int code);

// Where the framework's results go: the daemon's own functions, unless a
// test puts its recorders here. init_refclock puts the daemon's back.
struct refclock_outputs {
    void (*clock_filter)(peer* p, double offset, double delay, double disp);
    void (*report_event)(int code, peer* p, const char* text);
    void (*record_clock_stats)(const sockaddr_u* addr, const char* text);
    void (*poll_update)(peer* p, uint8_t poll);
};
extern refclock_outputs refclock_out;
extern const refclock_outputs refclock_daemon_outputs; // what init_refclock puts back

// A driver's clockstats line, with the clock's address.
void refclock_clockstats(const peer* p, const char* text);

// Four characters as a reference identifier, the first at the lowest
// address; a shorter text is padded with NULs.
uint32_t refclock_refid(const char* text);
