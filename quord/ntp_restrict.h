// Access restrictions: one sorted list of address/mask entries per address
// family; the first entry matching a packet's source gives its access flags.
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "quor/sockaddr.h"

// Access flags, named by their configuration keywords.
inline constexpr uint16_t RES_IGNORE = 0x0001;
inline constexpr uint16_t RES_NOSERVE = 0x0002;
inline constexpr uint16_t RES_NOTRUST = 0x0004;
inline constexpr uint16_t RES_VERSION = 0x0008;
inline constexpr uint16_t RES_NOPEER = 0x0010;
inline constexpr uint16_t RES_LIMITED = 0x0020;
inline constexpr uint16_t RES_NOQUERY = 0x0040;
inline constexpr uint16_t RES_NOMODIFY = 0x0080;
inline constexpr uint16_t RES_NOTRAP = 0x0100;
inline constexpr uint16_t RES_LPTRAP = 0x0200;
inline constexpr uint16_t RES_KOD = 0x0400;
inline constexpr uint16_t RES_MSSNTP = 0x0800;
inline constexpr uint16_t RES_FLAKE = 0x1000;
inline constexpr uint16_t RES_NOMRULIST = 0x2000;

// Match flags.
inline constexpr uint16_t RESM_INTERFACE =
    0x1000; // local endpoint address; configuration cannot remove it
inline constexpr uint16_t RESM_NTPPORT = 0x2000; // only packets from source port 123
inline constexpr uint16_t RESM_SOURCE = 0x4000;  // template for association host entries

// hack_restrict operations.
inline constexpr int RESTRICT_ADD_FLAGS = 1;
inline constexpr int RESTRICT_CLEAR_FLAGS = 2;
inline constexpr int RESTRICT_REMOVE_ENTRY = 3;
inline constexpr int RESTRICT_REMOVE_ANY = 4;

struct restrict_entry {
    restrict_entry* link; // next in the list; in a free record, the next free one
    uint32_t hits;        // packets matched
    uint16_t flags;       // access flags
    uint16_t mflags;      // match flags
    uint32_t expire;      // current_time at which the entry goes; 0 = never
    union {
        struct {
            uint32_t addr; // host order, already masked
            uint32_t mask; // host order
        } v4;
        struct {
            in6_addr addr; // already masked
            in6_addr mask;
        } v6;
    } u;
};

// Module state.
extern restrict_entry* restrictlist4;
extern restrict_entry* restrictlist6;
extern restrict_entry restrict_def4; // always the last entry of restrictlist4
extern restrict_entry restrict_def6; // always the last entry of restrictlist6
extern restrict_entry* resfree4;
extern restrict_entry* resfree6;
extern int res_limited_refcnt;
extern uint16_t restrict_source_flags;
extern uint16_t restrict_source_mflags;
extern int restrict_source_enabled;

// Both lists hold only their default entry (flags 0); also releases every
// record and forgets the association template, so tests can start afresh.
void init_restrict();
// Access flags for a packet from srcadr; counts the hit.
uint16_t restrictions(const sockaddr_u* srcadr);
void hack_restrict(int op, const sockaddr_u* resaddr, const sockaddr_u* resmask, uint16_t mflags,
                   uint16_t flags, uint32_t expire);
void restrict_source(const sockaddr_u* addr, int farewell, uint32_t expire);

// Internal operations, visible for tests. Addresses of IPv4 entries are in
// host order.
restrict_entry* alloc_res4();
restrict_entry* alloc_res6();
void free_res(restrict_entry* res, int v6);
void inc_res_limited();
void dec_res_limited();
restrict_entry* match_restrict4_addr(uint32_t addr, uint16_t port);
restrict_entry* match_restrict6_addr(const in6_addr* addr, uint16_t port);
restrict_entry* match_restrict_entry(const restrict_entry* pmatch, int v6);
bool res_sorts_before4(const restrict_entry* r1, const restrict_entry* r2);
bool res_sorts_before6(const restrict_entry* r1, const restrict_entry* r2);
