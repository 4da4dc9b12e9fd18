// Stands in for associations and packet reception until they exist.
// Reception counts each packet and drops it.
#include "placeholders.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

unsigned long placeholder_received;
unsigned long sys_received;
unsigned long sys_newversion;
unsigned long sys_oldversion;
unsigned long sys_badlength;
unsigned long sys_restricted;
unsigned long sys_limitrejected;
unsigned long sys_declined;
unsigned long sys_badauth;
unsigned long sys_kodsent;
unsigned long sys_processed;

void init_peer() {}
void set_peerdstadr(peer * /*p*/, interface * /*dstadr*/) {}
void refresh_all_peerinterfaces() {}

void receive(recvbuf * /*rbufp*/)
{
    ++placeholder_received;
    if (debug >= 1)
        mprintf("receive: packet %lu dropped\n", placeholder_received);
}
