// Stands in for the system variables of the clock selection and update
// until they exist: the system stays unsynchronized.
#include "ntp_proto_select.h"
#include "placeholders.h"

uint8_t sys_leap = 3;
uint8_t sys_stratum = 16;
uint32_t sys_refid;
double sys_rootdelay;
double sys_rootdisp;
lfp sys_reftime;
uint8_t sys_poll = 3;
