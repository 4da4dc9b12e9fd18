// Stands in for the system variables of the clock selection and update
// until they exist: the system stays unsynchronized.
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "placeholders.h"

uint8_t sys_leap = 3;
uint8_t sys_stratum = 16;
uint32_t sys_refid;
double sys_rootdelay;
double sys_rootdisp;
lfp sys_reftime;
uint8_t sys_poll = 3;

// No filter or selection yet: samples are dropped, and an association is
// unfit only while it cannot be reached.
void clock_filter(peer * /*p*/, double /*sample_offset*/, double /*sample_delay*/,
                  double /*sample_disp*/)
{
}
int peer_unfit(peer *p)
{
    return p->reach == 0 ? static_cast<int>(PEER_TEST_UNREACH) : 0;
}
