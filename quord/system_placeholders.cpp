// Stands in for the protocol settings until they exist: the start-up
// values of the settings that reception and the associations read.
#include <cstring>

#include "placeholders.h"
#include "ntp_proto.h"

int8_t sys_precision = -20;
uint8_t sys_floor = 0;
uint8_t sys_ceiling = STRATUM_UNSPEC;
int sys_cohort;
int sys_manycastserver;
int sys_bclient;
double sys_bdelay;
int sys_authenticate = 1;
char *sys_ident;
double sys_authdelay;
int ntp_mode7;

// 0 when the packet's group is acceptable, 1 otherwise; a missing name
// never matches.
int group_test(const char *grp, const char *ident)
{
    if (grp == nullptr)
        return 0;
    if (sys_groupname != nullptr && std::strcmp(grp, sys_groupname) == 0)
        return 0;
    if (ident != nullptr && std::strcmp(grp, ident) == 0)
        return 0;
    return 1;
}
