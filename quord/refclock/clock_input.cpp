// Device registration and buffer ownership for the serial drivers.
#include "refclock/clock_input.h"

#include <cstdio>

#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"

void refclock_detach_input(refclock_io& io) {
    if (io.fd != -1) io_closeclock(&io);
}

// The precision, description and reference identifiers are set only after refclock_add_line
// succeeds, so a failed start leaves them as they were.
int serial_clock_open(int unit, peer* p, const serial_clock_kind& kind, unsigned speed) {
    // snprintf keeps at most 19 characters and the terminator, so kind.device must expand to a
    // path no longer than that.
    char device[20];
    std::snprintf(device, sizeof device, kind.device, unit);
    if (debug > 0 && kind.trace != nullptr) mprintf(kind.trace, device);
    const int fd = refclock_open(device, speed, kind.lflags);
    if (fd <= 0) return 0;
    refclock_state* pp = p->procptr;
    if (!refclock_add_line(p, fd, kind.receive)) return 0;
    p->precision = kind.precision;
    if (kind.description != nullptr) pp->description = kind.description;
    pp->refid = refclock_refid(kind.refid);
    p->refid = pp->refid;
    return 1;
}

bool deliver_polled_samples(peer* p) {
    refclock_state* pp = p->procptr;
    // Equal put and get positions mean an empty ring: no sample has been stored since it was last
    // drained, and last_ref stays unchanged.
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, CEVNT_TIMEOUT);
        return false;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
    refclock_clockstats(p, pp->a_lastcode);
    return true;
}

refclock_state* clock_of(const recvbuf* rb) {
    const peer* p = rb->recv_peer;
    // A null result is a normal outcome, so callers must test it before use.
    return p != nullptr ? p->procptr : nullptr;
}
