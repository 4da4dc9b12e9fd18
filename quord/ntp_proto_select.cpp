// The selection: fitness and distance of each association, endpoint
// ordering, intersection, clustering, clock-hop hysteresis, leap votes,
// combining, and the clock update that hands the result to the discipline.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "autokey.h"
#include "control_server.h"
#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_timer.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quord.h"

// Turns the associations in peer_list into one system peer, offset and jitter, and feeds them to
// the clock discipline. clock_select drives a selection: it gathers fit associations as records
// with interval ends, keeps those that touch the shared interval, prunes them by clustering, and
// chooses or combines what remains. clock_update then copies the chosen association's values into
// the sys_ variables and passes the result of local_clock to clock_verdict. The steps talk through
// these globals and the file-local vectors, so their order matters: the leap votes and survivor
// count read by clock_verdict are those left by the selection just made.
peer* sys_peer;
int sys_survivors;
double sys_offset;
double sys_jitter;
double sys_clockhop;
int leap_vote_ins;
int leap_vote_del;
unsigned long orphwait;
unsigned long sys_epoch;
uint8_t sys_leap = LEAP_NOTINSYNC;
uint8_t sys_stratum = STRATUM_UNSPEC;
uint32_t sys_refid;
double sys_rootdelay;
double sys_rootdisp;
lfp sys_reftime;
uint8_t sys_poll = NTP_MINPOLL;

// Selection sort over positions, so the endpoint records stay where they are. Values 0.3, -0.1,
// 0.2 give the index 1, 2, 0. Only as many positions as the shorter span holds are sorted.
void sort_endpoints(std::span<const sel_endpoint> ep, std::span<int> index) {
    const int n = static_cast<int>(std::min(ep.size(), index.size()));
    for (int i = 0; i < n; ++i)
        index[i] = i;
    for (int i = 0; i < n; ++i) {
        int k = i;
        for (int j = i + 1; j < n; ++j) {
            if (ep[index[j]].val < ep[index[k]].val) k = j;
        }
        std::swap(index[i], index[k]);
    }
}

// Tries with no falseticker first, then one more each round while 2 * allow < n. For [-1, 1], [0,
// 2] and [10, 12] no point lies in all three; with one allowed, the upward scan stops at 0 and the
// downward scan at 1, giving [0, 1]. Two disjoint candidates give nothing, as one of two is no
// minority.
sel_interval intersect_endpoints(std::span<const sel_endpoint> ep, std::span<const int> index,
                                 int n) {
    // With n = 0 the loop never runs, and this inverted interval is the empty result.
    sel_interval iv{1e9, -1e9};
    const int nl2 = static_cast<int>(index.size());
    for (int allow = 0; 2 * allow < n; ++allow) {
        int count = 0;
        for (int i = 0; i < nl2; ++i) {
            iv.low = ep[index[i]].val;
            // A lower end has type -1, so subtracting makes count the number of intervals open at
            // this value. A scan that never reaches its goal ends on the far extreme, which leaves
            // low at the top and high at the bottom and fails the test below.
            count -= ep[index[i]].type;
            if (count >= n - allow) break;
        }
        count = 0;
        for (int j = nl2 - 1; j >= 0; --j) {
            iv.high = ep[index[j]].val;
            // Going down, an upper end opens an interval, so here the type is added.
            count += ep[index[j]].type;
            if (count >= n - allow) break;
        }
        if (iv.high > iv.low) break;
    }
    return iv;
}

namespace {

// Fills every entry's seljit; returns the worst entry (largest seljit x
// synch, first on ties) and the smallest filter jitter.
int find_worst(std::span<peer_select> list, int n, double& min_error) {
    // Below any product of jitter and distance, so the first entry replaces it even when its
    // seljit is 0.
    double worst = -1e9;
    int k = 0;
    min_error = 1e9;
    for (int i = 0; i < n; ++i) {
        min_error = std::min(min_error, list[i].error);
        double sum = 0;
        // A lone entry has no other to differ from; the test also avoids dividing by n - 1 = 0.
        if (n > 1) {
            for (int j = 0; j < n; ++j) {
                const double d = list[j].offset - list[i].offset;
                sum += d * d;
            }
            // Root mean square difference to the n - 1 others; the entry's own term adds 0. For
            // offsets 0, 3 and 4 ms the first entry gets sqrt((9 + 16) / 2), about 3.5 ms.
            sum = std::sqrt(sum / (n - 1));
        }
        list[i].seljit = sum;
        if (sum * list[i].synch > worst) {
            worst = sum * list[i].synch;
            k = i;
        }
    }
    return k;
}

} // namespace

