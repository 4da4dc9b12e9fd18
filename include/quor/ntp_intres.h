// Name resolution that never blocks the program: lookups run in the
// blocking worker's child and complete later from the program's own flow.
// Lookups that fail in a way that may pass are retried with a growing
// interval (2, 4, 8 ... 64 s).
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "quor/sockaddr.h"

// Completion of an address lookup. The list (null when there is none) and
// its names live in the answer, which is freed when this returns: callers
// copy what they keep.
using gai_sometime_callback = void (*)(int rescode, int gai_errno, void* context, const char* name,
                                       const char* service, const struct addrinfo* hints,
                                       const struct addrinfo* res);
// Completion of a name lookup; host and service are null on failure.
using gni_sometime_callback = void (*)(int rescode, int gni_errno, sockaddr_u* psau, int flags,
                                       const char* host, const char* service, void* context);

// 0 when queued; -1 with errno EFAULT when the request cannot be queued.
int getaddrinfo_sometime(const char* node, const char* service, const struct addrinfo* hints,
                         int retry, gai_sometime_callback callback, void* context);
int getnameinfo_sometime(sockaddr_u* psau, size_t hostoctets, size_t servoctets, int flags,
                         gni_sometime_callback callback, void* context);

// Copies of an address list (or of its first entry) in one allocation,
// released with one free().
struct addrinfo* copy_addrinfo_list_impl(const struct addrinfo* src);
struct addrinfo* copy_addrinfo_impl(const struct addrinfo* src);

// Whether a failed lookup may pass later.
bool should_retry_dns(int rescode, int res_errno);

// Parent-side resolver contexts: the earliest time the next lookup of each
// may start.
struct dnschild_ctx {
    time_t next_dns_timeslot;
};
extern dnschild_ctx** dnschild_contexts;
extern size_t dnschild_contexts_alloc;

// Lookup seam of the child (tests put stand-ins here).
extern int (*intres_getaddrinfo_fn)(const char* node, const char* service,
                                    const struct addrinfo* hints, struct addrinfo** res);
extern void (*intres_freeaddrinfo_fn)(struct addrinfo* res);
extern int (*intres_getnameinfo_fn)(const struct sockaddr* sa, socklen_t salen, char* host,
                                    socklen_t hostlen, char* serv, socklen_t servlen, int flags);

// Forgets the contexts, what the resolver has seen and the lookups still
// waiting (tests; after init_worker, which drops their requests).
void init_intres();

// Wire records of the lookups, in host byte order, times as 64-bit seconds
// since 1970. The parent keeps the caller's function and context itself.
struct gai_req {
    uint32_t octets;   // payload length, texts included
    uint32_t dns_idx;  // resolver context
    int64_t scheduled; // time (re)queued
    int64_t earliest;  // do not start before
    int32_t ai_flags;  // the caller's hints
    int32_t ai_family;
    int32_t ai_socktype;
    int32_t ai_protocol;
    uint32_t retry;    // seconds; 0 = never retry
    uint32_t nodesize; // node text with its terminator
    uint32_t servsize; // service text with its terminator
    uint32_t reserved; // 0
    // node text, then service text
};
static_assert(sizeof(gai_req) == 56);
static_assert(offsetof(gai_req, scheduled) == 8);
static_assert(offsetof(gai_req, earliest) == 16);
static_assert(offsetof(gai_req, ai_flags) == 24);
static_assert(offsetof(gai_req, retry) == 40);
static_assert(offsetof(gai_req, nodesize) == 44);
static_assert(offsetof(gai_req, servsize) == 48);

struct gai_resp {
    uint32_t octets;       // payload length
    int32_t retcode;       // of getaddrinfo
    uint32_t retry;        // copied from the request
    int32_t gai_errno;     // errno for EAI_SYSTEM
    uint32_t ai_count;     // address records that follow
    uint32_t canon_octets; // size of the text area at the end
    // ai_count gai_ai_rec, then ai_count address slots, then the text area
};
static_assert(sizeof(gai_resp) == 24);
static_assert(offsetof(gai_resp, ai_count) == 16);
static_assert(offsetof(gai_resp, canon_octets) == 20);

// One address of an answer. canon_pos is the name's position in the text
// area plus one, so 0 can only mean "no name".
struct gai_ai_rec {
    int32_t ai_flags;
    int32_t ai_family;
    int32_t ai_socktype;
    int32_t ai_protocol;
    uint32_t ai_addrlen; // octets of the address slot in use
    uint32_t canon_pos;
};
static_assert(sizeof(gai_ai_rec) == 24);
static_assert(offsetof(gai_ai_rec, ai_addrlen) == 16);
static_assert(offsetof(gai_ai_rec, canon_pos) == 20);

constexpr size_t GAI_ADDR_SLOT = sizeof(sockaddr_u);
static_assert(GAI_ADDR_SLOT == 28);

struct gni_req {
    uint32_t octets;
    uint32_t dns_idx;
    int64_t scheduled;
    int64_t earliest;
    uint32_t retry;
    uint32_t hostoctets; // room for the host name
    uint32_t servoctets; // room for the service name
    int32_t flags;       // of getnameinfo
    uint8_t socku[GAI_ADDR_SLOT];
    uint32_t reserved;
};
static_assert(sizeof(gni_req) == 72);
static_assert(offsetof(gni_req, retry) == 24);
static_assert(offsetof(gni_req, flags) == 36);
static_assert(offsetof(gni_req, socku) == 40);

struct gni_resp {
    uint32_t octets; // payload length, texts included
    int32_t retcode;
    int32_t gni_errno;
    uint32_t retry;
    uint32_t hostoctets; // host text with its terminator, 0 on failure
    uint32_t servoctets; // service text with its terminator, 0 on failure
    // host text, then service text
};
static_assert(sizeof(gni_resp) == 24);
