// Stands in for the statistics, drift and key files until they exist.
#include "placeholders.h"

void init_util() {}
void stats_config(int /*item*/, const char * /*invalue*/) {}
void getauthkeys(const char * /*keyfile*/) {}
void write_stats() {}
// No leap-second file is configured.
int check_leap_file()
{
    return 2147483647;
}
char *leapseconds_file;
