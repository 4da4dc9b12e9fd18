// Stands in for the protocol settings and the clock discipline until they
// exist: settings are accepted and have no effect.
#include "placeholders.h"

void init_proto() {}
void proto_config(int /*item*/, unsigned long /*value*/, double /*dvalue*/, sockaddr_u * /*svalue*/) {}
void init_loopfilter() {}
void loop_config(int /*item*/, double /*freq*/) {}

// Orphan mode stays off; the discipline leaves the clock alone.
int sys_orphan = 17;
void adj_host_clock() {}
void huffpuff() {}
int pll_control;
int kern_enable = 1;
