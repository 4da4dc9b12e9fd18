// A step re-arms the one-second timer: tests that step the clock start it
// once with its alarms ignored, so no test is interrupted.
#pragma once

#include <signal.h>

#include "ntp_timer.h"

inline void ignored_timer() {
    static const bool armed = [] {
        init_timer();
        signal(SIGALRM, SIG_IGN);
        return true;
    }();
    (void)armed;
}
