// The MRU list and the per-address leaky-bucket rate limit. Records come
// from blocks that are never moved, so the list and hash links stay valid
// for the life of the daemon.
#include "ntp_monitor.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "isc/assertions.h"
#include "ntp_io.h"
#include "ntp_restrict.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/ntp_random.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"

namespace {

constexpr int INIT_MRU_ALLOC = 53;
constexpr int INC_MRU_ALLOC = 53;
constexpr uint32_t DEFAULT_MRU_MINDEPTH = 600;
constexpr uint32_t DEFAULT_MRU_MAXDEPTH = 13797;
constexpr int DEFAULT_MRU_MAXAGE = 64;
constexpr int DEFAULT_MON_AGE = 3000;
constexpr uint8_t DEFAULT_MINPOLL = 3;
constexpr int DEFAULT_MINPKT = 2;
constexpr int MON_HASH_MIN_BITS = 4;
constexpr int MON_HASH_MAX_BITS = 16; // of the size taken from the depth at start
// The table doubles whenever it holds more entries than buckets, so chains
// stay short (about one entry) whatever the depth; this far at most.
constexpr int MON_HASH_GROW_BITS = 22;
constexpr uint16_t RATE_BITS = RES_LIMITED | RES_KOD;

// Every block allocated, kept so that init_mon can release them. The
// array grows by doubling: grown by one at each block, its abandoned
// copies would be left between the blocks as holes too small to reuse.
mon_entry** mon_blocks;
int mon_blocks_room;

// Secret multipliers of the bucket hash, drawn once per process. The
// sources are chosen by whoever sends the packets: with a hash they could
// compute, a spray of addresses picked to share one bucket would make
// every lookup walk one long chain.
struct hash_key {
    uint64_t mul[6];
    bool drawn;
};
hash_key mon_key;

} // namespace

int mon_enabled;
mon_entry mon_mru_list = {nullptr, &mon_mru_list, &mon_mru_list, {}, {}, 0, 0, 0, -1, 0, 0, 0, {}};
mon_entry** mon_hash;
uint8_t mon_hash_bits;
mon_entry* mon_free;
int mon_mem_increments;
uint32_t mru_entries;
uint32_t mru_peakentries;
uint32_t mru_alloc;
int mru_initalloc = INIT_MRU_ALLOC;
int mru_incalloc = INC_MRU_ALLOC;
uint32_t mru_mindepth = DEFAULT_MRU_MINDEPTH;
uint32_t mru_maxdepth = DEFAULT_MRU_MAXDEPTH;
int mru_maxage = DEFAULT_MRU_MAXAGE;
int mon_age = DEFAULT_MON_AGE;
uint8_t ntp_minpoll = DEFAULT_MINPOLL;
int ntp_minpkt = DEFAULT_MINPKT;

namespace {

size_t hash_size() {
    return size_t{1} << mon_hash_bits;
}

void draw_hash_key() {
    if (mon_key.drawn) return;
    auto* out = reinterpret_cast<unsigned char*>(mon_key.mul);
    size_t got = 0;
    while (got < sizeof(mon_key.mul)) {
        const ssize_t n = getrandom(out + got, sizeof(mon_key.mul) - got, GRND_NONBLOCK);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof(mon_key.mul)) { // no random source yet: the clock still varies per start
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32);
        for (uint64_t& m : mon_key.mul) {
            x += 0x9e3779b97f4a7c15u; // splitmix64
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
            m ^= z ^ (z >> 31);
        }
    }
    for (uint64_t& m : mon_key.mul)
        m |= 1; // odd multipliers
    mon_key.drawn = true;
}

mon_addr mon_addr_of(const sockaddr_u* addr) {
    mon_addr a{};
    a.family = addr->sa.sa_family;
    if (a.family == AF_INET6) {
        a.port = addr->sa6.sin6_port;
        a.scope = addr->sa6.sin6_scope_id;
        std::memcpy(a.octets, &addr->sa6.sin6_addr, 16);
    } else if (a.family == AF_INET) {
        a.port = addr->sa4.sin_port;
        std::memcpy(a.octets, &addr->sa4.sin_addr, 4);
    }
    return a;
}

