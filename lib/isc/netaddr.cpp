// Network-address values: constructors, tests, prefix comparison and text.
#include <isc/netaddr.h>

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include <sys/socket.h>

#include <isc/assertions.h>
#include <isc/buffer.h>
#include <isc/msgcat.h>
#include <quor/sockaddr.h>

namespace {

// Builds, compares, classifies and prints IPv4 and IPv6 addresses held as a family, a union of
// address bytes and a zone. The constructors that fill a value zero it first, and the tests then
// work on raw bytes in network order. The byte count comes from the family, and a count of 0 is
// how the comparison and mask code turns away other families. Text comes from isc_netaddr_totext,
// which isc_netaddr_format wraps to give a terminated string.
constexpr std::size_t addr_octets(uint32_t family) {
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// Union members start at the same address, so one byte pointer serves both families; byte 0 is the
// most significant octet.
const unsigned char* octets(const isc_netaddr_t* na) {
    return reinterpret_cast<const unsigned char*>(&na->type);
}

bool is_v4mapped(const struct in6_addr* a) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a->s6_addr, prefix, sizeof(prefix)) == 0;
}

} // namespace

void isc_netaddr_fromsockaddr(isc_netaddr_t* t, const sockaddr_u* s) {
    int family = s->sa.sa_family;
    std::memset(t, 0, sizeof(*t));
    t->family = static_cast<uint32_t>(family);
    switch (family) {
    case AF_INET:
        t->type.in = s->sa4.sin_addr;
        t->zone = 0;
        break;
    case AF_INET6:
        std::memcpy(&t->type.in6, &s->sa6.sin6_addr, 16);
        t->zone = s->sa6.sin6_scope_id;
        break;
    default:
        INSIST(0);
    }
}

void isc_netaddr_fromin(isc_netaddr_t* na, const struct in_addr* ina) {
    std::memset(na, 0, sizeof(*na));
    na->family = AF_INET;
    na->type.in = *ina;
}

void isc_netaddr_fromin6(isc_netaddr_t* na, const struct in6_addr* ina6) {
    std::memset(na, 0, sizeof(*na));
    na->family = AF_INET6;
    na->type.in6 = *ina6;
}

isc_result_t isc_netaddr_frompath(isc_netaddr_t* /*na*/, const char* /*path*/) {
    return ISC_R_NOTIMPLEMENTED; // local-socket paths are not supported
}

void isc_netaddr_any(isc_netaddr_t* netaddr) {
    std::memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_INET;
}

void isc_netaddr_any6(isc_netaddr_t* netaddr) {
    std::memset(netaddr, 0, sizeof(*netaddr));
    netaddr->family = AF_INET6;
}

void isc_netaddr_fromv4mapped(isc_netaddr_t* t, const isc_netaddr_t* s) {
    REQUIRE(s->family == AF_INET6);
    REQUIRE(is_v4mapped(&s->type.in6));
    // Built in a local and copied last, so t and s may be the same object.
    isc_netaddr_t v4;
    std::memset(&v4, 0, sizeof(v4));
    v4.family = AF_INET;
    std::memcpy(&v4.type.in, &s->type.in6.s6_addr[12], 4);
    *t = v4;
}

void isc_netaddr_setzone(isc_netaddr_t* netaddr, uint32_t zone) {
    REQUIRE(netaddr->family == AF_INET6);
    netaddr->zone = zone;
}

uint32_t isc_netaddr_getzone(const isc_netaddr_t* netaddr) {
    return netaddr->zone;
}

bool isc_netaddr_equal(const isc_netaddr_t* a, const isc_netaddr_t* b) {
    REQUIRE(a != 0 && b != 0);
    std::size_t n = addr_octets(a->family);
    // An unhandled family never compares equal, even to itself, because n is 0.
    if (a->family != b->family || a->zone != b->zone || n == 0) {
        return false;
    }
    return std::memcmp(octets(a), octets(b), n) == 0;
}

bool isc_netaddr_eqprefix(const isc_netaddr_t* a, const isc_netaddr_t* b, unsigned int prefixlen) {
    REQUIRE(a != 0 && b != 0);
    if (a->family != b->family) {
        return false;
    }
    // The test is one-sided, so swapping a and b can change the answer: zone 3 in a matches zone 0
    // in b, but not the reverse.
    if (a->zone != b->zone && b->zone != 0) {
        return false; // a zone of 0 in b matches any zone in a
    }
    std::size_t n = addr_octets(a->family);
    if (n == 0) {
        return false;
    }
    // Clamping keeps the compare inside the address: 40 on IPv4 is treated as 32.
    if (prefixlen > 8 * n) {
        prefixlen = static_cast<unsigned int>(8 * n);
    }
    unsigned int whole = prefixlen / 8;
    unsigned int bits = prefixlen % 8;
    if (whole > 0 && std::memcmp(octets(a), octets(b), whole) != 0) {
        return false;
    }
    // For a length of 20, whole is 2 and bits is 4, so the mask is 0xF0 and the top half of byte 2
    // is compared. With no odd bits this must be skipped, since whole may equal n and index past
    // the address.
    if (bits != 0) {
        auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
        return (octets(a)[whole] & mask) == (octets(b)[whole] & mask);
    }
    return true;
}

