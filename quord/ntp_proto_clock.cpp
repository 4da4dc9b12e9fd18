// The selection over every association, the system peer and the clock
// update that hands the combined offset to the discipline.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_timer.h"
#include "placeholders.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quord.h"

// Decides which associations to believe and turns them into the system time state. clock_select
// screens every association with peer_unfit, intersects the offset ranges built from
// root_distance, thins the survivors, then picks a system peer and an offset. A choice with a
// newer sample goes to clock_update, which publishes stratum, reference and root values and hands
// the offset to local_clock; clock_verdict acts on the code that returns. The passes share the
// sys_ variables and one reused working storage, and sys_epoch keeps a sample from being applied
// twice.
uint8_t sys_leap = LEAP_NOTINSYNC;
uint8_t sys_stratum = STRATUM_UNSPEC;
uint32_t sys_refid;
double sys_rootdelay;
double sys_rootdisp;
lfp sys_reftime;
uint8_t sys_poll = NTP_MINPOLL;

namespace {

constexpr int EVNT_NOPEER = 8;
constexpr uint8_t STRATUM_REFCLOCK = 0;
constexpr int PEVNT_NEWPEER = 0x8a;
constexpr uint8_t REFCLK_LOCALCLOCK = 1;
constexpr uint8_t REFCLK_NIST_ACTS = 18;
constexpr uint8_t REFCLK_ATOM_PPS = 22;
constexpr double PPS_TAKEOVER = 0.4; // combined offset below which a PPS clock may lead

double log2_seconds(int exponent)
{
    return std::ldexp(1.0, exponent);
}

uint32_t text_refid(const char (&code)[5])
{
    // The four characters are copied in memory order, so the code reads the same in a packet
    // whatever the host's byte order. The terminating zero is left out.
    uint32_t id;
    std::memcpy(&id, code, 4);
    return id;
}

// Working storage, grown with the number of associations.
struct select_storage {
    std::vector<peer_select> list;
    std::vector<sel_endpoint> endpoints;
    std::vector<int> index;

    void reserve(std::size_t n)
    {
        // The vectors only grow. The spare entry keeps list[0] valid even for n = 0, and each
        // entry needs two endpoints: n = 3 gives 4 list entries, 8 endpoints and 8 indexes.
        if (list.size() < n + 1) {
            list.resize(n + 1);
            endpoints.resize(2 * (n + 1));
            index.resize(2 * (n + 1));
        }
    }
};

select_storage &storage()
{
    // Every pass works in this one object, so a pass started while another is still using it would
    // overwrite its lists.
    static select_storage s;
    return s;
}

void commit_statuses()
{
    // During a pass candidate still holds the previous result; copying at the end shows readers
    // one whole pass rather than a half-finished one.
    for (peer *p = peer_list; p != nullptr; p = p->next)
        p->candidate = p->new_status;
}

bool is_refclock_type(const peer *p, uint8_t type)
{
    return (p->assoc_flags & FLAG_REFCLOCK) && p->clock_type == type;
}

} // namespace

double root_distance(peer *p)
{
    // Half the round trip to the root bounds the asymmetry error, and the clock_phi term grows
    // with the age of the last update. With a clock_phi of 15e-6, 100 s without an update add
    // 0.0015 s.
    const double dist = (p->delay + p->rootdelay) / 2 + log2_seconds(p->precision) +
                        log2_seconds(sys_precision) +
                        clock_phi * static_cast<double>(current_time - p->update) + p->rootdisp +
                        p->jitter;
    return std::max(dist, sys_mindisp);
}

int local_refid(peer *p)
{
    interface *ep = p->dstadr;
    // A multicast interface does not carry the address this host uses towards the peer, so the
    // interface is looked up from the peer's address instead.
    if (ep == nullptr || (ep->flags & EP_MCASTIF))
        ep = findinterface(&p->srcadr);
    return ep != nullptr && ep->addr_refid == p->refid;
}