// One entry per address: family, address and (IPv6) scope; not the port.
// As for socket addresses, only the two IP families compare equal.
bool same_address(const mon_addr& a, const mon_addr& b) {
    if (a.family != b.family || (a.family != AF_INET && a.family != AF_INET6)) return false;
    return a.scope == b.scope && std::memcmp(a.octets, b.octets, sizeof a.octets) == 0;
}

// Multiply-shift over the address's 32-bit words (family, address, and
// for IPv6 the scope): the top bits of the sum select the bucket.
uint64_t keyed_hash(const mon_addr& addr) {
    uint32_t words[6] = {addr.family, 0, 0, 0, 0, 0};
    const size_t n = addr.family == AF_INET6 ? 6 : 2;
    std::memcpy(&words[1], addr.octets, addr.family == AF_INET6 ? 16 : 4);
    words[5] = addr.scope;
    uint64_t h = 0;
    for (size_t i = 0; i < n; ++i)
        h += mon_key.mul[i] * (uint64_t{words[i]} + 1);
    return h;
}

size_t bucket_index(const mon_addr& addr, uint8_t bits) {
    return static_cast<size_t>(keyed_hash(addr) >> (64 - bits));
}

mon_entry*& bucket_of(const mon_addr& addr) {
    return mon_hash[bucket_index(addr, mon_hash_bits)];
}

size_t table_bytes(uint8_t bits) {
    return (size_t{1} << bits) * sizeof(*mon_hash);
}

// The table lives in pages of its own: each time it doubles, the old one
// goes back to the system whole instead of staying as a hole in the heap
// among the record blocks. The pages come zeroed.
mon_entry** table_alloc(uint8_t bits) {
    void* mem = mmap(nullptr, table_bytes(bits), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        msyslog_term = 1; // the message must reach someone
        msyslog(LOG_ERR, "fatal out of memory (%lu bytes)",
                static_cast<unsigned long>(table_bytes(bits)));
        std::exit(1);
    }
    return static_cast<mon_entry**>(mem);
}

void table_free(mon_entry** table, uint8_t bits) {
    if (table != nullptr) munmap(table, table_bytes(bits));
}

// A new table of 2^bits buckets holding every entry of the list.
void rehash(uint8_t bits) {
    mon_entry** table = table_alloc(bits);
    for (mon_entry* mon = mon_mru_list.mru_older; mon != &mon_mru_list; mon = mon->mru_older) {
        mon_entry*& head = table[bucket_index(mon->addr, bits)];
        mon->hash_link = head;
        head = mon;
    }
    table_free(mon_hash, mon_hash_bits);
    mon_hash = table;
    mon_hash_bits = bits;
}

// Called before an entry joins the table.
void grow_hash_if_full() {
    if (mru_entries >= hash_size() && mon_hash_bits < MON_HASH_GROW_BITS)
        rehash(static_cast<uint8_t>(mon_hash_bits + 1));
}

// (to - from) rounded to whole seconds, as a signed count.
int32_t whole_seconds(lfp to, lfp from) {
    lfp d = to;
    lfp_sub(d, from);
    lfp_add(d, lfp{0, 0x80000000u});
    return static_cast<int32_t>(d.seconds);
}

void mru_unlink(mon_entry* mon) {
    mon->mru_newer->mru_older = mon->mru_older;
    mon->mru_older->mru_newer = mon->mru_newer;
}

// Links mon in as the most recent entry.
void mru_link_newest(mon_entry* mon) {
    mon->mru_newer = &mon_mru_list;
    mon->mru_older = mon_mru_list.mru_older;
    mon_mru_list.mru_older->mru_newer = mon;
    mon_mru_list.mru_older = mon;
}

mon_entry* oldest_entry() {
    return mon_mru_list.mru_newer == &mon_mru_list ? nullptr : mon_mru_list.mru_newer;
}

mon_entry* find_entry(const mon_addr& addr) {
    for (mon_entry* mon = bucket_of(addr); mon != nullptr; mon = mon->hash_link) {
        if (same_address(mon->addr, addr)) return mon;
    }
    return nullptr;
}

mon_entry* take_free() {
    if (mon_free == nullptr) mon_getmoremem();
    mon_entry* mon = mon_free;
    mon_free = mon->hash_link;
    mon->hash_link = nullptr;
    return mon;
}

uint8_t mode_version_of(const recvbuf* rbufp) {
    return rbufp->recv_length > 0 ? static_cast<uint8_t>(rbufp->recv_buffer[0] & 0x3f) : 0;
}

