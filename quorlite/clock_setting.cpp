// The step-or-slew decision, made at most once per run.
#include "clock_setting.h"

#include <cmath>

#include "quor/systime.h"
#include "quorlite_main.h"

int time_adjusted = 0;

void init_clock_setting() {
    time_adjusted = 0;
}

int set_time(double offset) {
    if (time_adjusted) return 0;
    // -S alone steps; -s alone slews; both step only beyond the limit.
    const bool do_step = client_opts.step && (!client_opts.slew || std::fabs(offset) > steplimit);
    const int done = do_step ? step_systime(offset) : adj_systime(offset);
    if (done == 1) time_adjusted = 1;
    return time_adjusted ? 0 : 1;
}
