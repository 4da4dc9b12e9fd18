// Applying a configuration: every pass ends in one finished tree, which is
// filed in the history and handed section by section, in one fixed order,
// to the setters of the modules that own the settings.
#include "ntp_config.h"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "autokey.h"
#include "control_server.h"
#include "ntp_filegen.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_parser.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_settings.h"
#include "ntp_restrict.h"
#include "ntp_scanner.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "private_requests.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/ntp_intres.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quor/utilities.h"
#include "quord-opts.h"
#include "quord.h"
#include "refclock/refclock.h"

// Turns a parsed configuration into calls on the modules that hold the settings. getconfig (the
// file at start-up) and config_remotely (a request) both parse into the shared cfgt;
// save_and_apply_config_tree moves that into the history, and config_quord passes it to the
// section appliers. Host names of servers, traps and unpeers leave this path: resolve_sometime
// queues them, and a callback finishes the job later from a heap context that it then frees. Trees
// stay in the history because some settings and contexts point into them.
const char* config_file;
// Compared by address, not by text: when keysdir equals this pointer it is the literal, which must
// not be freed; otherwise it is a heap copy made by replace_text.
const char* const default_keysdir = "/usr/local/etc";
const char* keysdir = default_keysdir;
const char* const default_ntp_signd_socket = "";
const char* ntp_signd_socket = default_ntp_signd_socket;
// Holds a power of two, not the exponent: config_auth turns a revoke value of 4 into 16.
std::uint32_t sys_revoke;
int cryptosw;
// Entries are heap copies packed from the front, and the slot after the last one is null, so a
// reader can stop there.
char* sys_phone[MAXPHONE];
int sys_automax = 12;