int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    return v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

int32_t rate_head() {
    return int32_t{1} << (ntp_minpoll > NTP_MAXPOLL ? NTP_MAXPOLL : ntp_minpoll);
}

// (to - from) in eighths of a second, not rounded; 0 when to is earlier.
int32_t eighths_between(lfp to, lfp from) {
    const auto d = static_cast<int64_t>(lfp_to_u64(to) - lfp_to_u64(from));
    return d <= 0 ? 0 : clamp32(d >> 29);
}

// Time drains the request bucket of a known source, whatever its packets.
void drain_query_bucket(mon_entry* mon, const recvbuf* rbufp) {
    const int32_t drained = eighths_between(rbufp->recv_time, mon->last);
    mon->query_bucket = std::max(mon->query_bucket - drained, 0);
}

// The leaky bucket of a known source; returns flags with the decision.
uint16_t rate_limit(mon_entry* mon, int32_t interval, uint16_t flags, bool after_query) {
    const int32_t head = rate_head();
    const int32_t limit = 8 * head;
    mon->bucket = clamp32(std::max<int64_t>(int64_t{mon->bucket} - interval, 0));
    if (debug >= 2)
        mprintf("MRU: interval %d headway %d limit %d\n", interval,
                clamp32(int64_t{mon->bucket} + head), limit);
    const bool spaced = after_query || int64_t{interval} + 1 >= ntp_minpkt;
    if (spaced && int64_t{mon->bucket} + head < limit) {
        mon->bucket += head - 2;
        flags &= static_cast<uint16_t>(~RATE_BITS);
    } else if (mon->bucket < limit) {
        mon->bucket = limit + head;
    } else {
        flags &= static_cast<uint16_t>(~RES_KOD);
    }
    return flags;
}

// Updates a known source's entry for its latest packet; the whole
// seconds since the one before.
int32_t touch_known(mon_entry* mon, const recvbuf* rbufp) {
    const int32_t interval = whole_seconds(rbufp->recv_time, mon->last);
    drain_query_bucket(mon, rbufp);
    mon->last = rbufp->recv_time;
    mon->addr.port = mon_addr_of(&rbufp->recv_srcadr).port;
    ++mon->count;
    mon->mode_version = mode_version_of(rbufp);
    mru_unlink(mon);
    mru_link_newest(mon);
    return interval;
}

uint16_t update_known(mon_entry* mon, const recvbuf* rbufp, uint16_t flags) {
    // A host's control or private request just before its NTP packet does
    // not make that packet come too soon; the bucket still holds its rate.
    const uint8_t before = mon->mode_version & 7;
    const bool after_query = before == MODE_CONTROL || before == MODE_PRIVATE;
    const int32_t interval = touch_known(mon, rbufp);
    mon->restrict_flags = rate_limit(mon, interval, flags, after_query);
    return mon->restrict_flags;
}

// Does the full list give up its oldest entry? r / 2^33 against age / mon_age.
bool replace_when_full(int32_t age) {
    const double r = static_cast<double>(ntp_random()) / 8589934592.0;
    const double share = mon_age > 0 ? static_cast<double>(age) / mon_age : HUGE_VAL;
    return !(r > share);
}

// A record for a newcomer, or none when the list is full and keeps its oldest.
mon_entry* choose_record(const recvbuf* rbufp) {
    if (mru_entries < mru_mindepth) return take_free();
    mon_entry* oldest = oldest_entry();
    const int32_t age = oldest != nullptr ? whole_seconds(rbufp->recv_time, oldest->last) : 0;
    if (oldest != nullptr && age > mru_maxage) {
        mon_reclaim_entry(oldest);
        return oldest;
    }
    if (mon_free != nullptr || mru_alloc < mru_maxdepth) return take_free();
    if (oldest == nullptr || !replace_when_full(age)) return nullptr;
    mon_reclaim_entry(oldest);
    return oldest;
}

uint8_t cast_of(const recvbuf* rbufp) {
    const interface* ep = rbufp->dstadr;
    if (ep == nullptr) return MON_CAST_UNICAST;
    if ((ep->flags & EP_MCASTOPEN) && rbufp->fd == ep->fd) return MON_CAST_MULTICAST;
    if (ep->bfd >= 0 && rbufp->fd == ep->bfd) return MON_CAST_BROADCAST;
    return MON_CAST_UNICAST;
}