// Every removal changes the selection jitter of the rest, so each round starts with a full
// find_worst. The loop can end only after such a pass, which is why the remaining entries hold
// values that match the final list.
int cluster_candidates(std::span<peer_select> list, int n, int minclock, int maxclock,
                       double precision,
                       const std::function<void(const peer_select&, bool backup, double g,
                                                double min_error)>& dropped) {
    n = std::min(n, static_cast<int>(list.size()));
    if (n <= 0) return 0; // no worst entry to look at
    for (;;) {
        double min_error = 0;
        const int k = find_worst(list, n, min_error);
        const double g = std::max(list[k].seljit, precision);
        // A worst entry marked keep ends the pruning altogether; the next worst is not tried in
        // its place.
        if (n <= std::max(1, minclock) || g <= min_error || list[k].keep) break;
        // The callback must run before the shift below overwrites the entry. n still counts the
        // entry being dropped: with maxclock 10 and 12 entries, the first two removals are backups
        // and later ones are not.
        if (dropped) dropped(list[k], n > maxclock, g, min_error);
        for (int j = k + 1; j < n; ++j)
            list[j - 1] = list[j];
        // The span itself keeps its length, so entries from n on are leftovers and callers must go
        // by the returned count.
        --n;
    }
    return n;
}

bool clockhop_keep(double x, double mindisp, double& clockhop) {
    if (x >= mindisp) {
        clockhop = 0;
        return false;
    }
    clockhop = clockhop == 0 ? mindisp : clockhop * 0.5;
    if (debug >= 1) mprintf("select: clockhop %d %.6f %.6f\n", x < clockhop, x, clockhop);
    if (x < clockhop) return true;
    clockhop = 0;
    return false;
}

// Votes never pass the survivor count. With 5 survivors, two ordinary votes followed by a
// reference clock give 5, and a further ordinary vote leaves it at 5.
void leap_vote(int& votes, bool refclock, int survivors) {
    if (refclock)
        votes = survivors;
    else if (votes < survivors)
        ++votes;
}

int leap_vote_result(int ins, int del, int survivors) {
    // Integer division with a strict comparison demands a true majority: both 4 and 5 survivors
    // need 3 votes. No votes, or a tie between insert and delete, gives -1.
    const int half = survivors / 2;
    if (ins > del && ins > half) return 1;
    if (del > ins && del > half) return 0;
    return -1;
}

// Every synch must be non-zero, since it is divided by. Distances 0.1 and 0.2 with offsets 1 and 4
// ms weigh 10 and 5, so the offset is (10 + 20) / 15 = 2 ms. A bad index returns early and leaves
// sys_offset and sys_jitter as they were.
void clock_combine(peer_select* peers, int npeers, int syspeer) {
    if (peers == nullptr || syspeer < 0 || syspeer >= npeers)
        return; // the system peer must be one of the list
    double y = 0, z = 0, w = 0;
    for (int i = 0; i < npeers; ++i) {
        const double x = 1.0 / peers[i].synch;
        y += x;
        z += x * peers[i].offset;
        const double d = peers[i].offset - peers[syspeer].offset;
        w += x * d * d;
    }
    sys_offset = z / y;
    // Both terms are squares in seconds: the weighted spread about the system peer and that peer's
    // own selection jitter, which find_worst must have filled before.
    sys_jitter = std::sqrt(w / y + peers[syspeer].seljit * peers[syspeer].seljit);
}

// ---- Fitness, distance and loops ----

namespace {

constexpr uint32_t PEER_TEST_BITS = 0x1e00; // the bits peer_unfit owns in flash

// Reference-clock types with a role of their own in the selection.
constexpr uint8_t REFCLK_LOCALCLOCK = 1;
constexpr uint8_t REFCLK_ACTS = 18;
constexpr uint8_t REFCLK_ATOM_PPS = 22;
constexpr double PPS_MAXOFFSET = 0.4; // a PPS source takes over only this close, s

// Negative exponents serve for precisions, positive ones for poll intervals: 6 gives 64 s.
double log2_seconds(int exponent) {
    return std::ldexp(1.0, exponent);
}

// Multiplied by clock_phi, this age makes the distance and the root dispersion grow while no
// update arrives.
double since_update(const peer* p) {
    return static_cast<double>(static_cast<uint32_t>(current_time) - p->update);
}

// clock_type counts only together with FLAG_REFCLOCK, so an ordinary association never takes a
// clock's role through that field.
bool is_refclock_type(const peer* p, uint8_t type) {
    return (p->assoc_flags & FLAG_REFCLOCK) && p->clock_type == type;
}

} // namespace

