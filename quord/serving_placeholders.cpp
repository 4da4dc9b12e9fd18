// Stands in for restrictions and the MRU list until they exist: every
// source may do everything and nothing is rate limited.
#include "placeholders.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

#include "serving_iface.h"

#if !__has_include("ntp_restrict.h")
uint16_t restrictions(const sockaddr_u * /*srcadr*/)
{
    return 0;
}
void restrict_source(const sockaddr_u * /*addr*/, int /*farewell*/, uint32_t /*expire*/) {}
#endif

#if !__has_include("ntp_monitor.h")
uint8_t ntp_minpoll = 3;

uint16_t ntp_monitor(recvbuf * /*rbufp*/, uint16_t flags)
{
    return flags;
}
#endif

void init_restrict() {}
void hack_restrict(int /*op*/, sockaddr_u * /*resaddr*/, sockaddr_u * /*resmask*/,
                   unsigned short /*mflags*/, unsigned short /*rflags*/, unsigned long /*expire*/)
{
}
void init_mon() {}
void mon_start(int /*mode*/) {}
void mon_clearinterface(interface * /*interface*/) {}
