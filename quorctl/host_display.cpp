// How addresses and reference identifiers appear in the displays, and the
// address fields of items.
#include <arpa/inet.h>

#include <cstring>

#include "quor/lib_strbuf.h"
#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {

const char* nntohost(const sockaddr_u* netnum) {
    return nntohost_shown(netnum, prog.showhostnames != 0);
}

// Stratum 0 and 1 identifiers are four characters from the wire; the
// identifier comes here in host order.
const char* refid_string(std::uint32_t refid, int stratum) {
    if (stratum > 1) return numtoa(htonl(refid));
    char text[5];
    refid_chars(htonl(refid), text);
    char* buf = lib_getbuf();
    std::memcpy(buf, text, sizeof text);
    return buf;
}

sockaddr_u item_addr(std::uint32_t is_ipv6, std::uint32_t addr, const ipv6_octets& addr6) {
    return priv_item_address(is_ipv6 != 0, addr, addr6);
}

bool is_v6(const sockaddr_u& a) {
    return a.sa.sa_family == AF_INET6;
}

bool v6_refused(const sockaddr_u& a, int impl) {
    if (!is_v6(a) || impl != IMPL_OLD) return false;
    std::fprintf(stderr, "***Server doesn't understand IPv6 addresses\n");
    return true;
}

bool family_passes(const parsed_cmd* pcmd, bool item_is_v6) {
    if (pcmd->nargs == 0) return true;
    const long fam = pcmd->argval[0].ival;
    return (fam == 6 && item_is_v6) || (fam == 4 && !item_is_v6);
}

} // namespace quorctl
