// The restriction list and its changes, and the monitor list in whichever
// of its three layouts the daemon answers with.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// One row of a flag table. A bit means something only together with its table, and the order of
// the rows is the order in which flags_text prints the words.
struct flag_word {
    const char* word;
    std::uint16_t bit;
};

// Access flags as this program sends them and as the current daemon lists
// them, and as the older daemon lists them.
constexpr flag_word resflagsV3[] = {
    {"ignore", 0x0001},   {"noserve", 0x0002}, {"notrust", 0x0004}, {"noquery", 0x0040},
    {"nomodify", 0x0080}, {"nopeer", 0x0010},  {"notrap", 0x0100},  {"lptrap", 0x0200},
    {"limited", 0x0020},  {"version", 0x0008}, {"kod", 0x0400},     {"flake", 0x1000},
};
// The same words sit at other bits here: 0x0008 is "noquery" in this table but "version" in
// resflagsV3, so decoding with the wrong table gives plausible but false words.
constexpr flag_word resflagsV2[] = {
    {"ignore", 0x0001},  {"noserve", 0x0002},  {"notrust", 0x0004},
    {"noquery", 0x0008}, {"nomodify", 0x0010}, {"nopeer", 0x0020},
    {"notrap", 0x0040},  {"lptrap", 0x0080},   {"limited", 0x0100},
};
// These bits belong to the separate mflags word. 0x1000 is "interface" here and "flake" in the
// flags of resflagsV3, so the two words must never be merged.
constexpr flag_word resmflags[] = {
    {"ntpport", 0x2000},
    {"interface", 0x1000},
    {"source", 0x4000},
};
// Must stay equal to the "ntpport" row of resmflags, so that what restrict_item sets is listed
// back under the same word.
constexpr std::uint16_t RESM_NTPONLY = 0x2000;
// All words of resmflags and resflagsV3 with their separators come to 125 characters, so the limit
// only bites if the tables grow.
constexpr std::size_t FLAGS_TEXT_MAX = 299;

// The words of the set bits joined by ", ", at most FLAGS_TEXT_MAX
// characters; "none" without any.
std::string flags_text(std::uint16_t mflags, std::uint16_t flags, int impl) {
    std::string text;
    // The separator counts towards the limit, so a word goes in whole or not at all. The return
    // leaves only the current table. For example, mflags 0x2000 with flags 0x0042 gives "ntpport,
    // noserve, noquery" from resflagsV3, but "ntpport, noserve, notrap" from resflagsV2.
    auto add = [&](std::span<const flag_word> table, std::uint16_t bits) {
        for (const flag_word& f : table) {
            if ((bits & f.bit) == 0) continue;
            const std::string piece = (text.empty() ? "" : ", ") + std::string(f.word);
            if (text.size() + piece.size() > FLAGS_TEXT_MAX) return;
            text += piece;
        }
    };
    add(resmflags, mflags);
    if (impl == IMPL_OLD)
        add(resflagsV2, flags);
    else
        add(resflagsV3, flags);
    // Bits without a row in the chosen table are dropped silently, so "none" can also stand for a
    // nonzero word.
    return text.empty() ? "none" : text;
}

bool all_ones(std::uint32_t mask) {
    return mask == 0xffffffffu;
}

// Ones from the top bit down, then only zeros.
bool contiguous(std::span<const std::uint8_t> mask) {
    bool zero_seen = false;
    for (std::uint8_t o : mask) {
        for (int b = 7; b >= 0; --b) {
            const bool one = (o >> b) & 1;
            if (one && zero_seen) return false;
            if (!one) zero_seen = true;
        }
    }
    return true;
}

const flag_word* find_word(std::span<const flag_word> table, const char* w) {
    for (const flag_word& f : table)
        if (std::strcmp(f.word, w) == 0) return &f;
    return nullptr;
}