namespace {

constexpr int kMaxPhoneEntries = MAXPHONE - 1; // the last slot stays null

// One row maps a grammar token to the code or bit of the module that takes the setting. A keyword
// without a row yields lookup's missing value, so a new one needs its row before an applier can
// act on it.
struct token_code {
    int token;
    int code;
};

// A linear search in which the first row with the token wins. Callers that must tell a missing
// token from code 0 use the default of -1 and test for a negative result; the bit tables pass 0,
// so that an unknown token adds no bit when ORed.
template <std::size_t N>
constexpr int lookup(const token_code (&table)[N], int token, int missing = -1) {
    for (const token_code& e : table)
        if (e.token == token) return e.code;
    return missing;
}

constexpr token_code tos_codes[] = {
    {T_Minclock, PROTO_MINCLOCK}, {T_Maxclock, PROTO_MAXCLOCK},   {T_Minsane, PROTO_MINSANE},
    {T_Floor, PROTO_FLOOR},       {T_Ceiling, PROTO_CEILING},     {T_Cohort, PROTO_COHORT},
    {T_Mindist, PROTO_MINDISP},   {T_Maxdist, PROTO_MAXDIST},     {T_Beacon, PROTO_BEACON},
    {T_Orphan, PROTO_ORPHAN},     {T_Orphanwait, PROTO_ORPHWAIT},
};

constexpr token_code system_opt_codes[] = {
    {T_Bclient, PROTO_BROADCLIENT}, {T_Auth, PROTO_AUTHENTICATE}, {T_Ntp, PROTO_NTP},
    {T_Kernel, PROTO_KERNEL},       {T_Monitor, PROTO_MONITOR},   {T_Stats, PROTO_FILEGEN},
    {T_Calibrate, PROTO_CAL},       {T_Mode7, PROTO_MODE7},
};

constexpr token_code tinker_codes[] = {
    {T_Step, LOOP_STEP},       {T_Panic, LOOP_PANIC}, {T_Dispersion, LOOP_DISPERSION},
    {T_Stepout, LOOP_STEPOUT}, {T_Allan, LOOP_ALLAN}, {T_Huffpuff, LOOP_HUFFPUFF},
    {T_Freq, LOOP_FREQ},       {T_Tick, LOOP_TICK},
};

constexpr token_code crypto_codes[] = {
    {T_Host, CRYPTO_CONF_HOST}, {T_Ident, CRYPTO_CONF_IDENT},   {T_Randfile, CRYPTO_CONF_RAND},
    {T_Pw, CRYPTO_CONF_PW},     {T_Digest, CRYPTO_CONF_DIGEST},
};

constexpr token_code peer_flag_bits[] = {
    {T_Preempt, FLAG_PREEMPT}, {T_Prefer, FLAG_PREFER},     {T_Burst, FLAG_BURST},
    {T_Iburst, FLAG_IBURST},   {T_Noselect, FLAG_NOSELECT}, {T_True, FLAG_TRUE},
    {T_Autokey, FLAG_SKEY},    {T_Xleave, FLAG_XLEAVE},
};

// Three statements share MODE_CLIENT, so the mode alone cannot tell a server from a pool or a
// manycast client. The statement's token is therefore carried along as host_mode.
constexpr token_code peer_modes[] = {
    {T_Peer, MODE_ACTIVE},           {T_Server, MODE_CLIENT},       {T_Pool, MODE_CLIENT},
    {T_Manycastclient, MODE_CLIENT}, {T_Broadcast, MODE_BROADCAST},
};

constexpr token_code access_bits[] = {
    {T_Ignore, RES_IGNORE},   {T_Noserve, RES_NOSERVE},
    {T_Notrust, RES_NOTRUST}, {T_Version, RES_VERSION},
    {T_Nopeer, RES_NOPEER},   {T_Limited, RES_LIMITED},
    {T_Noquery, RES_NOQUERY}, {T_Nomodify, RES_NOMODIFY},
    {T_Notrap, RES_NOTRAP},   {T_Lowpriotrap, RES_LPTRAP},
    {T_Kod, RES_KOD},         {T_Mssntp, RES_MSSNTP},
    {T_Flake, RES_FLAKE},     {T_Nomrulist, RES_NOMRULIST},
};

constexpr token_code match_bits[] = {
    {T_Ntpport, RESM_NTPPORT},
    {T_Source, RESM_SOURCE},
};

constexpr token_code filegen_types[] = {
    {T_Pid, FILEGEN_PID},   {T_Day, FILEGEN_DAY}, {T_Week, FILEGEN_WEEK}, {T_Month, FILEGEN_MONTH},
    {T_Year, FILEGEN_YEAR}, {T_Age, FILEGEN_AGE}, {T_None, FILEGEN_NONE},
};

constexpr token_code nic_classes[] = {
    {T_All, MATCH_ALL},
    {T_Ipv4, MATCH_IPV4},
    {T_Ipv6, MATCH_IPV6},
    {T_Wildcard, MATCH_WILDCARD},
};

constexpr token_code nic_actions[] = {
    {T_Listen, ACTION_LISTEN},
    {T_Ignore, ACTION_IGNORE},
    {T_Drop, ACTION_DROP},
};

// Pairs a counter group with the function that clears it. The functions take no arguments, so
// config_reset_counters can call whichever row matches.
struct reset_entry {
    int token;
    void (*reset)();
};
constexpr reset_entry reset_functions[] = {
    {T_Allpeers, peer_all_reset}, {T_Auth, reset_auth_stats}, {T_Ctl, ctl_clr_stats},
    {T_Io, io_clr_stats},         {T_Mem, peer_clr_stats},    {T_Sys, proto_clr_stats},
    {T_Timer, timer_clr_stats},
};

// In the item tables value is a log mask, but in logcfg_class it is a shift count.
struct mask_word {
    std::string_view word;
    std::uint32_t value;
};
// The four items of each class; the system class holds the lowest bits.
constexpr std::uint32_t kLogInfo = NLOG_SYSINFO | NLOG_PEERINFO | NLOG_CLOCKINFO | NLOG_SYNCINFO;
constexpr std::uint32_t kLogEvents =
    NLOG_SYSEVENT | NLOG_PEEREVENT | NLOG_CLOCKEVENT | NLOG_SYNCEVENT;
constexpr std::uint32_t kLogStatus =
    NLOG_SYSSTATUS | NLOG_PEERSTATUS | NLOG_CLOCKSTATUS | NLOG_SYNCSTATUS;
constexpr std::uint32_t kLogStatist =
    NLOG_SYSSTATIST | NLOG_PEERSTATIST | NLOG_CLOCKSTATIST | NLOG_SYNCSTATIST;
// The four item bits of the system class. Shifted left by the offset of another class, they become
// the same four items of that class.
constexpr std::uint32_t kLogSys = NLOG_SYSINFO | NLOG_SYSEVENT | NLOG_SYSSTATUS | NLOG_SYSSTATIST;
// The position of a class's info bit is its offset, as the system class starts at bit 0. For the
// clock class, 0x000f shifted by 8 gives the 0x0f00 asserted below.
constexpr std::uint32_t log_class_shift(std::uint32_t class_info) {
    return static_cast<std::uint32_t>(std::countr_zero(class_info));
}

// These words are compared whole, before get_logmask looks for a class prefix.
constexpr mask_word logcfg_noclass_items[] = {
    {"allall", kLogInfo | kLogEvents | kLogStatus | kLogStatist},
    {"allinfo", kLogInfo},
    {"allevents", kLogEvents},
    {"allstatus", kLogStatus},
    {"allstatistics", kLogStatist},
    {"allclock", kLogSys << log_class_shift(NLOG_CLOCKINFO)},
    {"allpeer", kLogSys << log_class_shift(NLOG_PEERINFO)},
    {"allsys", kLogSys},
    {"allsync", kLogSys << log_class_shift(NLOG_SYNCINFO)},
};
constexpr mask_word logcfg_class[] = {
    {"clock", log_class_shift(NLOG_CLOCKINFO)},
    {"peer", log_class_shift(NLOG_PEERINFO)},
    {"sync", log_class_shift(NLOG_SYNCINFO)},
    {"sys", log_class_shift(NLOG_SYSINFO)},
};
constexpr mask_word logcfg_class_items[] = {
    {"all", kLogSys},           {"info", NLOG_SYSINFO},          {"events", NLOG_SYSEVENT},
    {"status", NLOG_SYSSTATUS}, {"statistics", NLOG_SYSSTATIST},
};
// Checks the bit layout that the shifts rely on. The indexes 0 and 5 are the rows allall and
// allclock, so reordering the table means changing them too.
static_assert(logcfg_noclass_items[0].value == 0xffff && logcfg_noclass_items[5].value == 0x0f00);

// Limits the mssntp warning to one; init_config_state arms it again.
bool mssntp_warned;

// The platform family of a tree address node.
int node_family(std::uint16_t type) {
    if (type == AF_INET_NODE) return AF_INET;
    if (type == AF_INET6_NODE) return AF_INET6;
    // Text that is not marked as a numeric address leaves the family open, so a lookup may return
    // either one.
    return AF_UNSPEC;
}

// A numeric address of the given family (or any, for AF_UNSPEC).
int read_address(const char* text, int family, sockaddr_u* addr) {
    // getnetnum reads the wanted family out of the address it is to fill, so the family has to be
    // stored before the call. Only a result of 1 means that addr holds an address; 0 and -1 are
    // both failures.
    std::memset(addr, 0, sizeof(*addr));
    addr->sa.sa_family = static_cast<sa_family_t>(family);
    return getnetnum(text, addr, 0, 0);
}

// The port is stored in network byte order. An address of another family is left as it is.
void set_port(sockaddr_u* a, int port) {
    if (a->sa.sa_family == AF_INET)
        a->sa4.sin_port = htons(static_cast<uint16_t>(port));
    else if (a->sa.sa_family == AF_INET6)
        a->sa6.sin6_port = htons(static_cast<uint16_t>(port));
}

const char* family_tag(int family) {
    return family == AF_INET6 ? "(AAAA) " : family == AF_INET ? "(A) " : "";
}

// Fields of an association that the removals show and compare.
const sockaddr_u* peer_address(const peer* p) {
    return &p->srcadr;
}
// Compares without regard to case, as host names require, and skips associations that have no
// name. Only the first match is returned.
peer* peer_by_hostname(const char* name) {
    for (peer* p = peer_list; p != nullptr; p = p->next)
        if (p->srchost != nullptr && strcasecmp(p->srchost, name) == 0) return p;
    return nullptr;
}

// Treat p as gone after this call; the callers log its address beforehand.
void remove_association(peer* p) {
    peer_clear(p, "GONE");
    unpeer(p);
}

// What a name lookup for an association carries to its callback.
struct peer_resolved_ctx {
    std::uint32_t flags;
    // The statement's token, such as T_Server, which the address check needs; hmode below is the
    // protocol mode it maps to.
    int host_mode;
    std::uint16_t family;
    std::uint32_t keyid;
    std::uint8_t hmode;
    std::uint8_t version;
    std::uint8_t minpoll;
    std::uint8_t maxpoll;
    std::uint32_t ttl;
    const char* group; // borrowed from the tree, which lives until exit
};

// The endpoint is kept by address, not by pointer, and looked up again when the answer comes,
// because the endpoints may change during the wait. ifaddr counts only when ifaddr_is_valid is
// set.
struct trap_resolved_ctx {
    sockaddr_u ifaddr;
    int ifaddr_is_valid;
};

// Set while a remote tree is applied. Its server, trap and unpeer names are
// looked up in the worker like those of the file; a restriction's name
// would be looked up at once, in the main loop, so it is refused there.
bool applying_remote;

// Asking for UDP datagram sockets alone keeps getaddrinfo from returning the same address once per
// socket type.
addrinfo udp_hints(int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    return hints;
}

// Queues a lookup in the blocking worker. The context is freed here when
// the request cannot be queued.
void resolve_sometime(const char* name, const char* service, int family,
                      void (*callback)(int, int, void*, const char*, const char*, const addrinfo*,
                                       const addrinfo*),
                      void* context) {
    const addrinfo hints = udp_hints(family);
    // After a queued request the context belongs to the callback and must not be touched here. A
    // null context, as config_unpeers passes, is harmless to free.
    if (getaddrinfo_sometime(name, service, &hints, 2, callback, context) == 0) return;
    msyslog(LOG_ERR, "config: getaddrinfo_sometime(%s,%s): %m", name, service);
    std::free(context);
}

void resolve_peer(const char* name, const peer_resolved_ctx& values) {
    // The caller's values sit on its stack and are gone before the answer arrives, so the callback
    // gets a heap copy. Plain assignment and free are enough because the struct owns nothing.
    auto* ctx = static_cast<peer_resolved_ctx*>(emalloc_zero(sizeof(peer_resolved_ctx)));
    *ctx = values;
    resolve_sometime(name, "ntp", ctx->family, peer_name_resolved, ctx);
}

// ---- interface rules ----

void config_nic_rules(config_tree* ptree, bool input_from_files) {
    if (ptree->nic_rules == nullptr || ptree->nic_rules->phead == nullptr) return;
    if (HAVE_OPT(NOVIRTUALIPS) || HAVE_OPT(INTERFACE)) {
        msyslog(
            LOG_ERR,
            "interface/nic rules are not allowed with --interface (-I) or --novirtualips (-L)%s",
            input_from_files ? ", exiting" : "");
        // A conflict in the file ends the daemon at start-up; the same conflict in a remote
        // request only drops the rules of that request.
        if (input_from_files) exit(1);
        return;
    }
    for (nic_rule_node* n = ptree->nic_rules->phead; n != nullptr; n = n->link) {
        // Without an interface name the class decides, and an unknown class counts as all. A name
        // overrides it below: an address gives MATCH_IFADDR, other text MATCH_IFNAME.
        int match_type = lookup(nic_classes, n->match_class, MATCH_ALL);
        int prefixlen = -1;
        // The text is cut at the slash while it is examined, so a copy is used and the tree keeps
        // its wording.
        char* if_name = n->if_name != nullptr ? estrdup(n->if_name) : nullptr;
        if (if_name != nullptr) {
            char* slash = std::strchr(if_name, '/');
            if (slash != nullptr) *slash = '\0';
            sockaddr_u addr;
            if (is_ip_address(if_name, AF_UNSPEC, &addr)) {
                match_type = MATCH_IFADDR;
                if (slash != nullptr) {
                    char* end = nullptr;
                    errno = 0;
                    long len = std::strtol(slash + 1, &end, 10);
                    // The length counts only when a number follows the slash and nothing comes
                    // after it; otherwise prefixlen stays -1.
                    if (end != slash + 1 && *end == '\0' && errno == 0) {
                        const long bits = addr.sa.sa_family == AF_INET ? 32 : 128;
                        // For IPv4, /24 stays 24, /40 becomes 32 and /-5 becomes -1.
                        prefixlen = static_cast<int>(len < -1 ? -1 : len > bits ? bits : len);
                    }
                }
            } else {
                // A slash in text that is not an address belongs to the name, so it is put back.
                if (slash != nullptr) *slash = '/';
                match_type = MATCH_IFNAME;
            }
        }
        add_nic_rule(match_type, if_name, prefixlen, lookup(nic_actions, n->action, ACTION_LISTEN));
        // Brings the interface scan to two seconds from now, so that a rule from a remote request
        // need not wait for the regular interval.
        timer_interfacetimeout(current_time + 2);
        std::free(if_name);
    }
}

// ---- monitoring ----

void config_monitor(config_tree* ptree) {
    if (ptree->stats_dir != nullptr) stats_config(STATS_STATSDIR, ptree->stats_dir);
    // The listed statistics are switched on first. The filegen statements come second and so have
    // the last word on file name, type and flags.
    if (ptree->stats_list != nullptr) {
        for (int_node* n = ptree->stats_list->phead; n != nullptr; n = n->link) {
            const char* name = keyword(n->i);
            filegen* gen = filegen_get(name);
            if (gen == nullptr) {
                msyslog(LOG_ERR, "stats %s unrecognized", name);
                continue;
            }
            if (debug >= 4)
                mprintf("enabling filegen for %s statistics '%s%s'\n", name,
                        gen->dir != nullptr ? gen->dir : "",
                        gen->fname != nullptr ? gen->fname : "");
            filegen_config(gen, gen->dir, name, gen->type, gen->flag | FILEGEN_FLAG_ENABLED);
        }
    }
    if (ptree->filegen_opts == nullptr) return;
    for (filegen_node* n = ptree->filegen_opts->phead; n != nullptr; n = n->link) {
        const char* name = keyword(n->filegen_token);
        filegen* gen = filegen_get(name);
        if (gen == nullptr) {
            msyslog(LOG_ERR, "filegen category '%s' unrecognized", name);
            continue;
        }
        // Without options the statement enables the category under its own name and with its
        // present type.
        const char* basename = name;
        unsigned type = gen->type;
        unsigned flags = gen->flag | FILEGEN_FLAG_ENABLED;
        if (n->options != nullptr) {
            // Options are taken in order, so of two opposite flags the later one counts.
            for (attr_val* o = n->options->phead; o != nullptr; o = o->link) {
                if (o->attr == T_File) {
                    basename = o->value.s;
                } else if (o->attr == T_Type) {
                    // A type that the table lacks becomes FILEGEN_NONE; the old type is not kept.
                    type = static_cast<unsigned>(lookup(filegen_types, o->value.i, FILEGEN_NONE));
                } else if (o->attr == T_Flag) {
                    switch (o->value.i) {
                    case T_Enable:
                        flags |= FILEGEN_FLAG_ENABLED;
                        break;
                    case T_Disable:
                        flags &= ~unsigned{FILEGEN_FLAG_ENABLED};
                        break;
                    case T_Link:
                        flags |= FILEGEN_FLAG_LINK;
                        break;
                    case T_Nolink:
                        flags &= ~unsigned{FILEGEN_FLAG_LINK};
                        break;
                    default:
                        break;
                    }
                }
            }
        }
        filegen_config(gen, gen->dir, basename, type, flags);
    }
}

// ---- authentication ----

} // namespace

