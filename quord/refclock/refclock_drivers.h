// The descriptors of the drivers that exist, one per clock type; the
// driver table (refclock_conf.cpp) points at them.
#pragma once

#include "refclock/refclock_driver.h"

extern const refclock_driver refclock_local;   // type 1: the undisciplined local clock
extern const refclock_driver refclock_atom;    // type 22: PPS edges alone
extern const refclock_driver refclock_shm;     // type 28: samples in shared memory
extern const refclock_driver refclock_arbiter; // type 11: Arbiter 1088A/B GPS
extern const refclock_driver refclock_as2201;  // type 10: Austron 2201A GPS
extern const refclock_driver refclock_zyfer;   // type 42: Zyfer GPStarplus
extern const refclock_driver refclock_fg;      // type 37: Forum Graphic GPS dating station
extern const refclock_driver refclock_hopfser; // type 38: hopf serial receivers
extern const refclock_driver refclock_hopfpci; // type 39: hopf 6039 PCI board
