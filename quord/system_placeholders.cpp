// Stands in for the system state of the clock selection and the protocol
// settings until they exist: the system stays unsynchronized with the
// start-up values of its settings.
#include <cstring>

#include "placeholders.h"
#include "ntp_proto.h"

uint8_t sys_leap = LEAP_NOTINSYNC;
uint8_t sys_stratum = STRATUM_UNSPEC;
int8_t sys_precision = -20;
uint32_t sys_refid;
double sys_rootdelay;
double sys_rootdisp;
lfp sys_reftime;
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