int peer_unfit(peer *p)
{
    int rval = 0;
    if (p->leap == LEAP_NOTINSYNC || p->stratum < sys_floor || p->stratum >= sys_ceiling)
        rval |= PEER_TEST_STRATUM;
    // The limit includes the growth of one poll interval, so an association is not dropped merely
    // for waiting on its next poll. With hpoll 10 and a clock_phi of 15e-6 that allows about 0.015
    // s extra.
    if (!(p->assoc_flags & FLAG_REFCLOCK) &&
        root_distance(p) >= sys_maxdist + clock_phi * log2_seconds(p->hpoll))
        rval |= PEER_TEST_DIST;
    // A refid equal to our own address means the peer follows us, which would be a timing loop. At
    // stratum 1 and below the refid names a clock, not an address, so the test is skipped.
    if (p->stratum > 1 && local_refid(p))
        rval |= PEER_TEST_LOOP;
    if (p->reach == 0 || (p->assoc_flags & FLAG_NOSELECT))
        rval |= PEER_TEST_UNREACH;
    // Only the four bits decided here are replaced; the packet test bits that reception keeps in
    // flash survive.
    p->flash &= ~(PEER_TEST_STRATUM | PEER_TEST_DIST | PEER_TEST_LOOP | PEER_TEST_UNREACH);
    p->flash |= static_cast<uint32_t>(rval);
    return rval;
}