isc_result_t isc_netaddr_masktoprefixlen(const isc_netaddr_t* s, unsigned int* lenp) {
    std::size_t n = addr_octets(s->family);
    if (n == 0) {
        return ISC_R_NOTIMPLEMENTED;
    }
    const unsigned char* p = octets(s);
    std::size_t i = 0;
    while (i < n && p[i] == 0xFF) {
        ++i;
    }
    unsigned int ones = 0;
    if (i < n) {
        unsigned char rest = p[i];
        while (ones < 8 && (rest & 0x80) != 0) {
            ++ones;
            rest = static_cast<unsigned char>(rest << 1);
        }
        // The leading ones have been shifted out, so a bit still set lies below a zero: 0xA0
        // leaves 0x40 after one shift.
        if (rest != 0) {
            return ISC_R_MASKNONCONTIG;
        }
        for (std::size_t j = i + 1; j < n; ++j) {
            if (p[j] != 0) {
                return ISC_R_MASKNONCONTIG;
            }
        }
    }
    *lenp = static_cast<unsigned int>(8 * i) + ones;
    return ISC_R_SUCCESS;
}

isc_result_t isc_netaddr_prefixok(const isc_netaddr_t* na, unsigned int prefixlen) {
    std::size_t n = addr_octets(na->family);
    if (n == 0) {
        return ISC_R_NOTIMPLEMENTED;
    }
    if (prefixlen > 8 * n) {
        return ISC_R_RANGE;
    }
    const unsigned char* p = octets(na);
    std::size_t whole = prefixlen / 8;
    unsigned int bits = prefixlen % 8;
    if (bits != 0) {
        auto host_bits = static_cast<unsigned char>(0xFF >> bits);
        if ((p[whole] & host_bits) != 0) {
            return ISC_R_FAILURE;
        }
        ++whole;
    }
    for (std::size_t i = whole; i < n; ++i) {
        if (p[i] != 0) {
            return ISC_R_FAILURE;
        }
    }
    return ISC_R_SUCCESS;
}

bool isc_netaddr_ismulticast(const isc_netaddr_t* na) {
    if (na->family == AF_INET) {
        return (octets(na)[0] & 0xF0) == 0xE0;
    }
    if (na->family == AF_INET6) {
        return octets(na)[0] == 0xFF;
    }
    return false;
}

bool isc_netaddr_isexperimental(const isc_netaddr_t* na) {
    return na->family == AF_INET && (octets(na)[0] & 0xF0) == 0xF0;
}

bool isc_netaddr_islinklocal(const isc_netaddr_t* na) {
    // Matches fe80::/10: 0xC0 keeps the top two bits of the second byte, so 0x80 to 0xBF pass.
    return na->family == AF_INET6 && octets(na)[0] == 0xFE && (octets(na)[1] & 0xC0) == 0x80;
}

bool isc_netaddr_issitelocal(const isc_netaddr_t* na) {
    return na->family == AF_INET6 && octets(na)[0] == 0xFE && (octets(na)[1] & 0xC0) == 0xC0;
}

// The numeric text, with "%zone" for a scoped IPv6 address, appended to the
// buffer without a terminator; nothing is written when it does not fit.
isc_result_t isc_netaddr_totext(const isc_netaddr_t* netaddr, isc_buffer_t* target) {
    REQUIRE(netaddr != 0);
    if (netaddr->family != AF_INET && netaddr->family != AF_INET6) {
        return ISC_R_FAILURE;
    }
    char abuf[46];
    if (inet_ntop(static_cast<int>(netaddr->family), &netaddr->type, abuf, sizeof(abuf)) ==
        nullptr) {
        return ISC_R_FAILURE;
    }
    // Room for the percent sign, the ten digits of the largest 32-bit zone and the terminator.
    char zbuf[12] = "";
    if (netaddr->family == AF_INET6 && netaddr->zone != 0) {
        std::snprintf(zbuf, sizeof(zbuf), "%%%u", netaddr->zone);
    }
    std::size_t alen = std::strlen(abuf);
    std::size_t zlen = std::strlen(zbuf);
    isc_region_t avail;
    isc_buffer_availableregion(target, &avail);
    if (alen + zlen > avail.length) {
        return ISC_R_NOSPACE;
    }
    isc_buffer_putmem(target, reinterpret_cast<const unsigned char*>(abuf),
                      static_cast<unsigned int>(alen));
    isc_buffer_putmem(target, reinterpret_cast<const unsigned char*>(zbuf),
                      static_cast<unsigned int>(zlen));
    return ISC_R_SUCCESS;
}

void isc_netaddr_format(const isc_netaddr_t* na, char* array, unsigned int size) {
    if (size == 0) {
        return;
    }
    isc_buffer_t buf;
    isc_buffer_init(&buf, array, size);
    isc_result_t result = isc_netaddr_totext(na, &buf);
    if (result == ISC_R_SUCCESS) {
        isc_region_t avail;
        isc_buffer_availableregion(&buf, &avail);
        // isc_netaddr_totext adds no terminator, so text that exactly fills the array falls
        // through and is overwritten by the placeholder below.
        if (avail.length >= 1) {
            isc_buffer_putuint8(&buf, 0);
            return;
        }
    }
    std::snprintf(array, size,
                  isc_msgcat_get(isc_msgcat, ISC_MSGSET_NETADDR, ISC_MSG_UNKNOWNADDR,
                                 "<unknown address, family %u>"),
                  na->family);
    array[size - 1] = '\0';
}
