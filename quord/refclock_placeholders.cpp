// Stands in for the reference clocks until they exist: no driver, so no
// clock ever registers a device.
#include <arpa/inet.h>

#include "ntp_peer.h"
#include "placeholders.h"
#include "quor/msyslog.h"
#include "quor/textconv.h"
#include "quor/recvbuff.h"
#include "refclock_io.h"

void init_refclock() {}

// No driver exists, so every clock address names an unknown type.
int refclock_newpeer(peer *p)
{
    const sockaddr_u *a = &p->srcadr;
    if (!is_refclock_addr(a)) {
        msyslog(LOG_ERR, "refclock_newpeer: clock address %s invalid", socktoa(a));
        return 0;
    }
    msyslog(LOG_ERR, "refclock_newpeer: clock type %d invalid\n",
            static_cast<int>((ntohl(a->sa4.sin_addr.s_addr) >> 8) & 0xff));
    return 0;
}

void refclock_unpeer(peer * /*p*/) {}

int indicate_refclock_packet(refclockio *rio, recvbuf *rb)
{
    if (rio->io_input == nullptr || rio->io_input(rb) != 0) {
        add_full_recv_buffer(rb);
        return 0;
    }
    freerecvbuf(rb);
    return 1;
}

const sockaddr_u *refclock_srcadr(const refclockio * /*rio*/)
{
    static sockaddr_u unknown = [] {
        sockaddr_u a{};
        a.sa4.sin_family = AF_INET;
        a.sa4.sin_addr.s_addr = htonl(0x7f7f0000U);
        return a;
    }();
    return &unknown;
}
