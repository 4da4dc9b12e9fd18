// The commands that change the daemon's associations and system settings:
// new associations, their removal, system flags on and off, and counters
// reset system-wide or per association. Every request is authenticated;
// "done!" follows an accepted one.
#include <cstring>

#include "quor/textconv.h"
#include "quorctl.h"

namespace quorctl {
namespace {

// Poll limits are exponents of two in seconds: 3 is 8 seconds, 17 is 131072.
constexpr long POLL_MIN = 3;  // NTP_MINPOLL
constexpr long POLL_MAX = 17; // NTP_MAXPOLL
constexpr long VERSION_MIN = 1;
constexpr long VERSION_MAX = 4;
constexpr std::uint8_t DEFAULT_VERSION = 3;
// The default poll range is 64 to 1024 seconds (2^6 to 2^10).
constexpr std::uint8_t DEFAULT_MINPOLL = 6;
constexpr std::uint8_t DEFAULT_MAXPOLL = 10;
constexpr std::uint8_t CONF_FLAG_AUTHENABLE = 0x01;

// Which value a bare number gives next.
enum class due { none, keyid, version, minpoll, maxpoll, mode };

// Numbers stay long until they have been checked; narrowed first, a version of 260 would turn into
// 4 and pass. make_conf_peer does the narrowing.
struct peer_settings {
    long keyid = 0;
    long version = DEFAULT_VERSION;
    long minpoll = DEFAULT_MINPOLL;
    long maxpoll = DEFAULT_MAXPOLL;
    long mode = 0; // reference-clock mode (the ttl octet)
    std::uint8_t flags = 0;
};

// The words after the address; false when the command must not be sent
// (the reasons printed). Every number is checked whole, before it is
// narrowed to its octet.
bool parse_peer_args(const parsed_cmd* pcmd, bool refc, FILE* fp, peer_settings& ps) {
    // Errors are collected rather than returned at once, so one run reports each bad word.
    bool ok = true;
    // A bare number right after the address is the mode for a reference clock and the key for
    // other associations.
    due next = refc ? due::mode : due::keyid;
    for (int i = 1; i < pcmd->nargs; ++i) {
        const char* w = pcmd->argval[i].string;
        if (std::strcmp(w, "prefer") == 0) {
            ps.flags |= CONF_FLAG_PREFER;
        } else if (std::strcmp(w, "burst") == 0) {
            ps.flags |= CONF_FLAG_BURST;
        } else if (std::strcmp(w, "iburst") == 0) {
            ps.flags |= CONF_FLAG_IBURST;
        } else if (!refc && std::strcmp(w, "keyid") == 0) {
            next = due::keyid;
        } else if (!refc && std::strcmp(w, "version") == 0) {
            next = due::version;
        } else if (std::strcmp(w, "minpoll") == 0) {
            next = due::minpoll;
        } else if (std::strcmp(w, "maxpoll") == 0) {
            next = due::maxpoll;
        } else {
            long val = 0; // atoint takes 32-bit values only
            // A number is accepted only while one is due. After "5 4" the key is 5 and the version
            // 4, and a third bare number is refused until a keyword such as minpoll asks for one.
            if (!atoint(w, &val) || next == due::none) {
                std::fprintf(fp, "*** '%s' not understood\n", w);
                ok = false;
                continue;
            }
            if (val < 0) {
                std::fprintf(stderr, "*** Value '%s' should be unsigned\n", w);
                ok = false;
                continue;
            }
            switch (next) {
            case due::keyid:
                ps.keyid = val;
                next = due::version;
                // This continues the outer loop and so skips the reset of next below the switch,
                // which is what lets a version follow the key without its keyword.
                continue;
            case due::version:
                ps.version = val;
                break;
            case due::minpoll:
                ps.minpoll = val;
                break;
            case due::maxpoll:
                ps.maxpoll = val;
                break;
            case due::mode:
                // The mode travels in a single octet, so 255 is the largest value accepted.
                if (val > 0xff) {
                    std::fprintf(fp, "*** '%s' not understood\n", w);
                    ok = false;
                }
                ps.mode = val;
                break;
            case due::none:
                break;
            }
            next = due::none;
        }
    }
    // Key 0 stands for no key, so the flag is set only for a nonzero one.
    if (ps.keyid != 0) ps.flags |= CONF_FLAG_AUTHENABLE;
    if (ps.version < VERSION_MIN || ps.version > VERSION_MAX) {
        std::fprintf(fp, "***invalid version number: %lu\n", (unsigned long)ps.version);
        ok = false;
    }
    // The order of the two is checked as well as their range, with defaults filled in: "minpoll
    // 12" alone is refused, because maxpoll is still 10.
    if (ps.minpoll < POLL_MIN || ps.minpoll > POLL_MAX || ps.maxpoll < POLL_MIN ||
        ps.maxpoll > POLL_MAX || ps.minpoll > ps.maxpoll) {
        std::fprintf(fp, "***min/max-poll must be within %d..%d\n", int(POLL_MIN), int(POLL_MAX));
        ok = false;
    }
    return ok;
}

// Fills both address fields; is_ipv6 tells which of them counts. Expects settings that
// parse_peer_args has accepted, since the casts drop high bits without notice.
conf_peer make_conf_peer(const sockaddr_u& addr, std::uint8_t hmode, const peer_settings& ps) {
    conf_peer cp{};
    cp.peeraddr = priv_addr4_of(addr);
    cp.hmode = hmode;
    cp.version = std::uint8_t(ps.version);
    cp.minpoll = std::uint8_t(ps.minpoll);
    cp.maxpoll = std::uint8_t(ps.maxpoll);
    cp.flags = ps.flags;
    cp.ttl = std::uint8_t(ps.mode);
    cp.keyid = std::uint32_t(ps.keyid);
    cp.is_ipv6 = is_v6(addr) ? 1 : 0;
    cp.peeraddr6 = priv_addr6_of(addr);
    return cp;
}

// The single path behind addpeer, addserver, addrefclock and broadcast, which differ only in the
// association mode and in whether the address is a reference clock.
void doconfig(parsed_cmd* pcmd, FILE* fp, std::uint8_t hmode, bool refc) {
    const sockaddr_u& addr = pcmd->argval[0].netnum;
    // Kept outside the lambda because the fallback below sends the same item again after
    // with_impl_retry has returned.
    conf_peer cp{};
    const int res = with_impl_retry([&](int impl) {
        peer_settings ps;
        // A bad argument or a refused address ends with ERR_LOCAL, which is not one of the codes
        // that start the fallback, so nothing is sent.
        if (!parse_peer_args(pcmd, refc, fp, ps)) return ERR_LOCAL;
        if (v6_refused(addr, impl)) return ERR_LOCAL;
        cp = make_conf_peer(addr, hmode, ps);
        item_buffer items(impl);
        items.add(cp);
        reply r;
        return doquery(impl, REQ_CONFIG, 1, 1, items.size(), items.bytes(), r, 0,
                       int(conf_peer::size));
    });
    // Either a format error from the daemon or an item that does not fit leads to the second try.
    // It encodes the item in full and sends only its first CONF_PEER_V1_LEN octets, directly with
    // the implementation number held in xport.
    if (res == INFO_ERR_FMT || res == ERR_NOFIT) {
        // The oldest daemons know only the fields before the key text.
        std::fprintf(fp, "***Retrying command with old conf_peer size\n");
        std::uint8_t whole[conf_peer::size];
        (void)priv_encode(cp, priv_form::current, whole);
        reply r;
        if (doquery(xport.impl_ver, REQ_CONFIG, 1, 1, int(CONF_PEER_V1_LEN),
                    std::span(whole).first(CONF_PEER_V1_LEN), r, 0, int(conf_peer::size)) == 0)
            std::fprintf(fp, "done!\n");
        return;
    }
    if (res == 0) std::fprintf(fp, "done!\n");
}

// unconfig and preset: one item per address, each of its own family.
void unpeer_request(parsed_cmd* pcmd, FILE* fp, int reqcode) {
    (void)with_impl_retry([&](int impl) {
        item_buffer items(impl);
        for (int i = 0; i < pcmd->nargs && i < MAXARGS; ++i) {
            const sockaddr_u& a = pcmd->argval[i].netnum;
            // The request goes out only after the loop, so one refused address means that no
            // association is touched.
            if (v6_refused(a, impl)) return ERR_LOCAL;
            unpeer_item u{};
            u.peeraddr = priv_addr4_of(a);
            u.is_ipv6 = is_v6(a) ? 1 : 0;
            u.peeraddr6 = priv_addr6_of(a);
            items.add(u);
        }
        return change_request(impl, reqcode, items, int(unpeer_item::size), fp);
    });
}

struct flag_word {
    const char* word;
    std::uint32_t bit;
};

// One table serves both set and sys_clear; the request code decides whether the named bits are
// turned on or off.
constexpr flag_word sysflags[] = {
    {"auth", SYS_FLAG_AUTH},     {"bclient", SYS_FLAG_BCLIENT}, {"calibrate", SYS_FLAG_CAL},
    {"kernel", SYS_FLAG_KERNEL}, {"monitor", SYS_FLAG_MONITOR}, {"ntp", SYS_FLAG_NTP},
    {"pps", SYS_FLAG_PPS},       {"stats", SYS_FLAG_FILEGEN},
};

constexpr flag_word sreset[] = {
    {"allpeers", RESET_FLAG_ALLPEERS}, {"io", RESET_FLAG_IO},       {"sys", RESET_FLAG_SYS},
    {"mem", RESET_FLAG_MEM},           {"timer", RESET_FLAG_TIMER}, {"auth", RESET_FLAG_AUTH},
    {"ctl", RESET_FLAG_CTL},
};

// Taking the array by reference lets N follow the table, so rows can be added without a count or
// an end marker. Words must match in full; nullptr means unknown.
template <std::size_t N> const flag_word* find_word(const flag_word (&table)[N], const char* w) {
    for (const flag_word& f : table)
        if (std::strcmp(f.word, w) == 0) return &f;
    return nullptr;
}

// Joins the named flags into one mask and sends it as a single item. Repeating a word changes
// nothing, as its bit is merely set again.
void doset(parsed_cmd* pcmd, FILE* fp, int reqcode) {
    std::uint32_t flags = 0;
    bool ok = true;
    for (int i = 0; i < pcmd->nargs; ++i) {
        const flag_word* f = find_word(sysflags, pcmd->argval[i].string);
        if (f == nullptr) {
            std::fprintf(fp, "Unknown flag %s\n", pcmd->argval[i].string);
            ok = false;
            continue;
        }
        flags |= f->bit;
    }
    // One unknown word cancels the whole command, so flags are not changed in part. With no words
    // at all there is nothing to send either.
    if (!ok || flags == 0) return;
    (void)with_impl_retry([&](int impl) {
        item_buffer items(impl);
        items.add(sys_flags_item{flags});
        return change_request(impl, reqcode, items, int(sys_flags_item::size), fp);
    });
}

} // namespace

void addpeer(parsed_cmd* pcmd, FILE* fp) {
    doconfig(pcmd, fp, MODE_ACTIVE, false);
}
void addserver(parsed_cmd* pcmd, FILE* fp) {
    doconfig(pcmd, fp, MODE_CLIENT, false);
}
void addrefclock(parsed_cmd* pcmd, FILE* fp) {
    // The true makes the first bare number a clock mode; in other respects a reference clock is
    // configured as a server.
    doconfig(pcmd, fp, MODE_CLIENT, true);
}
void broadcast(parsed_cmd* pcmd, FILE* fp) {
    doconfig(pcmd, fp, MODE_BROADCAST, false);
}

// Shares its request building with preset; the request code alone separates removing an
// association from resetting its counters.
void unconfig(parsed_cmd* pcmd, FILE* fp) {
    unpeer_request(pcmd, fp, REQ_UNCONFIG);
}
void preset(parsed_cmd* pcmd, FILE* fp) {
    unpeer_request(pcmd, fp, REQ_RESET_PEER);
}

void set(parsed_cmd* pcmd, FILE* fp) {
    doset(pcmd, fp, REQ_SET_SYS_FLAG);
}
void sys_clear(parsed_cmd* pcmd, FILE* fp) {
    doset(pcmd, fp, REQ_CLR_SYS_FLAG);
}

void reset(parsed_cmd* pcmd, FILE* fp) {
    // The same scheme as doset with its own table: words are gathered into one mask, and the
    // request is sent only after the last word has been looked up.
    std::uint32_t flags = 0;
    int errors = 0;
    for (int i = 0; i < pcmd->nargs; ++i) {
        const flag_word* f = find_word(sreset, pcmd->argval[i].string);
        if (f == nullptr) {
            std::fprintf(fp, "Flag %s unknown\n", pcmd->argval[i].string);
            ++errors;
            continue;
        }
        flags |= f->bit;
    }
    // Nothing has been sent at this point, so the message holds for the words that were valid too.
    if (errors != 0) {
        std::fprintf(fp, "Not done due to errors\n");
        return;
    }
    (void)with_impl_retry([&](int impl) {
        item_buffer items(impl);
        items.add(reset_flags_item{flags});
        return change_request(impl, REQ_RESET_STATS, items, int(reset_flags_item::size), fp);
    });
}

} // namespace quorctl
