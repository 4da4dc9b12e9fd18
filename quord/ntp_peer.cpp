// Association storage, creation, removal, lookup and scoring.
#include "ntp_peer.h"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "autokey.h"
#include "control_server.h"
#include "isc/assertions.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "quor/control_message.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_random.h"
#include "quor/textconv.h"
#include "quord.h"
#include "refclock/refclock.h"

// Keeps the association records and the indexes that find them. newpeer takes a record off the
// free list, fills it, binds it to an endpoint and only then links it into peer_list and the two
// hash tables; unpeer undoes these steps and free_peer wipes the record and returns it to the free
// list. Lookups walk either one hash chain or the whole of peer_list. The lists and counters are
// shared globals that have to change together, and init_peer must run first to set them up and
// pick a non-zero association ID.
peer* peer_list;
peer* peer_hash[NTP_HASH_SIZE];
int peer_hash_count[NTP_HASH_SIZE];
peer* assoc_hash[NTP_HASH_SIZE];
int assoc_hash_count[NTP_HASH_SIZE];
// Threaded through next, the same member that peer_list uses, so a record can be on only one of
// the two lists at a time.
peer* peer_free;
int peer_free_count;
int total_peer_structs;
// The ID the next new association gets, not the last one given out. It is never left at 0.
associd_t current_association_ID;
int peer_associations;
int peer_preempt;
unsigned long peer_demobilizations;
unsigned long peer_allocations;
unsigned long findpeer_calls;
unsigned long assocpeer_calls;
unsigned long peer_timereset;