// The filter dispersion counts: a filter of one sample still holds seven
// empty stages (about 7.9 s), and a source chosen on it would advertise
// that much root dispersion. So a source becomes selectable only once its
// filter holds enough samples (four, as a burst delivers them).
double root_distance(peer* p) {
    // Half the round trip bounds the offset error that unequal path delays can cause; the other
    // terms add reading precision, drift since the last update and the dispersions.
    const double d = (p->delay + p->rootdelay) / 2 + log2_seconds(p->precision) +
                     log2_seconds(sys_precision) + clock_phi * since_update(p) + p->rootdisp +
                     p->dispersion + p->jitter;
    // The floor also bounds the weight 1 / synch in clock_combine as long as sys_mindisp is
    // positive.
    return std::max(d, sys_mindisp);
}

int local_refid(peer* p) {
    endpt* ep = p->dstadr;
    // Without an endpoint of its own, or with a multicast one, the association is judged by the
    // endpoint looked up for its source address. If that finds none either, the answer is 0, no
    // loop.
    if (ep == nullptr || (ep->flags & EP_MCASTIF)) ep = findinterface(&p->srcadr);
    return ep != nullptr && ep->addr_refid == p->refid;
}

// All the tests run even after one has failed, so flash shows every reason at once. Reference
// clocks skip the distance test.
int peer_unfit(peer* p) {
    uint32_t rval = 0;
    // The floor is included and the ceiling is not: 1 and 16 admit strata 1 to 15.
    if (p->leap == LEAP_NOTINSYNC || p->stratum < sys_floor || p->stratum >= sys_ceiling)
        rval |= PEER_TEST_STRATUM;
    if (!(p->assoc_flags & FLAG_REFCLOCK) &&
        root_distance(p) >= sys_maxdist + clock_phi * log2_seconds(p->hpoll))
        rval |= PEER_TEST_DIST;
    // At stratum 1 the reference ID names a clock and is not an address, so comparing it could
    // only match by accident.
    if (p->stratum > 1 && local_refid(p)) rval |= PEER_TEST_LOOP;
    if (p->reach == 0 || (p->assoc_flags & FLAG_NOSELECT)) rval |= PEER_TEST_UNREACH;
    // Bits outside the mask belong to other tests and are kept; the old selection bits are cleared
    // so that a cured fault disappears.
    p->flash = (p->flash & ~PEER_TEST_BITS) | rval;
    return static_cast<int>(rval);
}

// ---- clock_select ----