// The item of restrict, unrestrict and delrestrict; false when the command
// must not be sent (the reasons printed).
bool restrict_item(const parsed_cmd* pcmd, FILE* fp, int reqcode, int impl,
                   restrict_conf_item& cr) {
    // Both addresses are read without a look at nargs, so the command's table entry has to require
    // them; the flag words start at argument 2.
    const sockaddr_u& addr = pcmd->argval[0].netnum;
    const sockaddr_u& mask = pcmd->argval[1].netnum;
    if (is_v6(addr) != is_v6(mask)) {
        std::fprintf(stderr, "***Cannot mix IPv4 and IPv6 addresses\n");
        return false;
    }
    // Depends on impl, so an IPv6 address accepted on the first try can still be refused when the
    // request is retried at implementation 2.
    if (v6_refused(addr, impl)) return false;
    cr = restrict_conf_item{};
    cr.is_ipv6 = is_v6(addr) ? 1 : 0;
    cr.addr = priv_addr4_of(addr);
    cr.mask = priv_addr4_of(mask);
    cr.addr6 = priv_addr6_of(addr);
    cr.mask6 = priv_addr6_of(mask);

    // Errors from here on only clear ok, so that one run reports every bad flag and a bad mask
    // together.
    bool ok = true;
    for (int i = 2; i < pcmd->nargs; ++i) {
        const char* w = pcmd->argval[i].string;
        // Tested before the table because it goes into mflags, not flags. It is also accepted for
        // REQ_UNRESTRICT, which refuses the words of resflagsV3.
        if (std::strcmp(w, "ntpport") == 0) {
            cr.mflags |= RESM_NTPONLY;
        } else if (const flag_word* f = find_word(resflagsV3, w)) {
            if (reqcode == REQ_UNRESTRICT) {
                std::fprintf(fp, "Flag %s inappropriate\n", w);
                ok = false;
            } else {
                cr.flags |= f->bit;
            }
        } else {
            std::fprintf(fp, "Unknown flag %s\n", w);
            ok = false;
        }
    }

    if (!cr.is_ipv6) {
        if (cr.addr == 0) {
            cr.mask = 0; // the default entry
        } else {
            std::uint8_t m[4];
            // cr.mask is a number, while contiguous() reads octets from the top: htonl lays
            // 0xffff0000 out in memory as ff ff 00 00 on any host. numtoa takes the same
            // network-order value.
            const std::uint32_t net = htonl(cr.mask);
            std::memcpy(m, &net, sizeof m);
            if (!contiguous(m)) {
                std::fprintf(fp, "Invalid mask %s\n", numtoa(net));
                ok = false;
            }
        }
    } else if (!contiguous(cr.mask6)) {
        std::fprintf(fp, "Invalid mask %s\n", socktoa(&mask));
        ok = false;
    }
    // On false, cr may be partly filled and must not be sent.
    return ok;
}

void do_restrict(parsed_cmd* pcmd, FILE* fp, int reqcode) {
    (void)with_impl_retry([&](int impl) {
        // The item is built anew on each try, because both its encoding and the IPv6 refusal
        // depend on impl. ERR_LOCAL is not INFO_ERR_IMPL, so a refused command ends here without a
        // retry.
        restrict_conf_item cr{};
        if (!restrict_item(pcmd, fp, reqcode, impl, cr)) return ERR_LOCAL;
        item_buffer items(impl);
        items.add(cr);
        reply r;
        // The first 1 asks for a signed request, the second is the item count.
        const int res = doquery(impl, reqcode, 1, 1, items.size(), items.bytes(), r, 0,
                                int(restrict_conf_item::size));
        if (res == 0) std::fprintf(fp, "done!\n");
        return res;
    });
}

// ---- the monitor list ----

constexpr int NO_VERSION = -1;

// The only layout with a local address, which is printed as a number, while the remote one goes
// through nntohost and is cut to 22 characters.
void monlist_layout1(const reply& r, const parsed_cmd* pcmd, FILE* fp) {
    std::fprintf(
        fp, "remote address          port local address      count m ver rstr avgint  lstint\n");
    std::fprintf(fp, "%s\n", std::string(79, '=').c_str());
    for (int i = 0; i < r.count; ++i) {
        const auto m = priv_decode<info_monitor_1>(r.item(i));
        if (!family_passes(pcmd, m.is_ipv6 != 0)) continue;
        const sockaddr_u remote = item_addr(m.is_ipv6, m.addr, m.addr6);
        const sockaddr_u local = item_addr(m.is_ipv6, m.daddr, m.daddr6);
        std::fprintf(fp, "%-22.22s %5d ", nntohost(&remote), int(m.port));
        std::fprintf(fp, "%-15s %8lu %1u %1u %6lx %6lu %7lu\n", socktoa(&local),
                     (unsigned long)m.count, unsigned(m.mode), unsigned(m.version),
                     (unsigned long)m.restr, (unsigned long)m.avg_int, (unsigned long)m.last_int);
    }
}

void monlist_layout2(const reply& r, const parsed_cmd* pcmd, FILE* fp) {
    std::fprintf(fp, "     address               port     count mode ver rstr avgint  lstint\n");
    std::fprintf(fp, "%s\n", std::string(79, '=').c_str());
    for (int i = 0; i < r.count; ++i) {
        const auto m = priv_decode<info_monitor>(r.item(i));
        if (!family_passes(pcmd, m.is_ipv6 != 0)) continue;
        const sockaddr_u a = item_addr(m.is_ipv6, m.addr, m.addr6);
        std::fprintf(fp, "%-25.25s %5u %9lu %4u %2u %9lx %9lu %9lu\n", nntohost(&a),
                     unsigned(m.port), (unsigned long)m.count, unsigned(m.mode),
                     unsigned(m.version), (unsigned long)m.restr, (unsigned long)m.avg_int,
                     (unsigned long)m.last_int);
    }
}

// Takes no pcmd, so it lists every item whatever the arguments. Its last two columns are lasttime
// and firsttime, not the avg_int and last_int of the other layouts.
void monlist_layout3(const reply& r, FILE* fp) {
    std::fprintf(fp, "     address          port     count  mode version  lasttime firsttime\n");
    std::fprintf(fp, "%s\n", std::string(70, '=').c_str());
    for (int i = 0; i < r.count; ++i) {
        const auto m = priv_decode<old_info_monitor>(r.item(i));
        const sockaddr_u a = item_addr(m.is_ipv6, m.addr, m.addr6);
        std::fprintf(fp, "%-20.20s %5u %9lu %4u   %3u %9lu %9lu\n", nntohost(&a), unsigned(m.port),
                     (unsigned long)m.count, unsigned(m.mode), unsigned(m.version),
                     (unsigned long)m.lasttime, (unsigned long)m.firsttime);
    }
}

} // namespace