namespace {

peer init_peer_alloc[INIT_PEER_ALLOC];

// Bucket 0 to 127. free_peer computes it again to find the chain, so srcadr must not change while
// a record is linked.
int addr_hash(const sockaddr_u* addr) {
    return sock_hash(addr) & NTP_HASH_MASK;
}

void push_free(peer* p) {
    p->next = peer_free;
    peer_free = p;
}

// Removes p from a singly linked chain threaded through the member `link`;
// false when it was not on it.
bool unlink_from(peer** head, peer* p, peer* peer::*link) {
    // pp points at the link that leads to the record, not at the record, so the head of the chain
    // needs no case of its own.
    for (peer** pp = head; *pp != nullptr; pp = &((*pp)->*link)) {
        if (*pp == p) {
            *pp = p->*link;
            p->*link = nullptr;
            return true;
        }
    }
    return false;
}

// A null start searches from the head of peer_list; otherwise the search goes on after start, so
// passing back each result visits all matches.
peer* findexistingpeer_name(const char* hostname, uint16_t family, peer* start, int mode) {
    for (peer* p = start != nullptr ? start->next : peer_list; p != nullptr; p = p->next) {
        if (p->srchost == nullptr || strcasecmp(p->srchost, hostname) != 0) continue;
        // The family rules a record out only when both sides know theirs: AF_UNSPEC on either side
        // matches anything.
        if (family != AF_UNSPEC && p->srcadr.sa.sa_family != AF_UNSPEC &&
            p->srcadr.sa.sa_family != family)
            continue;
        if (mode == -1 || p->hmode == mode) return p;
    }
    return nullptr;
}

peer* findexistingpeer_addr(const sockaddr_u* addr, peer* start, int mode, uint8_t cast_flags) {
    if (debug >= 2)
        mprintf("findexistingpeer_addr(%s, %s, %d, 0x%x)\n", socktoa(addr),
                start != nullptr ? socktoa(&start->srcadr) : "NULL", mode, cast_flags);
    // Resuming stays in the chain that start is on, so start must be an earlier result for the
    // same address.
    peer* p = start != nullptr ? start->addr_next : peer_hash[addr_hash(addr)];
    for (; p != nullptr; p = p->addr_next) {
        if (debug >= 3)
            mprintf("candidate %s cast_flags 0x%x\n", socktoa(&p->srcadr), p->cast_flags);
        // Two broadcast clients match whatever their modes, because such an association can be in
        // MODE_CLIENT during its calibration volley.
        const bool mode_ok = mode == -1 || p->hmode == mode ||
                             ((p->cast_flags & MDF_BCLNT) && (cast_flags & MDF_BCLNT));
        if (mode_ok && sockaddr_eq_port(addr, &p->srcadr)) return p;
    }
    return nullptr;
}

// Step 3 of newpeer: is there already an association for this address on
// this endpoint?
bool association_exists(const sockaddr_u* addr, const char* hostname, interface* dstadr,
                        uint8_t hmode, uint8_t cast_flags) {
    // Without a requested endpoint any match is a duplicate. With one, the loop has to look at
    // every match, since the same address may have associations on several endpoints.
    peer* p = findexistingpeer(addr, hostname, nullptr, hmode, cast_flags);
    if (dstadr == nullptr) return p != nullptr;
    const interface* wild = addr->sa.sa_family == AF_INET ? any_interface : any6_interface;
    for (; p != nullptr; p = findexistingpeer(addr, hostname, p, hmode, cast_flags)) {
        if (p->dstadr == dstadr) return true;
        if ((p->cast_flags & MDF_BCLNT) && (cast_flags & MDF_BCLNT)) return true;
        // A request for the wildcard endpoint also counts as a duplicate when the existing
        // association sits on the endpoint that findinterface picks for this address.
        if (dstadr == wild && p->dstadr == findinterface(addr)) return true;
    }
    return false;
}

// Zero asks for the default, 6 or 10. Values out of range are pulled in: 2 and 20 become 3 and 17.
void clamp_polls(peer* p, uint8_t minpoll, uint8_t maxpoll) {
    p->minpoll = minpoll == 0 ? NTP_MINDPOLL : std::min(minpoll, NTP_MAXPOLL);
    p->maxpoll = maxpoll == 0 ? NTP_MAXDPOLL : std::max(maxpoll, NTP_MINPOLL);
    // Both ends stay within 3..17 so no poll shift can overflow.
    p->minpoll = std::max(p->minpoll, NTP_MINPOLL);
    p->maxpoll = std::min(p->maxpoll, NTP_MAXPOLL);
    // When the ends cross, the maximum wins: minpoll 12 with maxpoll 0 gives 12 and 10, so both
    // end at 10.
    if (p->minpoll > p->maxpoll) p->minpoll = p->maxpoll;
}

// The first matching flag decides; an association with none of the four, such as a unicast one,
// gets INIT.
const char* kiss_code_for(uint8_t cast_flags) {
    if (cast_flags & MDF_ACAST) return "ACST";
    if (cast_flags & MDF_POOL) return "POOL";
    if (cast_flags & MDF_MCAST) return "MCST";
    if (cast_flags & MDF_BCAST) return "BCST";
    return "INIT";
}

// Undoes the counting of newpeer for a record that never got linked.
void abandon_new_peer(peer* p) {
    // The endpoint has to let go before free_peer wipes dstadr, or its list would keep pointing at
    // a recycled record.
    set_peerdstadr(p, nullptr);
    --peer_associations;
    if (p->assoc_flags & FLAG_PREEMPT) --peer_preempt;
    // Zero because the record is on no chain yet; unlinking would log three errors.
    free_peer(p, 0);
}

// Needs srcadr and associd in their final form, as both choose a bucket. Insertion is at the head,
// so the newest association is met first.
void link_new_peer(peer* p) {
    const int h = addr_hash(&p->srcadr);
    p->addr_next = peer_hash[h];
    peer_hash[h] = p;
    ++peer_hash_count[h];
    const int a = p->associd & NTP_HASH_MASK;
    p->assoc_next = assoc_hash[a];
    assoc_hash[a] = p;
    ++assoc_hash_count[a];
    p->next = peer_list;
    peer_list = p;
}

// A flash bit that is set marks a failed test and costs its point. With all four clear, candidate
// 3 scores 6, while candidate 5 scores 5 because it misses the last point, and candidate 0 scores
// 5 because it misses the one before.
int score(const peer* p) {
    int points = 0;
    if (!(p->flash & PEER_TEST_STRATUM)) ++points;
    if (!(p->flash & PEER_TEST_UNREACH)) ++points;
    if (!(p->flash & PEER_TEST_LOOP)) ++points;
    if (!(p->flash & PEER_TEST_DIST)) ++points;
    if (p->candidate >= CTL_PST_SEL_SYNCCAND) ++points;
    if (p->candidate != CTL_PST_SEL_EXCESS) ++points;
    return points;
}

} // namespace

