// Access restrictions. Records come from blocks that are never moved or
// freed while the daemon runs, so list links stay valid; a walk that may
// free an entry saves its successor first.
#include "ntp_restrict.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "isc/assertions.h"
#include "ntp_monitor.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/textconv.h"

// Shared state of every function below. Each list head starts at its static default record, and
// every other record moves between a sorted list and the free list of its family. restrictlist4
// and resfree4 must only hold records whose union is read as v4, and the 6 pair those read as v6,
// because no record stores its family. init_restrict has to run first, since until then the list
// heads are null.
restrict_entry* restrictlist4;
restrict_entry* restrictlist6;
restrict_entry restrict_def4;
restrict_entry restrict_def6;
restrict_entry* resfree4;
restrict_entry* resfree6;
// Number of listed entries, defaults included, that carry RES_LIMITED. Each change to that flag
// must go through inc_res_limited or dec_res_limited, or monitoring starts or stops at the wrong
// time.
int res_limited_refcnt;
uint16_t restrict_source_flags;
uint16_t restrict_source_mflags;
int restrict_source_enabled;

namespace {

constexpr int INC_RESLIST4 = 42; // records per IPv4 block
constexpr int INC_RESLIST6 = 21; // records per IPv6 block

// Every block allocated, kept so that init_restrict can release them.
restrict_entry** res_blocks;
size_t res_block_count;

// The defaults are static objects, not part of a block, so they must never reach free_res or a
// free list.
bool is_default(const restrict_entry* res) {
    return res == &restrict_def4 || res == &restrict_def6;
}

void remember_block(restrict_entry* block) {
    // Only this array of pointers may move when it grows; the blocks themselves stay put, so links
    // into them remain good.
    res_blocks = static_cast<restrict_entry**>(
        erealloc(res_blocks, (res_block_count + 1) * sizeof(*res_blocks)));
    res_blocks[res_block_count++] = block;
}

// A zeroed block of count records: records count..2 go onto the free list,
// the first is returned.
restrict_entry* alloc_block(int count, restrict_entry*& freelist) {
    auto* block = static_cast<restrict_entry*>(emalloc_zero(count * sizeof(restrict_entry)));
    remember_block(block);
    // Pushing from the back leaves block[1] on top, so later allocations take the records in
    // address order. An IPv4 block of 42 returns one record and puts 41 on the free list.
    for (int i = count - 1; i >= 1; --i) {
        block[i].link = freelist;
        freelist = &block[i];
    }
    return &block[0];
}

// The free list must not be empty; alloc_res4 and alloc_res6 test for that before calling.
restrict_entry* pop_free(restrict_entry*& freelist) {
    restrict_entry* res = freelist;
    freelist = res->link;
    res->link = nullptr;
    return res;
}

bool is_ipv4_multicast(uint32_t host_order) {
    return (host_order & 0xf0000000u) == 0xe0000000u;
}
bool is_ipv6_multicast(const in6_addr& a) {
    return a.s6_addr[0] == 0xff;
}

uint32_t v4_host(const sockaddr_u* a) {
    return ntohl(a->sa4.sin_addr.s_addr);
}

// An entry without RESM_NTPPORT takes any source port. With it, a packet from another port falls
// through to later, usually wider, entries.
bool port_matches(const restrict_entry* res, uint16_t port) {
    return (res->mflags & RESM_NTPPORT) == 0 || port == NTP_PORT;
}

bool v6_matches(const restrict_entry* res, const in6_addr* addr) {
    for (size_t i = 0; i < sizeof(addr->s6_addr); ++i) {
        // Only the packet's address is masked, because the stored one already was; an entry stored
        // with host bits set could never match.
        if ((addr->s6_addr[i] & res->u.v6.mask.s6_addr[i]) != res->u.v6.addr.s6_addr[i])
            return false;
    }
    return true;
}

bool has_host_mask(const restrict_entry* res, int v6) {
    if (!v6) return res->u.v4.mask == 0xffffffffu;
    for (uint8_t octet : res->u.v6.mask.s6_addr) {
        if (octet != 0xff) return false;
    }
    return true;
}

// The candidate entry of hack_restrict: address masked, mask, flags.
restrict_entry make_candidate(const sockaddr_u* addr, const sockaddr_u* mask, uint16_t mflags,
                              uint16_t flags, uint32_t expire) {
    restrict_entry c{};
    if (addr->sa.sa_family == AF_INET) {
        c.u.v4.mask = v4_host(mask);
        c.u.v4.addr = v4_host(addr) & c.u.v4.mask;
    } else {
        for (size_t i = 0; i < sizeof(c.u.v6.addr.s6_addr); ++i) {
            c.u.v6.mask.s6_addr[i] = mask->sa6.sin6_addr.s6_addr[i];
            c.u.v6.addr.s6_addr[i] =
                addr->sa6.sin6_addr.s6_addr[i] & mask->sa6.sin6_addr.s6_addr[i];
        }
    }
    c.flags = flags;
    c.mflags = mflags;
    c.expire = expire;
    return c;
}

// Inserts res before the first entry it sorts before, else at the end.
void insert_sorted(restrict_entry* res, int v6) {
    // pp points at the link to be changed, so inserting at the head needs no special case. A
    // candidate equal to the default in address, mask and match flags is found as existing and
    // never gets here, which keeps the default last.
    restrict_entry** pp = v6 ? &restrictlist6 : &restrictlist4;
    while (*pp != nullptr && !(v6 ? res_sorts_before6(res, *pp) : res_sorts_before4(res, *pp)))
        pp = &(*pp)->link;
    res->link = *pp;
    *pp = res;
}

void add_flags(const restrict_entry& cand, restrict_entry* existing, int v6) {
    if (existing != nullptr) {
        // Counted only when the flag is new to the entry, so adding it twice still counts once.
        // The entry's expire stays as it was; the candidate's is dropped.
        if ((cand.flags & RES_LIMITED) && !(existing->flags & RES_LIMITED)) inc_res_limited();
        existing->flags |= cand.flags;
        return;
    }
    restrict_entry* res = v6 ? alloc_res6() : alloc_res4();
    *res = cand;
    insert_sorted(res, v6);
    if (res->flags & RES_LIMITED) inc_res_limited();
}

void clear_flags(uint16_t flags, restrict_entry* existing) {
    if (existing == nullptr) return;
    // Tested before the flags are cleared, and only when both sides have the bit, so the count
    // falls once per entry that really loses it. An entry left with flags 0 stays in the list and
    // still hides wider ones behind it.
    if ((existing->flags & RES_LIMITED) && (flags & RES_LIMITED)) dec_res_limited();
    existing->flags &= static_cast<uint16_t>(~flags);
}

// The host mask of addr's family.
sockaddr_u host_mask_for(const sockaddr_u* addr) {
    sockaddr_u mask{};
    mask.sa.sa_family = addr->sa.sa_family;
    if (addr->sa.sa_family == AF_INET)
        mask.sa4.sin_addr.s_addr = 0xffffffffu;
    else
        std::memset(&mask.sa6.sin6_addr, 0xff, sizeof(mask.sa6.sin6_addr));
    return mask;
}

// Addresses that never get an association host entry.
bool no_source_entry(const sockaddr_u* addr) {
    if (addr->sa.sa_family == AF_INET) {
        const uint32_t a = v4_host(addr);
        return a == 0 || is_ipv4_multicast(a) || is_refclock_addr(addr);
    }
    static constexpr in6_addr unspecified{};
    return std::memcmp(&addr->sa6.sin6_addr, &unspecified, sizeof(unspecified)) == 0 ||
           is_ipv6_multicast(addr->sa6.sin6_addr);
}

// Host entry that a packet from addr would match, or none.
restrict_entry* matching_host_entry(const sockaddr_u* addr) {
    const int v6 = addr->sa.sa_family == AF_INET6;
    // The lookup honours the port and frees expired entries on its way, so pointers to entries
    // held across this call may go stale.
    restrict_entry* res = v6 ? match_restrict6_addr(&addr->sa6.sin6_addr, sockaddr_port(addr))
                             : match_restrict4_addr(v4_host(addr), sockaddr_port(addr));
    // A network containing addr masks down to an equal or lower address, so a host entry sorts
    // ahead of it. If the first match is not a host entry, no host entry fits this address and
    // port.
    return res != nullptr && has_host_mask(res, v6) ? res : nullptr;
}

} // namespace

