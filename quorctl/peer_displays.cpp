// The association displays: the list, the summary table in two flag
// styles, the detail record and the counters of one to four associations.
#include <algorithm>

#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// Accepted sizes: the current one is checked first, then the older one.
bool size_accepted(int size, std::size_t current, std::size_t older) {
    // The older size is compared only when the current one does not match.
    return checkitemsize(size, int(current)) || checkitemsize(size, int(older));
}

// An empty reply fails before its size is looked at. The displays call this first, so a refused
// reply prints no heading.
template <typename Item> bool items_ok(const reply& r, FILE* fp) {
    return checkitems(r.count, fp) && size_accepted(r.size, Item::size, Item::old_size);
}

char plain_flag(const peer_summary_item& p) {
    // The system peer mark takes precedence over the mode, which then does not show.
    if (p.flags & INFO_FLAG_SYSPEER) return '*';
    switch (p.hmode) {
    case MODE_ACTIVE:
        return '+';
    case MODE_PASSIVE:
        return '-';
    case MODE_CLIENT:
        return '=';
    case MODE_BROADCAST:
        return '^';
    case MODE_BCLIENT:
        return '~';
    default:
        return ' ';
    }
}

char dm_flag(const peer_summary_item& p) {
    if (p.flags & INFO_FLAG_SYSPEER) return '*';
    // The flags can be set together, so the order decides: a peer with both the shortlist and the
    // candidate bit shows "+", not ".".
    if (p.flags & INFO_FLAG_SHORTLIST) return '+';
    if (p.flags & INFO_FLAG_SEL_CANDIDATE) return '.';
    return ' ';
}

// Completes a line the caller has begun, newline included. Bits without a word in the table are
// passed over, so such a value alone leaves the list blank and not "none".
void print_pflag(FILE* fp, unsigned flags) {
    if (flags == 0) {
        std::fprintf(fp, " none\n");
        return;
    }
    const char* sep = "";
    if (flags & INFO_FLAG_SYSPEER) {
        std::fprintf(fp, " system_peer");
        sep = ",";
    }
    static constexpr struct {
        unsigned bit;
        const char* word;
    } words[] = {
        {INFO_FLAG_CONFIG, "config"},           {INFO_FLAG_REFCLOCK, "refclock"},
        {INFO_FLAG_AUTHENTIC, "auth"},          {INFO_FLAG_PREFER, "prefer"},
        {INFO_FLAG_IBURST, "iburst"},           {INFO_FLAG_BURST, "burst"},
        {INFO_FLAG_SEL_CANDIDATE, "candidate"}, {INFO_FLAG_SHORTLIST, "shortlist"},
    };
    for (const auto& w : words) {
        if ((flags & w.bit) == 0) continue;
        // The separator is empty before the first word and a comma afterwards, giving " config,
        // auth".
        std::fprintf(fp, "%s %s", sep, w.word);
        sep = ",";
    }
    std::fprintf(fp, "\n");
}

// Eight filter values in two rows of four under their label.
template <typename Print> void filter_line(FILE* fp, const char* label, Print&& print) {
    std::fprintf(fp, "%s", label);
    for (int i = 0; i < int(PRIV_FILTER_STAGES); ++i) {
        print(i);
        // The break comes after the fourth value; the indent matches the 14-character labels, so
        // both rows line up.
        if (i == 3) std::fprintf(fp, "\n              ");
    }
    std::fprintf(fp, "\n");
}