// Forgets the lists without releasing later blocks or the strings that records own, so no
// association may be live when it runs.
void init_peer() {
    peer_list = nullptr;
    peer_free = nullptr;
    for (int i = 0; i < NTP_HASH_SIZE; ++i) {
        peer_hash[i] = assoc_hash[i] = nullptr;
        peer_hash_count[i] = assoc_hash_count[i] = 0;
    }
    peer_associations = peer_preempt = 0;
    peer_demobilizations = peer_allocations = findpeer_calls = assocpeer_calls = 0;
    peer_timereset = 0;
    // Pushed last to first, so the first static record heads the list.
    for (int i = INIT_PEER_ALLOC - 1; i >= 0; --i) {
        init_peer_alloc[i] = peer{};
        push_free(&init_peer_alloc[i]);
    }
    total_peer_structs = peer_free_count = INIT_PEER_ALLOC;
    // The cast keeps 16 bits, so a random number such as 0x10000 would give 0 and is drawn again.
    do {
        current_association_ID = static_cast<associd_t>(ntp_random());
    } while (current_association_ID == 0);
}

// Grows the pool by four records: from 8 in all to 12, then 16.
void getmorepeermem() {
    // Records are never returned to the system: they live on the free list.
    peer* block = new peer[INC_PEER_ALLOC]();
    for (int i = INC_PEER_ALLOC - 1; i >= 0; --i)
        push_free(&block[i]);
    total_peer_structs += INC_PEER_ALLOC;
    peer_free_count += INC_PEER_ALLOC;
}

// A hostname takes precedence, and addr then supplies no more than the family and may be null.
// Without a hostname addr is required.
peer* findexistingpeer(const sockaddr_u* addr, const char* hostname, peer* start, int mode,
                       uint8_t cast_flags) {
    if (hostname != nullptr)
        return findexistingpeer_name(hostname, addr != nullptr ? addr->sa.sa_family : AF_UNSPEC,
                                     start, mode);
    return findexistingpeer_addr(addr, start, mode, cast_flags);
}

