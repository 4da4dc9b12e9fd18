// The peers table: one line per association with its remote, reference
// (or, in the opeers flavour, local) address, stratum, type, poll, reach
// and the clock filter's delay, offset and jitter or dispersion.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quorquery.h"

namespace quorquery {

// print_table raises maxhostlen before it prints a row, and doprintpeers reads it for the server
// column, so the measuring has to come first.
peers_state peersstate;

namespace {

// Indexed directly by the select code: code 6 picks '*' and code 4 picks '+'. The order of the
// characters is the mapping, so none may be moved or dropped.
constexpr const char flash3[] = " x.-+#*o"; // by select code, version 2 and later
constexpr const char flash2[] = " .+*";     // by select code bits 0-1, version 1

// The column positions here match the widths in doprintpeers' final fprintf; change both together.
// The two flavours differ in the second address column and in the last column.
constexpr const char* PEERS_HEADER =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n";
constexpr const char* OPEERS_HEADER =
    "     remote           local      st t when poll reach   delay   offset    disp\n";

// The largest poll exponent shown; the daemon's own stops at 17.
constexpr long MAX_POLL_EXPONENT = 62;

bool is_multicast(const sockaddr_u* a) {
    // IN_MULTICAST tests a host-order value, while sin_addr is stored in network order, hence the
    // ntohl.
    if (a->sa.sa_family == AF_INET) return IN_MULTICAST(ntohl(a->sa4.sin_addr.s_addr));
    if (a->sa.sa_family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&a->sa6.sin6_addr);
    return false;
}

const char* lfptoms(const lfp& v, short ndec) {
    return mfptoms(v.seconds, v.fraction, ndec);
}

// The reference identifier as the peers table shows it.
std::optional<std::string> refid_text(const char* value) {
    // Up to four characters count as a literal identifier, and anything longer must decode as an
    // address. An empty value gives an empty string and an undecodable one gives nullopt; both
    // leave the column blank.
    const std::size_t len = std::strlen(value);
    if (len == 0) return std::string();
    if (len <= 4) {
        // Starting from zero pads short text: a three-character value leaves the fourth byte zero.
        // The bytes keep their order in memory, so no byte swap is applied.
        std::uint32_t word = 0;
        std::memcpy(&word, value, len);
        return std::string(refid_str(word, 1));
    }
    sockaddr_u addr{};
    if (!decode_addr(value, &addr)) return std::nullopt;
    if (sockaddr_is_unspecified(&addr)) return std::string("0.0.0.0");
    if (is_refclock_addr(&addr)) return std::string(refnumtoa(&addr));
    return std::string(socktoa(&addr));
}

// What one association's variables say, as far as the row needs it.
struct peer_row {
    sockaddr_u srcadr{};
    sockaddr_u dstadr{};
    // Set only once dstadr has decoded; without it doprintpeers names the server by the current
    // host instead of the local address.
    bool have_dstadr = false;
    std::optional<std::string> srchost;
    std::optional<std::string> reftext;
    // Class of the local address, which type_of falls back on for modes it doesn't list. It stays
    // '?' when no dstadr decodes.
    char type = '?';
    long hmode = 0;
    unsigned long stratum = 0;
    long hpoll = 0;
    long ppoll = 0;
    unsigned long reach = 0;
    lfp delay{};
    lfp offset{};
    lfp jitter{};
    // Tells a received jitter from the zero default, so that the last column can fall back on the
    // dispersion.
    bool have_jitter = false;
    lfp disp{};
    lfp rec{};
    lfp reftime{};
};

// Stores one variable in the row, in whatever order they arrive. Unknown names are ignored, and
// nothing here depends on another item having come first except the port, which is written into
// srcadr.
void take_item(peer_row& row, peer_flavour flavour, const char* name, const char* value) {
    const bool peers = flavour == peer_flavour::peers;
    if (std::strcmp(name, "srcadr") == 0 || std::strcmp(name, "peeradr") == 0) {
        if (!decode_addr(value, &row.srcadr))
            std::fprintf(stderr, "malformed %s=%s\n", name, value);
    } else if (std::strcmp(name, "srchost") == 0) {
        // The first and last characters are the enclosing quotes and are dropped. At least three
        // are required, so an empty quoted name doesn't hide the address that is otherwise
        // printed.
        const std::size_t len = std::strlen(value);
        if (peers && len >= 3 && len <= 255) row.srchost = std::string(value + 1, len - 2);
    } else if (std::strcmp(name, "dstadr") == 0) {
        if (decode_addr(value, &row.dstadr)) {
            row.have_dstadr = true;
            row.type = decodeaddrtype(&row.dstadr);
            // In the opeers flavour the second column holds the local address, so it is filled
            // here and refid is skipped below.
            if (!peers) row.reftext = std::string(trunc_left(socktoa(&row.dstadr), 15));
        }
    } else if (std::strcmp(name, "hmode") == 0) {
        (void)decodeint(value, &row.hmode);
    } else if (std::strcmp(name, "refid") == 0) {
        if (peers) row.reftext = refid_text(value);
    } else if (std::strcmp(name, "stratum") == 0) {
        (void)decodeuint(value, &row.stratum);
    } else if (std::strcmp(name, "hpoll") == 0) {
        // A negative exponent is replaced by 3, which shows as a poll interval of 8 seconds.
        if (decodeint(value, &row.hpoll) && row.hpoll < 0) row.hpoll = 3;
    } else if (std::strcmp(name, "ppoll") == 0) {
        if (decodeint(value, &row.ppoll) && row.ppoll < 0) row.ppoll = 3;
    } else if (std::strcmp(name, "reach") == 0) {
        (void)decodeuint(value, &row.reach);
    } else if (std::strcmp(name, "delay") == 0) {
        (void)decodetime(value, &row.delay);
    } else if (std::strcmp(name, "offset") == 0) {
        (void)decodetime(value, &row.offset);
    } else if (std::strcmp(name, "jitter") == 0) {
        // The opeers flavour never takes jitter, so its last column is always the dispersion, as
        // its header says.
        if (peers && decodetime(value, &row.jitter)) row.have_jitter = true;
    } else if (std::strcmp(name, "rootdisp") == 0 || std::strcmp(name, "dispersion") == 0) {
        (void)decodetime(value, &row.disp);
    } else if (std::strcmp(name, "rec") == 0) {
        (void)decodets(value, &row.rec);
    } else if (std::strcmp(name, "reftime") == 0) {
        // A zero reftime is what when() treats as absent, so a value that fails to decode must not
        // leave anything else behind.
        if (!decodets(value, &row.reftime)) row.reftime = lfp{0, 0};
    } else if (std::strcmp(name, "srcport") == 0 || std::strcmp(name, "peerport") == 0) {
        unsigned long port = 0;
        if (decodeuint(value, &port) && port <= 0xffff) set_port(&row.srcadr, port);
    }
}

// Call this only after all items are taken, since it combines hmode with srcadr. In mode 3 the
// order of the tests decides: reference clock, then unspecified, then multicast, and plain unicast
// last.
char type_of(const peer_row& row) {
    switch (row.hmode) {
    case 1:
        return 's';
    case 2:
        return 'S';
    case 3:
        if (is_refclock_addr(&row.srcadr)) return 'l';
        if (sockaddr_is_unspecified(&row.srcadr)) return 'p';
        if (is_multicast(&row.srcadr)) return 'a';
        return 'u';
    case 5:
        return is_multicast(&row.srcadr) ? 'M' : 'B';
    case 6:
        return 'b';
    default:
        return row.type; // the local address's class
    }
}

} // namespace

// Seconds since the last packet, or since reftime when rec is zero. With neither it returns 0,
// which prettyinterval shows as "-". Only the seconds are tested, not the fraction.
long when(const lfp* ts, const lfp* rec, const lfp* reftime) {
    const lfp* lasttime = nullptr;
    if (rec->seconds != 0)
        lasttime = rec;
    else if (reftime->seconds != 0)
        lasttime = reftime;
    else
        return 0;
    // Both sides are widened to signed 64 bits, so a timestamp later than ts gives a negative
    // difference, also shown as "-", rather than wrapping.
    return long(std::int64_t(ts->seconds) - std::int64_t(lasttime->seconds));
}

// Picks the unit so the text stays short, rounding at each step. 2048 prints as "2048", but 2049
// becomes (2049 + 29) / 60 = "34m". 301 minutes become "5h" and 97 hours "4d". Each step works on
// the already rounded result of the one before.
const char* prettyinterval(char* buf, std::size_t cb, long diff) {
    if (diff <= 0) {
        std::snprintf(buf, cb, "-");
        return buf;
    }
    if (diff <= 2048) {
        std::snprintf(buf, cb, "%ld", diff);
        return buf;
    }
    diff = (diff + 29) / 60;
    if (diff <= 300) {
        std::snprintf(buf, cb, "%ldm", diff);
        return buf;
    }
    diff = (diff + 29) / 60;
    if (diff <= 96) {
        std::snprintf(buf, cb, "%ldh", diff);
        return buf;
    }
    diff = (diff + 11) / 24;
    std::snprintf(buf, cb, "%ldd", diff);
    return buf;
}

char decodeaddrtype(const sockaddr_u* sock) {
    if (sock->sa.sa_family == AF_INET) {
        const std::uint32_t a = ntohl(sock->sa4.sin_addr.s_addr);
        if (IN_MULTICAST(a)) return 'm';
        if ((a & 0xff) == 0xff) return 'b';
        if (a == 0x7f000001) return 'l';
        if ((a & 0xffffffe0u) == 0) return '-';
        return 'u';
    }
    if (sock->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_MULTICAST(&sock->sa6.sin6_addr) ? 'm' : 'u';
    return '-';
}

// Returns 1 even when the family filter drops the row, because print_table ends its walk on 0.
int doprintpeers(peer_flavour flavour, associd_t associd, int rstatus, std::size_t datalen,
                 const char* data, FILE* fp, int af) {
    (void)associd;
    lfp ts{};
    get_systime(&ts);

    peer_row row;
    char* name = nullptr;
    char* value = nullptr;
    while (nextvar(&datalen, &data, &name, &value)) {
        if (value == nullptr) continue;
        take_item(row, flavour, name, value);
    }

    const char type = type_of(row);
    const unsigned select =
        CTL_PEER_STATVAL(static_cast<std::uint16_t>(rstatus)) & CTL_PST_SEL_MASK;
    // Version 1 packets have only two select bits in use, so the mask keeps the index inside the
    // shorter string.
    const char c = xport.pktversion > 1 ? flash3[select] : flash2[select & 0x3];
    // The smaller exponent of the two sides wins: hpoll 6 and ppoll 10 give 1 << 6 = 64 seconds.
    // The clamp keeps the shift defined whatever the daemon sent.
    const long exponent = std::clamp(std::min(row.hpoll, row.ppoll), 0L, MAX_POLL_EXPONENT);
    const long poll_sec = 1L << exponent;

    // The filter needs srcadr, so it can run only after the items are parsed, but it must precede
    // the first output or a partial line would remain.
    if (af != 0 && row.srcadr.sa.sa_family != af) return 1;

    if (numhosts() > 1) {
        const int width = std::min(peersstate.maxhostlen, 127);
        const char* server = nullptr;
        if (flavour == peer_flavour::peers && row.have_dstadr)
            server = nntohost_col(&row.dstadr, std::size_t(width), true);
        else if (xport.currenthostisnum)
            server = trunc_left(xport.currenthost.c_str(), std::size_t(width));
        else
            server = xport.currenthost.c_str();
        std::fprintf(fp, "%-*s ", width, server);
    }

    const char* remote = row.srchost ? row.srchost->c_str() : nntohost(&row.srcadr);
    std::fprintf(fp, "%c%-15.15s ", c, remote);
    std::size_t shown = 0;
    if (row.reftext) {
        char vis[4 * 256 + 1];
        atoascii(row.reftext->c_str(), row.reftext->size(), vis, sizeof vis);
        std::fputs(vis, fp);
        shown = std::strlen(vis);
    }
    // Padding counts the visible text, which can be longer than the raw text, so the following
    // columns line up whenever it fits in 15 characters.
    for (; shown < 15; ++shown)
        std::putc(' ', fp);

    char whenbuf[24];
    char pollbuf[24];
    // Reach is a bit register printed in octal: 255, eight set bits, shows as 377.
    std::fprintf(fp, " %2ld %c %4.4s %4.4s  %3lo  %7.7s %8.7s %7.7s\n", long(row.stratum), type,
                 prettyinterval(whenbuf, sizeof whenbuf, when(&ts, &row.rec, &row.reftime)),
                 prettyinterval(pollbuf, sizeof pollbuf, poll_sec), row.reach,
                 lfptoms(row.delay, 3), lfptoms(row.offset, 3),
                 row.have_jitter ? lfptoms(row.jitter, 3) : lfptoms(row.disp, 3));
    return 1;
}

namespace {

// Returns 0 when the query fails or brings no data, which stops the whole table rather than
// skipping one association.
int dogetpeers(peer_flavour flavour, associd_t associd, FILE* fp, int af) {
    std::uint16_t rstatus = 0;
    std::size_t dsize = 0;
    const char* datap = nullptr;
    if (doquery(CTL_OP_READVAR, associd, false, 0, nullptr, &rstatus, &dsize, &datap) != 0)
        return 0;
    if (dsize == 0) {
        if (numhosts() > 1) std::fprintf(stderr, "server=%s ", xport.currenthost.c_str());
        std::fprintf(stderr, "***No information returned for association %u\n", associd);
        return 0;
    }
    return doprintpeers(flavour, associd, rstatus, dsize, datap, fp, af);
}

void print_table(peer_flavour flavour, bool showall, FILE* fp, int af) {
    if (!dogetassoc(fp)) return;
    const bool peers = flavour == peer_flavour::peers;
    for (const host_entry& h : prog.chosts) {
        sockaddr_u netnum{};
        std::string fullname;
        if (!getnetnum(h.name.c_str(), &netnum, &fullname, AF_UNSPEC)) continue;
        const int len = int(peers ? std::strlen(nntohost(&netnum)) : fullname.size());
        // The width only grows here and outlives the command, so a later table is at least as wide
        // as an earlier one.
        peersstate.maxhostlen = std::max(peersstate.maxhostlen, len);
    }
    const int width = peersstate.maxhostlen;
    if (numhosts() > 1)
        std::fprintf(fp, "%-*.*s ", width, width, peers ? "server (local)" : "server");
    std::fputs(peers ? PEERS_HEADER : OPEERS_HEADER, fp);
    // Runs to width inclusive, one more than the column, to cover the space printed after the
    // server name.
    if (numhosts() > 1)
        for (int i = 0; i <= width; ++i)
            std::putc('=', fp);
    std::fputs("==============================================================================\n",
               fp);

    // The cache may be refilled by a later command; this walk uses a copy.
    const std::vector<assoc_entry> cache = assocs.assoc_cache;
    for (const assoc_entry& e : cache) {
        const unsigned statval = CTL_PEER_STATVAL(e.status);
        // Either bit is enough: a configured association is listed even while unreachable, and a
        // reachable one even if not configured.
        if (showall || (statval & (CTL_PST_CONFIG | CTL_PST_REACH))) {
            if (!dogetpeers(flavour, e.assid, fp, af)) return;
        } else if (peers && debug) {
            std::fprintf(stderr, "eliding [%d]\n", e.assid);
        }
    }
}

// Without an argument the result is 0, which doprintpeers takes as no filter; any number other
// than 6 selects IPv4.
int family_arg(const parsed_cmd* pcmd) {
    if (pcmd->nargs == 0) return 0;
    return pcmd->argval[0].ival == 6 ? AF_INET6 : AF_INET;
}

} // namespace

void peers(parsed_cmd* pcmd, FILE* fp) {
    print_table(peer_flavour::peers, false, fp, family_arg(pcmd));
}

// Also lists the associations that are neither configured nor reachable, which peers leaves out.
void lpeers(parsed_cmd* pcmd, FILE* fp) {
    print_table(peer_flavour::peers, true, fp, family_arg(pcmd));
}

void opeers(parsed_cmd* pcmd, FILE* fp) {
    print_table(peer_flavour::opeers, false, fp, family_arg(pcmd));
}

void lopeers(parsed_cmd* pcmd, FILE* fp) {
    print_table(peer_flavour::opeers, true, fp, family_arg(pcmd));
}

} // namespace quorquery