uint16_t record_newcomer(mon_entry* mon, const mon_addr& addr, recvbuf* rbufp, uint16_t flags) {
    grow_hash_if_full();
    ++mru_entries;
    if (mru_peakentries < mru_entries) mru_peakentries = mru_entries;
    mon->first = mon->last = rbufp->recv_time;
    mon->count = 1;
    mon->restrict_flags = flags & static_cast<uint16_t>(~RATE_BITS);
    mon->bucket = 0;
    mon->query_bucket = 0;
    mon->addr = addr;
    mon->mode_version = mode_version_of(rbufp);
    mon->endpoint = rbufp->dstadr != nullptr ? rbufp->dstadr->ifnum : -1;
    mon->cast = cast_of(rbufp);
    mon_entry*& head = bucket_of(mon->addr);
    mon->hash_link = head;
    head = mon;
    mru_link_newest(mon);
    return mon->restrict_flags;
}

int hash_bits_for(uint32_t maxdepth) {
    const uint32_t n = maxdepth / 8 + 1;
    int bits = 0;
    while (bits < 31 && (n >> (bits + 1)) != 0)
        ++bits;
    return std::clamp(bits, MON_HASH_MIN_BITS, MON_HASH_MAX_BITS);
}

void release_memory() {
    for (int i = 0; i < mon_mem_increments; ++i)
        std::free(mon_blocks[i]);
    std::free(mon_blocks);
    mon_blocks = nullptr;
    mon_blocks_room = 0;
    table_free(mon_hash, mon_hash_bits);
    mon_hash = nullptr;
}

} // namespace

void init_mon() {
    release_memory();
    mon_enabled = MON_OFF;
    mon_mru_list = mon_entry{};
    mon_mru_list.mru_newer = mon_mru_list.mru_older = &mon_mru_list;
    mon_mru_list.endpoint = -1;
    mon_hash_bits = 0;
    mon_free = nullptr;
    mon_mem_increments = 0;
    mru_entries = mru_peakentries = mru_alloc = 0;
    mru_initalloc = INIT_MRU_ALLOC;
    mru_incalloc = INC_MRU_ALLOC;
    mru_mindepth = DEFAULT_MRU_MINDEPTH;
    mru_maxdepth = DEFAULT_MRU_MAXDEPTH;
    mru_maxage = DEFAULT_MRU_MAXAGE;
    mon_age = DEFAULT_MON_AGE;
    ntp_minpoll = DEFAULT_MINPOLL;
    ntp_minpkt = DEFAULT_MINPKT;
}

void mon_getmoremem() {
    const int wanted = mon_mem_increments == 0 ? mru_initalloc : mru_incalloc;
    const int count = wanted > 0 ? wanted : 1; // a block always yields a record
    auto* block = static_cast<mon_entry*>(emalloc_zero(count * sizeof(mon_entry)));
    for (int i = count - 1; i >= 0; --i) {
        block[i].hash_link = mon_free;
        mon_free = &block[i];
    }
    if (mon_mem_increments == mon_blocks_room) {
        mon_blocks_room = mon_blocks_room == 0 ? 16 : 2 * mon_blocks_room;
        mon_blocks = static_cast<mon_entry**>(
            erealloc(mon_blocks, static_cast<size_t>(mon_blocks_room) * sizeof(*mon_blocks)));
    }
    mon_blocks[mon_mem_increments++] = block;
    mru_alloc += static_cast<uint32_t>(count);
}

void mon_free_entry(mon_entry* mon) {
    *mon = mon_entry{};
    mon->hash_link = mon_free;
    mon_free = mon;
}

void remove_from_hash(mon_entry* mon) {
    mon_entry** pp = &bucket_of(mon->addr);
    while (*pp != nullptr && *pp != mon)
        pp = &(*pp)->hash_link;
    mon_entry* punlinked = *pp;
    INSIST(punlinked == mon);
    *pp = mon->hash_link;
    mon->hash_link = nullptr;
    --mru_entries;
}

void mon_reclaim_entry(mon_entry* mon) {
    REQUIRE(mon != nullptr);
    mru_unlink(mon);
    remove_from_hash(mon);
    *mon = mon_entry{};
}

