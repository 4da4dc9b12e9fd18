// Stands in for the statistics, drift and key files until they exist.
#include "placeholders.h"

void init_util() {}
void stats_config(int /*item*/, const char * /*invalue*/) {}
void getauthkeys(const char * /*keyfile*/) {}

// Drift file settings; weak so that the statistics module's own take over.
[[gnu::weak]] char *stats_drift_file;
[[gnu::weak]] double wander_threshold;
