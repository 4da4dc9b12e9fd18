// Stands in for the reference clocks until they exist: no driver, so no
// clock ever registers a device.
#include "refclock/refclock.h"

#include <arpa/inet.h>

#include "quor/recvbuff.h"
#include "refclock_io.h"

void init_refclock() {}

int indicate_refclock_packet(refclockio* rio, recvbuf* rb) {
    if (rio->io_input == nullptr || rio->io_input(rb) != 0) {
        add_full_recv_buffer(rb);
        return 0;
    }
    freerecvbuf(rb);
    return 1;
}

const sockaddr_u* refclock_srcadr(const refclockio* /*rio*/) {
    static sockaddr_u unknown = [] {
        sockaddr_u a{};
        a.sa4.sin_family = AF_INET;
        a.sa4.sin_addr.s_addr = htonl(0x7f7f0000U);
        return a;
    }();
    return &unknown;
}

// Without drivers no clock address names a clock.
int refclock_newpeer(peer* /*p*/) {
    return 0;
}
void refclock_unpeer(peer* /*p*/) {}
void refclock_timer(peer* /*p*/) {}
void refclock_transmit(peer* /*p*/) {}
void refclock_control(const sockaddr_u* /*srcadr*/, const clock_stat* /*in*/, clock_stat* /*out*/) {
}
void refclock_buginfo(const sockaddr_u* /*srcadr*/, clock_bug* /*bug*/) {}