void mon_start(int mode) {
    if (mode == MON_OFF) return;
    if (mon_enabled != MON_OFF) {
        mon_enabled |= mode;
        return;
    }
    if (mon_mem_increments == 0) mon_getmoremem();
    draw_hash_key();
    // The list is empty while the monitor is off: a fresh table will do.
    table_free(mon_hash, mon_hash_bits);
    mon_hash_bits = static_cast<uint8_t>(hash_bits_for(mru_maxdepth));
    mon_hash = table_alloc(mon_hash_bits);
    mon_enabled = mode;
}

void mon_stop(int mode) {
    if (mon_enabled == MON_OFF || mode == MON_OFF || (mon_enabled & mode) == 0) return;
    mon_enabled &= ~mode;
    if (mon_enabled != MON_OFF) return;
    for (mon_entry *mon = mon_mru_list.mru_older, *next; mon != &mon_mru_list; mon = next) {
        next = mon->mru_older;
        mon_free_entry(mon);
    }
    mru_entries = 0;
    mon_mru_list.mru_newer = mon_mru_list.mru_older = &mon_mru_list;
    for (size_t i = 0; i < hash_size(); ++i)
        mon_hash[i] = nullptr;
}

uint16_t ntp_monitor(recvbuf* rbufp, uint16_t flags) {
    if (mon_enabled == MON_OFF) return flags & static_cast<uint16_t>(~RATE_BITS);
    const mon_addr source = mon_addr_of(&rbufp->recv_srcadr);
    mon_entry* mon = find_entry(source);
    if (mon != nullptr) return update_known(mon, rbufp, flags);
    mon = choose_record(rbufp);
    if (mon == nullptr) return flags & static_cast<uint16_t>(~RATE_BITS);
    return record_newcomer(mon, source, rbufp, flags);
}

bool mon_query_allowed(recvbuf* rbufp, uint16_t flags) {
    if (mon_enabled == MON_OFF) return true;
    const int32_t cost = rate_head(); // eighths: an eighth of the interval
    const int32_t capacity = MON_QUERY_BURST * cost;
    const mon_addr source = mon_addr_of(&rbufp->recv_srcadr);
    mon_entry* mon = find_entry(source);
    if (mon == nullptr) {
        mon = choose_record(rbufp);
        if (mon == nullptr) return true; // full, and not recorded: as for other packets
        record_newcomer(mon, source, rbufp, flags);
        mon->query_bucket = cost;
        return true;
    }
    const int32_t interval = touch_known(mon, rbufp);
    // The other packets' bucket drains with time as well.
    mon->bucket = clamp32(std::max<int64_t>(int64_t{mon->bucket} - interval, 0));
    if (int64_t{mon->query_bucket} + cost <= capacity) {
        mon->query_bucket += cost;
        mon->restrict_flags = flags & static_cast<uint16_t>(~RATE_BITS);
        return true;
    }
    mon->restrict_flags = flags & static_cast<uint16_t>(~RES_KOD);
    return false;
}

mon_entry* mon_hash_chain(const sockaddr_u* addr) {
    return mon_hash != nullptr ? bucket_of(mon_addr_of(addr)) : nullptr;
}

sockaddr_u mon_entry_addr(const mon_entry* mon) {
    sockaddr_u a{};
    a.sa.sa_family = mon->addr.family;
    if (mon->addr.family == AF_INET6) {
        a.sa6.sin6_port = mon->addr.port;
        a.sa6.sin6_scope_id = mon->addr.scope;
        std::memcpy(&a.sa6.sin6_addr, mon->addr.octets, 16);
    } else if (mon->addr.family == AF_INET) {
        a.sa4.sin_port = mon->addr.port;
        std::memcpy(&a.sa4.sin_addr, mon->addr.octets, 4);
    }
    return a;
}

bool mon_entry_on(const mon_entry* mon, const interface* ep) {
    return ep != nullptr ? mon->endpoint == ep->ifnum : mon->endpoint == -1;
}

void mon_clearinterface(interface* ep) {
    for (mon_entry *mon = mon_mru_list.mru_older, *next; mon != &mon_mru_list; mon = next) {
        next = mon->mru_older;
        if (!mon_entry_on(mon, ep)) continue;
        mru_unlink(mon);
        remove_from_hash(mon);
        mon_free_entry(mon);
    }
}