void printpeer(const peer_info_item& pp, FILE* fp) {
    const sockaddr_u src = item_addr(pp.is_ipv6, pp.srcadr, pp.srcadr6);
    const sockaddr_u dst = item_addr(pp.is_ipv6, pp.dstadr, pp.dstadr6);
    std::fprintf(fp, "remote %s, local %s\n", socktoa(&src), socktoa(&dst));
    std::fprintf(fp, "hmode %s, pmode %s, stratum %d, precision %d\n", modetoa(pp.hmode),
                 modetoa(pp.pmode), pp.stratum, pp.precision);
    // The two leap bits are printed as binary digits, the higher one first: 2 shows as 10 and 3 as
    // 11.
    std::fprintf(fp, "leap %c%c, refid [%s], rootdistance %s, rootdispersion %s\n",
                 pp.leap & 0x2 ? '1' : '0', pp.leap & 0x1 ? '1' : '0',
                 refid_string(pp.refid, pp.stratum), fptoa(sfp(pp.rootdelay), 5),
                 dofptoa(pp.rootdispersion, 0, 5, 0));
    std::fprintf(fp, "ppoll %d, hpoll %d, keyid %lu, version %d, association %u\n", pp.ppoll,
                 pp.hpoll, (unsigned long)pp.keyid, pp.version, unsigned(pp.associd));
    // reach is a bit pattern and is shown in octal: 255 prints as 377.
    std::fprintf(fp, "reach %03o, unreach %d, flash 0x%04x, ", pp.reach, pp.unreach,
                 unsigned(pp.flash2));
    std::fprintf(fp, "boffset %s, ttl/mode %d\n", fptoa(pp.estbdelay, 5), pp.ttl);
    std::fprintf(fp, "timer %lds, flags", (long)pp.timer);
    // Ends the line left open by the timer output.
    print_pflag(fp, pp.flags);
    std::fprintf(fp, "reference time:      %s\n", prettydate(&pp.reftime));
    std::fprintf(fp, "originate timestamp: %s\n", prettydate(&pp.org));
    std::fprintf(fp, "receive timestamp:   %s\n", prettydate(&pp.rec));
    std::fprintf(fp, "transmit timestamp:  %s\n", prettydate(&pp.xmt));
    filter_line(fp, "filter delay: ", [&](int i) {
        // Width and precision of 8 both pad and cut the text, which keeps the four columns
        // aligned.
        std::fprintf(fp, " %-8.8s", fptoa(pp.filtdelay[i], 5));
    });
    filter_line(fp, "filter offset:", [&](int i) {
        std::fprintf(fp, " %-8.8s", mfptoa(pp.filtoffset[i].seconds, pp.filtoffset[i].fraction, 6));
    });
    filter_line(fp, "filter order: ", [&](int i) { std::fprintf(fp, " %-8d", pp.order[i]); });
    std::fprintf(fp, "offset %s, delay %s, error bound %s, filter error %s\n",
                 mfptoa(pp.offset.seconds, pp.offset.fraction, 6), fptoa(pp.delay, 5),
                 dofptoa(pp.dispersion, 0, 5, 0), dofptoa(pp.selectdisp, 0, 5, 0));
}

void print_peerstats(const peer_stats_item& pp, bool more, FILE* fp) {
    const sockaddr_u src = item_addr(pp.is_ipv6, pp.srcadr, pp.srcadr6);
    const sockaddr_u dst = item_addr(pp.is_ipv6, pp.dstadr, pp.dstadr6);
    std::fprintf(fp, "remote host:          %s\n", nntohost(&src));
    std::fprintf(fp, "local interface:      %s\n", socktoa(&dst));
    std::fprintf(fp, "time last received:   %lus\n", (unsigned long)pp.timereceived);
    std::fprintf(fp, "time until next send: %lus\n", (unsigned long)pp.timetosend);
    std::fprintf(fp, "reachability change:  %lus\n", (unsigned long)pp.timereachable);
    std::fprintf(fp, "packets sent:         %lu\n", (unsigned long)pp.sent);
    std::fprintf(fp, "packets received:     %lu\n", (unsigned long)pp.processed);
    std::fprintf(fp, "bad authentication:   %lu\n", (unsigned long)pp.badauth);
    std::fprintf(fp, "bogus origin:         %lu\n", (unsigned long)pp.bogusorg);
    std::fprintf(fp, "duplicate:            %lu\n", (unsigned long)pp.oldpkt);
    std::fprintf(fp, "bad dispersion:       %lu\n", (unsigned long)pp.seldisp);
    std::fprintf(fp, "bad reference time:   %lu\n", (unsigned long)pp.selbroken);
    std::fprintf(fp, "candidate order:      %u\n", unsigned(pp.candidate));
    if (more) std::fprintf(fp, "\n");
    std::fprintf(fp, "flags:\t");
    print_pflag(fp, pp.flags);
}

// The request items of showpeer and pstats, one per address argument;
// false when an IPv6 address meets a daemon of implementation 2.
bool peer_list_items(const parsed_cmd* pcmd, int impl, item_buffer& items) {
    // Arguments beyond MAXARGS are ignored, which keeps the index within argval.
    for (int i = 0; i < pcmd->nargs && i < MAXARGS; ++i) {
        const sockaddr_u& a = pcmd->argval[i].netnum;
        if (v6_refused(a, impl)) return false;
        // Zeroed so that fields not set below are sent as 0.
        peer_list_item pl{};
        pl.addr = priv_addr4_of(a);
        // The port is that of the host openhost connected to, not one given with the argument. It
        // is stored there in network order and converted here.
        pl.port = ntohs(xport.s_port);
        pl.is_ipv6 = is_v6(a) ? 1 : 0;
        pl.addr6 = priv_addr6_of(a);
        items.add(pl);
    }
    return true;
}

// A request without items and its reply, with the implementation retry.
int plain_query(int reqcode, int esize, reply& r) {
    // Sent unsigned. r is shared by both attempts, but doquery clears it on entry, so a failed try
    // leaves nothing behind.
    return with_impl_retry(
        [&](int impl) { return doquery(impl, reqcode, 0, 0, 0, {}, r, 0, esize); });
}

