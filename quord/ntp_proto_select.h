// From a reply to the system clock: the clock filter keeps each
// association's last eight samples and picks the best; the selection finds
// the truechimers among all associations, clusters them, picks the system
// peer and combines the survivors' offsets; the clock update hands the
// result to the discipline. The algorithms work on plain records too, so
// they can be checked without associations.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "ntp_peer.h"
#include "quor/fixed_point.h"

struct peer;

// ---- Clock filter ----

// Adds one sample (seconds) to the association's filter and, when it gives
// a new best sample, runs the selection.
void clock_filter(peer* p, double sample_offset, double sample_delay, double sample_disp);

inline constexpr int FILTER_STAGES = NTP_SHIFT; // an association's filter
inline constexpr double MAXDISPERSE = 16.0;     // a stage at or above it is empty

// One pass over the stages: ageing, distances, ordering and the weighted
// dispersion and jitter sums.
struct filter_pass {
    int m;                        // usable samples
    double dispersion;            // weighted sum of the stage dispersions
    double jitter;                // sum of squared offset differences
    uint8_t order[FILTER_STAGES]; // stage indices, best first
    double dist[FILTER_STAGES];   // distance of each position
};

struct filter_stages {
    double (&filtoffset)[FILTER_STAGES];
    double (&filtdelay)[FILTER_STAGES];
    double (&filtdisp)[FILTER_STAGES]; // aged in place
    const uint32_t (&filter_epoch)[FILTER_STAGES];
    int nextpt; // the oldest stage
};

// Ages every stage but the newest by `age` seconds; an unsigned sample age
// above 2^allan_xpt adds its dispersion to its distance; sorts by distance
// when `sort` is set. Stages from maxdist on count only while fewer than
// two samples were counted.
filter_pass filter_rank(const filter_stages& st, uint32_t now, double age, int allan_xpt, bool sort,
                        double maxdist);

// ---- Selection ----

// Selection status values (candidate, new_status).
inline constexpr uint8_t SEL_REJECT = 0;
inline constexpr uint8_t SEL_FALSETICK = 1;
inline constexpr uint8_t SEL_EXCESS = 2;
inline constexpr uint8_t SEL_OUTLYER = 3;
inline constexpr uint8_t SEL_CANDIDATE = 4;
inline constexpr uint8_t SEL_BACKUP = 5;
inline constexpr uint8_t SEL_SYSPEER = 6;
inline constexpr uint8_t SEL_PPSPEER = 7;

// A candidate of the selection.
struct peer_select {
    peer* p;
    double synch;  // root distance
    double error;  // filter jitter
    double seljit; // selection jitter
    double offset; // the association's offset
    bool keep;     // true or prefer: never clustered away
};

// One end of a candidate's correctness interval.
struct sel_endpoint {
    double val;
    int type; // -1 lower end, +1 upper end
};

// Fills `index` with the positions of `ep` by ascending value; among equal
// values the first found stays first.
void sort_endpoints(std::span<const sel_endpoint> ep, std::span<int> index);

struct sel_interval {
    double low;
    double high;
};

// The interval shared by the most of the n candidates, allowing ever more
// falsetickers while they stay a minority; empty (high <= low) when none.
sel_interval intersect_endpoints(std::span<const sel_endpoint> ep, std::span<const int> index,
                                 int n);

// Whether [offset - d, offset + d] touches a non-empty intersection.
constexpr bool sel_truechimer(sel_interval iv, double offset, double d) {
    return iv.high > iv.low && offset + d >= iv.low && offset - d <= iv.high;
}

// Drops the worst outlyer while more than max(1, minclock) remain and the
// worst selection jitter (at least `precision`) exceeds the smallest
// filter jitter. `dropped` hears of each removal and whether the list was
// longer than maxclock (a backup), with the worst jitter and the
// smallest filter jitter. Returns the new count; every remaining
// entry has its seljit.
int cluster_candidates(std::span<peer_select> list, int n, int minclock, int maxclock,
                       double precision,
                       const std::function<void(const peer_select&, bool backup, double g,
                                                double min_error)>& dropped);

// Clock-hop hysteresis between the previous system peer and a new
// candidate whose offsets differ by x: true to keep the previous one.
// `clockhop` persists between selections.
bool clockhop_keep(double x, double mindisp, double& clockhop);

// Leap votes: a reference clock casts all `survivors` votes, any other
// association one while fewer were cast.
void leap_vote(int& votes, bool refclock, int survivors);
// The leap second a majority of the survivors announce: 1 insert, 0
// delete, -1 none.
int leap_vote_result(int ins, int del, int survivors);

// Weighted mean of the first n offsets (weights 1 / synch) into sys_offset,
// and their spread about entry s combined with its seljit into sys_jitter.
void clock_combine(peer_select* peers, int npeers, int syspeer);

// Selection over every association; ends in clock_update when a system
// peer with a new sample is found.
void clock_select();
// The system peer is gone (no survivor is left, or its association is
// being removed): the orphan wait starts, the loss is reported once and
// sys_peer becomes none. Nothing happens without a system peer.
void lose_sys_peer();
// Synchronization distance, never below sys_mindisp.
double root_distance(peer* p);
// The peer test bits (0 = fit), also stored in the association's flash.
int peer_unfit(peer* p);
// Non-zero when the association's reference ID is our own address: a loop.
int local_refid(peer* p);
// The system peer's values become the system's; the discipline runs.
void clock_update(peer* p);
// Acts on the discipline's verdict: -1 panic (ends the program), 2 stepped,
// 1 slewed, anything else ignored.
void clock_verdict(int rc);

// ---- System state written by the selection and the clock update ----

extern peer* sys_peer;
extern int sys_survivors;
extern double sys_offset;
extern double sys_jitter;
extern double sys_clockhop;
extern int leap_vote_ins;
extern int leap_vote_del;
extern unsigned long orphwait;
extern unsigned long sys_epoch;
extern uint8_t sys_leap;
extern uint8_t sys_stratum;
extern uint32_t sys_refid; // wire order
extern double sys_rootdelay;
extern double sys_rootdisp;
extern lfp sys_reftime;
extern uint8_t sys_poll;