// Returns null when the key or flags need Autokey and it is off, when the association already
// exists, or when a reference clock fails to start. The caller owns nothing: the record belongs to
// the lists until unpeer.
peer* newpeer(const sockaddr_u* srcadr, const char* hostname, interface* dstadr, uint8_t hmode,
              uint8_t version, uint8_t minpoll, uint8_t maxpoll, uint32_t flags, uint8_t cast_flags,
              uint32_t ttl, keyid_t key, const char* group) {
    if (crypto_flags == 0) {
        // A key above NTP_MAXKEY turns on FLAG_SKEY further down, so it is refused here just as
        // the flag itself is.
        if (key > NTP_MAXKEY) return nullptr;
        if (flags & FLAG_SKEY) {
            msyslog(LOG_ERR, "Autokey not configured");
            return nullptr;
        }
    }
    // Bit 0x08 is MDF_POOL: only a pool solicitor may be created with a hostname.
    INSIST(0 == hostname || (0x08 & cast_flags));

    if (association_exists(srcadr, hostname, dstadr, hmode, cast_flags)) {
        if (debug >= 2)
            mprintf("newpeer(%s) found existing association\n",
                    hostname != nullptr ? hostname : socktoa(srcadr));
        return nullptr;
    }

    if (peer_free == nullptr) getmorepeermem();
    peer* p = peer_free;
    // The head moves on before the wipe below, which clears next.
    peer_free = p->next;
    *p = peer{};
    --peer_free_count;
    ++peer_associations;
    if (flags & FLAG_PREEMPT) ++peer_preempt;

    p->associd = current_association_ID;
    // Wraps from 65535 to 1, stepping over 0.
    if (++current_association_ID == 0) ++current_association_ID;

    p->srcadr = *srcadr;
    if (hostname != nullptr) p->srchost = estrdup(hostname);
    p->hmode = hmode;
    p->version = version;
    p->assoc_flags = flags;
    p->cast_flags = cast_flags;
    // hmode and assoc_flags must be set by now, as set_peerdstadr reads them. The endpoint chosen
    // may differ from dstadr or be null, so the code below looks at p->dstadr.
    set_peerdstadr(p, select_peerinterface(p, srcadr, dstadr, cast_flags));

    clamp_polls(p, minpoll, maxpoll);
    if (debug >= 3) {
        if (p->dstadr != nullptr)
            mprintf("newpeer(%s): using fd %d and our addr %s\n", socktoa(srcadr), p->dstadr->fd,
                    socktoa(&p->dstadr->sin));
        else
            mprintf("newpeer(%s): local interface currently not bound\n", socktoa(srcadr));
    }

    // Skipped while there is no endpoint; peer_refresh_interface makes the same calls once one is
    // found.
    if ((cast_flags & MDF_BCAST) && p->dstadr != nullptr) enable_broadcast(p->dstadr, srcadr);
    if ((cast_flags & MDF_MCAST) && p->dstadr != nullptr) enable_multicast_if(p->dstadr, srcadr);

    if (key > NTP_MAXKEY) p->assoc_flags |= FLAG_SKEY;
    p->ttl = ttl;
    p->keyid = key;
    if (group != nullptr) p->ident = estrdup(group);
    p->precision = sys_precision;
    p->hpoll = p->minpoll;

    peer_clear(p, kiss_code_for(cast_flags));
    if (mode_quorset) ++peer_quorset;
    p->timereset = p->timereach = p->timerec = static_cast<uint32_t>(current_time);

    if (is_refclock_addr(srcadr)) {
        // Without a configured maximum a reference clock keeps to its minimum interval instead of
        // backing off to the default of 10.
        if (maxpoll == 0) p->maxpoll = p->minpoll;
        // Started before linking, so that a failure leaves nothing to remove from peer_list or the
        // hashes.
        if (!refclock_newpeer(p)) {
            abandon_new_peer(p);
            return nullptr;
        }
    }

    link_new_peer(p);
    restrict_source(&p->srcadr, 0, 0);
    mprintf_event(PEVNT_MOBIL, p, "assoc %d", p->associd);
    if (debug >= 1)
        mprintf("newpeer: %s->%s mode %u vers %u poll %u %u flags 0x%x 0x%x ttl %u key %08x\n",
                p->dstadr != nullptr ? socktoa(&p->dstadr->sin) : "<null>", socktoa(&p->srcadr),
                p->hmode, p->version, p->minpoll, p->maxpoll, p->assoc_flags, p->cast_flags, p->ttl,
                p->keyid);
    return p;
}

peer* peer_config(const sockaddr_u* srcadr, const char* hostname, interface* dstadr, uint8_t hmode,
                  uint8_t version, uint8_t minpoll, uint8_t maxpoll, uint32_t flags, uint32_t ttl,
                  keyid_t key, const char* group) {
    // Modes other than broadcast and client stay unicast. A client becomes a pool solicitor when
    // its hostname has no usable address yet, and a manycast solicitor when its address is
    // multicast.
    uint8_t cast_flags = MDF_UCAST;
    if (hmode == MODE_BROADCAST) {
        cast_flags = sockaddr_is_multicast(srcadr) ? MDF_MCAST : MDF_BCAST;
    } else if (hmode == MODE_CLIENT) {
        // A pool given without -4 or -6 arrives with no address family yet.
        if (hostname != nullptr && (srcadr->sa.sa_family == AF_UNSPEC || is_wildcard_addr(srcadr)))
            cast_flags = MDF_POOL;
        else if (sockaddr_is_multicast(srcadr))
            cast_flags = MDF_ACAST;
    }
    flags |= FLAG_CONFIG;
    if (mode_quorset) flags |= FLAG_IBURST;
    // Solicitors are not preemptible. Dropping the flag before newpeer keeps them out of
    // peer_preempt and out of the minimum in score_all.
    if (cast_flags & (MDF_ACAST | MDF_POOL)) flags &= ~FLAG_PREEMPT;
    return newpeer(srcadr, hostname, dstadr, hmode, version, minpoll, maxpoll, flags, cast_flags,
                   ttl, key, group);
}