namespace {

// Working storage, kept between selections and grown as needed.
std::vector<peer_select> sel_list;
std::vector<sel_endpoint> sel_endpoints;
std::vector<int> sel_index;

// The fallbacks used when no candidate survives.
struct fallbacks {
    peer* orphan = nullptr;
    // Above any 32-bit address value, so the first qualifying parent is accepted.
    double orphan_metric = 2.0 * 4294967295.0;
    peer* local = nullptr; // undisciplined local clock
    peer* acts = nullptr;  // telephone modem service
};

// The selection jitter starts at 0 and is filled in by find_worst.
peer_select candidate_of(peer* p, double synch, double error) {
    return {p, synch, error, 0, p->offset, (p->assoc_flags & (FLAG_TRUE | FLAG_PREFER)) != 0};
}

// An orphan parent candidate: the lowest address below our own wins.
void consider_orphan(peer* p, fallbacks& fb) {
    // Byte order is converted because addresses are compared as numbers. Without a local endpoint
    // the highest value stands in. If our own number is 5, a peer with 3 beats one with 4, and one
    // with 9 is ignored; if ours is lowest, there is no parent.
    const double localmet = p->dstadr != nullptr ? ntohl(p->dstadr->addr_refid) : 0xFFFFFFFFU;
    const double peermet = ntohl(addr2refid(&p->srcadr));
    if (peermet < localmet && peermet < fb.orphan_metric) {
        fb.orphan = p;
        fb.orphan_metric = peermet;
    }
}

// Step 2: the fit associations become candidates with their intervals.
void collect_candidates(fallbacks& fb) {
    sel_list.clear();
    sel_endpoints.clear();
    for (peer* p = peer_list; p != nullptr; p = p->next) {
        // The walk writes only new_status; the candidate field keeps the last published status
        // until commit_statuses.
        p->new_status = SEL_REJECT;
        if (peer_unfit(p)) continue;
        if (p->stratum == sys_orphan) {
            consider_orphan(p, fb);
            continue;
        }
        if (p->stratum > sys_orphan) continue;
        // The prefer flag lifts a local clock or modem service into the ordinary competition.
        // Without it they are only fallbacks, noted once the orphan wait has passed, and the first
        // of each kind in the list is used.
        if (!(p->assoc_flags & FLAG_PREFER)) {
            if (is_refclock_type(p, REFCLK_LOCALCLOCK)) {
                if (current_time > orphwait && fb.local == nullptr) fb.local = p;
                continue;
            }
            if (is_refclock_type(p, REFCLK_ACTS)) {
                if (current_time > orphwait && fb.acts == nullptr) fb.acts = p;
                continue;
            }
        }
        // Presumed false until the interval test says otherwise; those that fail it simply keep
        // this status.
        p->new_status = SEL_FALSETICK;
        const double d = root_distance(p);
        sel_list.push_back(candidate_of(p, d, p->jitter));
        // An offset of 2 ms with a distance of 5 ms spans -3 to 7 ms.
        sel_endpoints.push_back({p->offset - d, -1});
        sel_endpoints.push_back({p->offset + d, +1});
    }
}

// Steps 3 to 5: the truechimers stay in the list; the first PPS one is
// set aside.
peer* keep_truechimers() {
    sel_index.assign(sel_endpoints.size(), 0);
    sort_endpoints(sel_endpoints, sel_index);
    if (debug >= 3) {
        for (size_t i = 0; i < sel_index.size(); ++i)
            mprintf("select: endpoint %2d %.6f\n", sel_endpoints[sel_index[i]].type,
                    sel_endpoints[sel_index[i]].val);
    }
    const sel_interval iv =
        intersect_endpoints(sel_endpoints, sel_index, static_cast<int>(sel_list.size()));

    peer* typepps = nullptr;
    size_t kept = 0;
    for (const peer_select& c : sel_list) {
        peer* p = c.p;
        if (!sel_truechimer(iv, p->offset, c.synch) && !(p->assoc_flags & FLAG_TRUE)) continue;
        // A PPS source has already contributed its interval to the intersection, but from here on
        // it takes no part in clustering, survivor count or leap votes.
        if (p->assoc_flags & FLAG_PPS) {
            if (typepps == nullptr) typepps = p;
            continue;
        }
        // Compacts in place: kept never runs ahead of the entry being read, so no unread entry is
        // overwritten.
        sel_list[kept++] = c;
    }
    sel_list.resize(kept);
    return typepps;
}

// Step 6: nothing survived; a fallback may stand in.
void use_fallback(const fallbacks& fb) {
    // Order of preference: modem service, local clock, orphan parent.
    peer* p = fb.acts != nullptr ? fb.acts : fb.local != nullptr ? fb.local : fb.orphan;
    if (p != nullptr) sel_list.push_back(candidate_of(p, sys_mindisp, 0));
}

// best indexes sel_list and is at least 0 whenever n is above 0.
struct survivors {
    int n = 0;
    int best = -1;          // index of the system peer candidate
    peer* prefer = nullptr; // the last prefer peer among them
};

// Step 9: survivors, leap votes, prefer peer and system peer candidate.
survivors count_survivors(int n) {
    survivors sv;
    sv.n = n;
    // Votes belong to one selection; without the reset they would pile up from call to call.
    leap_vote_ins = leap_vote_del = 0;
    double best_metric = 0;
    for (int i = 0; i < n; ++i) {
        peer* p = sel_list[static_cast<size_t>(i)].p;
        p->unreach = 0;
        p->new_status = SEL_CANDIDATE;
        ++sys_survivors;
        const bool refclock = (p->assoc_flags & FLAG_REFCLOCK) != 0;
        if (p->leap == LEAP_ADDSECOND)
            leap_vote(leap_vote_ins, refclock, n);
        else if (p->leap == LEAP_DELSECOND)
            leap_vote(leap_vote_del, refclock, n);
        if (p->assoc_flags & FLAG_PREFER) sv.prefer = p;
        const peer_select& c = sel_list[static_cast<size_t>(i)];
        // One stratum weighs as much as sys_mindisp. With 0.001, a stratum 2 entry with product
        // 0.0002 scores 0.0022 and loses to a stratum 1 entry with 0.0005, which scores 0.0015.
        // Ties stay with the earlier entry.
        const double metric = c.seljit * c.synch + p->stratum * sys_mindisp;
        if (sv.best < 0 || metric < best_metric) {
            sv.best = i;
            best_metric = metric;
        }
    }
    return sv;
}

// Step 10: the previous system peer stays while the new candidate is
// hardly different, but only when it is itself among the survivors.
int hop_control(peer* osys_peer, int best, int n) {
    peer* cand = sel_list[static_cast<size_t>(best)].p;
    if (osys_peer == nullptr || osys_peer == cand) {
        sys_clockhop = 0;
        return best;
    }
    int old = -1;
    for (int i = 0; i < n; ++i) {
        // Only the pointer is compared here; the old peer's offset is read only after it has been
        // found among the survivors.
        if (sel_list[static_cast<size_t>(i)].p == osys_peer) old = i;
    }
    if (old < 0) {
        sys_clockhop = 0;
        return best;
    }
    const double x = std::fabs(cand->offset - osys_peer->offset);
    return clockhop_keep(x, sys_mindisp, sys_clockhop) ? old : best;
}

// Publishes the statuses in one go, once the outcome of the selection is settled.
void commit_statuses() {
    for (peer* p = peer_list; p != nullptr; p = p->next)
        p->candidate = p->new_status;
}

bool pps_takes_over(const peer* typepps, const peer* prefer, const peer* sys) {
    // Written as a negated comparison so that a NaN offset is refused too.
    if (typepps == nullptr || !(std::fabs(sys_offset) < PPS_MAXOFFSET)) return false;
    if (!is_refclock_type(typepps, REFCLK_ATOM_PPS)) return true;
    // A pulse marks the start of a second but not which second it is, so this type needs a prefer
    // peer to number the seconds, unless no system peer was found and sys_minsane is 0.
    return prefer != nullptr || (sys == nullptr && sys_minsane == 0);
}

} // namespace

