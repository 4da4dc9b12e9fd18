// Choosing the local endpoint for an association, a reply or a group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "ntp_io.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/textconv.h"

namespace {

// Cast bits of an association that make it use a broadcast endpoint.
constexpr uint8_t kCastFlags = 0x02 | 0x04 | 0x10 | 0x20;

// A family other than AF_INET gets the IPv6 wildcard. The pointer stays null when create_wildcards
// made no endpoint for that family, so the result needs a null test before use.
endpt* wildcard_for(const sockaddr_u* addr) {
    return addr->sa.sa_family == AF_INET ? any_interface : any6_interface;
}

bool is_refclock_pseudo(const sockaddr_u* addr) {
    return addr->sa.sa_family == AF_INET &&
           (ntohl(addr->sa4.sin_addr.s_addr) & 0xffff0000U) == 0x7f7f0000U;
}

// Distance between two addresses of one family, as an octet string that
// compares like a number.
std::array<uint8_t, 16> address_distance(const sockaddr_u& a, const sockaddr_u& b) {
    std::array<uint8_t, 16> d{};
    if (a.sa.sa_family == AF_INET) {
        const uint32_t x = ntohl(a.sa4.sin_addr.s_addr);
        const uint32_t y = ntohl(b.sa4.sin_addr.s_addr);
        const uint32_t diff = x > y ? x - y : y - x;
        for (int i = 0; i < 4; ++i)
            d[i] = static_cast<uint8_t>(diff >> (24 - 8 * i));
        return d;
    }
    const uint8_t* pa = a.sa6.sin6_addr.s6_addr;
    const uint8_t* pb = b.sa6.sin6_addr.s6_addr;
    int first = 0;
    while (first < 16 && pa[first] == pb[first])
        ++first;
    if (first == 16) return d;
    // The first differing octet fixes the direction of subtraction for all that follow, so the
    // leading difference is positive and decides most comparisons. Later octets wrap modulo 256 in
    // the cast.
    const bool a_larger = pa[first] > pb[first];
    for (int i = first; i < 16; ++i)
        d[i] = static_cast<uint8_t>(a_larger ? pa[i] - pb[i] : pb[i] - pa[i]);
    return d;
}

bool same_bcast(const endpt* ep, const sockaddr_u* addr) {
    if (ep->bcast.sa.sa_family != addr->sa.sa_family) return false;
    if (addr->sa.sa_family == AF_INET)
        return ep->bcast.sa4.sin_addr.s_addr == addr->sa4.sin_addr.s_addr;
    return std::memcmp(&ep->bcast.sa6.sin6_addr, &addr->sa6.sin6_addr, sizeof(in6_addr)) == 0 &&
           ep->bcast.sa6.sin6_scope_id == addr->sa6.sin6_scope_id;
}

bool same_net(const sockaddr_u* a, const sockaddr_u* b) {
    const sockaddr_u* na = netof(a);
    const sockaddr_u* nb = netof(b);
    return std::memcmp(&na->sa6.sin6_addr, &nb->sa6.sin6_addr, sizeof(in6_addr)) == 0;
}

bool serves_bcast(const endpt* ep, const sockaddr_u* addr) {
    const bool v4 = addr->sa.sa_family == AF_INET;
    if (addr_ismulticast(addr) && (ep->flags & EP_MULTICAST)) {
        const uint8_t* g = addr->sa6.sin6_addr.s6_addr;
        // Groups in ff02::/16 have link-local scope, so only an endpoint with a link-local address
        // may serve them.
        if (!v4 && g[0] == 0xff && g[1] == 0x02)
            return IN6_IS_ADDR_LINKLOCAL(&ep->sin.sa6.sin6_addr);
        return true;
    }
    if (v4) {
        const uint32_t m = ep->mask.sa4.sin_addr.s_addr;
        return same_bcast(ep, addr) ||
               (addr->sa4.sin_addr.s_addr & m) == (ep->sin.sa4.sin_addr.s_addr & m);
    }
    return same_bcast(ep, addr) || same_net(addr, &ep->sin);
}

} // namespace

// Picks a candidate by cast type, then replaces a wildcard candidate with the endpoint the kernel
// would route through. A null result means that no specific endpoint can serve the address.
endpt* select_peerinterface(peer* /*p*/, const sockaddr_u* srcadr, endpt* dstadr,
                            uint8_t cast_flags) {
    if (is_refclock_pseudo(srcadr)) return loopback_interface;

    endpt* ep;
    if (cast_flags & kCastFlags) {
        ep = findbcastinter(srcadr);
        if (debug >= 4) {
            if (ep != nullptr)
                mprintf("Found *-cast interface %s for address %s\n", socktoa(&ep->sin),
                        socktoa(srcadr));
            else
                mprintf("No *-cast local address found for address %s\n", socktoa(srcadr));
        }
    } else {
        ep = dstadr != nullptr ? dstadr : wildcard_for(srcadr);
    }
    // findbcastinter also falls back to the wildcard, so this second attempt covers both branches
    // above.
    if (ep != nullptr && ep == wildcard_for(srcadr)) ep = findinterface(srcadr);
    if (ep != nullptr && (ep->flags & EP_WILDCARD)) return nullptr;
    return ep;
}

