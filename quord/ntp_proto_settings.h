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

// The module's state, with the values it has when the program starts
// (ntp_enable and pps_enable live with the discipline).
struct proto_settings_state {
    // Settings.
    int sys_bclient = 0;
    int sys_authenticate = 0;
    double sys_bdelay = 0;
    int sys_manycastserver = 0;
    int cal_enable = 0;
    int stats_control = 0;
    int ntp_mode7 = 0;
    int sys_minclock = 3;
    int sys_maxclock = 10;
    int sys_minsane = 1;
    int sys_floor = 0;
    int sys_ceiling = 15;
    int sys_cohort = 0;
    double sys_mindisp = 0.001;
    double sys_maxdist = 1.5;
    int sys_beacon = 7200;
    int sys_orphan = 17;
    int sys_orphwait = 300;
    char* sys_ident = nullptr;
    uint8_t sys_ttl[MAX_TTL] = {};
    int sys_ttlmax = 0;
    // Precision.
    int8_t sys_precision = 0;       // log2 seconds
    double measured_tick = 0;       // the tick measured at start, seconds
    unsigned long sys_stattime = 0; // current_time when the counters were reset
};
extern proto_settings_state proto_settings;

inline int& sys_bclient = proto_settings.sys_bclient;
inline int& sys_authenticate = proto_settings.sys_authenticate;
inline double& sys_bdelay = proto_settings.sys_bdelay;
inline int& sys_manycastserver = proto_settings.sys_manycastserver;
inline int& cal_enable = proto_settings.cal_enable;
inline int& stats_control = proto_settings.stats_control;
inline int& ntp_mode7 = proto_settings.ntp_mode7;
inline int& sys_minclock = proto_settings.sys_minclock;
inline int& sys_maxclock = proto_settings.sys_maxclock;
inline int& sys_minsane = proto_settings.sys_minsane;
inline int& sys_floor = proto_settings.sys_floor;
inline int& sys_ceiling = proto_settings.sys_ceiling;
inline int& sys_cohort = proto_settings.sys_cohort;
inline double& sys_mindisp = proto_settings.sys_mindisp;
inline double& sys_maxdist = proto_settings.sys_maxdist;
inline int& sys_beacon = proto_settings.sys_beacon;
inline int& sys_orphan = proto_settings.sys_orphan;
inline int& sys_orphwait = proto_settings.sys_orphwait;
inline char*& sys_ident = proto_settings.sys_ident;
inline uint8_t (&sys_ttl)[MAX_TTL] = proto_settings.sys_ttl;
inline int& sys_ttlmax = proto_settings.sys_ttlmax;
inline int8_t& sys_precision = proto_settings.sys_precision;
inline double& measured_tick = proto_settings.measured_tick;
inline unsigned long& sys_stattime = proto_settings.sys_stattime;

void proto_config(int item, unsigned long value, double dvalue, sockaddr_u* svalue);
// Unsynchronized start state, clock measurement, counters and TTLs.
void init_proto();
// Puts the module back to its state at program start (tests).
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