// showpeer and pstats: the items built again for each implementation.
int peer_query(const parsed_cmd* pcmd, int reqcode, int esize, reply& r) {
    return with_impl_retry([&](int impl) {
        // The buffer depends on the implementation, so it cannot be reused for the next try.
        item_buffer items(impl);
        // An address refused for this implementation ends the query before anything is sent.
        if (!peer_list_items(pcmd, impl, items)) return ERR_LOCAL;
        return doquery(impl, reqcode, 0, items.count(), items.size(), items.bytes(), r, 0, esize);
    });
}

} // namespace

void show_peerlist(const reply& r, const parsed_cmd* pcmd, FILE* fp) {
    if (!items_ok<peer_list_item>(r, fp)) return;
    for (int i = 0; i < r.count; ++i) {
        const auto pl = priv_decode<peer_list_item>(r.item(i));
        // Records of the family the user did not ask for are skipped after decoding; the daemon
        // has sent them all.
        if (!family_passes(pcmd, pl.is_ipv6 != 0)) continue;
        const sockaddr_u a = item_addr(pl.is_ipv6, pl.addr, pl.addr6);
        std::fprintf(fp, "%-9s %s\n", modetoa(pl.hmode), nntohost(&a));
    }
}

// Prints one line per association; dmstyle changes only the mark in the first column.
void show_peers(const reply& r, const parsed_cmd* pcmd, FILE* fp, bool dmstyle) {
    if (!items_ok<peer_summary_item>(r, fp)) return;
    std::fprintf(fp, "     remote           local      st poll reach  delay   offset    disp\n");
    std::fprintf(fp, "=======================================================================\n");
    for (int i = 0; i < r.count; ++i) {
        const auto ps = priv_decode<peer_summary_item>(r.item(i));
        if (!family_passes(pcmd, ps.is_ipv6 != 0)) continue;
        const char c = dmstyle ? dm_flag(ps) : plain_flag(ps);
        // Takes the smaller of the two poll exponents as signed octets and holds it between 3 and
        // 17: 6 and 10 print as 64 seconds, while 0 or 0xFF (read as -1) prints as 8. The limit
        // also keeps the shift below in range.
        const int poll = std::clamp(std::min<int>(int8_t(ps.hpoll), int8_t(ps.ppoll)), 3, 17);
        const sockaddr_u src = item_addr(ps.is_ipv6, ps.srcadr, ps.srcadr6);
        const sockaddr_u dst = item_addr(ps.is_ipv6, ps.dstadr, ps.dstadr6);
        // Names are cut to 15 characters so that long ones do not push the columns aside.
        std::fprintf(fp, "%c%-15.15s ", c, nntohost(&src));
        std::fprintf(fp, "%-15.15s %2u %4d  %3o %7.7s %9.9s %7.7s\n", socktoa(&dst),
                     unsigned(ps.stratum), 1 << poll, unsigned(ps.reach), fptoa(ps.delay, 5),
                     mfptoa(ps.offset.seconds, ps.offset.fraction, 6),
                     dofptoa(ps.dispersion, 0, 5, 0));
    }
}

void show_peerinfo(const reply& r, FILE* fp) {
    if (!items_ok<peer_info_item>(r, fp)) return;
    for (int i = 0; i < r.count; ++i) {
        // A blank line separates the records and does not follow the last one.
        if (i > 0) std::fprintf(fp, "\n");
        printpeer(priv_decode<peer_info_item>(r.item(i)), fp);
    }
}

void show_peerstats(const reply& r, FILE* fp) {
    if (!items_ok<peer_stats_item>(r, fp)) return;
    for (int i = 0; i < r.count; ++i)
        print_peerstats(priv_decode<peer_stats_item>(r.item(i)), i + 1 < r.count, fp);
}

void peerlist(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    // The reply points into the shared packet buffer, so it is printed before another query can
    // run.
    if (plain_query(REQ_PEER_LIST, peer_list_item::size, r) == 0) show_peerlist(r, pcmd, fp);
}

void peers(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    if (plain_query(REQ_PEER_LIST_SUM, peer_summary_item::size, r) == 0)
        show_peers(r, pcmd, fp, false);
}

void dmpeers(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    // The same request as peers; the two commands differ only in how the flags are shown.
    if (plain_query(REQ_PEER_LIST_SUM, peer_summary_item::size, r) == 0)
        show_peers(r, pcmd, fp, true);
}

void showpeer(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    // The addresses to look up travel as request items, and a failed query prints no records.
    if (peer_query(pcmd, REQ_PEER_INFO, peer_info_item::size, r) == 0) show_peerinfo(r, fp);
}

void peerstats(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    if (peer_query(pcmd, REQ_PEER_STATS, peer_stats_item::size, r) == 0) show_peerstats(r, fp);
}

} // namespace quorctl
