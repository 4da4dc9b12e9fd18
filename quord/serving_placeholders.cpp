// Stands in for associations, packet reception, restrictions and the MRU
// list until they exist. Reception counts each packet and drops it.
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

void init_restrict() {}
void hack_restrict(int /*op*/, sockaddr_u * /*resaddr*/, sockaddr_u * /*resmask*/,
                   unsigned short /*mflags*/, unsigned short /*rflags*/, unsigned long /*expire*/)
{
}
void init_mon() {}
void mon_start(int /*mode*/) {}
void mon_stop(int /*mode*/) {}
uint8_t ntp_minpoll = 3;
void mon_clearinterface(interface * /*interface*/) {}