void init_restrict() {
    // Frees the records that the old lists and free lists point into, so all of those heads are
    // reset below before anything can walk them.
    for (size_t i = 0; i < res_block_count; ++i)
        std::free(res_blocks[i]);
    std::free(res_blocks);
    res_blocks = nullptr;
    res_block_count = 0;
    resfree4 = resfree6 = nullptr;
    restrict_def4 = restrict_entry{};
    restrict_def6 = restrict_entry{};
    restrictlist4 = &restrict_def4;
    restrictlist6 = &restrict_def6;
    res_limited_refcnt = 0;
    restrict_source_flags = 0;
    restrict_source_mflags = 0;
    restrict_source_enabled = 0;
}

restrict_entry* alloc_res4() {
    if (resfree4 != nullptr) return pop_free(resfree4);
    return alloc_block(INC_RESLIST4, resfree4);
}

restrict_entry* alloc_res6() {
    if (resfree6 != nullptr) return pop_free(resfree6);
    return alloc_block(INC_RESLIST6, resfree6);
}

void free_res(restrict_entry* res, int v6) {
    INSIST(!is_default(res));
    // Must come before the record is zeroed, as the flag would be gone by then.
    if (res->flags & RES_LIMITED) dec_res_limited();
    restrict_entry** pp = v6 ? &restrictlist6 : &restrictlist4;
    // The list is singly linked, so the predecessor's link has to be searched for. A record from
    // the other family's list runs the walk to null and trips the INSIST.
    while (*pp != nullptr && *pp != res)
        pp = &(*pp)->link;
    restrict_entry* unlinked = *pp;
    INSIST(unlinked == res);
    *pp = res->link;
    *res = restrict_entry{};
    restrict_entry*& freelist = v6 ? resfree6 : resfree4;
    // Linked only after the zeroing, which would otherwise wipe the link. res->link now leads into
    // the free list, which is why callers read the successor beforehand.
    res->link = freelist;
    freelist = res;
}

