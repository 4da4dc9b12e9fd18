// Stands in for associations and packet reception until they exist.
// Reception counts each packet and drops it.
#include "placeholders.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

unsigned long placeholder_received;

void init_peer() {}
void set_peerdstadr(peer * /*p*/, interface * /*dstadr*/) {}
void refresh_all_peerinterfaces() {}

void receive(recvbuf * /*rbufp*/)
{
    ++placeholder_received;
    if (debug >= 1)
        mprintf("receive: packet %lu dropped\n", placeholder_received);
}
