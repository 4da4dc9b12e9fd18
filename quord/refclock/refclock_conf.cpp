// The driver table: clock type t of 127.127.t.u indexes it. Types without a
// driver here point at refclock_none, which binds nothing.
#include "refclock/refclock_drivers.h"

const refclock_driver refclock_none{};

const refclock_driver* const refclock_conf[NUM_REFCLOCK_CONF] = {
    &refclock_none,       // 0
    &refclock_local,      // 1 undisciplined local clock
    &refclock_none,       // 2
    &refclock_pst,        // 3 PSTI/Traconex WWV/WWVH
    &refclock_wwvb,       // 4 Spectracom
    &refclock_true,       // 5 TrueTime
    &refclock_irig,       // 6 IRIG audio
    &refclock_none,       // 7 CHU
    &refclock_none,       // 8
    &refclock_none,       // 9
    &refclock_as2201,     // 10 Austron 2201A
    &refclock_arbiter,    // 11 Arbiter 1088
    &refclock_none,       // 12
    &refclock_leitch,     // 13 Leitch
    &refclock_none,       // 14
    &refclock_none,       // 15
    &refclock_none,       // 16
    &refclock_datum,      // 17 Datum
    &refclock_acts,       // 18 telephone time services
    &refclock_heath,      // 19 Heath
    &refclock_nmea,       // 20 NMEA GPS
    &refclock_none,       // 21
    &refclock_atom,       // 22 PPS
    &refclock_none,       // 23
    &refclock_none,       // 24
    &refclock_none,       // 25
    &refclock_hpgps,      // 26 HP 58503A
    &refclock_arc,        // 27 Arcron
    &refclock_shm,        // 28 shared memory
    &refclock_palisade,   // 29 Trimble TSIP
    &refclock_oncore,     // 30 Oncore
    &refclock_jupiter,    // 31 Jupiter
    &refclock_chronolog,  // 32 Chrono-log
    &refclock_dumbclock,  // 33 dumb clock
    &refclock_ulink,      // 34 Ultralink
    &refclock_pcf,        // 35 Conrad
    &refclock_wwv,        // 36 WWV/WWVH audio
    &refclock_fg,         // 37 Forum Graphic
    &refclock_hopfser,    // 38 hopf serial
    &refclock_hopfpci,    // 39 hopf PCI
    &refclock_jjy,        // 40 JJY
    &refclock_none,       // 41
    &refclock_zyfer,      // 42 Zyfer
    &refclock_none,       // 43
    &refclock_neoclock4x, // 44 NeoClock4X
    &refclock_none,       // 45
};

const uint8_t num_refclock_conf = NUM_REFCLOCK_CONF;