// impl must be the implementation the answer was obtained with, since flags_text picks its table
// by it.
void show_reslist(const reply& r, const parsed_cmd* pcmd, int impl, FILE* fp) {
    if (!checkitems(r.count, fp)) return;
    if (!checkitemsize(r.size, int(restrict_list_item::size)) &&
        !checkitemsize(r.size, int(restrict_list_item::old_size)))
        return;
    std::fprintf(fp, "   address          mask            count        flags\n");
    std::fprintf(fp, "%s\n", std::string(69, '=').c_str());
    for (int i = 0; i < r.count; ++i) {
        const auto rl = priv_decode<restrict_list_item>(r.item(i));
        const bool v6 = rl.is_ipv6 != 0;
        if (!family_passes(pcmd, v6)) continue;
        const sockaddr_u addr = item_addr(rl.is_ipv6, rl.addr, rl.addr6);
        const sockaddr_u mask = item_addr(rl.is_ipv6, rl.mask, rl.mask6);
        const char* addrtext = (v6 || all_ones(rl.mask)) ? nntohost(&addr) : socktoa(&addr);
        const std::string flags = flags_text(rl.mflags, rl.flags, impl);
        std::fprintf(fp, "%-15.15s ", addrtext);
        std::fprintf(fp, "%-15.15s %9lu  %s\n", socktoa(&mask), (unsigned long)rl.count,
                     flags.c_str());
    }
}

void show_monlist(const reply& r, const parsed_cmd* pcmd, FILE* fp) {
    if (!checkitems(r.count, fp)) return;
    // The layout is the one the daemon sent, whatever the items were padded to.
    switch (r.sent_size) {
    // Old and full sizes share a display because items are decoded at the padded stride. The sizes
    // are case labels, so they must all differ for this to compile.
    case int(info_monitor_1::size):
    case int(info_monitor_1::old_size):
        monlist_layout1(r, pcmd, fp);
        return;
    case int(info_monitor::size):
    case int(info_monitor::old_size):
        monlist_layout2(r, pcmd, fp);
        return;
    case int(old_info_monitor::size):
        monlist_layout3(r, fp);
        return;
    default:
        (void)checkitemsize(r.sent_size, int(info_monitor::size));
    }
}

void reslist(parsed_cmd* pcmd, FILE* fp) {
    reply r;
    int impl = 0;
    // The lambda may run twice; impl then keeps the value of the last try, the one that filled r.
    const int res = with_impl_retry([&](int i) {
        impl = i;
        return doquery(i, REQ_GET_RESTRICT, 0, 0, 0, {}, r, 0, int(restrict_list_item::size));
    });
    if (res == 0) show_reslist(r, pcmd, impl, fp);
}

void new_restrict(parsed_cmd* pcmd, FILE* fp) {
    do_restrict(pcmd, fp, REQ_RESADDFLAGS);
}
void unrestrict(parsed_cmd* pcmd, FILE* fp) {
    do_restrict(pcmd, fp, REQ_RESSUBFLAGS);
}
void delrestrict(parsed_cmd* pcmd, FILE* fp) {
    // The names cross over: delrestrict sends REQ_UNRESTRICT, while the unrestrict command sends
    // REQ_RESSUBFLAGS.
    do_restrict(pcmd, fp, REQ_UNRESTRICT);
}

void monlist(parsed_cmd* pcmd, FILE* fp) {
    const long v = pcmd->nargs > 0 ? pcmd->argval[0].ival : NO_VERSION;
    // No argument or 1 asks for the newer list first; any other number goes straight to
    // REQ_MON_GETLIST.
    const bool layout1 = v == 1 || v == NO_VERSION;
    // The mask has one bit per result code. INFO_ERR_REQ is an expected answer only when the
    // fallback below can follow, so both tests of nargs must agree.
    const int quiet = pcmd->nargs == 0 ? (1 << INFO_ERR_REQ) : 0;
    reply r;
    int res = with_impl_retry([&](int impl) {
        return layout1 ? doquery(impl, REQ_MON_GETLIST_1, 0, 0, 0, {}, r, quiet,
                                 int(info_monitor_1::size))
                       : doquery(impl, REQ_MON_GETLIST, 0, 0, 0, {}, r, 0, int(info_monitor::size));
    });
    // Only a plain monlist falls back; with an explicit 1 the error stands. The second query
    // starts at whatever implementation the first one left in xport.impl_ver.
    if (res == INFO_ERR_REQ && pcmd->nargs == 0) {
        res = with_impl_retry([&](int impl) {
            return doquery(impl, REQ_MON_GETLIST, 0, 0, 0, {}, r, 0, int(info_monitor::size));
        });
    }
    if (res == 0) show_monlist(r, pcmd, fp);
}

} // namespace quorctl
