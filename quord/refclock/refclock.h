// The reference-clock framework as the rest of the daemon calls it:
// clock associations, their polls and timers, the input from clock
// devices, and the status, settings and debugging records the
// configuration and the management servers read and write. Until the
// framework is built, refclock_stub.cpp stands in.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct refclockio;
struct ctl_var;

// Which values of a clock_stat are set (haveflags), and the fudge flags.
inline constexpr uint8_t CLK_HAVETIME1 = 0x01;
inline constexpr uint8_t CLK_HAVETIME2 = 0x02;
inline constexpr uint8_t CLK_HAVEVAL1 = 0x04;
inline constexpr uint8_t CLK_HAVEVAL2 = 0x08;
inline constexpr uint8_t CLK_HAVEFLAG1 = 0x10; // then 0x20, 0x40, 0x80 for flags 2 to 4
inline constexpr uint8_t CLK_FLAG1 = 0x01;     // then 0x02, 0x04, 0x08 for flags 2 to 4

// A clock's status and settings.
struct clock_stat {
    uint8_t type;           // clock type
    uint8_t flags;          // 0x1..0x8: fudge flags 1 to 4
    uint8_t haveflags;      // which values below are set
    uint16_t lencode;       // length of the last time code
    const char* p_lastcode; // the last time code
    uint32_t polls;
    uint32_t noresponse;
    uint32_t badformat;
    uint32_t baddata;
    uint32_t timereset; // seconds since the counters were reset
    const char* clockdesc;
    double fudgetime1;
    double fudgetime2;
    int32_t fudgeval1;  // stratum
    uint32_t fudgeval2; // reference identifier
    uint8_t currentstatus;
    uint8_t lastevent;
    uint8_t leap;
    ctl_var* kv_list; // the clock's own variables, or none
};

// A clock's debugging values.
struct clock_bug {
    uint8_t nvalues;
    uint8_t ntimes;
    uint16_t svalues; // which values are signed
    uint32_t stimes;  // which times are signed
    uint32_t values[16];
    lfp times[32];
};

void init_refclock();
int refclock_newpeer(peer* p);
void refclock_unpeer(peer* p);
void refclock_timer(peer* p);
void refclock_transmit(peer* p);
void refclock_control(const sockaddr_u* srcadr, const clock_stat* in, clock_stat* out);
void refclock_buginfo(const sockaddr_u* srcadr, clock_bug* bug);

// Queue a buffer of clock data, or let the clock's input routine consume
// it; returns 1 when consumed (the buffer went back to the pool).
int indicate_refclock_packet(refclockio* rio, recvbuf* rb);
// The pseudo-address of the clock's association (127.127.t.u).
const sockaddr_u* refclock_srcadr(const refclockio* rio);
