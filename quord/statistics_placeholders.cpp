// Stands in for the statistics, drift and key files until they exist.
#include "placeholders.h"

void init_util() {}
void stats_config(int /*item*/, const char * /*invalue*/) {}
void getauthkeys(const char * /*keyfile*/) {}
void record_loop_stats(double /*offset*/, double /*freq*/, double /*jitter*/, double /*wander*/,
                       int /*spoll*/)
{
}
