// Host names of socket addresses, trusted only when a forward lookup of the
// name leads back to the address.
#include <quor/globals.h>
#include <quor/lib_strbuf.h>
#include <quor/msyslog.h>
#include <quor/textconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <netdb.h>

namespace {

// Forward lookup of `name` in the address's family; retries as the
// resolver's answers suggest.
int forward_lookup(const char* name, int family, addrinfo** res) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = 0;
    int rc = getaddrinfo(name, "123", &hints, res);
    // A name reported as not found gets a second query with other flags before the failure is
    // believed.
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
        hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
        rc = getaddrinfo(name, "123", &hints, res);
    }
    // A resolver that rejects the flags of the second query gets a third one without
    // AI_ADDRCONFIG.
    if (rc == EAI_BADFLAGS) {
        hints.ai_flags &= ~AI_ADDRCONFIG;
        rc = getaddrinfo(name, "123", &hints, res);
    }
    return rc;
}

// One equal address is enough, since a name may have several.
bool any_matches(const addrinfo* list, const sockaddr_u* sock) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        sockaddr_u addr;
        std::memset(&addr, 0, sizeof(addr));
        // Copying at most sizeof(addr) octets into a zeroed record keeps a long entry in bounds
        // and a short one free of leftover octets.
        std::memcpy(&addr, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof(addr)));
        if (sockaddr_eq(&addr, sock)) {
            return true;
        }
    }
    return false;
}

} // namespace

const char* socktohost(const sockaddr_u* sock) {
    char* name = lib_getbuf();
    // NI_NAMEREQD turns a missing name into a failure, so numeric text is never taken for a host
    // name.
    if (getnameinfo(&sock->sa, sockaddr_len(sock), name, LIB_BUFLENGTH, nullptr, 0,
                    NI_NAMEREQD | NI_DGRAM) != 0) {
        return socktoa(sock);
    }
    if (debug >= 1) {
        mprintf("%s reversed to %s\n", socktoa(sock), name);
    }

    addrinfo* res = nullptr;
    int rc = forward_lookup(name, sock->sa.sa_family, &res);
    // The list exists only after a successful lookup, and is freed before either outcome returns.
    if (rc == 0) {
        bool matched = any_matches(res, sock);
        freeaddrinfo(res);
        if (matched) {
            return name;
        }
    }
    if (debug >= 1) {
        mprintf("%s forward check lookup fail: %s\n", name, gai_strerror(rc));
    }
    // An unconfirmed name is shown only in parentheses behind the numeric address.
    return lib_bufprintf("%s (%s)", socktoa(sock), name);
}

// Unspecified and reference-clock addresses are sorted out first, so they never cause a resolver
// query.
const char* nntohost_shown(const sockaddr_u* netnum, bool showhostnames) {
    if (!showhostnames || sockaddr_is_unspecified(netnum)) return socktoa(netnum);
    if (is_refclock_addr(netnum)) return refnumtoa(netnum);
    return socktohost(netnum);
}
