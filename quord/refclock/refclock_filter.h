// A clock's samples: each is the clock's time minus the local receive time
// plus a fudge, kept in a ring of 60 slots; a delivery trims the waiting
// samples to the middle 60 %, averages them and hands the mean with its
// jitter to the association's clock filter.
#pragma once

#include <span>

#include "quor/fixed_point.h"

struct peer;
struct refclock_state;

// Stores one sample (seconds) in the ring; a full ring loses its oldest.
void refclock_store(refclock_state* pp, double sample);
// Stores one sample: time code minus receive time plus fudge.
void refclock_process_offset(refclock_state* pp, lfp code, lfp rec, double fudge);
// Builds the time code from the decoded day of year, hour, minute, second
// and nsec near last_rec and stores one sample; 0 (nothing stored) when no
// year puts it within four hours of last_rec.
int refclock_process_f(refclock_state* pp, double fudge);
// refclock_process_f with the clock's fudgetime1.
int refclock_process(refclock_state* pp);
// Consumes every waiting sample, sets offset and jitter; the count consumed.
int refclock_sample(refclock_state* pp);
// Delivers the clock's samples to the daemon.
void refclock_receive(peer* p);

// The trimmed mean of sorted samples: offset and jitter as refclock_sample
// sets them (the jitter before its floor). For n samples it keeps
// n - 4n/10 of them, dropping from whichever end lies farther from the
// median (the high end on a tie).
struct trimmed_mean {
    double offset;
    double jitter;
};
trimmed_mean refclock_trim(std::span<const double> sorted);
