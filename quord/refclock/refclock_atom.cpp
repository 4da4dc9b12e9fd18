// Type 22, the PPS driver: disciplines to pulse-per-second edges alone.
// A pulse says when a second begins, not which one, so it delivers only
// once the daemon is synchronized to a source that numbers the seconds.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_pps.h"

namespace {

constexpr int8_t ATOM_PRECISION = -20; // about a microsecond

struct ppsunit {
    pps_state pps;
    int pps_fd = -1; // none yet: the record must not claim descriptor 0
};

ppsunit* unit_of(peer* p) {
    return static_cast<ppsunit*>(p->procptr->driver_unit);
}

int atom_start(int unit, peer* p) {
    refclock_state* pp = p->procptr;
    p->precision = ATOM_PRECISION;
    pp->description = "PPS Clock Discipline";
    pp->stratum = STRATUM_UNSPEC;
    pp->refid = refclock_refid("PPS");
    auto* up = new ppsunit{};
    pp->driver_unit = up;

    char device[80];
    std::snprintf(device, sizeof device, "/dev/pps%d", unit);
    // Read-write as the PPS calls need; a tty there must not become the
    // daemon's controlling terminal nor hold the start up waiting for
    // carrier.
    up->pps_fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (up->pps_fd < 0) {
        msyslog(LOG_ERR, "refclock_atom: %s: %m", device);
        return 0;
    }
    // The device is not read: the timer looks at its last edge.
    return refclock_ppsapi(up->pps_fd, &up->pps);
}

void atom_shutdown(int /*unit*/, peer* p) {
    ppsunit* up = unit_of(p);
    if (up == nullptr) return;
    if (up->pps.handle != nullptr) time_pps_destroy(up->pps.handle);
    if (up->pps_fd >= 0) close(up->pps_fd);
    delete up;
    p->procptr->driver_unit = nullptr;
}

void atom_timer(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    ppsunit* up = unit_of(p);
    if (!refclock_pps(p, &up->pps, pp->fudge_flags)) return;
    p->assoc_flags |= FLAG_PPS;
    if (pp->fudge_flags & CLK_FLAG4) {
        char text[80];
        std::snprintf(text, sizeof text, "%.9f", pp->samples[pp->ring_put]);
        refclock_clockstats(p, text);
    }
}

void atom_poll(int /*unit*/, peer* p) {
    if (sys_leap == LEAP_NOTINSYNC) return;
    refclock_state* pp = p->procptr;
    ++pp->polls;
    if (pp->ring_get == pp->ring_put) {
        p->assoc_flags &= ~FLAG_PPS;
        refclock_report(p, CEVNT_TIMEOUT);
        return;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
}

} // namespace

const refclock_driver refclock_atom{atom_start, atom_shutdown, atom_poll, nullptr,
                                    nullptr,    nullptr,       atom_timer};
