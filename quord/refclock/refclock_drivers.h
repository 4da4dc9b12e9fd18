// The descriptors of the drivers that exist, one per clock type; the
// driver table (refclock_conf.cpp) points at them.
#pragma once

#include "refclock/refclock_driver.h"

extern const refclock_driver refclock_local;    // type 1: the undisciplined local clock
extern const refclock_driver refclock_acts;     // type 18: telephone time services through a modem
extern const refclock_driver refclock_atom;     // type 22: PPS edges alone
extern const refclock_driver refclock_shm;      // type 28: samples in shared memory
extern const refclock_driver refclock_palisade; // type 29: Trimble TSIP GPS receivers
extern const refclock_driver refclock_jupiter;  // type 31: Rockwell Jupiter GPS receiver
