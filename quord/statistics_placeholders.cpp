// Stands in for the statistics, drift and key files until they exist.
#include "placeholders.h"

void init_util() {}
void stats_config(int /*item*/, const char * /*invalue*/) {}
void getauthkeys(const char * /*keyfile*/) {}
void record_loop_stats(double /*offset*/, double /*freq*/, double /*jitter*/, double /*wander*/,
                       int /*spoll*/)
{
}
void write_stats() {}
// No leap-second file is configured.
int check_leap_file()
{
    return 2147483647;
}
char *leapseconds_file;
void record_peer_stats(const sockaddr_u * /*addr*/, int /*status*/, double /*offset*/,
                       double /*delay*/, double /*dispersion*/, double /*jitter*/)
{
}
void record_raw_stats(const sockaddr_u * /*srcadr*/, const sockaddr_u * /*dstadr*/,
                      const lfp * /*t1*/, const lfp * /*t2*/, const lfp * /*t3*/,
                      const lfp * /*t4*/, int /*leap*/, int /*version*/, int /*mode*/,
                      int /*stratum*/, int /*ppoll*/, int /*precision*/, double /*root_delay*/,
                      double /*root_disp*/, uint32_t /*refid*/)
{
}

// Drift file settings; weak so that the statistics module's own take over.
[[gnu::weak]] char *stats_drift_file;
[[gnu::weak]] double wander_threshold;
