// Addresses for display: host names or numbers, cut to a column, and the
// lookup of host arguments.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quor/host_lookup.h"
#include "quor/lib_strbuf.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

namespace {

// Turns socket addresses into text for the display columns, and host arguments into addresses.
// Names are shown when prog.showhostnames is set, except that an unspecified address stays numeric
// and a reference clock gets its own notation. The column functions pass the text through one of
// two cutters, which keep either its start or its end. They return the source text itself when
// nothing is cut and a library buffer otherwise, so the source must outlive the result.
constexpr std::size_t MAX_CUT_WIDTH = 127; // widths from here on mean "do not cut"
constexpr std::size_t MAX_FULLHOST = 256;

std::string reverse_name(const sockaddr_u* a) {
    char buf[NI_MAXHOST];
    // With flags 0 getnameinfo gives the numeric form when no name exists, so the empty string
    // stands for a failed call.
    if (getnameinfo(&a->sa, sockaddr_len(a), buf, sizeof buf, nullptr, 0, 0) != 0) return "";
    return std::string(buf, std::min(std::strlen(buf), MAX_FULLHOST));
}

} // namespace

bool decode_addr(const char* value, sockaddr_u* addr) {
    // decodenetnum takes at most 79 characters.
    return std::strlen(value) < 80 && decodenetnum(value, addr) != 0;
}

void set_port(sockaddr_u* a, unsigned long port) {
    // The cast keeps the low 16 bits, so 65537 becomes port 1; callers check the range.
    const std::uint16_t p = htons(static_cast<std::uint16_t>(port));
    if (a->sa.sa_family == AF_INET6)
        a->sa6.sin6_port = p;
    else
        a->sa4.sin_port = p;
}

const char* trunc_right(const char* src, std::size_t width) {
    const std::size_t sl = std::strlen(src);
    // Width 0 also means no cut. Width 7 turns "example.org" into "example".
    if (width == 0 || width >= MAX_CUT_WIDTH || width >= sl) return src;
    char* out = lib_getbuf();
    std::memcpy(out, src, width);
    out[width] = '\0';
    return out;
}

const char* trunc_left(const char* src, std::size_t width) {
    const std::size_t sl = std::strlen(src);
    // One column would hold just the mark, so widths 0 and 1 do not cut. Width 5 turns
    // "2001:db8::1" into "_8::1".
    if (width <= 1 || width >= MAX_CUT_WIDTH || width >= sl) return src;
    char* out = lib_getbuf();
    out[0] = '_';
    std::memcpy(out + 1, src + sl - (width - 1), width); // the last width - 1 and the NUL
    return out;
}

const char* nntohost_col(const sockaddr_u* addr, std::size_t width, bool preserve_lowaddrbits) {
    if (prog.showhostnames && !sockaddr_is_unspecified(addr)) {
        if (is_refclock_addr(addr)) return refnumtoa(addr);
        return trunc_right(socktohost(addr), width);
    }
    const char* out = socktoa(addr);
    return preserve_lowaddrbits ? trunc_left(out, width) : trunc_right(out, width);
}

const char* nntohost(const sockaddr_u* netnum) {
    return nntohost_shown(netnum, prog.showhostnames);
}

const char* nntohostp(const sockaddr_u* netnum) {
    if (!prog.showhostnames || sockaddr_is_unspecified(netnum)) return sockporttoa(netnum);
    if (is_refclock_addr(netnum)) return refnumtoa(netnum);
    const char* name = socktohost(netnum);
    const unsigned port =
        ntohs(netnum->sa.sa_family == AF_INET6 ? netnum->sa6.sin6_port : netnum->sa4.sin_port);
    return lib_bufprintf("%s:%u", name, port);
}

int getnetnum(const char* hname, sockaddr_u* num, std::string* fullhost, int af) {
    (void)af; // the lookup takes any family
    std::string canon;
    if (!lookup_address_arg(hname, num, &canon)) {
        std::fprintf(stderr, "***Can't find host %s\n", hname);
        return 0;
    }
    if (fullhost != nullptr) {
        // The canonical name from the lookup is preferred; a reverse lookup is made only when
        // there is none and the caller wants a name.
        if (!canon.empty())
            fullhost->assign(canon, 0, std::min(canon.size(), MAX_FULLHOST));
        else
            *fullhost = reverse_name(num);
    }
    return 1;
}

} // namespace quorquery