// The applier shares its name with the tree's section record, so it lives
// outside the anonymous namespace.
static void replace_text(const char** slot, const char* fixed, const char* value) {
    // The first replacement finds the fixed default, which is not heap memory; later ones find an
    // earlier copy and free it.
    if (*slot != fixed) std::free(const_cast<char*>(*slot));
    *slot = estrdup(value);
}

// Key numbers start at 1, as 0 elsewhere means that no key is set.
static bool valid_key(int k) {
    return k >= 1 && k <= static_cast<int>(NTP_MAXKEY);
}

// The order carries dependencies. Crypto options and the keys directory are stored before
// crypto_setup runs. Trusted keys are counted before the key file is read, so that room is
// reserved first, and they are marked trusted only after it. A setting that the tree leaves out
// keeps its old value.
static void config_auth(config_tree* ptree) {
    // The word struct is required: inside this function the plain name means the function itself.
    const struct config_auth& a = ptree->auth;
    if (a.crypto_cmd_list != nullptr)
        for (attr_val* o = a.crypto_cmd_list->phead; o != nullptr; o = o->link)
            crypto_config(lookup(crypto_codes, o->attr, 0), o->value.s);
    if (a.keysdir != nullptr) replace_text(&keysdir, default_keysdir, a.keysdir);
    if (a.ntp_signd_socket != nullptr)
        replace_text(&ntp_signd_socket, default_ntp_signd_socket, a.ntp_signd_socket);
    // cryptosw stays set afterwards, so a later pass does not run crypto_setup a second time.
    if (a.cryptosw && !cryptosw) {
        crypto_setup();
        cryptosw = 1;
    }
    // Counts by the same limits as the marking loop below, so refused entries reserve nothing. A
    // range from 10 to 14 adds 14 - 10 + 1 = 5.
    int count = 0;
    if (a.trusted_key_list != nullptr)
        for (attr_val* o = a.trusted_key_list->phead; o != nullptr; o = o->link) {
            if (o->type == T_Integer && valid_key(o->value.i))
                ++count;
            else if (o->type == T_Intrange && o->value.r.first >= 1 &&
                     o->value.r.last <= static_cast<int>(NTP_MAXKEY) &&
                     o->value.r.last >= o->value.r.first)
                count += o->value.r.last - o->value.r.first + 1;
        }
    auth_prealloc_symkeys(count);
    if (a.keys != nullptr) getauthkeys(a.keys);
    if (a.control_key) ctl_auth_keyid = static_cast<std::uint32_t>(a.control_key);
    if (a.request_key) {
        if (debug >= 4)
            mprintf("set info_auth_keyid to %08lx\n", static_cast<unsigned long>(a.request_key));
        info_auth_keyid = static_cast<std::uint32_t>(a.request_key);
    }
    if (a.trusted_key_list != nullptr)
        for (attr_val* o = a.trusted_key_list->phead; o != nullptr; o = o->link) {
            if (o->type == T_Integer) {
                if (valid_key(o->value.i))
                    authtrust(static_cast<keyid_t>(o->value.i), 1);
                else
                    msyslog(LOG_NOTICE, "Ignoring invalid trustedkey %d, min 1 max %d.", o->value.i,
                            static_cast<int>(NTP_MAXKEY));
            } else if (o->type == T_Intrange) {
                const int first = o->value.r.first;
                const int last = o->value.r.last;
                // A range with either end out of bounds is refused as a whole, not cut down to
                // fit. This also bounds the loop that follows.
                if (last < first || first < 1 || last > static_cast<int>(NTP_MAXKEY)) {
                    msyslog(LOG_NOTICE,
                            "Ignoring invalid trustedkey range %d ... %d, min 1 max %d.", first,
                            last, static_cast<int>(NTP_MAXKEY));
                    continue;
                }
                for (int k = first; k <= last; ++k)
                    authtrust(static_cast<keyid_t>(k), 1);
            }
        }
    // The remainder keeps the shift below the 32 bits of the type, beyond which it would be
    // undefined. 17 gives 131072, while 33 wraps to 1 and gives 2.
    if (a.revoke) sys_revoke = std::uint32_t{1} << (static_cast<unsigned>(a.revoke) % 32);
}