// Afterwards p is a free record whose next leads along the free list, so a caller walking
// peer_list must fetch the next association beforehand.
void unpeer(peer* p) {
    mprintf_event(PEVNT_DEMOBIL, p, "assoc %u", p->associd);
    // The record is about to be reused: the system peer must not point at it.
    if (p == sys_peer) lose_sys_peer();
    restrict_source(&p->srcadr, 1, 0);
    // free_peer does not touch the endpoint's list, so the record has to leave it here.
    set_peerdstadr(p, nullptr);
    ++peer_demobilizations;
    --peer_associations;
    // Mirrors the count in newpeer: code that changes FLAG_PREEMPT on a live association must
    // adjust peer_preempt too.
    if (p->assoc_flags & FLAG_PREEMPT) --peer_preempt;
    if (p->assoc_flags & FLAG_REFCLOCK) refclock_unpeer(p);
    free_peer(p, 1);
}

namespace {

// Does Autokey still hang memory from the association?
bool holds_autokey_memory(const peer* p) {
    // Looks at what the association itself owns. xinfo, ident_pkey and grpkey point into cinfo and
    // pkinfo and are left out.
    for (const autokey_value* v : {&p->cookval, &p->recval, &p->encrypt, &p->sndval})
        if (v->value != nullptr || v->sig != nullptr) return true;
    return p->keylist != nullptr || p->subject != nullptr || p->issuer != nullptr ||
           p->cmmd != nullptr || p->pkey != nullptr || p->iffval != nullptr;
}

} // namespace

// unlink_peer is 0 only for a record that was never linked. A record missing from a chain is
// logged and that chain's count stays as it is, but the record is still recycled.
void free_peer(peer* p, int unlink_peer) {
    if (unlink_peer) {
        const int h = addr_hash(&p->srcadr);
        if (unlink_from(&peer_hash[h], p, &peer::addr_next))
            --peer_hash_count[h];
        else
            msyslog(LOG_ERR, "peer %s not in address table!", socktoa(&p->srcadr));
        const int a = p->associd & NTP_HASH_MASK;
        if (unlink_from(&assoc_hash[a], p, &peer::assoc_next))
            --assoc_hash_count[a];
        else
            msyslog(LOG_ERR, "peer %s not in association ID table!", socktoa(&p->srcadr));
        if (!unlink_from(&peer_list, p, &peer::next))
            msyslog(LOG_ERR, "%s not in peer list!", socktoa(&p->srcadr));
    }
    std::free(p->srchost);
    std::free(p->ident);
    if (p->pool_addrs != nullptr) freeaddrinfo(p->pool_addrs);
    if (holds_autokey_memory(p)) release_autokey(p); // the record is wiped below
    *p = peer{};
    // Goes to the head of the free list, so the very next newpeer reuses it and an old pointer
    // would then see a different association.
    push_free(p);
    ++peer_free_count;
}

// Every call is counted, found or not. Consecutive IDs fall into consecutive buckets, which keeps
// the chains short.
peer* findpeerbyassoc(associd_t assoc) {
    ++assocpeer_calls;
    for (peer* p = assoc_hash[assoc & NTP_HASH_MASK]; p != nullptr; p = p->assoc_next)
        if (p->associd == assoc) return p;
    return nullptr;
}

// A reply to a solicitor comes from the server's own address, which no solicitor has as srcadr, so
// the match is on the origin timestamp against aorg.
peer* findmanycastpeer(const recvbuf* rbufp) {
    const lfp org = packet_org(rbufp);
    for (peer* p = peer_list; p != nullptr; p = p->next)
        if ((p->cast_flags & (MDF_ACAST | MDF_POOL)) && p->aorg == org) return p;
    return nullptr;
}

// Moves the association between endpoint lists; null unbinds it. The move can be declined without
// notice, so callers must read p->dstadr to learn the result.
void set_peerdstadr(peer* p, interface* dstadr) {
    if (p->dstadr == dstadr) return;
    // A broadcast client in its volley keeps its endpoint rather than move to
    // one that only receives multicast.
    if (dstadr != nullptr && (p->assoc_flags & FLAG_BC_VOL) && p->hmode == MODE_CLIENT &&
        (dstadr->flags & EP_MCASTIF))
        return;
    if (p->dstadr != nullptr) {
        interface* old = p->dstadr;
        // The count drops only if the record really was on the list, which keeps peercnt equal to
        // its length.
        if (unlink_from(&old->peers, p, &peer::endpoint_next)) --old->peercnt;
        msyslog(LOG_INFO, "%s local addr %s -> %s", socktoa(&p->srcadr), socktoa(&old->sin),
                dstadr != nullptr ? socktoa(&dstadr->sin) : "<null>");
    }
    p->dstadr = dstadr;
    if (dstadr != nullptr) {
        p->endpoint_next = dstadr->peers;
        dstadr->peers = p;
        ++dstadr->peercnt;
    }
}

