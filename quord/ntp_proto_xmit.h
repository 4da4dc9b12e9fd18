// Transmission: the per-association poll (`transmit`), association
// packets (`peer_xmit`), pool solicitations (`pool_xmit`) and Autokey key
// lists (`key_expire`). Replies without an association (`fast_xmit`),
// `poll_update` and `peer_clear` are declared with reception in
// ntp_proto.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct peer;
struct addrinfo;

// Largest packet the daemon sends: header, extension fields and MAC.
inline constexpr std::size_t PKT_XMIT_MAX = 2120;

inline constexpr int NTP_RETRY = 3;        // polls during which a burst may start
inline constexpr int NTP_UNREACH = 10;     // unanswered polls before a timeout
inline constexpr int NTP_REFRESH = 19;     // Autokey refresh interval, log2 seconds
inline constexpr int NTP_MAXSESSION = 100; // entries of an Autokey key list

void transmit(peer* p);
void peer_xmit(peer* p);
void pool_xmit(peer* pool);
void key_expire(peer* p);
// Completion of a pool's name lookup; context carries the pool's
// association ID.
void pool_name_resolved(int rescode, int gai_errno, void* context, const char* name,
                        const char* service, const addrinfo* hints, const addrinfo* res);

// How pool_xmit starts a lookup: the worker's asynchronous resolver unless a
// test puts its own in. 0 when queued, -1 with errno when not.
using pool_lookup = int (*)(const char* node, const char* service, const addrinfo* hints, int retry,
                            void (*callback)(int, int, void*, const char*, const char*,
                                             const addrinfo*, const addrinfo*),
                            void* context);
extern pool_lookup proto_getaddrinfo;