// The status records how far an association got: SEL_REJECT, SEL_FALSETICK, SEL_OUTLYER,
// SEL_CANDIDATE, then SEL_SYSPEER or SEL_PPSPEER. Each stage raises new_status only for those that
// reach it, so the stages must run in this order.
void clock_select()
{
    peer *osys_peer = sys_peer;
    sys_survivors = 0;
    select_storage &st = storage();
    std::size_t count = 0; // counted on the list itself, so no entry is ever short
    for (peer *p = peer_list; p != nullptr; p = p->next)
        ++count;
    st.reserve(count);

    peer *typeorphan = nullptr, *typelocal = nullptr, *typeacts = nullptr;
    // 2^33 lies above every 32-bit metric, so the first eligible orphan is accepted.
    double orphmet = 2.0 * 4294967295.0;
    int nlist = 0;
    for (peer *p = peer_list; p != nullptr; p = p->next) {
        p->new_status = SEL_REJECT;
        if (peer_unfit(p))
            continue;
        if (p->stratum == sys_orphan) {
            // The lowest metric wins, and it must also be below our own, so that two orphan hosts
            // do not end up following each other. Without an interface our metric is the highest
            // possible.
            const uint32_t localmet = p->dstadr != nullptr ? ntohl(p->dstadr->addr_refid) : 0xffffffffU;
            const double ftemp = ntohl(addr2refid(&p->srcadr));
            if (ftemp < localmet && ftemp < orphmet) {
                typeorphan = p;
                orphmet = ftemp;
            }
            continue;
        }
        if (p->stratum > sys_orphan)
            continue;
        // These two clock types are held back as fallbacks and stay out of the intersection unless
        // marked FLAG_PREFER. Each is eligible only once orphwait has passed, and the first one
        // found is kept.
        if (!(p->assoc_flags & FLAG_PREFER)) {
            if (is_refclock_type(p, REFCLK_LOCALCLOCK)) {
                if (current_time > orphwait && typelocal == nullptr)
                    typelocal = p;
                continue;
            }
            if (is_refclock_type(p, REFCLK_NIST_ACTS)) {
                if (current_time > orphwait && typeacts == nullptr)
                    typeacts = p;
                continue;
            }
        }
        p->new_status = SEL_FALSETICK;
        const double d = root_distance(p);
        st.list[nlist] = {p, d, p->jitter, 0, p->offset,
                          (p->assoc_flags & (FLAG_TRUE | FLAG_PREFER)) != 0};
        // The true offset should lie within d of the measured one. An offset of 0.010 with d =
        // 0.050 gives the lower endpoint -0.040 and the upper endpoint 0.060.
        st.endpoints[2 * nlist] = {p->offset - d, -1};
        st.endpoints[2 * nlist + 1] = {p->offset + d, +1};
        ++nlist;
    }

    const int nl2 = 2 * nlist;
    sort_endpoints(std::span<const sel_endpoint>(st.endpoints.data(), nl2),
                   std::span<int>(st.index.data(), nl2));
    if (debug >= 3)
        for (int i = 0; i < nl2; ++i)
            mprintf("select: endpoint %2d %.6f\n", st.endpoints[st.index[i]].type,
                    st.endpoints[st.index[i]].val);
    const sel_interval iv = intersect_endpoints(std::span<const sel_endpoint>(st.endpoints.data(), nl2),
                                                std::span<const int>(st.index.data(), nl2), nlist);

    // Truechimers stay; a PPS clock leaves the list as the PPS candidate.
    peer *typepps = nullptr;
    // The list is compacted in place. Since j never passes i, no unread entry is overwritten: if
    // entry 1 of 0, 1, 2 fails, entry 2 moves to slot 1 and nlist becomes 2.
    int j = 0;
    for (int i = 0; i < nlist; ++i) {
        peer *p = st.list[i].p;
        const double d = st.list[i].synch;
        if (!sel_truechimer(iv, p->offset, d) && !(p->assoc_flags & FLAG_TRUE))
            continue;
        if (p->assoc_flags & FLAG_PPS) {
            if (typepps == nullptr)
                typepps = p;
            continue;
        }
        st.list[j++] = st.list[i];
    }
    nlist = j;

    if (nlist == 0) {
        // Reached only when no ordinary association survived; the order of preference is the ACTS
        // clock, the local clock, then the orphan parent.
        peer *fallback = typeacts != nullptr ? typeacts : typelocal != nullptr ? typelocal : typeorphan;
        if (fallback != nullptr) {
            st.list[0] = {fallback, sys_mindisp, 0, 0, fallback->offset, false};
            nlist = 1;
        }
    }
    for (int i = 0; i < nlist; ++i) {
        st.list[i].p->new_status = SEL_OUTLYER;
        if (debug >= 2)
            mprintf("select: survivor %s %f\n", socktoa(&st.list[i].p->srcadr), st.list[i].synch);
    }

    nlist = cluster_candidates(
        std::span<peer_select>(st.list.data(), nlist), nlist, sys_minclock, sys_maxclock,
        log2_seconds(sys_precision),
        [](const peer_select &worst, bool backup, double g, double min_error) {
            if (debug >= 3)
                mprintf("select: drop %s seljit %.6f jit %.6f\n", socktoa(&worst.p->srcadr), g,
                        min_error);
            // Other dropped entries keep the SEL_OUTLYER given to them just above.
            if (backup)
                worst.p->new_status = SEL_BACKUP;
        });

    // The votes are counted afresh in each pass and read later by clock_verdict, together with
    // sys_survivors.
    leap_vote_ins = leap_vote_del = 0;
    peer *sys_prefer = nullptr;
    int cand = -1;
    double best_metric = 0;
    for (int i = 0; i < nlist; ++i) {
        peer *p = st.list[i].p;
        p->unreach = 0;
        p->new_status = SEL_CANDIDATE;
        ++sys_survivors;
        const bool refclock = (p->assoc_flags & FLAG_REFCLOCK) != 0;
        if (p->leap == 1)
            leap_vote(leap_vote_ins, refclock, nlist);
        if (p->leap == 2)
            leap_vote(leap_vote_del, refclock, nlist);
        if (p->assoc_flags & FLAG_PREFER)
            sys_prefer = p;
        // Stratum normally dominates and the distance decides between near equals. With
        // sys_mindisp 0.001, stratum 2, seljit 0.002 and synch 0.05 give 0.0021, which beats
        // stratum 3 with 0.001 and 0.03 at 0.00303. On a tie the earlier entry stays.
        const double metric = st.list[i].seljit * st.list[i].synch + p->stratum * sys_mindisp;
        if (cand < 0 || metric < best_metric) {
            cand = i;
            best_metric = metric;
        }
    }

    peer *new_peer = nullptr;
    int sys_index = -1;
    // sys_minsane may be 0, so the separate test for an empty list is what keeps cand = -1 from
    // being used as an index.
    if (nlist > 0 && nlist >= sys_minsane) {
        sys_index = cand;
        new_peer = st.list[cand].p;
        if (osys_peer == nullptr || osys_peer == new_peer) {
            sys_clockhop = 0;
        } else {
            // The previous system peer is kept only when it is still a survivor.
            int old_index = -1;
            for (int i = 0; i < nlist; ++i)
                if (st.list[i].p == osys_peer)
                    old_index = i;
            const double x = std::fabs(new_peer->offset - osys_peer->offset);
            // Keeping the old peer while the two offsets are close avoids hopping between
            // survivors of similar quality.
            if (old_index >= 0 && clockhop_keep(x, sys_mindisp, sys_clockhop)) {
                new_peer = osys_peer;
                sys_index = old_index;
            } else if (old_index < 0) {
                sys_clockhop = 0;
            }
        }
    }

    if (new_peer != nullptr) {
        // A preferred survivor overrides both the metric and the hop logic, and its own offset and
        // jitter are used without combining. It still needs the sys_minsane survivors tested
        // above.
        if (sys_prefer != nullptr) {
            new_peer = sys_prefer;
            sys_clockhop = 0;
            new_peer->new_status = SEL_SYSPEER;
            sys_offset = new_peer->offset;
            sys_jitter = new_peer->jitter;
        } else {
            new_peer->new_status = SEL_SYSPEER;
            clock_combine(st.list.data(), sys_survivors, sys_index);
        }
        if (debug >= 1)
            mprintf("select: combine offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    // A PPS pulse marks the start of a second but not which second, so the clock must already be
    // close. An ATOM_PPS clock also needs a preferred survivor to number the seconds, or no system
    // peer with sys_minsane at 0.
    if (typepps != nullptr && std::fabs(sys_offset) < PPS_TAKEOVER &&
        (!is_refclock_type(typepps, REFCLK_ATOM_PPS) || sys_prefer != nullptr ||
         (new_peer == nullptr && sys_minsane == 0))) {
        new_peer = typepps;
        sys_clockhop = 0;
        new_peer->new_status = SEL_PPSPEER;
        sys_offset = new_peer->offset;
        sys_jitter = new_peer->jitter;
        if (debug >= 1)
            mprintf("select: pps offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    if (new_peer == nullptr) {
        if (osys_peer != nullptr) {
            // The wait restarts only when a system peer has just been lost, not on each later pass
            // without one. Lost at 5000 with a wait of 300, the held-back clocks become eligible
            // at 5301.
            if (sys_orphwait > 0)
                orphwait = current_time + static_cast<unsigned long>(sys_orphwait);
            report_event(EVNT_NOPEER, nullptr, nullptr);
        }
        sys_peer = nullptr;
        commit_statuses();
        return;
    }
    // This sample, or a later one, has already driven the clock, and applying it again would
    // disturb the discipline. sys_peer and the published candidate values stay as they were.
    if (new_peer->epoch <= sys_epoch)
        return;
    if (new_peer != osys_peer)
        report_event(PEVNT_NEWPEER, new_peer, nullptr);
    commit_statuses();
    clock_update(new_peer);
}

void clock_update(peer *p)
{
    sys_peer = p;
    sys_epoch = p->epoch;
    // The system poll exponent is pulled into the new peer's range before poll_update uses it.
    if (sys_poll < p->minpoll)
        sys_poll = p->minpoll;
    if (sys_poll > p->maxpoll)
        sys_poll = p->maxpoll;
    poll_update(p, sys_poll);
    // We sit one stratum below our source: 2 becomes 3, and the cap stops the value at
    // STRATUM_UNSPEC.
    sys_stratum = static_cast<uint8_t>(std::min(p->stratum + 1, int{STRATUM_UNSPEC}));
    if (p->stratum == STRATUM_REFCLOCK || p->stratum == STRATUM_UNSPEC)
        sys_refid = p->refid;
    else
        sys_refid = addr2refid(&p->srcadr);
    // The error claimed to clients adds to the source's root dispersion what was gathered here:
    // filter dispersion, jitter, ageing since the update and the offset not yet corrected.
    const double dtemp = p->rootdisp + p->dispersion + sys_jitter +
                         clock_phi * static_cast<double>(current_time - p->update) +
                         std::fabs(sys_offset);
    sys_rootdisp = std::max(dtemp, sys_mindisp);
    sys_rootdelay = p->delay + p->rootdelay;
    sys_reftime = p->dst;
    if (debug >= 1)
        mprintf("clock_update: at %lu sample %lu associd %d\n", current_time,
                static_cast<unsigned long>(p->epoch), p->associd);
    clock_verdict(local_clock(p, sys_offset));
}

void clock_verdict(int rc)
{
    switch (rc) {
    case -1:
        std::exit(-1);
    case 2:
        // A step makes samples taken against the old time useless, so the state starts over as
        // unsynchronized; verdict 1 lifts that again.
        clear_all();
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        sys_refid = text_refid("STEP");
        sys_rootdelay = 0;
        sys_rootdisp = 0;
        sys_reftime = lfp{};
        sys_jitter = log2_seconds(sys_precision);
        leapsec_reset_frame();
        break;
    case 1:
        if (sys_leap == LEAP_NOTINSYNC) {
            sys_leap = LEAP_NOWARNING;
            if (crypto_flags)
                crypto_update();
            // Setting the descriptor to -1 prevents a second close, which could hit an unrelated
            // file that had since reused the number.
            if (waitsync_fd_to_close != -1) {
                close(waitsync_fd_to_close);
                waitsync_fd_to_close = -1;
                if (debug >= 1)
                    mprintf("notified parent --wait-sync is done\n");
            }
        }
        if (leapsec == 0) {
            // The votes come from the clock_select pass that led to this verdict; a negative
            // result means nothing is scheduled.
            const int vote = leap_vote_result(leap_vote_ins, leap_vote_del, sys_survivors);
            if (vote >= 0) {
                lfp now{};
                get_systime(&now);
                leapsec_add_dyn(vote, now.seconds, nullptr);
            }
        }
        break;
    default:
        break;
    }
}
