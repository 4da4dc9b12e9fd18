// The private server's configuration requests: associations, system
// switches, restrictions, counters, keys, traps, the request and control
// keys and reference-clock fudge values. They reach their handler only
// authenticated; each answers once, with 0 when the change was made or an
// error. The changes go through the setters the configuration file uses.
#include <iterator>

#include "control_server.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "refclock/refclock.h"

namespace {

// An address of a request item; port 123 unless given.
template <typename Item> sockaddr_u peer_address(const Item& item, uint16_t port = NTP_PORT) {
    // The item's IPv6 flag counts only when the request uses the current form; otherwise
    // item_address builds the address from the IPv4 field.
    return item_address(item.is_ipv6 != 0, item.peeraddr, item.peeraddr6, port);
}

// The first configured association with the address (port 123), any mode.
peer* configured_peer(const sockaddr_u& addr) {
    // Handing the last match back as the starting point resumes the search behind it, so an
    // unconfigured association does not hide a configured one with the same address.
    for (peer* p = findexistingpeer(&addr, nullptr, nullptr, -1, 0); p != nullptr;
         p = findexistingpeer(&addr, nullptr, p, -1, 0))
        if (p->assoc_flags & FLAG_CONFIG) return p;
    return nullptr;
}

// Modes and versions an association can be configured with.
bool config_mode_ok(uint8_t hmode) {
    return hmode == MODE_ACTIVE || hmode == MODE_CLIENT || hmode == MODE_BROADCAST;
}
bool config_version_ok(uint8_t version) {
    return version >= NTP_OLDVERSION && version <= NTP_VERSION;
}

// Request bits without a line here are dropped silently, while setclr_flags refuses its extra
// bits.
uint32_t assoc_flags_of(uint8_t conf_flags) {
    uint32_t f = 0;
    if (conf_flags & CONF_FLAG_PREFER) f |= FLAG_PREFER;
    if (conf_flags & CONF_FLAG_BURST) f |= FLAG_BURST;
    if (conf_flags & CONF_FLAG_IBURST) f |= FLAG_IBURST;
    if (conf_flags & CONF_FLAG_SKEY) f |= FLAG_SKEY;
    return f;
}

// The proto_config codes of the switch bits 0x01 to 0x80.
constexpr int sys_flag_codes[] = {PROTO_BROADCLIENT,  PROTO_PPS,     PROTO_NTP,
                                  PROTO_KERNEL,       PROTO_MONITOR, PROTO_FILEGEN,
                                  PROTO_AUTHENTICATE, PROTO_CAL};
// setclr_flags indexes the table by bit number and lets the low eight bits through, so there must
// be exactly eight entries, in bit order.
static_assert(std::size(sys_flag_codes) == 8);

// The counter groups of reset_stats, bit 0x01 first.
constexpr void (*reset_functions[])() = {peer_all_reset, io_clr_stats,    proto_clr_stats,
                                         peer_clr_stats, timer_clr_stats, reset_auth_stats,
                                         ctl_clr_stats};
// Seven entries give the mask 0x7f. Its equality with RESET_ALLFLAGS ties the check in reset_stats
// to this table: a bit that passes the check has a function to call.
static_assert(std::size(reset_functions) == 7 && (1U << 7) - 1 == RESET_ALLFLAGS);

// Lines an authenticated sender can cause.
log_limit sysflag_count_log{"setclr_flags: err_nitems"};
log_limit sysflag_extra_log{"setclr_flags: extra flags"};
log_limit restrict_log{"do_restrict: bad"};
log_limit reset_count_log{"reset_stats: err_nitems"};
log_limit reset_extra_log{"reset_stats: reset leaves"};
log_limit trap_count_log{"do_setclr_trap: err_nitems"};
log_limit reqkey_count_log{"set_request_keyid: err_nitems"};
log_limit ctlkey_count_log{"set_control_keyid: err_nitems"};
log_limit fudge_log{"set_clock_fudge: default!"};

// A request whose handler reads exactly one item: more is refused as the
// format error, and so is none, whose padding or zeros are no item (a
// request key of 0 would refuse every later configuration request).
bool has_one_item(sockaddr_u* srcadr, interface* inter, const priv_request& req,
                  log_limit& count_log, const char* what) {
    // On false the error has already been sent, so the caller must return without a second answer.
    if (req.nitems == 1) return true;
    msyslog_limited(count_log, LOG_ERR, "%s: err_nitems %s", what, req.nitems > 1 ? "> 1" : "== 0");
    req_ack(srcadr, inter, req, INFO_ERR_FMT);
    return false;
}

void setclr_flags(sockaddr_u* srcadr, interface* inter, const priv_request& req, bool set) {
    if (!has_one_item(srcadr, inter, req, sysflag_count_log, "setclr_flags")) return;
    const uint32_t flags = req.item_as<sys_flags_item>(0).flags;
    // Extra bits refuse the request before a switch is touched: 0x105 logs 0x100 and does not act
    // on 0x01 and 0x04 either.
    if (flags & ~uint32_t{0xff}) {
        msyslog_limited(sysflag_extra_log, LOG_ERR, "setclr_flags: extra flags: %#x",
                        flags & ~uint32_t{0xff});
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    // Flags 0x05 reach bits 0 and 2, so PROTO_BROADCLIENT and PROTO_NTP go to 1 or 0. A clear bit
    // means "leave alone", for set and clear alike.
    for (unsigned bit = 0; bit < std::size(sys_flag_codes); ++bit)
        if (flags & (1U << bit)) proto_config(sys_flag_codes[bit], set ? 1 : 0, 0.0, nullptr);
    req_ack(srcadr, inter, req, INFO_OKAY);
}

// The bad bits of a restriction item, 0 for a good one.
unsigned restrict_item_faults(const restrict_conf_item& it) {
    // The same condition as in item_address, so the fields checked here are the ones do_restrict
    // later passes on.
    const bool v6 = it.is_ipv6 != 0 && client_v6_capable;
    unsigned bad = 0;
    if (it.mflags & ~RESM_NTPPORT) bad |= 0x1;
    if (it.flags & ~uint16_t{0x3fff}) bad |= 0x2;
    // A mask needs an address to go with it; address and mask both zero pass. Faults add up in the
    // logged value: an IPv4 item with an unknown match flag and a mask without an address gives
    // 0x1 | 0x8 = 0x9.
    if (v6 && it.mask6 != ipv6_octets{} && it.addr6 == ipv6_octets{}) bad |= 0x4;
    if (!v6 && it.mask != 0 && it.addr == 0) bad |= 0x8;
    return bad;
}

// op alone tells adding flags, clearing flags and removing an entry apart, so the item checks hold
// for a removal too, flags included.
void do_restrict(sockaddr_u* srcadr, interface* inter, const priv_request& req, int op) {
    // Shorter items are accepted, since item_as reads the missing octets as zero.
    if (req.itemsize > restrict_conf_item::size) {
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    // The whole request is checked before the first change, so a bad third item does not leave the
    // first two applied.
    for (unsigned i = 0; i < req.nitems; ++i) {
        if (const unsigned bad = restrict_item_faults(req.item_as<restrict_conf_item>(i))) {
            msyslog_limited(restrict_log, LOG_ERR, "do_restrict: bad = %#x", bad);
            req_ack(srcadr, inter, req, INFO_ERR_FMT);
            return;
        }
    }
    for (unsigned i = 0; i < req.nitems; ++i) {
        const auto it = req.item_as<restrict_conf_item>(i);
        const bool v6 = it.is_ipv6 != 0;
        const sockaddr_u addr = item_address(v6, it.addr, it.addr6, 0);
        const sockaddr_u mask = item_address(v6, it.mask, it.mask6, 0);
        hack_restrict(op, &addr, &mask, it.mflags, it.flags, 0);
    }
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void do_trustkey(sockaddr_u* srcadr, interface* inter, const priv_request& req,
                 unsigned long trust) {
    // Nothing is looked up beforehand; a request without items changes nothing and is
    // acknowledged.
    for (unsigned i = 0; i < req.nitems; ++i)
        authtrust(req.item_as<key_item>(i).keyid, trust);
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void do_setclr_trap(sockaddr_u* srcadr, interface* inter, const priv_request& req, bool set) {
    if (!has_one_item(srcadr, inter, req, trap_count_log, "do_setclr_trap")) return;
    const auto it = req.item_as<trap_conf_item>(0);
    // The sender's family decides which fields name the addresses, and the
    // wildcard endpoint is the one of that family.
    const bool v6 = srcadr->sa.sa_family == AF_INET6;
    const bool wildcard = v6 ? it.local_address6 == ipv6_octets{} : it.local_address == 0;
    interface* local = nullptr;
    if (wildcard) {
        local = v6 ? any6_interface : any_interface;
    } else {
        // The sender's family has settled which field counts, so this takes priv_item_address
        // directly; item_address would also ask for the current item form.
        const sockaddr_u laddr =
            priv_item_address(v6, it.local_address, it.local_address6, NTP_PORT);
        local = findinterface(&laddr);
    }
    // Null here means that the family has no wildcard endpoint or that no endpoint has the given
    // address.
    if (local == nullptr) {
        req_ack(srcadr, inter, req, INFO_ERR_NODATA);
        return;
    }
    const uint16_t port = it.trap_port != 0 ? it.trap_port : static_cast<uint16_t>(TRAPPORT);
    const sockaddr_u raddr = priv_item_address(v6, it.trap_address, it.trap_address6, port);
    // Setting a trap also hands over the version of the request, while address, endpoint and type
    // are enough to clear one. A zero result of either call is answered "no data".
    const int done = set ? ctlsettrap(&raddr, local, TRAP_TYPE_CONFIG, reqver)
                         : ctlclrtrap(&raddr, local, TRAP_TYPE_CONFIG);
    req_ack(srcadr, inter, req, done ? INFO_OKAY : INFO_ERR_NODATA);
}

void set_keyid(sockaddr_u* srcadr, interface* inter, const priv_request& req, uint32_t* key,
               log_limit& lim, const char* what) {
    // The variable behind key keeps its old value unless exactly one item came.
    if (!has_one_item(srcadr, inter, req, lim, what)) return;
    *key = req.item_as<key_item>(0).keyid;
    req_ack(srcadr, inter, req, INFO_OKAY);
}

} // namespace

// Items are checked and configured in one pass. An error at item i ends the request, and the
// associations made from the items before it stay; do_unconf and reset_peer look at the whole
// request first.
void do_conf(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    if (req.itemsize > conf_peer::size) {
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    for (unsigned i = 0; i < req.nitems; ++i) {
        const auto it = req.item_as<conf_peer>(i);
        const sockaddr_u addr = peer_address(it);
        if (addr.sa.sa_family == AF_INET) {
            const uint32_t a = it.peeraddr;
            const bool loopback = (a & 0xff000000U) == 0x7f000000U;
            if (loopback && a != 0x7f000001U && !is_refclock_addr(&addr)) {
                req_ack(srcadr, inter, req, INFO_ERR_FMT);
                return;
            }
        }
        // A mode or version no configuration could give makes no association.
        if (!config_mode_ok(it.hmode) || !config_version_ok(it.version)) {
            req_ack(srcadr, inter, req, INFO_ERR_FMT);
            return;
        }
        if (peer_config(&addr, nullptr, nullptr, it.hmode, it.version, it.minpoll, it.maxpoll,
                        assoc_flags_of(it.flags), it.ttl, it.keyid, nullptr) == nullptr) {
            req_ack(srcadr, inter, req, INFO_ERR_NODATA);
            return;
        }
    }
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void do_unconf(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    if (req.itemsize > unpeer_item::size) {
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    // This pass only looks: one address without a configured association refuses the request
    // before anything is removed.
    for (unsigned i = 0; i < req.nitems; ++i) {
        if (configured_peer(peer_address(req.item_as<unpeer_item>(i))) == nullptr) {
            req_ack(srcadr, inter, req, INFO_ERR_NODATA);
            return;
        }
    }
    for (unsigned i = 0; i < req.nitems; ++i) {
        // The same address twice: the second finds its association gone.
        peer* p = configured_peer(peer_address(req.item_as<unpeer_item>(i)));
        // An item removes one association, the first configured one with its address. If two share
        // the address, a second item naming it removes the other.
        if (p == nullptr) continue;
        // peer_clear works on the association and so has to precede unpeer, which gives it up; p
        // is not used after that.
        peer_clear(p, "GONE");
        unpeer(p);
    }
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void set_sys_flag(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    setclr_flags(srcadr, inter, req, true);
}

void clr_sys_flag(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    setclr_flags(srcadr, inter, req, false);
}

void do_resaddflags(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_restrict(srcadr, inter, req, RESTRICT_ADD_FLAGS);
}

void do_ressubflags(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_restrict(srcadr, inter, req, RESTRICT_CLEAR_FLAGS);
}

void do_unrestrict(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_restrict(srcadr, inter, req, RESTRICT_REMOVE_ENTRY);
}

void mon_getlist(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    req_ack(srcadr, inter, req, INFO_ERR_NODATA); // the MRU list is read through mode 6
}

void reset_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    if (!has_one_item(srcadr, inter, req, reset_count_log, "reset_stats")) return;
    const uint32_t flags = req.item_as<reset_flags_item>(0).flags;
    // The leftover bits refuse the request before a counter is cleared: 0x81 leaves 0x80, and the
    // group of bit 0x01 is not reset either.
    if (flags & ~RESET_ALLFLAGS) {
        msyslog_limited(reset_extra_log, LOG_ERR, "reset_stats: reset leaves %#lx",
                        static_cast<unsigned long>(flags & ~RESET_ALLFLAGS));
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    // Groups run from the lowest bit up. Flags 0x09 call peer_all_reset (bit 0) and peer_clr_stats
    // (bit 3); flags 0 call nothing and are still acknowledged.
    for (unsigned bit = 0; bit < std::size(reset_functions); ++bit)
        if (flags & (1U << bit)) reset_functions[bit]();
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void reset_peer(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    if (req.itemsize > unpeer_item::size) {
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    // An association need not be configured to be found here, unlike in do_unconf. One unknown
    // address ends the request before the first reset.
    for (unsigned i = 0; i < req.nitems; ++i) {
        const sockaddr_u addr = peer_address(req.item_as<unpeer_item>(i));
        if (findexistingpeer(&addr, nullptr, nullptr, -1, 0) == nullptr) {
            req_ack(srcadr, inter, req, INFO_ERR_NODATA);
            return;
        }
    }
    for (unsigned i = 0; i < req.nitems; ++i) {
        const sockaddr_u addr = peer_address(req.item_as<unpeer_item>(i));
        // Resets the associations that share the address, not just the first. The search resumes
        // from p after peer_reset, so peer_reset has to leave p in the list.
        for (peer* p = findexistingpeer(&addr, nullptr, nullptr, -1, 0); p != nullptr;
             p = findexistingpeer(&addr, nullptr, p, -1, 0))
            peer_reset(p);
    }
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void do_key_reread(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    rereadkeys();
    req_ack(srcadr, inter, req, INFO_OKAY);
}

void trust_key(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_trustkey(srcadr, inter, req, 1);
}

void untrust_key(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_trustkey(srcadr, inter, req, 0);
}

void req_set_trap(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_setclr_trap(srcadr, inter, req, true);
}

void req_clr_trap(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    do_setclr_trap(srcadr, inter, req, false);
}

void set_request_keyid(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    set_keyid(srcadr, inter, req, &info_auth_keyid, reqkey_count_log, "set_request_keyid");
}

void set_control_keyid(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    set_keyid(srcadr, inter, req, &ctl_auth_keyid, ctlkey_count_log, "set_control_keyid");
}

void set_clock_fudge(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // One record serves the whole loop, so values of earlier items stay in it. The cases assign
    // have_flags instead of or-ing into it, which marks just the current item's value as given.
    clock_stat cs{};
    // As in do_conf, items are checked and applied one by one: when the second is bad, the first
    // one's change stays.
    for (unsigned i = 0; i < req.nitems; ++i) {
        const auto it = req.item_as<clock_fudge_item>(i);
        sockaddr_u addr{};
        addr.sa4.sin_family = AF_INET;
        addr.sa4.sin_addr.s_addr = htonl(it.clockadr);
        addr.sa4.sin_port = htons(NTP_PORT);
        if (!is_refclock_addr(&addr) ||
            findexistingpeer(&addr, nullptr, nullptr, -1, 0) == nullptr) {
            req_ack(srcadr, inter, req, INFO_ERR_NODATA);
            return;
        }
        switch (it.which) {
        case FUDGE_TIME1:
            cs.fudgetime1 = lfp_to_double(it.fudgetime);
            cs.have_flags = HAVE_TIME1;
            break;
        case FUDGE_TIME2:
            cs.fudgetime2 = lfp_to_double(it.fudgetime);
            cs.have_flags = HAVE_TIME2;
            break;
        case FUDGE_VAL1:
            // The unsigned field is read as signed: 0xffffffff becomes -1.
            cs.fudgeval1 = static_cast<int32_t>(it.fudgeval_flags);
            cs.have_flags = HAVE_VAL1;
            break;
        case FUDGE_VAL2:
            // For "GPS" the item's value 0x47505300 lies in memory as the octets 47 50 53 00,
            // whatever the host's byte order.
            cs.fudgeval2 = htonl(it.fudgeval_flags); // kept as the four characters
            cs.have_flags = HAVE_VAL2;
            break;
        case FUDGE_FLAGS:
            // The four flags are marked as given together, so clear bits count as well: 0x5 hands
            // over bits 0 and 2 set and bits 1 and 3 clear.
            cs.flags = static_cast<uint8_t>(it.fudgeval_flags & 0xf);
            cs.have_flags = HAVE_FLAG1 | HAVE_FLAG2 | HAVE_FLAG3 | HAVE_FLAG4;
            break;
        default:
            msyslog_limited(fudge_log, LOG_ERR, "set_clock_fudge: default!");
            req_ack(srcadr, inter, req, INFO_ERR_FMT);
            return;
        }
        // With null as the last argument the call sets values and asks for no status;
        // get_clock_info makes the opposite call.
        refclock_control(&addr, &cs, nullptr);
    }
    req_ack(srcadr, inter, req, INFO_OKAY);
}