endpt* findinterface(const sockaddr_u* addr) {
    endpt* ep = findlocalinterface(addr, EP_WILDCARD, 0);
    if (ep == nullptr) {
        if (debug >= 4)
            mprintf("Found no interface for address %s - returning wildcard\n", socktoa(addr));
        return wildcard_for(addr);
    }
    if (debug >= 4)
        mprintf("Found interface #%d %s for address %s\n", ep->ifnum, ep->name, socktoa(addr));
    return ep;
}

// Lets the kernel's routing table choose: connecting a UDP socket sends nothing but fixes its
// source address, which getsockname then reads. Endpoints carrying any bit of flags are rejected.
endpt* findlocalinterface(const sockaddr_u* addr, uint32_t flags, int bcast) {
    if (debug >= 4) mprintf("Finding interface for addr %s in list of addresses\n", socktoa(addr));
    const int fd = socket(addr->sa.sa_family, SOCK_DGRAM, 0);
    if (fd == -1) return nullptr;
    if (bcast) {
        const int on = 1;
        // Linux refuses to connect a datagram socket to a broadcast address unless this option is
        // set.
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
            close(fd);
            return nullptr;
        }
    }
    const socklen_t len = sockaddr_len(addr);
    sockaddr_u saddr{};
    socklen_t slen = sizeof(saddr);
    const bool ok = connect(fd, &addr->sa, len) == 0 && getsockname(fd, &saddr.sa, &slen) == 0;
    close(fd);
    if (!ok) return nullptr;
    if (debug >= 4)
        mprintf("findlocalinterface: kernel maps %s to %s\n", socktoa(addr), socktoa(&saddr));

    endpt* ep = getinterface(&saddr, flags);
    // The kernel may pick an address that has no endpoint, or one that drops its input. The
    // nearest usable address stands in, but a loopback endpoint is not accepted as a substitute.
    if (ep == nullptr || ep->ignore_packets) ep = findclosestinterface(&saddr, flags | EP_LOOPBACK);
    if (ep != nullptr && ep->ignore_packets) return nullptr;
    return ep;
}

endpt* findclosestinterface(const sockaddr_u* addr, uint32_t flags) {
    endpt* winner = nullptr;
    std::array<uint8_t, 16> best{};
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        if (ep->ignore_packets || ep->family != addr->sa.sa_family || (ep->flags & flags)) continue;
        const auto d = address_distance(*addr, ep->sin);
        // The null test is needed because best starts at zero and no distance is below that. On a
        // tie the endpoint earlier in ep_list stays.
        if (winner == nullptr || d < best) {
            winner = ep;
            best = d;
        }
    }
    if (debug >= 4) {
        if (winner != nullptr)
            mprintf("findclosestinterface(%s) -> %s\n", socktoa(addr), socktoa(&winner->sin));
        else
            mprintf("findclosestinterface(%s) failed\n", socktoa(addr));
    }
    return winner;
}

endpt* findbcastinter(const sockaddr_u* addr) {
    if (debug >= 4)
        mprintf("Finding broadcast/multicast interface for addr %s in list of addresses\n",
                socktoa(addr));
    // The routing answer comes first; the list scan below runs only when it yields nothing, and
    // takes the first endpoint that serves_bcast accepts.
    endpt* ep = findlocalinterface(addr, EP_WILDCARD | EP_LOOPBACK, 1);
    if (ep != nullptr) {
        if (debug >= 4)
            mprintf("Easily found bcast-/mcast- interface index #%d %s\n", ep->ifnum, ep->name);
        return ep;
    }
    for (ep = ep_list; ep != nullptr; ep = ep->link) {
        if ((ep->flags & (EP_WILDCARD | EP_LOOPBACK)) || ep->ignore_packets ||
            ep->family != addr->sa.sa_family)
            continue;
        if (serves_bcast(ep, addr)) {
            if (debug >= 4)
                mprintf("Found bcast-/mcast- interface index #%d %s\n", ep->ifnum, ep->name);
            return ep;
        }
    }
    if (debug >= 4) mprintf("No bcast interface found for %s\n", socktoa(addr));
    return wildcard_for(addr);
}
