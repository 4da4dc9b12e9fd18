// Stands in for packet processing and the clock filter until they exist: a
// packet that passed reception is counted and goes no further.
#include "ntp_proto.h"

void process_packet(peer *p, pkt * /*pkt*/, unsigned int /*len*/)
{
    ++sys_processed;
    ++p->processed;
}