namespace {

// ---- tos ----

void config_tos(config_tree* ptree) {
    if (ptree->tos_opts == nullptr) return;
    for (attr_val* o = ptree->tos_opts->phead; o != nullptr; o = o->link) {
        // All tos values travel as doubles, even those that are whole numbers, so one proto_config
        // call serves the whole table.
        double value = o->value.d;
        if (o->attr == T_Ceiling && value > NTP_MAXSTRATUM) {
            msyslog(LOG_WARNING, "Using maximum tos ceiling %d, %g requested", NTP_MAXSTRATUM,
                    value);
            // Too high a ceiling is lowered to the limit, not refused; the other options are
            // passed on as given.
            value = NTP_MAXSTRATUM;
        }
        const int code = lookup(tos_codes, o->attr);
        if (code >= 0) proto_config(code, 0, value, nullptr);
    }
}

// ---- access ----

// Kilobytes to MRU entries, clamped to what the counters hold.
int kilobytes_to_entries(int kb) {
    // Widened before multiplying: 3000000 kilobytes are 3072000000 octets, more than a 32-bit int
    // holds. The division drops a partial entry.
    const long long entries = static_cast<long long>(kb) * 1024 / MON_ENTRY_CONFIG_SIZE;
    return entries > INT_MAX ? INT_MAX : static_cast<int>(entries);
}

// The depth is unsigned, so this clamps at 4294967295 where kilobytes_to_entries stops at INT_MAX.
// A negative kb would turn into a huge number in the cast; config_mru deals with negative values
// before it calls.
std::uint32_t kilobytes_to_depth(int kb) {
    const unsigned long long entries =
        static_cast<unsigned long long>(kb) * 1024u / MON_ENTRY_CONFIG_SIZE;
    return entries > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(entries);
}

void config_mru(attr_val* o) {
    const int v = o->value.i;
    // These three may be negative: for maxdepth and maxmem that means no limit, and maxage is
    // stored as given. A negative value for another option is refused before the switch, so the
    // casts below see none.
    const bool not_negative = o->attr != T_Maxage && o->attr != T_Maxdepth && o->attr != T_Maxmem;
    if (not_negative && v < 0) {
        msyslog(LOG_ERR, "mru %s %d out of range, ignored.", keyword(o->attr), v);
        return;
    }
    switch (o->attr) {
    case T_Incalloc:
        mru_incalloc = v;
        break;
    case T_Incmem:
        mru_incalloc = kilobytes_to_entries(v);
        break;
    case T_Initalloc:
        mru_initalloc = v;
        break;
    case T_Initmem:
        mru_initalloc = kilobytes_to_entries(v);
        break;
    case T_Maxage:
        mru_maxage = v;
        break;
    case T_Maxdepth:
        // A negative limit becomes the largest depth the counter can hold, which in effect lifts
        // it.
        mru_maxdepth =
            v < 0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
        break;
    case T_Maxmem:
        mru_maxdepth = v < 0 ? std::numeric_limits<std::uint32_t>::max() : kilobytes_to_depth(v);
        break;
    case T_Mindepth:
        mru_mindepth = static_cast<std::uint32_t>(v);
        break;
    default:
        break;
    }
}

void config_discard(attr_val* o) {
    switch (o->attr) {
    case T_Average:
        // ntp_minpoll takes one octet, so a larger value would wrap: 256 would be stored as 0.
        if (o->value.i < 0 || o->value.i > 255)
            msyslog(LOG_ERR, "discard average %d out of range, ignored.", o->value.i);
        else
            ntp_minpoll = static_cast<std::uint8_t>(o->value.i);
        break;
    case T_Minimum:
        ntp_minpkt = o->value.i;
        break;
    case T_Monitor:
        mon_age = o->value.i;
        break;
    default:
        break;
    }
}

// All address bits are set, so a single host matches. family must be AF_INET or AF_INET6, as
// anything else is filled in like IPv6.
void host_mask(sockaddr_u* mask, int family) {
    std::memset(mask, 0, sizeof(*mask));
    mask->sa.sa_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
        mask->sa4.sin_addr.s_addr = 0xffffffffu;
    else
        std::memset(&mask->sa6.sin6_addr, 0xff, sizeof(mask->sa6.sin6_addr));
}

// Serves the messages only. An entry without an address is either the source template or the
// default.
const char* restrict_name(const restrict_node* r, std::uint16_t mflags) {
    if (r->addr != nullptr) return r->addr->address;
    return (mflags & RESM_SOURCE) ? "source" : "default";
}

// Gathers the flag bits, then applies the entry in one of three forms: the source template, the
// default for both families, or an address with its mask. A host name in the file is resolved on
// the spot, which can block, and the entry is repeated for further addresses found.
void config_restrict(const restrict_node* r) {
    std::uint16_t flags = 0;
    std::uint16_t mflags = 0;
    if (r->flags != nullptr)
        for (int_node* f = r->flags->phead; f != nullptr; f = f->link) {
            // Access and match flags arrive in one list, so each token is looked up in both
            // tables; the table that lacks it yields 0 and adds nothing.
            const int bit = lookup(access_bits, f->i, 0);
            flags |= static_cast<std::uint16_t>(bit);
            mflags |= static_cast<std::uint16_t>(lookup(match_bits, f->i, 0));
        }
    if ((flags & RES_MSSNTP) && !mssntp_warned) {
        mssntp_warned = true;
        const char* text =
            "mssntp restrict bit ignored, this quord was configured without --enable-ntp-signd.";
        std::fprintf(stderr, "%s\n", text);
        msyslog(LOG_WARNING, "%s", text);
    }
    // Only a warning: the flags are still applied as written.
    if ((flags & RES_KOD) && !(flags & RES_LIMITED)) {
        const char* kod = "KOD does nothing without LIMITED.";
        std::fprintf(stderr, "restrict %s: %s\n", restrict_name(r, mflags), kod);
        msyslog(LOG_WARNING, "restrict %s: %s", restrict_name(r, mflags), kod);
    }
    if (r->addr == nullptr) {
        if (mflags & RESM_SOURCE) {
            if (debug >= 1) mprintf("restrict source template mflags %x flags %x\n", mflags, flags);
            // The null address and mask mark the template, which is not tied to a network.
            hack_restrict(RESTRICT_ADD_FLAGS, nullptr, nullptr, mflags, flags, 0);
            return;
        }
        // A zero address with a zero mask matches any host, so the default takes one entry per
        // family.
        for (int family : {AF_INET, AF_INET6}) {
            sockaddr_u addr{};
            sockaddr_u mask{};
            addr.sa.sa_family = mask.sa.sa_family = static_cast<sa_family_t>(family);
            hack_restrict(RESTRICT_ADD_FLAGS, &addr, &mask, mflags, flags, 0);
        }
        return;
    }
    sockaddr_u addr;
    addrinfo* answers = nullptr;
    const int family = node_family(r->addr->type);
    // A numeric address needs no lookup. Otherwise answers holds the resolver's list, which must
    // be freed on each way out from here on.
    if (read_address(r->addr->address, family, &addr) != 1) {
        const addrinfo hints = udp_hints(family);
        // applying_remote is tested first, so a name from a remote request never reaches the
        // blocking getaddrinfo.
        if (applying_remote || getaddrinfo(r->addr->address, "ntp", &hints, &answers) != 0 ||
            answers == nullptr || answers->ai_addrlen > sizeof(addr)) {
            msyslog(LOG_ERR, "restrict: ignoring line %d, address/host '%s' unusable.", r->line_no,
                    r->addr->address);
            if (answers != nullptr) freeaddrinfo(answers);
            return;
        }
        std::memset(&addr, 0, sizeof(addr));
        std::memcpy(&addr, answers->ai_addr, answers->ai_addrlen);
    }
    sockaddr_u mask;
    // Without a mask in the statement the entry covers just this one address; a readable mask
    // overwrites this default.
    host_mask(&mask, addr.sa.sa_family);
    if (r->mask != nullptr &&
        read_address(r->mask->address, node_family(r->mask->type), &mask) != 1) {
        msyslog(LOG_ERR, "restrict: ignoring line %d, mask '%s' unusable.", r->line_no,
                r->mask->address);
        if (answers != nullptr) freeaddrinfo(answers);
        return;
    }
    hack_restrict(RESTRICT_ADD_FLAGS, &addr, &mask, mflags, flags, 0);
    if (answers != nullptr) {
        // The written mask went with the first address. Each further one gets a host mask of its
        // own family, since the answers may mix IPv4 and IPv6.
        for (addrinfo* ai = answers->ai_next; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof(addr)) continue;
            std::memset(&addr, 0, sizeof(addr));
            std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
            host_mask(&mask, addr.sa.sa_family);
            hack_restrict(RESTRICT_ADD_FLAGS, &addr, &mask, mflags, flags, 0);
        }
        freeaddrinfo(answers);
    }
}

void config_access(config_tree* ptree) {
    if (ptree->mru_opts != nullptr)
        for (attr_val* o = ptree->mru_opts->phead; o != nullptr; o = o->link)
            config_mru(o);
    if (ptree->discard_opts != nullptr)
        for (attr_val* o = ptree->discard_opts->phead; o != nullptr; o = o->link)
            config_discard(o);
    if (ptree->restrict_opts != nullptr)
        for (restrict_node* r = ptree->restrict_opts->phead; r != nullptr; r = r->link) {
            // Each entry may wait for a name lookup: a termination signal
            // that came meanwhile ends start-up here.
            if (initializing) process_pending_signals();
            config_restrict(r);
        }
}

// ---- tinker, rlimit, system options, logging ----

void config_tinker(config_tree* ptree) {
    if (ptree->tinker == nullptr) return;
    for (attr_val* o = ptree->tinker->phead; o != nullptr; o = o->link) {
        const int code = lookup(tinker_codes, o->attr);
        if (code >= 0) loop_config(code, o->value.d);
    }
}

void config_rlimit(config_tree* ptree) {
    if (ptree->rlimit == nullptr) return;
    for (attr_val* o = ptree->rlimit->phead; o != nullptr; o = o->link) {
        // The parser has to deliver whole numbers here. Another type is a programming error and
        // stops the daemon instead of being read as an int.
        REQUIRE(o->type == T_Integer);
        switch (o->attr) {
        case T_Filenum:
            ntp_rlimit(RLIMIT_NOFILE, o->value.i, 1, "");
            break;
        case T_Stacksize:
            // The value counts units of 4096 octets: 50 gives 204800. It is widened first because
            // 600000 units would overflow a 32-bit int.
            ntp_rlimit(RLIMIT_STACK, static_cast<long long>(o->value.i) * 4096, 4096, "4k");
            break;
        case T_Memlock:
            // Zero is the only value that is acted on; any other just draws the warning.
            if (o->value.i == 0)
                do_memlock = 0;
            else
                msyslog(LOG_WARNING,
                        "'rlimit memlock' specified but is not available on this system.");
            break;
        default:
            break;
        }
    }
}

