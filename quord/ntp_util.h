// The daemon's statistics streams and their line formats, the frequency
// (drift) file, the pid file, the leap-second file and its periodic
// re-check, the symmetric key file name, and what follows a clock step.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "ntp_filegen.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

// stats_config items.
inline constexpr int STATS_DRIFTFILE = 1; // set the drift file and read it
inline constexpr int STATS_STATSDIR = 2;  // set the statistics directory
inline constexpr int STATS_PIDFILE = 3;   // write the pid file
inline constexpr int STATS_LEAPFILE = 4;  // set and load the leap-second file

inline constexpr std::size_t STATSDIR_SIZE = 256; // room of statsdir, with its NUL

// The eight statistics generations, registered under these names.
extern filegen peerstats;
extern filegen loopstats;
extern filegen clockstats;
extern filegen rawstats;
extern filegen sysstats;
extern filegen protostats;
extern filegen cryptostats;
extern filegen timingstats; // configurable, but nothing writes to it

extern char statsdir[STATSDIR_SIZE];     // ends in "/" unless empty
extern char* stats_drift_file;           // null: no drift file
extern char* stats_temp_file;            // drift file name + ".TEMP"
extern double prev_drift_comp;           // frequency last written, s/s
extern double wander_resid;              // current write threshold, s/s
extern double wander_threshold;          // threshold after a write, s/s
extern char* leapseconds_file;           // null: none
extern struct stat leapseconds_file_sb1; // at the last load
extern struct stat leapseconds_file_sb2; // at the last check
extern char* key_file_name;              // null: none

// Registers the generations, installs the clock-step hook and the
// statistics directory, and puts the module state back to its start.
void init_util();
// Frees the file names and unregisters the generations (closing them).
void uninit_util();
void stats_config(int item, const char* invalue);
// Hourly: the system statistics line and the drift file.
void write_stats();

void record_peer_stats(const sockaddr_u* addr, int status, double offset, double delay,
                       double dispersion, double jitter);
// freq and wander in seconds per second (written in PPM).
void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll);
void record_clock_stats(const sockaddr_u* addr, const char* text);
// Formats (with "%m") and writes a clock statistics line; returns the
// formatted length.
int mprintf_clock_stats(const sockaddr_u* addr, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void record_raw_stats(const sockaddr_u* srcadr, const sockaddr_u* dstadr, const lfp* t1,
                      const lfp* t2, const lfp* t3, const lfp* t4, int leap, int version, int mode,
                      int stratum, int ppoll, int precision, double root_delay,
                      double root_dispersion, uint32_t refid);
// Writes the protocol counters and resets them.
void record_sys_stats();
void record_proto_stats(const char* text);
// A null address is written as 0.0.0.0.
void record_crypto_stats(const sockaddr_u* addr, const char* text);

// 2147483647 without a leap-second file, -1 on a failure, else the days the
// table still has (0 when expired); reloads the file when it changed.
int check_leap_file();
void getauthkeys(const char* keyfile);
void rereadkeys();
// "YYYYMMDDhhmm" (UTC) in the result ring.
char* fstostr(uint32_t ntp_stamp);
// The clock-step hook: restarts the MRU monitor, emptying its list.
void quord_time_stepped();