void inc_res_limited() {
    // Monitoring starts with the first limited entry and runs until dec_res_limited takes the
    // count from 1 back to 0.
    if (res_limited_refcnt == 0) mon_start(MON_BY_RESTRICT);
    ++res_limited_refcnt;
}

void dec_res_limited() {
    INSIST(res_limited_refcnt > 0);
    if (--res_limited_refcnt == 0) mon_stop(MON_BY_RESTRICT);
}

restrict_entry* match_restrict4_addr(uint32_t addr, uint16_t port) {
    for (restrict_entry *res = restrictlist4, *next; res != nullptr; res = next) {
        next = res->link;
        // An entry is already gone in the second its expire names: with expire 1060 it matches at
        // current_time 1059 and is freed at 1060. Expiry happens only during such walks, so an
        // entry behind the match may outlast its time. The default keeps expire 0 and is never
        // freed.
        if (res->expire != 0 && res->expire <= current_time) {
            free_res(res, 0);
            continue;
        }
        if ((addr & res->u.v4.mask) == res->u.v4.addr && port_matches(res, port)) return res;
    }
    return nullptr;
}

restrict_entry* match_restrict6_addr(const in6_addr* addr, uint16_t port) {
    for (restrict_entry *res = restrictlist6, *next; res != nullptr; res = next) {
        next = res->link;
        if (res->expire != 0 && res->expire <= current_time) {
            free_res(res, 1);
            continue;
        }
        if (v6_matches(res, addr) && port_matches(res, port)) return res;
    }
    return nullptr;
}

// Finds the entry with the same identity, meaning equal masked address, mask and match flags;
// access flags and expire play no part. One network can therefore have two entries, say with and
// without RESM_NTPPORT. Expired entries are neither skipped nor freed here.
restrict_entry* match_restrict_entry(const restrict_entry* pmatch, int v6) {
    for (restrict_entry* res = v6 ? restrictlist6 : restrictlist4; res != nullptr;
         res = res->link) {
        if (res->mflags != pmatch->mflags) continue;
        const bool same =
            v6 ? std::memcmp(&res->u.v6, &pmatch->u.v6, sizeof(res->u.v6)) == 0
               : res->u.v4.addr == pmatch->u.v4.addr && res->u.v4.mask == pmatch->u.v4.mask;
        if (same) return res;
    }
    return nullptr;
}

// Descending order of (address, mask, match flags): the more specific of
// nested networks first, the all-zero default last.
bool res_sorts_before4(const restrict_entry* r1, const restrict_entry* r2) {
    if (r1->u.v4.addr != r2->u.v4.addr) return r1->u.v4.addr > r2->u.v4.addr;
    if (r1->u.v4.mask != r2->u.v4.mask) return r1->u.v4.mask > r2->u.v4.mask;
    // With address and mask equal, an entry with RESM_NTPPORT comes before one without match
    // flags; the other way round it would never be reached.
    return r1->mflags > r2->mflags;
}

bool res_sorts_before6(const restrict_entry* r1, const restrict_entry* r2) {
    // The bytes are in network order, so memcmp compares them as one big number.
    int cmp = std::memcmp(&r1->u.v6.addr, &r2->u.v6.addr, sizeof(r1->u.v6.addr));
    if (cmp == 0) cmp = std::memcmp(&r1->u.v6.mask, &r2->u.v6.mask, sizeof(r1->u.v6.mask));
    if (cmp != 0) return cmp > 0;
    return r1->mflags > r2->mflags;
}