// The option's token is in value.i, not in attr. value is 1 to enable and 0 to disable.
void apply_system_opts(attr_val_fifo* opts, unsigned long value) {
    if (opts == nullptr) return;
    for (attr_val* o = opts->phead; o != nullptr; o = o->link) {
        const int code = lookup(system_opt_codes, o->value.i);
        if (code < 0)
            msyslog(LOG_ERR, "can not apply enable/disable token %d, unknown", o->value.i);
        else
            proto_config(code, value, 0.0, nullptr);
    }
}

void config_system_opts(config_tree* ptree) {
    // Enabling comes first, so an option named in both lists ends up disabled.
    apply_system_opts(ptree->enable_opts, 1);
    apply_system_opts(ptree->disable_opts, 0);
}

void config_logconfig(config_tree* ptree) {
    if (ptree->logconfig == nullptr) return;
    for (attr_val* o = ptree->logconfig->phead; o != nullptr; o = o->link) {
        // An unknown word gives mask 0, with which + and - change nothing.
        const std::uint32_t mask = get_logmask(o->value.s);
        switch (o->attr) {
        case '+':
            ntp_syslogmask |= mask;
            break;
        case '-':
            ntp_syslogmask &= ~mask;
            break;
        case '=':
            // Discards the whole mask built so far, including the effect of earlier items in this
            // list, so the order of the items matters.
            ntp_syslogmask = mask;
            break;
        default:
            break;
        }
    }
}

void config_phone(config_tree* ptree) {
    if (ptree->phone == nullptr) return;
    // A phone statement replaces the old list as a whole, so the slots are freed and cleared
    // first; free accepts those that are null.
    for (int i = 0; i < MAXPHONE; ++i) {
        std::free(sys_phone[i]);
        sys_phone[i] = nullptr;
    }
    int i = 0;
    for (string_node* s = ptree->phone->phead; s != nullptr; s = s->link) {
        if (i < kMaxPhoneEntries) {
            // After the increment i is at most kMaxPhoneEntries, so the null written next still
            // fits in the last slot.
            sys_phone[i++] = estrdup(s->s);
            sys_phone[i] = nullptr;
        } else {
            msyslog(LOG_INFO, "phone: Number of phone entries exceeds %lu. Ignoring phone %s...",
                    static_cast<unsigned long>(kMaxPhoneEntries), s->s);
        }
    }
}

void config_setvar(config_tree* ptree) {
    if (ptree->setvar == nullptr) return;
    for (setvar_node* n = ptree->setvar->phead; n != nullptr; n = n->link) {
        // The variable list takes one text: foo with the value bar becomes "foo=bar", and its size
        // of 8 counts the closing NUL.
        const std::string text = std::string(n->var) + "=" + n->val;
        set_sys_var(text.c_str(), text.size() + 1, n->isdefault ? CTL_VAR_DEFAULT : 0);
    }
}

void config_ttl(config_tree* ptree) {
    int i = 0;
    if (ptree->ttl != nullptr)
        for (int_node* n = ptree->ttl->phead; n != nullptr; n = n->link) {
            // An entry is one octet: a larger value must not wrap into another.
            if (n->i < 0 || n->i > 255)
                msyslog(LOG_ERR, "ttl %d out of range, ignored.", n->i);
            else if (i < MAX_TTL)
                sys_ttl[i++] = static_cast<std::uint8_t>(n->i);
            else
                msyslog(LOG_INFO, "ttl: Number of TTL entries exceeds %lu. Ignoring TTL %d...",
                        static_cast<unsigned long>(MAX_TTL), n->i);
        }
    // This is the index of the last entry stored, not their number: three accepted values give 2.
    sys_ttlmax = i - 1;
}

// ---- traps ----

void config_trap(config_tree* ptree) {
    if (ptree->trap == nullptr) return;
    for (addr_opts_node* t = ptree->trap->phead; t != nullptr; t = t->link) {
        int port = TRAPPORT;
        endpt* local = nullptr;
        // A bad option drops this trap alone; the rest of the list is still processed.
        bool skip = false;
        if (t->options != nullptr)
            for (attr_val* o = t->options->phead; o != nullptr && !skip; o = o->link) {
                if (o->attr == T_Port) {
                    if (o->value.i < 1 || o->value.i > 65535) {
                        msyslog(LOG_ERR, "invalid port number %d, trap ignored", o->value.i);
                        skip = true;
                    } else {
                        port = o->value.i;
                    }
                } else if (o->attr == T_Interface) {
                    sockaddr_u ifaddr;
                    if (read_address(o->value.s, AF_UNSPEC, &ifaddr) != 1) {
                        skip = true;
                    } else if ((local = findinterface(&ifaddr)) == nullptr) {
                        msyslog(LOG_ERR, "can't find interface with address %s", o->value.s);
                        skip = true;
                    }
                }
            }
        if (skip) continue;
        sockaddr_u addr;
        // Once an endpoint is chosen, the receiver's address must be of the same family, as the
        // messages leave from there.
        const int family = local != nullptr ? local->sin.sa.sa_family : AF_UNSPEC;
        // Text that does not read as a numeric address is treated as a host name, and
        // trap_name_resolved sets the trap when the answer arrives.
        if (read_address(t->addr->address, family, &addr) != 1) {
            auto* ctx = static_cast<trap_resolved_ctx*>(emalloc_zero(sizeof(trap_resolved_ctx)));
            if (local != nullptr) {
                ctx->ifaddr = local->sin;
                ctx->ifaddr_is_valid = 1;
            }
            char port_text[8];
            // The port travels as the service text of the lookup, so the answer already carries
            // it. The check above keeps it to five digits, which fit with the NUL.
            std::snprintf(port_text, sizeof(port_text), "%d", port);
            resolve_sometime(t->addr->address, port_text, family, trap_name_resolved, ctx);
            continue;
        }
        // getnetnum has just stored the NTP port, so the trap port can only be set after it.
        set_port(&addr, port);
        // Without an interface option the wildcard endpoint of the address's family is used. It
        // may be null, which the next test catches.
        if (local == nullptr) local = addr.sa.sa_family == AF_INET ? any_interface : any6_interface;
        // The 0 is TRAP_TYPE_CONFIG and the 4 is the NTP version of the messages.
        if (local == nullptr || !ctlsettrap(&addr, local, 0, 4))
            msyslog(LOG_ERR, "set trap %s -> %s failed.", local ? localaddrtoa(local) : "(none)",
                    socktoa(&addr));
    }
}

// ---- miscellaneous variables and modes ----

void set_saveconfigdir(const char* dir) {
    // The old directory goes first, so an empty name leaves none configured.
    std::free(saveconfigdir);
    saveconfigdir = nullptr;
    if (dir == nullptr || *dir == '\0') return;
    const std::size_t len = std::strlen(dir);
    const bool slash = dir[len - 1] == '/';
    // Leaves room for a slash and the NUL. "/var/ntp" has 8 characters, so 10 octets are taken and
    // filled; with a slash already at the end, one stays unused.
    saveconfigdir = static_cast<char*>(emalloc(len + 2));
    std::memcpy(saveconfigdir, dir, len);
    std::size_t end = len;
    if (!slash) saveconfigdir[end++] = '/';
    saveconfigdir[end] = '\0';
}

void config_vars(config_tree* ptree) {
    if (ptree->vars == nullptr) return;
    for (attr_val* o = ptree->vars->phead; o != nullptr; o = o->link) {
        switch (o->attr) {
        case T_Automax:
            // An exponent of 2: beyond these the lifetime cannot be counted.
            if (o->value.i < 0 || o->value.i > MAX_AUTOMAX)
                msyslog(LOG_ERR, "automax %d out of range, ignored.", o->value.i);
            else
                sys_automax = o->value.i;
            break;
        case T_Broadcastdelay:
            proto_config(PROTO_BROADDELAY, 0, o->value.d, nullptr);
            break;
        case T_Driftfile:
            // An empty name switches the drift file off. Both names are nulled after being freed,
            // so that no stale pointer remains for later writes.
            if (o->value.s != nullptr && *o->value.s != '\0') {
                stats_config(STATS_DRIFTFILE, o->value.s);
            } else {
                std::free(stats_drift_file);
                stats_drift_file = nullptr;
                std::free(stats_temp_file);
                stats_temp_file = nullptr;
                msyslog(LOG_INFO, "config: driftfile disabled");
            }
            break;
        case T_Ident:
            // Borrowed from the tree, not copied, so the tree has to stay in the history as long
            // as this is used.
            sys_ident = o->value.s;
            break;
        case T_Leapfile:
            stats_config(STATS_LEAPFILE, o->value.s);
            break;
        case T_Logfile:
            if (change_logfile(o->value.s, true) == -1)
                msyslog(LOG_ERR, "Cannot open logfile %s: %m", o->value.s);
            break;
        case T_Nonvolatile:
        // Two keywords set the same threshold.
        case T_WanderThreshold:
            wander_threshold = o->value.d;
            break;
        case T_Pidfile:
            stats_config(STATS_PIDFILE, o->value.s);
            break;
        case T_Saveconfigdir:
            set_saveconfigdir(o->value.s);
            break;
        case T_Tick:
            loop_config(LOOP_TICK, o->value.d);
            break;
        default:
            msyslog(LOG_ERR, "config_vars(): unexpected token %d", o->attr);
            break;
        }
    }
}

