// Type 1, the undisciplined local clock: the system clock presented as a
// reference clock, so that an isolated daemon keeps serving time at a
// configured stratum. Every sample it delivers is an offset of zero.
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"

namespace {

constexpr uint8_t LOCAL_STRATUM = 5;      // unless a fudge stratum says otherwise
constexpr double LOCAL_DISPERSION = 0.01; // seconds

int local_start(int /*unit*/, peer* p) {
    refclock_state* pp = p->procptr;
    p->precision = sys_precision;
    pp->leap = LEAP_ALARM; // until the first poll
    p->stratum = LOCAL_STRATUM;
    pp->stratum = LOCAL_STRATUM;
    pp->description = "Undisciplined local clock";
    pp->refid = refclock_refid("LOCL");
    return 1;
}

void local_poll(int /*unit*/, peer* p) {
    // Only refreshed while it is the system peer or there is none.
    if (sys_peer != nullptr && sys_peer != p) return;
    refclock_state* pp = p->procptr;
    ++pp->polls;
    refclock_process_offset(pp, pp->last_rec, pp->last_rec, 0.0);
    pp->leap = (pp->fudge_flags & CLK_FLAG1) ? LEAP_ADD_SEC : LEAP_NONE;
    pp->dispersion = LOCAL_DISPERSION;
    pp->jitter = 0.0;
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
}

} // namespace

const refclock_driver refclock_local{local_start, nullptr, local_poll, nullptr,
                                     nullptr,     nullptr, nullptr};
