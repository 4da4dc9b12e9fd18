// The MRU list: one record per remote address heard from, found through a
// hash table, most recent first, with a leaky-bucket rate limit per address.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

struct interface;
struct recvbuf;

// The remote address as the list keeps it: a sockaddr_u less the IPv6
// flow label, which no lookup or display uses (24 octets, not 28).
struct mon_addr {
    uint16_t family;    // AF_INET or AF_INET6; 0 in a free record
    uint16_t port;      // network byte order
    uint32_t scope;     // IPv6 scope identifier; 0 for IPv4
    uint8_t octets[16]; // the address; IPv4 in the first four, the rest 0
};

// 88 octets: every record of a list of 100,000 entries counts.
struct mon_entry {
    mon_entry* hash_link;    // next in the bucket; in a free record, the next free one
    mon_entry* mru_newer;    // towards the most recent end
    mon_entry* mru_older;    // towards the oldest end
    lfp first;               // receive time of the first packet
    lfp last;                // receive time of the latest packet
    int32_t bucket;          // leaky-bucket level, seconds
    int32_t query_bucket;    // the same for control and private requests, eighths of a second
    int32_t count;           // packets received
    int32_t endpoint;        // number (never reused) of the endpoint of the first packet; -1 none
    uint16_t restrict_flags; // access flags returned for the latest packet
    uint8_t mode_version;    // mode in bits 0-2, version in bits 3-5
    uint8_t cast;            // MON_CAST_* of the first packet
    mon_addr addr;           // remote address, port of the latest packet
};
static_assert(sizeof(mon_addr) == 24);
static_assert(sizeof(mon_entry) == 88);

// The entry's remote address as a socket address, with the port of its
// latest packet.
sockaddr_u mon_entry_addr(const mon_entry* mon);
// Did the entry's first packet arrive on ep?
bool mon_entry_on(const mon_entry* mon, const interface* ep);

// Reasons the monitor runs (bits of mon_enabled).
inline constexpr int MON_OFF = 0;
inline constexpr int MON_BY_CONFIG = 1;
inline constexpr int MON_BY_RESTRICT = 2;

// How the first packet of an entry arrived.
inline constexpr uint8_t MON_CAST_UNICAST = 1;
inline constexpr uint8_t MON_CAST_MULTICAST = 2;
inline constexpr uint8_t MON_CAST_BROADCAST = 4;

// Octets per entry that the configuration's memory limits count.
inline constexpr int MON_ENTRY_CONFIG_SIZE = 76;

// Module state.
extern int mon_enabled;
extern mon_entry mon_mru_list; // list head: mru_older is the newest entry, mru_newer the oldest
extern mon_entry** mon_hash;
extern uint8_t mon_hash_bits;
extern mon_entry* mon_free;
extern int mon_mem_increments;
extern uint32_t mru_entries;
extern uint32_t mru_peakentries;
extern uint32_t mru_alloc;
extern int mru_initalloc;
extern int mru_incalloc;
extern uint32_t mru_mindepth;
extern uint32_t mru_maxdepth; // all bits set = unlimited
extern int mru_maxage;
extern int mon_age;
extern uint8_t ntp_minpoll; // rate-limit average interval, log2 seconds
extern int ntp_minpkt;      // minimum seconds between packets

// Back to the initial state: monitor off, list empty. Also releases the
// records and the hash table and restores the default limits, so that tests
// can start afresh.
void init_mon();
void mon_start(int mode);
void mon_stop(int mode);
// Records the packet's source and returns flags with the rate-limit
// decision: only RES_LIMITED and RES_KOD may be cleared.
uint16_t ntp_monitor(recvbuf* rbufp, uint16_t flags);
// Control (mode 6) and private (mode 7) requests of a source whose
// restriction has RES_LIMITED: recorded in the source's entry like any
// packet, and held by a bucket of their own. A request costs an eighth of
// the average interval and the bucket holds eight intervals, so a burst of
// MON_QUERY_BURST requests (one interactive command) passes, then eight an
// interval (one a second by default). False when the request is over the
// limit and gets no answer.
bool mon_query_allowed(recvbuf* rbufp, uint16_t flags);
inline constexpr int MON_QUERY_BURST = 64;
void mon_clearinterface(interface* ep);
// The first entry of the hash chain that addr falls in (the chain follows
// hash_link), or none; for lookups that compare more than the address.
mon_entry* mon_hash_chain(const sockaddr_u* addr);

// Internal operations, visible for tests.
void mon_getmoremem();
void mon_free_entry(mon_entry* mon);
void mon_reclaim_entry(mon_entry* mon);
void remove_from_hash(mon_entry* mon);