void config_mcast_list(address_fifo* list, bool manycastserver) {
    if (list == nullptr) return;
    for (address_node* a = list->phead; a != nullptr; a = a->link) {
        sockaddr_u addr;
        // No lookup is made for these lists: an entry has to be a numeric address, and other text
        // is passed over.
        if (read_address(a->address, node_family(a->type), &addr) != 1) continue;
        proto_config(PROTO_MULTICAST_ADD, 0, 0.0, &addr);
        if (manycastserver) sys_manycastserver = 1;
    }
}

void config_other_modes(config_tree* ptree) {
    if (ptree->broadcastclient)
        proto_config(PROTO_BROADCLIENT, static_cast<unsigned long>(ptree->broadcastclient), 0.0,
                     nullptr);
    config_mcast_list(ptree->manycastserver, true);
    config_mcast_list(ptree->multicastclient, false);
    // The single addresses were passed with value 0. This call, with 1 and no address, follows
    // them only when multicastclient has an entry; manycastserver addresses alone do not cause it.
    if (ptree->multicastclient != nullptr && ptree->multicastclient->phead != nullptr)
        proto_config(PROTO_MULTICAST_ADD, 1, 0.0, nullptr);
}

// ---- associations ----

void config_peers(config_tree* ptree) {
    // Servers from the command line are added ahead of those in the tree. An address is configured
    // at once, while a name goes to the worker with the same settings in its context.
    for (int i = 0; i < cmdline_server_count; ++i) {
        sockaddr_u addr;
        if (is_ip_address(cmdline_servers[i], AF_UNSPEC, &addr)) {
            set_port(&addr, NTP_PORT);
            if (is_sane_resolved_address(&addr, T_Server))
                peer_config(&addr, nullptr, nullptr, MODE_CLIENT, NTP_VERSION, 0, 0, FLAG_IBURST, 0,
                            0, nullptr);
        } else {
            peer_resolved_ctx ctx{};
            ctx.flags = FLAG_IBURST;
            ctx.host_mode = T_Server;
            ctx.family = AF_UNSPEC;
            ctx.hmode = MODE_CLIENT;
            ctx.version = NTP_VERSION;
            resolve_peer(cmdline_servers[i], ctx);
        }
    }
    // Cleared so that a later pass, such as a remote request, does not add the same servers again.
    cmdline_server_count = 0;
    cmdline_servers = nullptr;

    if (ptree->peers == nullptr) return;
    for (peer_node* p = ptree->peers->phead; p != nullptr; p = p->link) {
        // 0 marks a statement token that the table lacks. That can only be a programming error, so
        // it stops the daemon.
        const int mode = lookup(peer_modes, p->host_mode, 0);
        INSIST(mode != 0);
        std::uint32_t flags = 0;
        if (p->peerflags != nullptr)
            for (attr_val* f = p->peerflags->phead; f != nullptr; f = f->link) {
                // attr merely says that this is a flag; which flag it is stands in value.i.
                REQUIRE(f->attr == T_Flag);
                flags |= static_cast<std::uint32_t>(lookup(peer_flag_bits, f->value.i, 0));
            }
        const int family = node_family(p->addr->type);
        // A pool is not looked up here. peer_config receives its name together with an address in
        // which only the family is set.
        if (p->host_mode == T_Pool) {
            sockaddr_u addr{};
            addr.sa.sa_family = static_cast<sa_family_t>(family);
            peer_config(&addr, p->addr->address, nullptr, static_cast<std::uint8_t>(mode),
                        p->peerversion, p->minpoll, p->maxpoll, flags, p->ttl, p->peerkey,
                        p->group);
            continue;
        }
        sockaddr_u addr;
        // An address can be checked and configured now. For a name, the same check and the same
        // peer_config call are made in peer_name_resolved, so a change to one path usually belongs
        // in the other.
        if (is_ip_address(p->addr->address, static_cast<uint16_t>(family), &addr)) {
            set_port(&addr, NTP_PORT);
            if (!is_sane_resolved_address(&addr, p->host_mode)) continue;
            peer_config(&addr, nullptr, nullptr, static_cast<std::uint8_t>(mode), p->peerversion,
                        p->minpoll, p->maxpoll, flags, p->ttl, p->peerkey, p->group);
        } else {
            peer_resolved_ctx ctx{};
            ctx.flags = flags;
            ctx.host_mode = p->host_mode;
            ctx.family = static_cast<std::uint16_t>(family);
            ctx.keyid = p->peerkey;
            ctx.hmode = static_cast<std::uint8_t>(mode);
            ctx.version = p->peerversion;
            ctx.minpoll = p->minpoll;
            ctx.maxpoll = p->maxpoll;
            ctx.ttl = p->ttl;
            ctx.group = p->group;
            resolve_peer(p->addr->address, ctx);
        }
    }
}

void config_unpeers(config_tree* ptree) {
    if (ptree->unpeers == nullptr) return;
    // An entry is tried as an association identifier, then as a numeric address, then as a host
    // name.
    for (unpeer_node* u = ptree->unpeers->phead; u != nullptr; u = u->link) {
        // "unpeer 0" is an identifier too, one that no association has.
        if (u->assocID != 0 || u->addr == nullptr) {
            if (peer* p = findpeerbyassoc(u->assocID)) {
                msyslog(LOG_NOTICE, "unpeered %s", socktoa(peer_address(p)));
                remove_association(p);
            }
            continue;
        }
        sockaddr_u addr;
        if (read_address(u->addr->address, node_family(u->addr->type), &addr) == 1) {
            if (debug >= 1) mprintf("unpeer: searching for %s\n", socktoa(&addr));
            if (peer* p = findexistingpeer(&addr, nullptr, nullptr, -1, 0)) {
                msyslog(LOG_NOTICE, "unpeered %s", socktoa(&addr));
                remove_association(p);
            }
            continue;
        }
        // An association stored under this name is removed at once. The lookup still follows,
        // because peer_name_resolved hands no host name to peer_config, and what it added has to
        // be found by address.
        if (peer* p = peer_by_hostname(u->addr->address)) {
            msyslog(LOG_NOTICE, "unpeered %s", u->addr->address);
            remove_association(p);
        }
        resolve_sometime(u->addr->address, "ntp", node_family(u->addr->type), unpeer_name_resolved,
                         nullptr);
    }
}

// ---- reference clocks, counters ----

void config_fudge(config_tree* ptree) {
    if (ptree->fudge == nullptr) return;
    for (addr_opts_node* n = ptree->fudge->phead; n != nullptr; n = n->link) {
        sockaddr_u addr;
        if (read_address(n->addr->address, AF_UNSPEC, &addr) != 1) {
            msyslog(LOG_ERR, "unrecognized fudge reference clock address %s, line ignored",
                    n->addr->address);
            continue;
        }
        if (!is_refclock_addr(&addr)) {
            msyslog(LOG_ERR, "inappropriate address %s for the fudge command, line ignored",
                    n->addr->address);
            continue;
        }
        // Starts from zero; have_flags records which factors the statement named, so that a factor
        // set to 0 can be told from one left out.
        clock_stat stat{};
        if (n->options != nullptr)
            for (attr_val* o = n->options->phead; o != nullptr; o = o->link) {
                switch (o->attr) {
                case T_Time1:
                    stat.fudgetime1 = o->value.d;
                    stat.have_flags |= HAVE_TIME1;
                    break;
                case T_Time2:
                    stat.fudgetime2 = o->value.d;
                    stat.have_flags |= HAVE_TIME2;
                    break;
                case T_Stratum:
                    stat.fudgeval1 = o->value.i;
                    stat.have_flags |= HAVE_VAL1;
                    break;
                case T_Refid: {
                    char id[4] = {};
                    // Copies at most four characters without a NUL and leaves the rest zero: "GPS"
                    // becomes G, P, S, 0. The octets are moved, not converted, so they keep their
                    // written order on any machine.
                    std::memcpy(id, o->value.s, std::min(std::strlen(o->value.s), sizeof(id)));
                    std::memcpy(&stat.fudgeval2, id, sizeof(id));
                    stat.have_flags |= HAVE_VAL2;
                    break;
                }
                case T_Flag1:
                case T_Flag2:
                case T_Flag3:
                case T_Flag4: {
                    // Relies on the four flag tokens being numbered consecutively. For T_Flag3 k
                    // is 2, so HAVE_FLAG1 and CLK_FLAG1 are both shifted left by 2.
                    const int k = o->attr - T_Flag1;
                    stat.have_flags |= static_cast<std::uint8_t>(HAVE_FLAG1 << k);
                    if (o->value.i)
                        stat.flags |= static_cast<std::uint8_t>(CLK_FLAG1 << k);
                    else
                        stat.flags &= static_cast<std::uint8_t>(~(CLK_FLAG1 << k));
                    break;
                }
                default:
                    // A factor without an applier ("abbrev") is skipped, so
                    // a statement the grammar accepts cannot end the daemon.
                    msyslog(LOG_ERR, "Unexpected fudge flag %s (%d) for %s", token_name(o->attr),
                            o->attr, n->addr->address);
                    break;
                }
            }
        // Called once per statement, after its factors have been gathered.
        refclock_control(&addr, &stat, nullptr);
    }
}