uint16_t restrictions(const sockaddr_u* srcadr) {
    restrict_entry* match = nullptr;
    if (srcadr->sa.sa_family == AF_INET) {
        const uint32_t a = v4_host(srcadr);
        // Answered before the lookup, so a multicast source counts no hit and no configured entry
        // can admit it.
        if (is_ipv4_multicast(a)) return RES_IGNORE;
        match = match_restrict4_addr(a, sockaddr_port(srcadr));
        if (match == nullptr) match = &restrict_def4;
    } else if (srcadr->sa.sa_family == AF_INET6) {
        if (is_ipv6_multicast(srcadr->sa6.sin6_addr)) return RES_IGNORE;
        match = match_restrict6_addr(&srcadr->sa6.sin6_addr, sockaddr_port(srcadr));
        if (match == nullptr) match = &restrict_def6;
    } else {
        // Another address family gets no restrictions and counts no hit.
        return 0;
    }
    ++match->hits;
    return match->flags;
}

void hack_restrict(int op, const sockaddr_u* resaddr, const sockaddr_u* resmask, uint16_t mflags,
                   uint16_t flags, uint32_t expire) {
    if (debug >= 1)
        mprintf("restrict: op %d addr %s mask %s mflags %08x flags %08x\n", op, socktoa(resaddr),
                socktoa(resmask), static_cast<unsigned>(mflags), static_cast<unsigned>(flags));
    // Relies on the four operation values being consecutive, from 1 to 4.
    REQUIRE(op >= RESTRICT_ADD_FLAGS && op <= RESTRICT_REMOVE_ANY);

    // Only stores the template; entries already in the lists keep their flags, and restrict_source
    // uses the new values from its next call on.
    if (resaddr == nullptr) { // the template of association host entries
        REQUIRE(resmask == nullptr);
        REQUIRE(op == RESTRICT_ADD_FLAGS);
        restrict_source_flags = flags;
        restrict_source_mflags = mflags;
        restrict_source_enabled = 1;
        return;
    }
    REQUIRE(resaddr->sa.sa_family == AF_INET || resaddr->sa.sa_family == AF_INET6);
    const sockaddr_u host = host_mask_for(resaddr);
    if (resmask == nullptr) resmask = &host;
    // make_candidate reads the mask through the address's family, so a mixed pair would be
    // misread. It is logged and the lists stay unchanged.
    if (resmask->sa.sa_family != resaddr->sa.sa_family) {
        msyslog(LOG_ERR, "restrict: mask %s does not suit address %s", socktoa(resmask),
                socktoa(resaddr));
        return;
    }

    const int v6 = resaddr->sa.sa_family == AF_INET6;
    const restrict_entry cand = make_candidate(resaddr, resmask, mflags, flags, expire);
    restrict_entry* existing = match_restrict_entry(&cand, v6);

    switch (op) {
    case RESTRICT_ADD_FLAGS:
        add_flags(cand, existing, v6);
        break;
    case RESTRICT_CLEAR_FLAGS:
        clear_flags(flags, existing);
        break;
    case RESTRICT_REMOVE_ENTRY:
        // Entries for local endpoint addresses survive this operation and go only through
        // RESTRICT_REMOVE_ANY. Neither operation removes a default.
        if (existing != nullptr && !(existing->mflags & RESM_INTERFACE) && !is_default(existing))
            free_res(existing, v6);
        break;
    case RESTRICT_REMOVE_ANY:
        if (existing != nullptr && !is_default(existing)) free_res(existing, v6);
        break;
    }
}

void restrict_source(const sockaddr_u* addr, int farewell, uint32_t expire) {
    if (!restrict_source_enabled) return;
    REQUIRE(addr->sa.sa_family == AF_INET || addr->sa.sa_family == AF_INET6);
    if (no_source_entry(addr)) return;
    const sockaddr_u mask = host_mask_for(addr);

    if (farewell) {
        // Removal looks for the template's current match flags, so a host entry made with
        // different ones is left in place. The access flags passed here have no effect on removal.
        hack_restrict(RESTRICT_REMOVE_ENTRY, addr, &mask, restrict_source_mflags,
                      restrict_source_flags, 0);
        if (debug) mprintf("restrict_source: %s removed\n", socktoa(addr));
        return;
    }

    restrict_entry* host = matching_host_entry(addr);
    // A permanent request (expire 0) replaces a temporary entry, since adding to it would keep the
    // old expire: an entry due at 1060 would vanish then despite the new request. A default cannot
    // be freed here, as its mask is no host mask.
    if (host != nullptr && expire == 0 && host->expire != 0) {
        free_res(host, addr->sa.sa_family == AF_INET6);
        host = nullptr;
    }
    // An existing host entry wins over the template, whatever its flags; a temporary request does
    // not extend its life either.
    if (host != nullptr) return;

    hack_restrict(RESTRICT_ADD_FLAGS, addr, &mask, restrict_source_mflags, restrict_source_flags,
                  expire);
    if (debug) mprintf("restrict_source: %s host restriction added\n", socktoa(addr));
}
