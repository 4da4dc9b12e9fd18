// Stands in for the protocol settings and the clock discipline until they
// exist: settings are accepted and have no effect; the frequency stays 0,
// statistics are on and the counter reset works as the real one will.
#include "placeholders.h"
#include "quor/globals.h"

double drift_comp;
double init_drift_comp;
int stats_control = 1;
unsigned long sys_stattime;

void init_proto() {}
void proto_config(int /*item*/, unsigned long /*value*/, double /*dvalue*/, sockaddr_u * /*svalue*/) {}
void init_loopfilter() {}
// Only the initial frequency (LOOP_FREQ, PPM) is kept.
void loop_config(int item, double freq)
{
    if (item == 10)
        init_drift_comp = freq;
}

void proto_clr_stats()
{
    sys_stattime = current_time;
    sys_received = 0;
    sys_processed = 0;
    sys_newversion = 0;
    sys_oldversion = 0;
    sys_declined = 0;
    sys_restricted = 0;
    sys_badlength = 0;
    sys_badauth = 0;
    sys_limitrejected = 0;
    sys_kodsent = 0;
}

// Orphan mode stays off; the discipline leaves the clock alone.
int sys_orphan = 17;
void adj_host_clock() {}
void huffpuff() {}
int pll_control;
int kern_enable = 1;
