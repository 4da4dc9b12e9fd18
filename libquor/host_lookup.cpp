// Host-name lookups of the query programs; see include/quor/host_lookup.h.
#include "quor/host_lookup.h"

#include <algorithm>
#include <cstring>

#include "quor/textconv.h"

namespace {

// The service name makes getaddrinfo fill in the port. On success the caller owns the list in
// *res.
int lookup(const char* name, int family, int flags, addrinfo** res) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = flags;
    return getaddrinfo(name, "ntp", &hints, res);
}

constexpr std::size_t NUMERIC_TEXT_MAX = 80; // decodenetnum takes shorter texts

} // namespace

int lookup_query_host(const char* name, int family, addrinfo** res) {
    int rc = lookup(name, family, AI_NUMERICHOST, res);
    // Only text that is not a numeric address goes on to a name lookup; other errors are returned
    // at once.
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
        rc = lookup(name, family, AI_CANONNAME | AI_ADDRCONFIG, res);
        // A resolver that rejects AI_ADDRCONFIG is asked again without it.
        if (rc == EAI_BADFLAGS) rc = lookup(name, family, AI_CANONNAME, res);
    }
    return rc;
}

// Numeric text is tried first and leaves canon empty; otherwise the first address found is used.
// On failure num is unchanged.
bool lookup_address_arg(const char* text, sockaddr_u* num, std::string* canon) {
    if (canon != nullptr) canon->clear();
    if (std::strlen(text) < NUMERIC_TEXT_MAX && decodenetnum(text, num)) return true;
    addrinfo* ai = nullptr;
    if (lookup(text, AF_UNSPEC, AI_CANONNAME | AI_ADDRCONFIG, &ai) != 0 || ai == nullptr)
        return false;
    *num = sockaddr_u{};
    // The smaller size bounds the copy, and bytes past a shorter address stay zero.
    std::memcpy(num, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof *num));
    if (canon != nullptr && ai->ai_canonname != nullptr) *canon = ai->ai_canonname;
    freeaddrinfo(ai);
    return true;
}
