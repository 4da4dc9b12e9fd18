// Numeric text of socket addresses, their hash and their network part.
#include <quor/lib_strbuf.h>
#include <quor/msyslog.h>
#include <quor/textconv.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <syslog.h>

#include <isc/netaddr.h>

namespace {

// Keeps the caller's errno across a conversion.
class ErrnoSaver {
  public:
    ErrnoSaver() : saved_(errno) {}
    ~ErrnoSaver() { errno = saved_; }
    ErrnoSaver(const ErrnoSaver&) = delete;
    ErrnoSaver& operator=(const ErrnoSaver&) = delete;

  private:
    int saved_;
};

} // namespace

const char* socktoa(const sockaddr_u* sock) {
    ErrnoSaver keep;
    if (sock == nullptr) {
        return "(null)";
    }
    switch (sock->sa.sa_family) {
    case AF_INET:
    case AF_UNSPEC: {
        // Four decimal octets by hand: the resolver's inet_ntop formats
        // through sprintf, and lists of clients show thousands of these.
        char* buf = lib_getbuf();
        const auto* o = reinterpret_cast<const unsigned char*>(&sock->sa4.sin_addr);
        char* p = buf;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) *p++ = '.';
            const unsigned v = o[i];
            if (v >= 100) *p++ = char('0' + v / 100);
            if (v >= 10) *p++ = char('0' + v / 10 % 10);
            *p++ = char('0' + v % 10);
        }
        *p = '\0';
        return buf;
    }
    case AF_INET6: {
        char* buf = lib_getbuf();
        inet_ntop(AF_INET6, &sock->sa6.sin6_addr, buf, LIB_BUFLENGTH);
        if (sock->sa6.sin6_scope_id != 0 && std::strchr(buf, '%') == nullptr) {
            return lib_bufprintf("%s%%%lu", buf, (unsigned long)sock->sa6.sin6_scope_id);
        }
        return buf;
    }
    default:
        return lib_bufprintf("(socktoa unknown family %d)", sock->sa.sa_family);
    }
}

const char* sockporttoa(const sockaddr_u* sock) {
    ErrnoSaver keep;
    const char* addr = socktoa(sock);
    if (sock == nullptr) {
        return addr;
    }
    unsigned short port = ntohs(sock->sa4.sin_port); // same place in both records
    if (sock->sa.sa_family == AF_INET6) {
        return lib_bufprintf("[%s]:%hu", addr, port);
    }
    return lib_bufprintf("%s:%hu", addr, port);
}

uint16_t sock_hash(const sockaddr_u* addr) {
    unsigned int h = 0;
    auto mix = [&h](const void* p, std::size_t n) {
        const auto* octet = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h = 37 * h + octet[i];
        }
    };
    mix(&addr->sa.sa_family, sizeof(addr->sa.sa_family));
    if (addr->sa.sa_family == AF_INET) {
        mix(&addr->sa4.sin_addr, sizeof(addr->sa4.sin_addr));
    } else if (addr->sa.sa_family == AF_INET6) {
        mix(&addr->sa6.sin6_addr, sizeof(addr->sa6.sin6_addr));
    }
    return static_cast<uint16_t>(h & 0xffff);
}

// The network part goes into its own ring of slots, apart from the text ring.
sockaddr_u* netof(const sockaddr_u* hostaddr) {
    static std::array<sockaddr_u, 8> slots;
    static std::size_t next = 0;
    sockaddr_u* netaddr = &slots[next];
    next = (next + 1) % slots.size();
    std::memcpy(netaddr, hostaddr, sizeof(*netaddr));

    if (netaddr->sa.sa_family == AF_INET) {
        uint32_t a = ntohl(netaddr->sa4.sin_addr.s_addr);
        if ((a & 0xe0000000u) == 0xc0000000u) {
            a &= 0xffffff00u; // top bits 110
        } else if ((a & 0xc0000000u) == 0x80000000u) {
            a &= 0xffff0000u; // top bits 10
        }
        netaddr->sa4.sin_addr.s_addr = htonl(a);
    } else if (netaddr->sa.sa_family == AF_INET6) {
        std::memset(&netaddr->sa6.sin6_addr.s6_addr[8], 0, 8); // a /64 network
    } else {
        // No network part to take: reported, and the address stays whole.
        msyslog(LOG_ERR, "netof unknown AF %d", netaddr->sa.sa_family);
    }
    return netaddr;
}

// Prefix length of a netmask, or -1 when its one bits are not contiguous.
int sockaddr_masktoprefixlen(const sockaddr_u* psa) {
    if (psa->sa.sa_family != AF_INET && psa->sa.sa_family != AF_INET6) {
        return -1;
    }
    isc_netaddr_t na;
    isc_netaddr_fromsockaddr(&na, psa);
    unsigned int len;
    if (isc_netaddr_masktoprefixlen(&na, &len) != ISC_R_SUCCESS) {
        return -1;
    }
    return static_cast<int>(len);
}
