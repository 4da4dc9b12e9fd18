// Stands in for the protocol settings and the clock discipline until they
// exist: settings are accepted and have no effect.
#include "placeholders.h"

void init_proto() {}
void proto_config(int /*item*/, unsigned long /*value*/, double /*dvalue*/, sockaddr_u * /*svalue*/) {}
void init_loopfilter() {}
void loop_config(int /*item*/, double /*freq*/) {}
