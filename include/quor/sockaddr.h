// The socket-address union used for every network address, and the few
// operations on it that the programs use everywhere.
#pragma once

#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

union sockaddr_u {
    struct sockaddr sa;
    struct sockaddr_in sa4;
    struct sockaddr_in6 sa6;
};

// Whole-union copies and clears cover the IPv6 record, the largest member.
static_assert(sizeof(sockaddr_u) == sizeof(struct sockaddr_in6));
static_assert(offsetof(sockaddr_u, sa.sa_family) == 0);

// Length to pass to socket calls.
inline socklen_t sockaddr_len(const sockaddr_u* a) {
    return a->sa.sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

// Same family and address, and for IPv6 the same scope; ports are ignored.
inline bool sockaddr_eq(const sockaddr_u* a, const sockaddr_u* b) {
    if (a->sa.sa_family != b->sa.sa_family) {
        return false;
    }
    if (a->sa.sa_family == AF_INET) {
        return a->sa4.sin_addr.s_addr == b->sa4.sin_addr.s_addr;
    }
    if (a->sa.sa_family == AF_INET6) {
        return std::memcmp(&a->sa6.sin6_addr, &b->sa6.sin6_addr, sizeof(a->sa6.sin6_addr)) == 0 &&
               a->sa6.sin6_scope_id == b->sa6.sin6_scope_id;
    }
    return false;
}

// The port in host order (the same field for both families).
inline uint16_t sockaddr_port(const sockaddr_u* a) {
    return ntohs(a->sa.sa_family == AF_INET ? a->sa4.sin_port : a->sa6.sin6_port);
}

// Same address (as sockaddr_eq) and the same port.
inline bool sockaddr_eq_port(const sockaddr_u* a, const sockaddr_u* b) {
    return sockaddr_eq(a, b) && sockaddr_port(a) == sockaddr_port(b);
}

// A multicast address: 224.0.0.0/4 or ff00::/8.
inline bool sockaddr_is_multicast(const sockaddr_u* a) {
    if (a->sa.sa_family == AF_INET)
        return (ntohl(a->sa4.sin_addr.s_addr) & 0xf0000000u) == 0xe0000000u;
    return a->sa.sa_family == AF_INET6 && a->sa6.sin6_addr.s6_addr[0] == 0xff;
}

// No address to show: the all-zero address of either family, or one of
// no IP family at all.
inline bool sockaddr_is_unspecified(const sockaddr_u* a) {
    if (a->sa.sa_family == AF_INET) return a->sa4.sin_addr.s_addr == 0;
    if (a->sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&a->sa6.sin6_addr);
    return true;
}

// A reference clock's pseudo-address 127.127.t.u (t driver type, u unit).
inline bool is_refclock_addr(const sockaddr_u* a) {
    return a->sa.sa_family == AF_INET &&
           (ntohl(a->sa4.sin_addr.s_addr) & 0xffff0000u) == 0x7f7f0000u;
}
