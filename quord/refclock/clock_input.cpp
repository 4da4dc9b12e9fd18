// Device registration and buffer ownership for the serial drivers.
#include "refclock/clock_input.h"

#include <unistd.h>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/recvbuff.h"

bool refclock_attach_input(refclock_io& io, peer* p, int fd, void (*receive)(recvbuf*)) {
    io.receive = receive;
    io.peer = p;
    io.read_size = 0;
    io.fd = fd;
    if (io_addclock(&io)) return true;
    close(fd);
    io.fd = -1;
    return false;
}

void refclock_detach_input(refclock_io& io) {
    if (io.fd != -1) io_closeclock(&io);
}

refclock_state* clock_of(const recvbuf* rb) {
    const peer* p = rb->recv_peer;
    return p != nullptr ? p->procptr : nullptr;
}
