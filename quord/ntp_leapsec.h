// The leap-second table: the known transitions of the TAI-UTC offset with
// the table's expiry time. It answers the timer's per-second question
// whether a leap second is scheduled, announced, imminent or due, and by
// how much the clock must be stepped, and takes new transitions from the
// leap-second file, from Autokey (fixed entries) and from the votes of the
// selected servers (dynamic entries).
//
// Two copies of the table exist. Every change is made on the spare copy,
// which becomes current only when the change succeeded, so a failed load or
// add never damages the table in use.
//
// Times are NTP seconds. Inside the table they are full 64-bit counts;
// callers pass 32-bit NTP seconds with a pivot (a system time near which
// they are unfolded; null means now).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

constexpr int MAX_HIST = 10; // transitions kept in the table

// One transition.
struct leap_entry {
    uint64_t trans_time; // 00:00:00 on the first day of a month
    uint32_t sched_span; // seconds before trans_time from which it counts as scheduled
    int16_t tai_offset;  // TAI-UTC offset from the transition on
    uint8_t dynamic;     // 1 when made from leap-indicator votes
};

// The part of a table handed out by leapsec_getsig.
struct leap_signature {
    uint32_t expire; // low 32 bits of the expiry time
    uint32_t ttime;  // low 32 bits of the newest transition read
    int16_t taiof;   // its TAI offset
};

struct leap_table {
    uint32_t sig_expire;
    uint32_t sig_trans;
    int16_t sig_tai;
    uint64_t updated; // last-update time from the file
    uint64_t expires; // expiry time of the table
    uint16_t count;   // entries in use
    int16_t base_tai; // offset before the oldest entry
    int16_t this_tai; // offset in the current frame
    int16_t next_tai; // offset after the coming transition
    // The frame: all four all-ones while not computed.
    uint64_t due_time;    // when the coming transition must be executed
    uint64_t trans_time;  // time of the coming transition
    uint64_t sched_time;  // from when it counts as scheduled
    uint64_t frame_start; // the last transition passed, or 0
    uint8_t next_dynamic;
    leap_entry entries[MAX_HIST]; // newest first
};

// The answer of a query.
struct leap_result {
    uint64_t trans_time; // the coming transition
    uint32_t due_in;     // seconds from the query time to the due time
    int16_t tai_offset;  // TAI-UTC offset now
    int16_t tai_step;    // +1 insertion, -1 deletion
    int16_t warped;      // seconds the caller must step the clock now
    uint8_t proximity;   // LSPROX_*
    uint8_t dynamic;     // the coming transition came from votes
};

constexpr uint8_t LSPROX_NOWARN = 0;   // nothing scheduled
constexpr uint8_t LSPROX_SCHEDULE = 1; // scheduled
constexpr uint8_t LSPROX_ANNOUNCE = 2; // within one day
constexpr uint8_t LSPROX_ALERT = 3;    // within 10 seconds

// Longest part of a leap-file line that is read.
constexpr int LEAP_LINE_MAX = 49;

// Reads one character (EOF at the end), like getc.
using leapsec_reader = int (*)(void* farg);

// Puts the module back to its start: both tables empty, none current,
// electric mode off.
void init_leapsec();

// The current table, or (alternate set) the spare one overwritten with a
// copy of the current one.
leap_table* leapsec_get_table(int alternate);
// Makes the table current when it is one of the two; returns whether it is.
int leapsec_set_table(leap_table* pt);
void leapsec_clear(leap_table* pt);

// Parses a leap-second file into the table; 1 on success. On failure the
// table is cleared, errno holds EILSEQ (format), ERANGE (order) or EINVAL
// (not at a month start), and the line and reason are logged.
int leapsec_load(leap_table* pt, leapsec_reader func, void* farg, int use_build_limit);
// Loads into the spare table and makes it current on success.
int leapsec_load_file(FILE* fp, int use_build_limit);

// The timer's question for the time; returns 1 when the transition fired.
int leapsec_query(leap_result* qr, uint32_t ntpnow, const time_t* pivot);
void leapsec_reset_frame();
// Negative only queries; else switches electric mode. Returns the old mode.
int leapsec_electric(int on);
void leapsec_getsig(leap_signature* psig);
int leapsec_expired(uint32_t when, const time_t* pivot);
int32_t leapsec_daystolive(uint32_t when, const time_t* pivot);

// A transition vouched for by a signed source; refused unless the expiry is
// later than the table's.
int leapsec_add_fix(int total, uint32_t ttime, uint32_t etime, const time_t* pivot);
// A voted transition at the start of the next month.
int leapsec_add_dyn(int insert, uint32_t ntpnow, const time_t* pivot);