void config_reset_counters(config_tree* ptree) {
    if (ptree->reset_counters == nullptr) return;
    for (int_node* n = ptree->reset_counters->phead; n != nullptr; n = n->link) {
        bool done = false;
        for (const reset_entry& e : reset_functions)
            if (e.token == n->i) {
                e.reset();
                done = true;
            }
        // An unknown group changes nothing and is mentioned only when debugging.
        if (!done && debug >= 1)
            mprintf("config_reset_counters %s (%d) invalid\n", keyword(n->i), n->i);
    }
}

void close_include_stack() {
    // Closes the innermost include first and leaves the level at -1, so a second call finds
    // nothing to close.
    for (; curr_include_level >= 0; --curr_include_level) {
        if (fp[curr_include_level] != nullptr) FCLOSE(fp[curr_include_level]);
        fp[curr_include_level] = nullptr;
    }
    // ip_file referred to an entry that is now closed, so it must not keep the pointer.
    ip_file = nullptr;
}

void publish_version() {
    char text[256];
    std::snprintf(text, sizeof(text), "daemon_version=\"%s\"", Version);
    // Measured after formatting, since snprintf may have cut the text; the one added counts the
    // NUL.
    set_sys_var(text, std::strlen(text) + 1, CTL_VAR_READ);
}

} // namespace

// ---- entry points ----

void quord_set_tod_using(const char* which) {
    // Reached through set_tod_using, where getconfig stores this function. The name it is given
    // becomes a readable system variable.
    char text[128];
    std::snprintf(text, sizeof(text), "settimeofday=\"%s\"", which);
    set_sys_var(text, std::strlen(text) + 1, CTL_VAR_READ);
}

void getconfig(int argc, char** argv) {
    std::atexit(free_all_config_trees);
    // Has to be set before getCmdOpts, which overwrites it when the command line names another
    // file.
    config_file = "/etc/ntp.conf";
    publish_version();
    set_tod_using = quord_set_tod_using;
    getCmdOpts(argc, argv);

    init_syntax_tree(&cfgt);
    curr_include_level = 0;
    fp[0] = F_OPEN(FindConfig(config_file), "r");
    if (fp[0] == nullptr) {
        msyslog(LOG_INFO, "getconfig: Couldn't open <%s>", FindConfig(config_file));
        io_open_sockets();
        // Nothing is applied without the file, not even the servers named
        // on the command line. Save-and-quit still writes its (empty) file
        // and exits rather than going on as a daemon that was asked to quit.
        if (!saveconfigquit_given()) {
            close_include_stack();
            return;
        }
    }
    cfgt.source.value.s = estrdup(config_file);
    cfgt.source.type = T_String;
    // In save-and-quit without a readable file there is nothing to parse, and the empty tree goes
    // on as it is.
    if (fp[0] != nullptr) {
        if (debug >= 5) yydebug = 1;
        ip_file = fp[0];
        yyparse();
        if (debug >= 1) mprintf("Finished Parsing!!\n");
    }
    // 0 marks a tree from the file and config_remotely stores 1; config_quord tells the two apart
    // by this value.
    cfgt.source.attr = 0;
    cfgt.timestamp = clock_time();
    // The files are closed before the tree is handed over, since save-and-quit exits from there.
    close_include_stack();
    save_and_apply_config_tree();
}

// Uses the same grammar and the same appliers as the file, so the tree joins the history like any
// other. It switches the shared parser state, ip_file and input_from_file, and has to put both
// back before it returns.
void config_remotely(const sockaddr_u* remote_addr) {
    char origin[128];
    std::snprintf(origin, sizeof(origin), "remote config from %s", socktoa(remote_addr));
    // Lives on the stack and points at origin, which does too, so ip_file must be cleared before
    // the function ends. It gives the scanner a source name and a position to count from.
    input_file remote_cuckoo{};
    remote_cuckoo.fname = origin;
    remote_cuckoo.line_no = 1;
    remote_cuckoo.col_no = 1;
    ip_file = &remote_cuckoo;
    input_from_file = 0;

    init_syntax_tree(&cfgt);
    yyparse();
    cfgt.source.attr = 1;
    cfgt.timestamp = clock_time();
    cfgt.source.value.s = estrdup(socktoa(remote_addr));
    cfgt.source.type = T_String;
    if (debug >= 1) mprintf("Finished Parsing!!\n");
    ip_file = nullptr;
    save_and_apply_config_tree();
    input_from_file = 1;
}

// Moves cfgt to a heap tree at the end of the history, which keeps the list in the order the trees
// arrived. With save-and-quit the configuration is written out instead of applied, and the process
// ends here.
void save_and_apply_config_tree() {
    auto* ptree = static_cast<config_tree*>(emalloc_zero(sizeof(config_tree)));
    *ptree = cfgt;
    // The lists now belong to the heap tree. Clearing cfgt keeps two trees from owning the same
    // nodes.
    std::memset(&cfgt, 0, sizeof(cfgt));
    ptree->link = nullptr;
    config_tree** tail = &cfg_tree_history;
    while (*tail != nullptr)
        tail = &(*tail)->link;
    *tail = ptree;

    if (saveconfigquit_given()) {
        const char* name = OPT_ARG(SAVECONFIGQUIT);
        bool created = false;
        const int err = save_config_file(name, 0, 0644, &created);
        // created separates a file that could not be made from one that failed later, and each
        // case has its own message.
        if (!created) {
            std::fprintf(stderr, "can not create save file %s, error %d %s\n", name, err,
                         std::strerror(err));
            exit(err);
        }
        if (err != 0) {
            // Unlike a bare write, a failed write or close is reported.
            std::fprintf(stderr, "--saveconfigquit %s error %d\n", name, err);
            exit(err);
        }
        std::fprintf(stderr, "configuration saved to %s\n", name);
        exit(0);
    }
    config_quord(ptree);
}

// The order of the calls matters. Interface rules precede the opening of the sockets, and the
// sockets precede the traps, which search for an endpoint. Keys are read before the associations
// that name them. Unpeers follow peers, so an address added in this pass can be removed in it.
// Counters are reset last, after the other sections have done their work.
void config_quord(config_tree* ptree) {
    const bool files = ptree->source.attr == 0;
    applying_remote = !files;
    config_nic_rules(ptree, files);
    io_open_sockets();
    config_monitor(ptree);
    config_auth(ptree);
    config_tos(ptree);
    config_access(ptree);
    config_tinker(ptree);
    config_rlimit(ptree);
    config_system_opts(ptree);
    config_logconfig(ptree);
    config_phone(ptree);
    config_setvar(ptree);
    config_ttl(ptree);
    config_trap(ptree);
    config_vars(ptree);
    config_other_modes(ptree);
    config_peers(ptree);
    config_unpeers(ptree);
    config_fudge(ptree);
    config_reset_counters(ptree);
    // The flag must hold only while this tree is applied, or restrict names in a later pass could
    // be refused wrongly.
    applying_remote = false;
}

// ---- resolver callbacks ----

void peer_name_resolved(int rescode, int gai_errno, void* context, const char* name,
                        const char* /*service*/, const addrinfo* /*hints*/, const addrinfo* res) {
    auto* ctx = static_cast<peer_resolved_ctx*>(context);
    if (debug >= 1) mprintf("peer_name_resolved(%s) rescode %d\n", name, rescode);
    // The callback is the last owner of the context, so the failure path has to free it as well.
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving host %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        std::free(ctx);
        return;
    }
    (void)gai_errno;
    // Takes the first answer that fits and passes the check, then stops, so one server statement
    // yields at most one association. The port is already in the answer, as the lookup asked for
    // service "ntp".
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_u)) continue;
        sockaddr_u addr{};
        std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (!is_sane_resolved_address(&addr, ctx->host_mode)) continue;
        if (ntp_syslogmask & NLOG_SYSINFO)
            msyslog(LOG_INFO, "DNS %s %s-> %s", name, family_tag(ctx->family), socktoa(&addr));
        peer_config(&addr, nullptr, nullptr, ctx->hmode, ctx->version, ctx->minpoll, ctx->maxpoll,
                    ctx->flags, ctx->ttl, ctx->keyid, ctx->group);
        break;
    }
    std::free(ctx);
}

