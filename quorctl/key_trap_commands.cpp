// The daemon's symmetric keys (reread, trusted and untrusted, the request
// and control keys) and its trap receivers (list, add, remove).
#include <cstring>

#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// Changes the daemon's keys and trap receivers and prints its trap list. The changing commands
// pick a request code and share a helper that builds the items and passes them to change_request,
// which signs, sends and confirms. Items are built inside the with_impl_retry callback because
// their layout depends on the implementation being tried. The trap list is fetched unsigned, and
// show_traps checks and decodes it from the shared reply buffer.
constexpr std::uint16_t TRAPPORT = 18447;
constexpr std::uint32_t TRAP_INFO_LOWPRIO = 0x02;
constexpr std::uint32_t TRAP_INFO_CONFIGURED = 0x04;

void do_trustkey(parsed_cmd* pcmd, FILE* fp, int reqcode) {
    (void)with_impl_retry([&](int impl) {
        item_buffer items(impl);
        // The bound on MAXARGS keeps the index within argval whatever nargs says.
        for (int i = 0; i < pcmd->nargs && i < MAXARGS; ++i)
            items.add(key_item{std::uint32_t(pcmd->argval[i].uval)});
        return change_request(impl, reqcode, items, int(key_item::size), fp);
    });
}

void do_changekey(parsed_cmd* pcmd, FILE* fp, int reqcode) {
    (void)with_impl_retry([&](int impl) {
        item_buffer items(impl);
        // Takes exactly one key, so the caller must have filled argval[0].
        items.add(key_item{std::uint32_t(pcmd->argval[0].uval)});
        return change_request(impl, reqcode, items, int(key_item::size), fp);
    });
}

// Fills tc from the receiver address, an optional port and an optional local address, in that
// order. False means the request must not be sent.
bool trap_item(const parsed_cmd* pcmd, int impl, trap_conf_item& tc) {
    const sockaddr_u& receiver = pcmd->argval[0].netnum;
    if (v6_refused(receiver, impl)) return false;
    // Clearing the item sends an omitted local address as zero, the value show_traps prints as
    // "wildcard".
    tc = trap_conf_item{};
    tc.is_ipv6 = is_v6(receiver) ? 1 : 0;
    tc.trap_address = priv_addr4_of(receiver);
    tc.trap_address6 = priv_addr6_of(receiver);
    tc.trap_port = TRAPPORT;
    if (pcmd->nargs > 1) {
        // Tested before the cast to 16 bits, which would turn 65536 into port 0; 65535 still
        // passes.
        if (pcmd->argval[1].uval > 0xffff) {
            std::fprintf(stderr, "***Port %s is out of range\n", pcmd->argval[1].string);
            return false;
        }
        tc.trap_port = std::uint16_t(pcmd->argval[1].uval);
    }
    if (pcmd->nargs > 2) {
        const sockaddr_u& local = pcmd->argval[2].netnum;
        // One is_ipv6 flag describes both addresses in the item, so they must share a family.
        if (is_v6(local) != is_v6(receiver)) {
            std::fprintf(stderr, "***Cannot mix IPv4 and IPv6 addresses\n");
            return false;
        }
        tc.local_address = priv_addr4_of(local);
        tc.local_address6 = priv_addr6_of(local);
    }
    return true;
}

void do_addclr_trap(parsed_cmd* pcmd, FILE* fp, int reqcode) {
    (void)with_impl_retry([&](int impl) {
        trap_conf_item tc{};
        // ERR_LOCAL leaves the callback before anything goes to the daemon.
        if (!trap_item(pcmd, impl, tc)) return ERR_LOCAL;
        item_buffer items(impl);
        items.add(tc);
        return change_request(impl, reqcode, items, int(trap_conf_item::size), fp);
    });
}

// True when all octets are zero, the unspecified IPv6 address.
bool zero_v6(const ipv6_octets& a) {
    for (std::uint8_t o : a)
        if (o != 0) return false;
    return true;
}

} // namespace

void show_traps(const reply& r, FILE* fp) {
    if (!checkitems(r.count, fp)) return;
    // Either layout is accepted, the older size being tried when the current one does not match.
    // traps asks with the current size, so accept has already padded shorter items with zeros to
    // that length.
    if (!checkitemsize(r.size, int(trap_info_item::size)) &&
        !checkitemsize(r.size, int(trap_info_item::old_size)))
        return;
    for (int i = 0; i < r.count; ++i) {
        const auto it = priv_decode<trap_info_item>(r.item(i));
        const sockaddr_u receiver = item_addr(it.is_ipv6, it.trap_address, it.trap_address6);
        const sockaddr_u local = item_addr(it.is_ipv6, it.local_address, it.local_address6);
        // The newline in front of all but the first record leaves a blank line between traps.
        std::fprintf(fp, "%saddress %s, port %d\n", i == 0 ? "" : "\n", socktoa(&receiver),
                     int(it.trap_port));
        // The test must use the field of the record's own family, as the other one does not hold
        // its address.
        const bool wildcard = it.is_ipv6 ? zero_v6(it.local_address6) : it.local_address == 0;
        std::fprintf(fp, "interface: %s, ", wildcard ? "wildcard" : socktoa(&local));
        // Configured is tested first, so a trap with both bits set is shown as configured.
        if (it.flags & TRAP_INFO_CONFIGURED)
            std::fprintf(fp, "configured\n");
        else if (it.flags & TRAP_INFO_LOWPRIO)
            std::fprintf(fp, "low priority\n");
        else
            std::fprintf(fp, "normal priority\n");
        std::fprintf(fp, "set for %ld secs, last set %ld secs ago\n", long(it.origtime),
                     long(it.settime));
        std::fprintf(fp, "sequence %d, number of resets %ld\n", int(it.sequence), long(it.resets));
    }
}

void readkeys(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    (void)with_impl_retry([&](int impl) {
        reply r;
        // Signed but without items: the request code alone tells the daemon what to do.
        const int res = doquery(impl, REQ_REREAD_KEYS, 1, 0, 0, {}, r, 0, 4);
        if (res == 0) std::fprintf(fp, "done!\n");
        return res;
    });
}

void trustkey(parsed_cmd* pcmd, FILE* fp) {
    do_trustkey(pcmd, fp, REQ_TRUSTKEY);
}
void untrustkey(parsed_cmd* pcmd, FILE* fp) {
    do_trustkey(pcmd, fp, REQ_UNTRUSTKEY);
}
void requestkey(parsed_cmd* pcmd, FILE* fp) {
    do_changekey(pcmd, fp, REQ_REQUEST_KEY);
}
void controlkey(parsed_cmd* pcmd, FILE* fp) {
    do_changekey(pcmd, fp, REQ_CONTROL_KEY);
}

void traps(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    reply r;
    const int res = with_impl_retry([&](int impl) {
        // r is shared by the attempts. doquery clears it on entry, so nothing from a failed try
        // reaches show_traps.
        return doquery(impl, REQ_TRAPS, 0, 0, 0, {}, r, 0, int(trap_info_item::size));
    });
    if (res == 0) show_traps(r, fp);
}

void addtrap(parsed_cmd* pcmd, FILE* fp) {
    do_addclr_trap(pcmd, fp, REQ_ADD_TRAP);
}
void clrtrap(parsed_cmd* pcmd, FILE* fp) {
    do_addclr_trap(pcmd, fp, REQ_CLR_TRAP);
}

} // namespace quorctl
