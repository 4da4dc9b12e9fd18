// The daemon's local endpoints with their counters, and the rescan of the
// system's interfaces. Both requests go once, at the current
// implementation: these commands have no implementation retry.
#include <cstring>
#include <string>

#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// Asks the daemon for its interface table and prints it. The two commands differ only in the
// request code: if_query sends a signed request without items and hands the result and reply to
// iflist. That prints nothing more on a failed query, since doquery has dealt with the error, and
// checks count and item size before decoding. An interface takes one line for its address and
// counters, one for its mask and, for IPv4 with the broadcast flag, a third.
constexpr std::uint32_t INT_BROADCAST = 0x20;

// IPv4 in the first word of the 16 octets.
sockaddr_u if_addr(std::uint32_t is_ipv6, const ipv6_octets& a) {
    // The first octet is the most significant: 10, 0, 0, 1 give 0x0a000001. Widening before the
    // shift keeps a high first octet out of the sign bit of an int.
    const std::uint32_t v4 = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                             (std::uint32_t{a[2]} << 8) | a[3];
    return item_addr(is_ipv6, v4, a);
}

char action_char(std::uint8_t action) {
    switch (action) {
    case PRIV_IFS_EXISTS:
        return '.';
    case PRIV_IFS_CREATED:
        return '+';
    case PRIV_IFS_DELETED:
        return '-';
    // A code outside the three known ones still gets a visible mark.
    default:
        return '?';
    }
}

// The name from the wire: up to its NUL, within its 32 octets, each
// octet outside printable ASCII shown as ".".
std::string if_name(const std::array<char, IFS_NAME_LEN>& raw) {
    std::string name;
    // A name that fills the field has no NUL; the loop then ends with the array.
    for (char c : raw) {
        if (c == '\0') break;
        // The cast makes the range test the same whether char is signed or not: octet 0xE9
        // compares as 233 and becomes a dot.
        const unsigned char u = static_cast<unsigned char>(c);
        name += (u >= 0x20 && u < 0x7f) ? c : '.';
    }
    return name;
}

void if_query(int reqcode, FILE* fp) {
    reply r;
    // The last argument is the item size expected, so shorter items arrive padded with zeros to
    // that size.
    const int res = doquery(xport.impl_ver, reqcode, 1, 0, 0, {}, r, 0, int(if_stats_item::size));
    iflist(fp, r, res);
}

} // namespace

void iflist(FILE* fp, const reply& r, int res) {
    if (res != 0) return;
    // The count comes first, so an empty reply is reported as having no data and not as a wrong
    // size.
    if (!checkitems(r.count, fp) || !checkitemsize(r.size, int(if_stats_item::size))) return;
    std::fprintf(fp, "%2s %c %48s %c %c %12.12s %3s %3s %2s %5s %5s %5s %2s %3s %7s\n", "#", 'A',
                 "Address/Mask/Broadcast", 'T', 'E', "IF name", "Flg", "TL", "#M", "recv", "sent",
                 "drop", "S", "PC", "uptime");
    // The 15 columns take 100 characters and the 14 spaces between them make 114.
    std::fprintf(fp, "%s\n", std::string(114, '=').c_str());
    for (int i = 0; i < r.count; ++i) {
        const auto ifs = priv_decode<if_stats_item>(r.item(i));
        const sockaddr_u addr = if_addr(ifs.is_ipv6, ifs.addr);
        const sockaddr_u mask = if_addr(ifs.is_ipv6, ifs.mask);
        const std::string name = if_name(ifs.name);
        std::fprintf(
            fp, "%2d %c %48s %c %c %12.12s %03lx %3lu %2lu %5lu %5lu %5lu %2lu %3lu %7lu\n",
            int(ifs.ifnum), action_char(ifs.action), socktoa(&addr), 'A',
            ifs.ignore_packets == 0 ? 'E' : 'D', name.c_str(), (unsigned long)ifs.flags,
            (unsigned long)ifs.last_ttl, (unsigned long)ifs.num_mcast, (unsigned long)ifs.received,
            (unsigned long)ifs.sent, (unsigned long)ifs.notsent, (unsigned long)ifs.scopeid,
            (unsigned long)ifs.peercnt, (unsigned long)ifs.uptime);
        // The letter in the T column tells the lines apart: A for address, M for mask, B for
        // broadcast.
        std::fprintf(fp, "     %48s %c\n", socktoa(&mask), 'M');
        if (ifs.is_ipv6 == 0 && (ifs.flags & INT_BROADCAST)) {
            const sockaddr_u bcast = if_addr(ifs.is_ipv6, ifs.bcast);
            std::fprintf(fp, "     %48s %c\n", socktoa(&bcast), 'B');
        }
    }
}

void get_if_stats(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    if_query(REQ_IF_STATS, fp);
}

void do_if_reload(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    if_query(REQ_IF_RELOAD, fp);
}

} // namespace quorctl
