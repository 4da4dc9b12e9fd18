// The descriptors of the drivers that exist, one per clock type; the
// driver table (refclock_conf.cpp) points at them.
#pragma once

#include "refclock/refclock_driver.h"

extern const refclock_driver refclock_local;     // type 1: the undisciplined local clock
extern const refclock_driver refclock_pst;       // type 3: PSTI/Traconex WWV/WWVH receiver
extern const refclock_driver refclock_wwvb;      // type 4: Spectracom WWVB and GPS receivers
extern const refclock_driver refclock_true;      // type 5: Kinemetrics/TrueTime receivers
extern const refclock_driver refclock_irig;      // type 6: IRIG-B and IRIG-E from the audio input
extern const refclock_driver refclock_as2201;    // type 10: Austron 2201A GPS receiver
extern const refclock_driver refclock_arbiter;   // type 11: Arbiter 1088A/B GPS receiver
extern const refclock_driver refclock_leitch;    // type 13: Leitch CSD 5300 master clock
extern const refclock_driver refclock_arc;       // type 27: Arcron radio clocks
extern const refclock_driver refclock_datum;     // type 17: Datum Precision Time System
extern const refclock_driver refclock_acts;      // type 18: telephone time services through a modem
extern const refclock_driver refclock_heath;     // type 19: Heath GC-1000 WWV/WWVH clock
extern const refclock_driver refclock_nmea;      // type 20: NMEA GPS receivers
extern const refclock_driver refclock_atom;      // type 22: PPS edges alone
extern const refclock_driver refclock_hpgps;     // type 26: HP 58503A GPS receiver
extern const refclock_driver refclock_shm;       // type 28: samples in shared memory
extern const refclock_driver refclock_palisade;  // type 29: Trimble TSIP GPS receivers
extern const refclock_driver refclock_oncore;    // type 30: Motorola Oncore GPS receivers
extern const refclock_driver refclock_jupiter;   // type 31: Rockwell Jupiter GPS receiver
extern const refclock_driver refclock_chronolog; // type 32: Chrono-log K
extern const refclock_driver refclock_dumbclock; // type 33: a clock sending its local time
extern const refclock_driver refclock_ulink;     // type 34: Ultralink WWVB receivers
extern const refclock_driver refclock_pcf;       // type 35: Conrad parallel-port radio clock
extern const refclock_driver refclock_wwv;       // type 36: WWV and WWVH from the audio input
extern const refclock_driver refclock_fg;        // type 37: Forum Graphic GPS dating station
extern const refclock_driver refclock_hopfser;   // type 38: hopf serial receivers
extern const refclock_driver refclock_hopfpci;   // type 39: hopf 6039 PCI radio board
extern const refclock_driver refclock_jjy;       // type 40: JJY receivers
extern const refclock_driver refclock_zyfer;     // type 42: Zyfer GPStarplus receiver
extern const refclock_driver refclock_neoclock4x; // type 44: NeoClock4X DCF77/TDF receiver