void clock_select() {
    // Saved because the hop control and the new-peer event need the peer of the previous
    // selection.
    peer* const osys_peer = sys_peer;
    sys_survivors = 0;

    fallbacks fb;
    collect_candidates(fb);
    peer* const typepps = keep_truechimers();
    if (sel_list.empty()) use_fallback(fb);

    for (const peer_select& c : sel_list) {
        // Provisional: count_survivors raises those that outlast the clustering, while dropped
        // entries stay outlyers or become backups.
        c.p->new_status = SEL_OUTLYER;
        if (debug >= 2) mprintf("select: survivor %s %f\n", socktoa(&c.p->srcadr), c.synch);
    }

    const int n =
        cluster_candidates(sel_list, static_cast<int>(sel_list.size()), sys_minclock, sys_maxclock,
                           log2_seconds(sys_precision),
                           [](const peer_select& e, bool backup, double g, double min_error) {
                               if (debug >= 3)
                                   mprintf("select: drop %s seljit %.6f jit %.6f\n",
                                           socktoa(&e.p->srcadr), g, min_error);
                               if (backup) e.p->new_status = SEL_BACKUP;
                           });

    const survivors sv = count_survivors(n);
    peer* sys = nullptr;
    // With fewer survivors than sys_minsane no system peer is chosen here; only a PPS source can
    // still supply one.
    if (n > 0 && n >= sys_minsane) {
        const int s = hop_control(osys_peer, sv.best, n);
        sys = sel_list[static_cast<size_t>(s)].p;
        if (sv.prefer != nullptr) {
            // A prefer peer overrides the hop control and supplies offset and jitter alone,
            // without combining; the hop threshold is cleared because its decision was not used.
            sys = sv.prefer;
            sys_clockhop = 0;
            sys->new_status = SEL_SYSPEER;
            sys_offset = sys->offset;
            sys_jitter = sys->jitter;
        } else {
            sys->new_status = SEL_SYSPEER;
            // Takes s, the index after hop control, so that the spread is measured about the peer
            // actually chosen.
            clock_combine(sel_list.data(), n, s);
        }
        if (debug >= 1)
            mprintf("select: combine offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    // Must follow the combining, since the takeover test reads sys_offset.
    if (pps_takes_over(typepps, sv.prefer, sys)) {
        sys = typepps;
        sys_clockhop = 0;
        sys->new_status = SEL_PPSPEER;
        sys_offset = sys->offset;
        sys_jitter = sys->jitter;
        if (debug >= 1) mprintf("select: pps offset %.9f jitter %.9f\n", sys_offset, sys_jitter);
    }

    if (sys == nullptr) {
        lose_sys_peer();
        commit_statuses();
        return;
    }
    // A sample no newer than the last one used must not drive the discipline twice. This return
    // leaves sys_peer and the published statuses untouched.
    if (sys->epoch <= sys_epoch) return;
    if (sys != osys_peer) report_event(PEVNT_NEWPEER, sys, nullptr);
    commit_statuses();
    clock_update(sys);
}

void lose_sys_peer() {
    // Also keeps repeated empty selections from restarting the wait: orphwait would otherwise move
    // ahead each time and the fallbacks might never be admitted.
    if (sys_peer == nullptr) return;
    if (sys_orphwait > 0) orphwait = current_time + static_cast<unsigned long>(sys_orphwait);
    report_event(EVNT_NOPEER, nullptr, nullptr);
    sys_peer = nullptr;
}

// ---- Clock update ----

void clock_update(peer* p) {
    sys_peer = p;
    // Remembered so that clock_select can turn down this sample next time.
    sys_epoch = p->epoch;
    // Brings the system poll into the new peer's range before poll_update uses it.
    if (sys_poll < p->minpoll) sys_poll = p->minpoll;
    if (sys_poll > p->maxpoll) sys_poll = p->maxpoll;
    poll_update(p, sys_poll);

    // The sum is formed as an int and capped before narrowing, so an unspecified stratum stays
    // unspecified and does not climb past it.
    sys_stratum = static_cast<uint8_t>(std::min(p->stratum + 1, static_cast<int>(STRATUM_UNSPEC)));
    if (p->stratum == STRATUM_REFCLOCK || p->stratum == STRATUM_UNSPEC)
        sys_refid = p->refid;
    else
        sys_refid = addr2refid(&p->srcadr);
    // The offset still to be corrected counts as error too, so clients see a larger dispersion
    // until the clock has been brought in.
    const double disp = p->rootdisp + p->dispersion + sys_jitter + clock_phi * since_update(p) +
                        std::fabs(sys_offset);
    sys_rootdisp = std::max(disp, sys_mindisp);
    sys_rootdelay = p->delay + p->rootdelay;
    sys_reftime = p->dst;
    if (debug)
        mprintf("clock_update: at %lu sample %lu associd %d\n", current_time,
                static_cast<unsigned long>(p->epoch), p->associd);
    clock_verdict(local_clock(p, sys_offset));
}

namespace {

// Runs whenever the leap state leaves LEAP_NOTINSYNC, so again after a step. Setting the
// descriptor to -1 makes the parent hear of it only once.
void first_synchronization() {
    sys_leap = LEAP_NOWARNING;
    if (crypto_flags) crypto_update();
    if (waitsync_fd_to_close != -1) {
        close(waitsync_fd_to_close);
        waitsync_fd_to_close = -1;
        if (debug >= 1) mprintf("notified parent --wait-sync is done\n");
    }
}

} // namespace

void clock_verdict(int rc) {
    switch (rc) {
    case -1: // the discipline has said why
        std::exit(-1);
    case 2:
        clear_all();
        // Back to the unsynchronized state, so the next slewed verdict goes through
        // first_synchronization again.
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        sys_refid = refid_of_text("STEP");
        sys_rootdelay = 0;
        sys_rootdisp = 0;
        sys_reftime = {};
        sys_jitter = log2_seconds(sys_precision);
        leapsec_reset_frame();
        break;
    case 1: {
        if (sys_leap == LEAP_NOTINSYNC) first_synchronization();
        // A non-zero leapsec skips the vote.
        if (leapsec != 0) break;
        const int insert = leap_vote_result(leap_vote_ins, leap_vote_del, sys_survivors);
        // 0 is a valid answer, delete, so only -1 means that there is nothing to schedule.
        if (insert >= 0) {
            lfp now{};
            get_systime(&now);
            leapsec_add_dyn(insert, now.seconds, nullptr);
        }
        break;
    }
    default:
        break;
    }
}
