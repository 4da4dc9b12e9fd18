// Type 28, the shared-memory clock: samples another program writes into a
// System V segment (shm_segment.h), looked at once a second.
#pragma once

#include <ctime>

#include "refclock/shm_segment.h"

struct peer;

// The driver's unit record.
struct shmunit {
    shm_segment* segment; // attached, or null
    int looks;            // looks at the segment
    int taken;            // samples taken
    int not_ready;        // looks that found no valid sample
    int refused;          // samples refused
    int clashes;          // samples lost to a write during the read
    bool foreign;         // any local user may write the segment (units 2 and up)
};

// What one look found. A look at a valid sample clears its mark.
struct shm_look {
    enum class found { not_ready, bad_mode, clash, sample };
    found what;
    int mode;
    timespec clock;   // the reference clock's time
    timespec receive; // the system clock's time then
    int leap;
    int precision;
};
shm_look shm_read(shm_segment& seg);

// Tests only: runs between the two reads of count, to make a clash.
extern void (*shm_between_reads)(shm_segment& seg);

// Create-or-open the unit's segment and attach it; null on failure (logged).
shm_segment* getShmTime(int unit);
// One look: 1 when a sample was stored.
int shm_peek(int unit, peer* p);
