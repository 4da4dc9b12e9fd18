// What the reference-clock fuzz targets set up once: the fixed clock as
// the system clock, the system time and precision, and, for clocks on
// local time, a time zone with daylight saving.
#pragma once

#include <cstdlib>
#include <ctime>

#include "fixed_clock.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"

inline void refclock_fuzz_setup(const char* zone = nullptr) {
    static FixedClock fixed;
    static bool done = false;
    if (done) return;
    done = true;
    if (zone != nullptr) {
        setenv("TZ", zone, 1);
        tzset();
    }
    set_clock_iface(&fixed);
    init_systime();
    sys_precision = -20;
}