void unpeer_name_resolved(int rescode, int /*gai_errno*/, void* /*context*/, const char* name,
                          const char* /*service*/, const addrinfo* /*hints*/, const addrinfo* res) {
    if (debug >= 1) mprintf("unpeer_name_resolved(%s) rescode %d\n", name, rescode);
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving unpeer %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        return;
    }
    // Unlike peer_name_resolved this does not stop at the first hit, since the association may
    // have been made from any of the answers.
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_u)) continue;
        sockaddr_u addr{};
        std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (debug >= 1) mprintf("unpeer: searching for peer %s\n", socktoa(&addr));
        if (peer* p = findexistingpeer(&addr, nullptr, nullptr, -1, 0)) {
            msyslog(LOG_NOTICE, "unpeered %s %s-> %s", name, family_tag(addr.sa.sa_family),
                    socktoa(&addr));
            remove_association(p);
        }
    }
}

void trap_name_resolved(int rescode, int /*gai_errno*/, void* context, const char* name,
                        const char* /*service*/, const addrinfo* /*hints*/, const addrinfo* res) {
    auto* ctx = static_cast<trap_resolved_ctx*>(context);
    if (rescode != 0) {
        msyslog(LOG_ERR, "giving up resolving trap host %s: %s (%d)", name, gai_strerror(rescode),
                rescode);
        std::free(ctx);
        return;
    }
    // Only the first answer is used. It already holds the trap port, which was passed to the
    // lookup as the service.
    if (res != nullptr && res->ai_addrlen <= sizeof(sockaddr_u)) {
        sockaddr_u addr{};
        std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
        endpt* local = nullptr;
        // The endpoint is searched for afresh; if it no longer exists, the wildcard endpoint of
        // the answer's family takes its place.
        if (ctx != nullptr && ctx->ifaddr_is_valid) local = findinterface(&ctx->ifaddr);
        if (local == nullptr) local = addr.sa.sa_family == AF_INET ? any_interface : any6_interface;
        if (local == nullptr || !ctlsettrap(&addr, local, 0, 4))
            msyslog(LOG_ERR, "set trap %s -> %s failed.", local ? localaddrtoa(local) : "(none)",
                    socktoa(&addr));
    }
    std::free(ctx);
}

// The family already in addr limits what is accepted, with AF_UNSPEC taking either. Returns 1 with
// addr filled and the NTP port set, 0 for text that is not such an address, and -1 for an IPv6
// address while IPv6 is off. On failure addr is unchanged, as the text is parsed into a separate
// result.
int getnetnum(const char* num, sockaddr_u* addr, int /*complain*/, int /*a_type*/) {
    const int family = addr->sa.sa_family;
    REQUIRE(family == AF_UNSPEC || family == AF_INET || family == AF_INET6);
    sockaddr_u result;
    if (!is_ip_address(num, static_cast<uint16_t>(family), &result)) return 0;
    if (result.sa.sa_family == AF_INET6 && !ipv6_works) return -1;
    *addr = result;
    set_port(addr, NTP_PORT);
    if (debug >= 2) mprintf("getnetnum given %s, got %s\n", num, socktoa(addr));
    return 1;
}

// hmode is a statement token such as T_Server, not a MODE_ value. Returns 1 when the statement may
// use the address: server, peer and pool refuse multicast, manycastclient demands it, and other
// tokens, such as broadcast, take both.
int is_sane_resolved_address(const sockaddr_u* peeraddr, int hmode) {
    bool bad = false;
    bool mcast = false;
    if (peeraddr->sa.sa_family == AF_INET) {
        const std::uint32_t a = ntohl(peeraddr->sa4.sin_addr.s_addr);
        if ((a & 0xff000000u) == 0x7f000000u && a != 0x7f000001u && !is_refclock_addr(peeraddr))
            bad = true;
        mcast = (a & 0xf0000000u) == 0xe0000000u;
    } else if (peeraddr->sa.sa_family == AF_INET6) {
        // Turned down without the message below, because the address is not invalid in itself;
        // there is just no IPv6 to reach it.
        if (!ipv6_works) return 0;
        // IPv6 multicast is ff00::/8, so the first octet decides.
        mcast = peeraddr->sa6.sin6_addr.s6_addr[0] == 0xff;
    }
    if ((hmode == T_Server || hmode == T_Peer || hmode == T_Pool) && mcast) bad = true;
    if (hmode == T_Manycastclient && !mcast) bad = true;
    if (bad) {
        msyslog(LOG_ERR, "attempt to configure invalid address %s", socktoa(peeraddr));
        return 0;
    }
    return 1;
}

// rl_value is the final limit. rl_scale and rl_sstr only shape the debug message: 204800 with 4096
// and "4k" is shown as 50 4k pages.
void ntp_rlimit(int rl_what, long long rl_value, int rl_scale, const char* rl_sstr) {
    rlimit rl;
    switch (rl_what) {
    case RLIMIT_NOFILE:
        if (debug >= 2)
            mprintf("ntp_rlimit: NOFILE: %d %s\n", static_cast<int>(rl_value / rl_scale), rl_sstr);
        // The hard limit is set along with the soft one, so after lowering it an unprivileged
        // process cannot raise it again.
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(rl_value);
        if (setrlimit(RLIMIT_NOFILE, &rl) == -1) msyslog(LOG_ERR, "Cannot set RLIMIT_NOFILE: %m");
        break;
    case RLIMIT_STACK:
        if (debug >= 2)
            mprintf("ntp_rlimit: STACK: %d %s pages\n", static_cast<int>(rl_value / rl_scale),
                    rl_sstr);
        // For the stack only the soft limit changes, so the present limits are read first and the
        // hard one is written back as it was.
        if (getrlimit(RLIMIT_STACK, &rl) == -1) {
            msyslog(LOG_ERR, "getrlimit() failed: %m");
            break;
        }
        // setrlimit refuses a soft limit above the hard one, so a larger request is cut down to it
        // with a warning.
        if (rl.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(rl_value) > rl.rlim_max) {
            msyslog(LOG_WARNING,
                    "ntp_rlimit: using maximum allowed stack limit %lu instead of %lu.",
                    static_cast<unsigned long>(rl.rlim_max), static_cast<unsigned long>(rl_value));
            rl_value = static_cast<long long>(rl.rlim_max);
        }
        rl.rlim_cur = static_cast<rlim_t>(rl_value);
        if (setrlimit(RLIMIT_STACK, &rl) == -1)
            msyslog(LOG_ERR, "ntp_rlimit: Cannot adjust stack limit: %m");
        break;
    default:
        INSIST(!"Unexpected setrlimit() case!");
    }
}

// Tries the whole word first, then an optional class prefix followed by an item. In "clockevents"
// the prefix clock gives a shift of 8, and NLOG_SYSEVENT is moved up by that much. Without a
// prefix the shift stays 0, so "events" means the same as "sysevents". A class name alone leaves
// an empty item, which matches nothing and gives 0.
std::uint32_t get_logmask(const char* str) {
    const std::string_view word(str);
    for (const mask_word& e : logcfg_noclass_items)
        if (word == e.word) return e.value;
    std::string_view rest = word;
    std::uint32_t shift = 0;
    for (const mask_word& c : logcfg_class)
        if (rest.starts_with(c.word)) {
            rest.remove_prefix(c.word.size());
            shift = c.value;
            break;
        }
    for (const mask_word& e : logcfg_class_items)
        if (rest == e.word) return e.value << shift;
    msyslog(LOG_ERR, "logconfig: '%s' not recognized - ignored", str);
    return 0;
}

// Puts the settings handled here back to their starting values. Heap copies are freed and the
// pointers then reset, so a second call is harmless. As in replace_text, a default is recognised
// by its address and not freed; anything else stored in these pointers must therefore come from
// the heap.
void init_config_state() {
    if (keysdir != default_keysdir) std::free(const_cast<char*>(keysdir));
    keysdir = default_keysdir;
    if (ntp_signd_socket != default_ntp_signd_socket)
        std::free(const_cast<char*>(ntp_signd_socket));
    ntp_signd_socket = default_ntp_signd_socket;
    sys_revoke = 0;
    cryptosw = 0;
    for (char*& p : sys_phone) {
        std::free(p);
        p = nullptr;
    }
    mssntp_warned = false;
    std::free(saveconfigdir);
    saveconfigdir = nullptr;
}