void peer_refresh_interface(peer* p) {
    // Kept for comparison with p->dstadr after the move, not with niface, because set_peerdstadr
    // may hold on to the old endpoint.
    interface* before = p->dstadr;
    interface* niface = select_peerinterface(p, &p->srcadr, nullptr, p->cast_flags);
    if (debug >= 4) {
        mprintf("peer_refresh_interface: %s->%s mode %d vers %d poll %d %d flags 0x%x 0x%x ttl %u "
                "key %08x: new interface: ",
                p->dstadr != nullptr ? socktoa(&p->dstadr->sin) : "<null>", socktoa(&p->srcadr),
                p->hmode, p->version, p->minpoll, p->maxpoll, p->assoc_flags, p->cast_flags, p->ttl,
                p->keyid);
        if (niface != nullptr)
            mprintf("fd=%d, bfd=%d, name=%.16s, flags=0x%x, ifindex=%u, sin=%s\n", niface->fd,
                    niface->bfd, niface->name, niface->flags, niface->ifindex,
                    socktoa(&niface->sin));
        else
            mprintf("<NONE>\n");
    }
    set_peerdstadr(p, niface);
    // With no endpoint there is nothing to enable; a later refresh tries again.
    if (p->dstadr == nullptr) return;
    // State gathered through the old endpoint is discarded, except for manycast solicitors and
    // associations whose pmode is broadcast.
    if (p->dstadr != before && !(p->cast_flags & MDF_ACAST) && p->pmode != MODE_BROADCAST)
        peer_clear(p, "XFAC");
    if (p->cast_flags & MDF_BCAST) enable_broadcast(p->dstadr, &p->srcadr);
    if (p->cast_flags & MDF_MCAST) enable_multicast_if(p->dstadr, &p->srcadr);
}

void refresh_all_peerinterfaces() {
    // Reads p->next after the call, so a refresh must not remove the association.
    for (peer* p = peer_list; p != nullptr; p = p->next)
        peer_refresh_interface(p);
}

int score_all(peer* p, bool* is_lowest) {
    // Above the highest score of 6, so with no preemptible association *is_lowest comes out false.
    int lowest = 100;
    for (const peer* q = peer_list; q != nullptr; q = q->next)
        if (q->assoc_flags & FLAG_PREEMPT) lowest = std::min(lowest, score(q));
    const int own = score(p);
    if (debug >= 1) mprintf("score_all: at %lu score %d min %d\n", current_time, own, lowest);
    // Ties all count as lowest: with preemptible scores 2, 4 and 2, both 2s report true. p need
    // not be preemptible itself, so the caller has to check that.
    if (is_lowest != nullptr) *is_lowest = own == lowest;
    return own;
}

// Restarts associations with STEP but passes over broadcast and multicast servers and the
// solicitors.
void clear_all() {
    if (debug >= 1) mprintf("clear_all: at %lu\n", current_time);
    for (peer* p = peer_list; p != nullptr; p = p->next)
        if (!(p->cast_flags & MDF_TXONLY_MASK)) peer_clear(p, "STEP");
}

void peer_clr_stats() {
    // peer_associations and peer_preempt stay, since they describe records that still exist.
    findpeer_calls = assocpeer_calls = peer_allocations = peer_demobilizations = 0;
    peer_timereset = current_time;
}

// Clears the traffic counters only; clock filter, reachability and binding go on undisturbed. Null
// is accepted and ignored.
void peer_reset(peer* p) {
    if (p == nullptr) return;
    p->timereset = static_cast<uint32_t>(current_time);
    p->sent = p->received = p->processed = p->badauth = 0;
    p->bogusorg = p->oldpkt = p->seldisp = p->selbroken = 0;
}

void peer_all_reset() {
    for (peer* p = peer_list; p != nullptr; p = p->next)
        peer_reset(p);
}
