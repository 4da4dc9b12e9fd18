// The protocol's settings and start-up values: the keyed setter
// proto_config, the unsynchronized start state, the clock precision and
// tick measurement, the reset of the protocol counters and the group test.
#pragma once

#include <cstdint>

#include "quor/sockaddr.h"

// proto_config codes.
inline constexpr int PROTO_BROADCLIENT = 1;
inline constexpr int PROTO_AUTHENTICATE = 3;
inline constexpr int PROTO_BROADDELAY = 4;
inline constexpr int PROTO_MULTICAST_ADD = 6;
inline constexpr int PROTO_MULTICAST_DEL = 7;
inline constexpr int PROTO_NTP = 8;
inline constexpr int PROTO_KERNEL = 9;
inline constexpr int PROTO_MONITOR = 10;
inline constexpr int PROTO_FILEGEN = 11;
inline constexpr int PROTO_PPS = 12;
inline constexpr int PROTO_CAL = 13;
inline constexpr int PROTO_MINCLOCK = 14;
inline constexpr int PROTO_MAXCLOCK = 15;
inline constexpr int PROTO_MINSANE = 16;
inline constexpr int PROTO_FLOOR = 17;
inline constexpr int PROTO_CEILING = 18;
inline constexpr int PROTO_COHORT = 19;
inline constexpr int PROTO_CALLDELAY = 20;
inline constexpr int PROTO_MINDISP = 21;
inline constexpr int PROTO_MAXDIST = 22;
inline constexpr int PROTO_BEACON = 25;
inline constexpr int PROTO_ORPHAN = 26;
inline constexpr int PROTO_ORPHWAIT = 27;
inline constexpr int PROTO_MODE7 = 28;

inline constexpr int MAX_TTL = 8; // entries of sys_ttl

// Protocol settings (ntp_enable and pps_enable live with the discipline).
extern int sys_bclient;
extern int sys_authenticate;
extern double sys_bdelay;
extern int sys_manycastserver;
extern int cal_enable;
extern int stats_control;
extern int ntp_mode7;
extern int sys_minclock;
extern int sys_maxclock;
extern int sys_minsane;
extern int sys_floor;
extern int sys_ceiling;
extern int sys_cohort;
extern double sys_mindisp;
extern double sys_maxdist;
extern int sys_beacon;
extern int sys_orphan;
extern int sys_orphwait;
extern char* sys_ident;
extern uint8_t sys_ttl[MAX_TTL];
extern int sys_ttlmax;

// Precision.
extern int8_t sys_precision;       // log2 seconds
extern double measured_tick;       // the tick measured at start, seconds
extern unsigned long sys_stattime; // current_time when the counters were reset

void proto_config(int item, unsigned long value, double dvalue, sockaddr_u* svalue);
// Unsynchronized start state, clock measurement, counters and TTLs.
void init_proto();
// Puts the settings back to their values at program start (tests).
void init_proto_settings();
void proto_clr_stats();
void measure_precision();
// The clock tick, setting the fuzz; ends the program (status 1) when the
// clock does not advance often enough to measure it.
double measure_tick_fuzz();
// The measurement with a bound on the readings: false (after logging the
// error) when fewer than 12 changes were seen.
bool measure_tick_fuzz_within(long max_reads, double* tick);
void set_sys_tick_precision(double tick);
// 0 when the packet's group name is acceptable (none, the Autokey group
// sys_groupname, or ident), 1 otherwise.
int group_test(const char* grp, const char* ident);
