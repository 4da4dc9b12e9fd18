/*
 * Turns a decoded hopf time into a delivered sample or a CEVNT_BADTIME report: synchronization is
 * judged first, and refclock_process must accept the time before last_ref moves and
 * refclock_receive runs.
 */
#include "refclock/hopf_sample.h"

#include "ntp_peer.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"

void hopf_deliver(peer* p, hopf_sync sync) {
    refclock_state* pp = p->procptr;
    if (sync == hopf_sync::not_set ||
        (sync == hopf_sync::quartz && !(pp->fudge_flags & CLK_FLAG1))) {
        refclock_report(p, CEVNT_BADTIME);
        pp->leap = LEAP_ALARM;
        return;
    }
    // Unlike the refusal above, a time rejected here leaves leap untouched.
    if (!refclock_process(pp)) {
        refclock_report(p, CEVNT_BADTIME);
        return;
    }
    pp->last_ref = pp->last_rec;
    refclock_receive(p);
    refclock_clockstats(p, pp->a_lastcode);
}
