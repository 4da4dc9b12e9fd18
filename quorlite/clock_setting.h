// Setting the local clock once per run, by stepping or slewing.
#pragma once

// Set after the first successful step or slew.
extern int time_adjusted;

void init_clock_setting();
// Steps or slews by offset seconds, unless done before in this run: 0 when
// the clock has been changed (now or earlier), 1 when the change failed.
int set_time(double offset);
