// The host's interface addresses from getifaddrs.
#include <isc/iflist.h>

#include <isc/mem.h>

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// Copies a socket address of the families the iterator understands.
void copy_sockaddr(sockaddr_storage& to, const sockaddr* from) {
    // Zeroing first leaves a missing address with family 0, which get_optional_addr later takes as
    // absent.
    memset(&to, 0, sizeof(to));
    if (from == nullptr) {
        return;
    }
    if (from->sa_family == AF_INET) {
        memcpy(&to, from, sizeof(sockaddr_in));
    } else if (from->sa_family == AF_INET6) {
        memcpy(&to, from, sizeof(sockaddr_in6));
    } else {
        // Only the family is kept for other kinds, such as link-layer addresses; record_from_entry
        // skips the entry by it.
        to.ss_family = from->sa_family;
    }
}

// Leading one bits of an IPv6 netmask.
unsigned int prefix_length(const sockaddr* mask) {
    if (mask == nullptr || mask->sa_family != AF_INET6) {
        return 0;
    }
    const auto* octets = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    unsigned int length = 0;
    for (int i = 0; i < 16; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            // The first zero bit ends the count: ffff:f000:: gives 20, and one bits after a gap
            // are not counted.
            if ((octets[i] & (1U << bit)) == 0) {
                return length;
            }
            length++;
        }
    }
    return length;
}

// getifaddrs reports an address without a broadcast address with the
// address itself in its place: that is no broadcast address.
bool same_address(const sockaddr* a, const sockaddr* b) {
    // Only two IPv4 addresses can be equal here. For anything else fill_entry goes on to copy the
    // broadcast address it was given.
    if (a == nullptr || b == nullptr || a->sa_family != AF_INET || b->sa_family != AF_INET) {
        return false;
    }
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
}

void fill_entry(isc_ifentry& entry, const ifaddrs& ifa) {
    memset(&entry, 0, sizeof(entry));
    if (ifa.ifa_name != nullptr) {
        // The entry is already zeroed and the last byte is held back, so a cut name still ends in
        // a null.
        strncpy(entry.name, ifa.ifa_name, sizeof(entry.name) - 1);
    }
    copy_sockaddr(entry.address, ifa.ifa_addr);
    entry.flags = ifa.ifa_flags;
    // An IPv6 mask is kept as a length only, and entry.netmask stays zero.
    if (ifa.ifa_addr != nullptr && ifa.ifa_addr->sa_family == AF_INET6) {
        entry.prefixlen = prefix_length(ifa.ifa_netmask);
    } else {
        copy_sockaddr(entry.netmask, ifa.ifa_netmask);
    }
    // Systems commonly keep the destination and broadcast addresses in the same field of ifaddrs,
    // so the flags must decide which one it is.
    if ((ifa.ifa_flags & IFF_POINTOPOINT) != 0) {
        copy_sockaddr(entry.destination, ifa.ifa_dstaddr);
    } else if ((ifa.ifa_flags & IFF_BROADCAST) != 0 &&
               !same_address(ifa.ifa_broadaddr, ifa.ifa_addr)) {
        copy_sockaddr(entry.broadcast, ifa.ifa_broadaddr);
    }
}

// Returns 0 or an errno value. On success the array passes to the caller, which releases it with
// free; on failure the outputs are not set.
int system_read(isc_ifentry** entries, size_t* count) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return errno;
    }
    size_t n = 0;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        n++;
    }
    // An empty list still asks for one byte, so the request is never of size zero.
    auto* out = static_cast<isc_ifentry*>(isc_mem_allocate(n == 0 ? 1 : n * sizeof(isc_ifentry)));
    size_t i = 0;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        fill_entry(out[i++], *ifa);
    }
    freeifaddrs(list);
    *entries = out;
    *count = n;
    return 0;
}

unsigned int system_nametoindex(const char* name) {
    return if_nametoindex(name);
}

const isc_iflist_ops* installed = &isc_iflist_system;

} // namespace

const isc_iflist_ops isc_iflist_system = {system_read, system_nametoindex};

// Null brings back the system table. The pointer itself is kept, so the caller's table must
// outlive its use.
void isc_iflist_set(const isc_iflist_ops* ops) {
    installed = ops != nullptr ? ops : &isc_iflist_system;
}

const isc_iflist_ops* isc_iflist_get() {
    return installed;
}
