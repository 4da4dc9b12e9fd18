// The private server's information requests: associations, system, I/O,
// memory, loop and timer counters, restrictions, authentication, traps,
// control counters, the kernel loop, reference clocks and endpoints. Each
// handler answers once: with items through prepare_pkt, more_pkt and
// flush_pkt, or with an error.
#include <sys/timex.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "control_server.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock.h"

namespace {

// info_item_of fills the item's filter arrays in a loop up to NTP_SHIFT, so the wire format's
// stage count has to be the same number.
static_assert(PRIV_FILTER_STAGES == NTP_SHIFT);
static_assert(PRIV_HASH_CHAINS == NTP_HASH_SIZE);
// if_item_of copies the action into the item without translating it, which holds only while the
// wire values equal the internal ones.
static_assert(PRIV_IFS_EXISTS == IFS_EXISTS && PRIV_IFS_CREATED == IFS_CREATED &&
              PRIV_IFS_DELETED == IFS_DELETED);

// ---- conversions ----

uint16_t port_of(const sockaddr_u& a) {
    // The result is in host order. An address of another family than IPv6 is read as IPv4.
    return ntohs(a.sa.sa_family == AF_INET6 ? a.sa6.sin6_port : a.sa4.sin_port);
}

bool is_v6(const sockaddr_u& a) {
    return a.sa.sa_family == AF_INET6;
}

// Counters travel as their low 32 bits.
uint32_t u32(unsigned long v) {
    // The conversion is modulo 2^32: 0x100000005 goes out as 5. Callers subtract times in full
    // width first and cut the difference.
    return static_cast<uint32_t>(v);
}

// ---- associations ----

uint16_t peer_flag_bits(const peer* p) {
    uint16_t f = 0;
    if (p->assoc_flags & FLAG_CONFIG) f |= INFO_FLAG_CONFIG;
    if (p == sys_peer) f |= INFO_FLAG_SYSPEER;
    if (p->assoc_flags & FLAG_BURST) f |= INFO_FLAG_BURST;
    if (p->assoc_flags & FLAG_REFCLOCK) f |= INFO_FLAG_REFCLOCK;
    if (p->assoc_flags & FLAG_PREFER) f |= INFO_FLAG_PREFER;
    // A candidate value of 4 gives one bit, 6 and above the other, and the remaining values, 5
    // among them, neither. The two bits therefore exclude each other.
    if (p->candidate == 4) f |= INFO_FLAG_SEL_CANDIDATE;
    if (p->candidate >= 6) f |= INFO_FLAG_SHORTLIST;
    if (p->assoc_flags & FLAG_IBURST) f |= INFO_FLAG_IBURST;
    return f;
}

uint8_t summary_flag_bits(const peer* p) {
    // The summary and information items hold the flags in one octet and without the iburst bit;
    // the statistics item takes peer_flag_bits whole.
    return static_cast<uint8_t>(peer_flag_bits(p) & ~INFO_FLAG_IBURST);
}

// The local IPv4 address an association is reported with.
uint32_t local_address4(const peer* p) {
    const interface* ep = p->dstadr;
    // An association without an endpoint is reported with local address 0.
    if (ep == nullptr) return 0;
    const uint32_t own = priv_addr4_of(ep->sin);
    // Until a packet has been processed, the endpoint's own address is reported whatever the cast
    // flags say.
    if (p->processed == 0) return own;
    if (p->cast_flags == MDF_BCAST) return priv_addr4_of(ep->bcast);
    // Cast flags other than plain broadcast prefer the endpoint's own address and fall back to its
    // broadcast address when the own one is 0. A processed association without cast flags falls
    // through to the 0 below.
    if (p->cast_flags != 0) return own != 0 ? own : priv_addr4_of(ep->bcast);
    return 0;
}

// The local IPv6 address of the information and statistics items.
ipv6_octets local_address6(const peer* p) {
    const interface* ep = p->dstadr;
    if (ep == nullptr) return {};
    // The number of processed packets plays no part here, unlike for IPv4: broadcast alone selects
    // the broadcast address.
    return priv_addr6_of(p->cast_flags == MDF_BCAST ? ep->bcast : ep->sin);
}

sfp to_sfp(double d) {
    return double_to_sfp(d);
}
ufp to_ufp(double d) {
    return double_to_ufp(d);
}
// Used for dispersion and jitter, which go out as the square root of the stored value: 0.25 is
// reported as 0.5. The argument must not be negative, as std::sqrt would give a NaN.
ufp root_of(double d) {
    return double_to_ufp(std::sqrt(d));
}

// Item i of a peer_info or peer_stats request, looked up; none when no
// association has the address and port.
peer* requested_peer(const priv_request& req, unsigned i) {
    const auto item = req.item_as<peer_list_item>(i);
    // The port comes from the item here, while the configuration requests look associations up
    // under port 123.
    const sockaddr_u a = item_address(item.is_ipv6 != 0, item.addr, item.addr6, item.port);
    return findexistingpeer(&a, nullptr, nullptr, -1, 0);
}

// The lists stop at an IPv6 association when the request cannot carry it.
bool reportable(const peer* p) {
    // In an old-form list one IPv6 association ends the walk in list_all_peers, so IPv4
    // associations behind it in the list are not sent either.
    return client_v6_capable || !is_v6(p->srcadr);
}

peer_list_item list_item_of(const peer* p) {
    peer_list_item it;
    if (is_v6(p->srcadr)) {
        it.is_ipv6 = 1;
        it.addr6 = priv_addr6_of(p->srcadr);
    } else {
        it.addr = priv_addr4_of(p->srcadr);
    }
    it.port = port_of(p->srcadr);
    it.hmode = p->hmode;
    // This item reports four of the flags; burst, iburst, prefer and the reference-clock bit are
    // masked out.
    it.flags =
        static_cast<uint8_t>(peer_flag_bits(p) & (INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER |
                                                  INFO_FLAG_SEL_CANDIDATE | INFO_FLAG_SHORTLIST));
    return it;
}

peer_summary_item summary_item_of(const peer* p) {
    peer_summary_item it;
    if (is_v6(p->srcadr)) {
        it.is_ipv6 = 1;
        it.srcadr6 = priv_addr6_of(p->srcadr);
        // The endpoint's own address is taken even for a broadcast association; local_address6,
        // with its broadcast choice, serves the larger items.
        if (p->dstadr != nullptr) it.dstadr6 = priv_addr6_of(p->dstadr->sin);
    } else {
        it.srcadr = priv_addr4_of(p->srcadr);
        it.dstadr = local_address4(p);
    }
    it.srcport = port_of(p->srcadr);
    it.stratum = p->stratum;
    it.hpoll = p->hpoll;
    it.ppoll = p->ppoll;
    it.reach = p->reach;
    it.flags = summary_flag_bits(p);
    it.hmode = p->hmode;
    it.delay = to_sfp(p->delay);
    it.offset = lfp_from_double(p->offset);
    it.dispersion = root_of(p->dispersion);
    return it;
}

// The addresses of the information and statistics items, in the fields of
// the association's family.
template <typename Item> void fill_addresses(Item& it, const peer* p) {
    // A template because the information and statistics items are separate types with the same
    // address field names. The fields of the other family are left as the item starts out.
    if (is_v6(p->srcadr)) {
        it.is_ipv6 = 1;
        it.srcadr6 = priv_addr6_of(p->srcadr);
        it.dstadr6 = local_address6(p);
    } else {
        it.srcadr = priv_addr4_of(p->srcadr);
        it.dstadr = local_address4(p);
    }
    it.srcport = port_of(p->srcadr);
}

peer_info_item info_item_of(const peer* p) {
    peer_info_item it;
    fill_addresses(it, p);
    it.flags = summary_flag_bits(p);
    it.leap = p->leap;
    it.hmode = p->hmode;
    it.stratum = p->stratum;
    it.ppoll = p->ppoll;
    it.hpoll = p->hpoll;
    it.precision = p->precision;
    it.version = p->version;
    it.reach = p->reach;
    it.unreach = static_cast<uint8_t>(p->unreach);
    // The flash bits are sent twice: their low 8 bits here and their low 16 bits in flash2. A
    // value of 0x1234 gives 0x34 and 0x1234.
    it.flash = static_cast<uint8_t>(p->flash);
    it.ttl = static_cast<uint8_t>(p->ttl);
    it.flash2 = static_cast<uint16_t>(p->flash);
    it.associd = p->associd;
    it.keyid = p->keyid;
    // The association holds the reference identifier in network order, while the item's numbers
    // are in host order until they are encoded.
    it.refid = ntohl(p->refid);
    it.rootdelay = to_ufp(p->rootdelay);
    it.rootdispersion = to_ufp(p->rootdisp);
    it.reftime = p->reftime;
    it.org = p->aorg;
    it.rec = p->rec;
    it.xmt = p->xmt;
    // Newest sample first.
    for (int j = 0; j < NTP_SHIFT; ++j) {
        // The newest sample lies one slot before filter_nextpt, and j counts backwards from there
        // around the ring. With 8 stages, filter_nextpt 2 and j 3, 2 - 1 - 3 = -2 wraps to slot 6;
        // adding NTP_SHIFT is needed because % keeps the negative sign.
        const int i = ((p->filter_nextpt - 1 - j) % NTP_SHIFT + NTP_SHIFT) % NTP_SHIFT;
        it.filtdelay[j] = to_sfp(p->filtdelay[i]);
        it.filtoffset[j] = lfp_from_double(p->filtoffset[i]);
        // Turns the slot number in filter_order into an age, to match the newest-first arrays
        // above. With 8 stages and filter_nextpt 2, slot 1 gives 8 & 7 = 0, the newest, and slot 6
        // gives 3. The mask needs NTP_SHIFT to be a power of two.
        it.order[j] = static_cast<uint8_t>((p->filter_nextpt + NTP_SHIFT - 1 - p->filter_order[j]) &
                                           (NTP_SHIFT - 1));
    }
    it.delay = to_sfp(p->delay);
    it.dispersion = root_of(p->dispersion);
    it.offset = lfp_from_double(p->offset);
    it.selectdisp = root_of(p->jitter);
    // The same delay as above goes out a second time, in the field of the estimated broadcast
    // delay.
    it.estbdelay = to_sfp(p->delay);
    return it;
}

peer_stats_item stats_item_of(const peer* p) {
    peer_stats_item it;
    fill_addresses(it, p);
    it.flags = peer_flag_bits(p);
    it.timereceived = u32(current_time - p->timerec);
    it.timetosend = u32(p->nextdate - current_time);
    it.timereachable = u32(current_time - p->timereach);
    it.sent = p->sent;
    it.processed = p->processed;
    it.badauth = p->badauth;
    it.bogusorg = p->bogusorg;
    it.oldpkt = p->oldpkt;
    it.seldisp = p->seldisp;
    it.selbroken = p->selbroken;
    it.candidate = p->candidate;
    return it;
}

// One item per association of the list, while the request can carry it.
template <typename Item, typename Fill>
void list_all_peers(sockaddr_u* srcadr, interface* inter, const priv_request& req, Fill fill) {
    // The slot size must be that of the item form put_item will encode, so both ask reply_form.
    auto slot = prepare_pkt(srcadr, inter, req, priv_item_size<Item>(reply_form()));
    // An empty slot means that the response is full; the rest of the list is then left out. An
    // empty list sends no item, and flush_pkt answers "no data".
    for (const peer* p = peer_list; p != nullptr && !slot.empty(); p = p->next) {
        if (!reportable(p)) break;
        put_item(slot, fill(p));
        // more_pkt takes the current slot as filled, so it has to follow put_item.
        slot = more_pkt();
    }
    flush_pkt();
}

// One item per request item whose association exists.
template <typename Item, typename Fill>
void report_requested_peers(sockaddr_u* srcadr, interface* inter, const priv_request& req,
                            Fill fill) {
    auto slot = prepare_pkt(srcadr, inter, req, priv_item_size<Item>(reply_form()));
    for (unsigned i = 0; i < req.nitems && !slot.empty(); ++i) {
        const peer* p = requested_peer(req, i);
        // Unknown associations are skipped without an error. With three requested and one unknown,
        // two items go out; with none known, flush_pkt answers "no data".
        if (p == nullptr) continue;
        put_item(slot, fill(p));
        slot = more_pkt();
    }
    flush_pkt();
}

// A response of one item.
template <typename Item>
void answer_one(sockaddr_u* srcadr, interface* inter, const priv_request& req, const Item& item) {
    const auto slot = prepare_pkt(srcadr, inter, req, priv_item_size<Item>(reply_form()));
    put_item(slot, item);
    // The next slot is not needed, but the call is: it counts the filled one. Without it flush_pkt
    // would see a response without items and answer "no data".
    more_pkt();
    flush_pkt();
}

// ---- reference clocks ----

// The clock address of item i (port 123) when it names a clock with an
// association.
bool requested_clock(const priv_request& req, unsigned i, sockaddr_u* addr) {
    const auto item = req.item_as<clock_addr_item>(i);
    *addr = sockaddr_u{};
    addr->sa4.sin_family = AF_INET;
    addr->sa4.sin_addr.s_addr = htonl(item.clockadr);
    addr->sa4.sin_port = htons(NTP_PORT);
    // The address has been stored by now even when the result is false. The item must name a
    // reference clock, and that clock must have an association.
    return is_refclock_addr(addr) && findexistingpeer(addr, nullptr, nullptr, -1, 0) != nullptr;
}

// Whether every requested clock exists, so that a response is never begun
// for a request that is answered "no data" in the end.
bool all_clocks_exist(const priv_request& req) {
    sockaddr_u addr;
    // Stops at the first missing clock. A request without items passes, and the handler's
    // flush_pkt then answers "no data".
    for (unsigned i = 0; i < req.nitems; ++i)
        if (!requested_clock(req, i, &addr)) return false;
    return true;
}

clock_bug clock_bug_of(const sockaddr_u& addr) {
    // Starting from zeros matters: when refclock_buginfo fills nothing in, both counts stay 0,
    // which get_clkbug_info takes as "no data".
    clock_bug bug{};
    refclock_buginfo(&addr, &bug);
    return bug;
}

// ---- endpoints ----

void copy_endpoint_address(ipv6_octets& out, const sockaddr_u& a) {
    // An IPv4 address takes the first 4 of the 16 octets, in network order, and the others are
    // zero. The item's is_ipv6 field tells the reader which form it is; another family leaves
    // zeros.
    out = {};
    if (a.sa.sa_family == AF_INET6)
        std::memcpy(out.data(), &a.sa6.sin6_addr, out.size());
    else if (a.sa.sa_family == AF_INET)
        std::memcpy(out.data(), &a.sa4.sin_addr, 4);
}

if_stats_item if_item_of(const interface* ep, int action) {
    if_stats_item it;
    copy_endpoint_address(it.addr, ep->sin);
    copy_endpoint_address(it.bcast, ep->bcast);
    copy_endpoint_address(it.mask, ep->mask);
    it.is_ipv6 = is_v6(ep->sin) ? 1 : 0;
    // Bounded on both sides: the scan does not run past ep->name if that has no terminating zero,
    // and the last octet of the item's name is not written.
    const std::size_t n = strnlen(ep->name, std::min(sizeof ep->name, it.name.size() - 1));
    std::memcpy(it.name.data(), ep->name, n);
    it.flags = ep->flags;
    it.last_ttl = static_cast<uint32_t>(ep->last_ttl);
    it.num_mcast = static_cast<uint32_t>(ep->num_mcast);
    it.received = u32(ep->received);
    it.sent = u32(ep->sent);
    it.notsent = u32(ep->notsent);
    it.uptime = u32(current_time - ep->starttime);
    // The scope identifier and the interface index are both filled from ifindex.
    it.scopeid = ep->ifindex;
    it.ifindex = ep->ifindex;
    it.ifnum = static_cast<uint32_t>(ep->ifnum);
    it.peercnt = ep->peercnt;
    it.family = ep->family;
    it.ignore_packets = static_cast<uint8_t>(ep->ignore_packets);
    it.action = static_cast<uint8_t>(action);
    return it;
}

// Carries the current slot from one callback to the next, since the endpoint walk hands its
// callback nothing but a pointer.
struct if_walk {
    std::span<uint8_t> slot;
};

void fill_info_if_stats(void* data, interface_info* info) {
    auto* walk = static_cast<if_walk*>(data);
    // This comes before the early returns so that a deleted endpoint is noted even when it is not
    // reported, because the response is full or its address does not fit the form. It also
    // precedes more_pkt, so later packets do not leave from that endpoint.
    if (info->action == IFS_DELETED) request_endpoint_gone(info->ep);
    if (walk->slot.empty()) return;
    // Endpoints that an old-form response cannot carry are skipped and the walk goes on, unlike in
    // the association lists.
    if (!client_v6_capable && is_v6(info->ep->sin)) return;
    put_item(walk->slot, if_item_of(info->ep, info->action));
    walk->slot = more_pkt();
}

void report_endpoints(sockaddr_u* srcadr, interface* inter, const priv_request& req,
                      void (*walker)(interface_receiver_t, void*)) {
    // walk lives on this stack frame, so the walker has to finish its callbacks before it returns.
    if_walk walk{prepare_pkt(srcadr, inter, req, priv_item_size<if_stats_item>(reply_form()))};
    walker(fill_info_if_stats, &walk);
    flush_pkt();
}

log_limit kernel_log{"get_kernel_info: ntp_adjtime() failed"};

} // namespace

clock_bug_item clock_bug_item_of(uint32_t clockadr, const clock_bug& bug) {
    clock_bug_item it;
    it.clockadr = clockadr;
    // A driver's counts never reach past the item's arrays.
    const unsigned nvalues = std::min<unsigned>(bug.nvalues, NUMCBUGVALUES);
    // Both counts are limited before they are used for the item's counts, the mask and the copies,
    // so these agree with each other.
    const unsigned ntimes = std::min<unsigned>(bug.ntimes, NUMCBUGTIMES);
    it.nvalues = static_cast<uint8_t>(nvalues);
    it.ntimes = static_cast<uint8_t>(ntimes);
    // Keeps the sign bits of the values sent: with 3 values the mask is (1 << 3) - 1 = 0x7, and
    // higher bits are dropped.
    it.svalues = static_cast<uint16_t>(bug.svalues & ((1U << nvalues) - 1));
    it.stimes = bug.stimes;
    std::copy_n(bug.values, nvalues, it.values.begin());
    std::copy_n(bug.times, ntimes, it.times.begin());
    return it;
}

// ---- handlers ----

void list_peers(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    list_all_peers<peer_list_item>(srcadr, inter, req, list_item_of);
}

void list_peers_sum(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    list_all_peers<peer_summary_item>(srcadr, inter, req, summary_item_of);
}

void peer_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // The size must match exactly here; the configuration requests also take shorter items.
    if (req.itemsize != peer_list_item::size) {
        req_ack(srcadr, inter, req, INFO_ERR_FMT);
        return;
    }
    report_requested_peers<peer_info_item>(srcadr, inter, req, info_item_of);
}

void peer_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    report_requested_peers<peer_stats_item>(srcadr, inter, req, stats_item_of);
}

void sys_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    sys_info_item it;
    // Without a system peer the peer's address and mode stay as the item starts, and the rest is
    // still reported.
    if (const peer* p = sys_peer; p != nullptr) {
        if (is_v6(p->srcadr)) {
            it.is_ipv6 = 1;
            it.peer6 = priv_addr6_of(p->srcadr);
        } else {
            it.peer = priv_addr4_of(p->srcadr);
        }
        it.peer_mode = p->hmode;
    }
    it.leap = sys_leap;
    it.stratum = sys_stratum;
    it.precision = sys_precision;
    it.rootdelay = to_sfp(sys_rootdelay);
    it.rootdispersion = to_ufp(sys_rootdisp);
    it.refid = ntohl(sys_refid);
    it.reftime = sys_reftime;
    it.poll = sys_poll;
    if (sys_bclient) it.flags |= INFO_FLAG_BCLIENT;
    if (sys_authenticate) it.flags |= INFO_FLAG_AUTHENABLE;
    if (ntp_enable) it.flags |= INFO_FLAG_NTP;
    if (kern_enable) it.flags |= INFO_FLAG_KERNEL;
    if (cal_enable) it.flags |= INFO_FLAG_CAL;
    if (pps_enable) it.flags |= INFO_FLAG_PPS_SYNC;
    if (mon_enabled != 0) it.flags |= INFO_FLAG_MONITOR;
    if (stats_control) it.flags |= INFO_FLAG_FILEGEN;
    it.bdelay = to_sfp(sys_bdelay);
    it.jitter = to_sfp(sys_jitter);
    // The whole seconds are set to 0 and the fraction alone is sent: a delay of 1.25 s would be
    // reported as 0.25.
    it.authdelay = lfp{0, lfp_from_double(sys_authdelay).fraction};
    // Scaled to parts per million: 0.0000005 is sent as 0.5.
    it.stability = to_ufp(clock_stability * 1e6);
    answer_one(srcadr, inter, req, it);
}

void sys_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    sys_stats_item it;
    it.timeup = u32(current_time);
    it.timereset = u32(current_time - sys_stattime);
    it.denied = u32(sys_restricted);
    it.oldversionpkt = u32(sys_oldversion);
    it.newversionpkt = u32(sys_newversion);
    // The declined-packet counter travels in the field named for unknown versions.
    it.unknownversion = u32(sys_declined);
    it.badlength = u32(sys_badlength);
    it.processed = u32(sys_processed);
    it.badauth = u32(sys_badauth);
    it.received = u32(sys_received);
    it.limitrejected = u32(sys_limitrejected);
    answer_one(srcadr, inter, req, it);
}

void io_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    io_stats_item it;
    it.timereset = u32(current_time - io_timereset);
    // The buffer counts travel in 16 bits, so the low half remains: 70000 would go out as 4464.
    it.totalrecvbufs = static_cast<uint16_t>(total_recvbuffs());
    it.freerecvbufs = static_cast<uint16_t>(free_recvbuffs());
    it.fullrecvbufs = static_cast<uint16_t>(full_recvbuffs());
    it.lowwater = static_cast<uint16_t>(lowater_additions());
    it.dropped = u32(packets_dropped);
    it.ignored = u32(packets_ignored);
    it.received = u32(packets_received);
    it.sent = u32(packets_sent);
    it.notsent = u32(packets_notsent);
    it.interrupts = u32(handler_calls);
    it.int_received = u32(handler_pkts);
    answer_one(srcadr, inter, req, it);
}

void mem_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    mem_stats_item it;
    it.timereset = u32(current_time - peer_timereset);
    it.totalpeermem = static_cast<uint16_t>(total_peer_structs);
    it.freepeermem = static_cast<uint16_t>(peer_free_count);
    it.findpeer_calls = u32(findpeer_calls);
    it.allocations = u32(peer_allocations);
    it.demobilizations = u32(peer_demobilizations);
    // Chain lengths are limited to one octet instead of cut, so a chain of 300 reads 255 and not
    // 44.
    for (std::size_t i = 0; i < it.hashcount.size(); ++i)
        it.hashcount[i] = static_cast<uint8_t>(std::clamp(peer_hash_count[i], 0, 255));
    answer_one(srcadr, inter, req, it);
}

void loop_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    loop_info_item it;
    it.last_offset = lfp_from_double(last_offset);
    // The frequency correction is sent in parts per million, as sys_info does for the stability.
    it.drift_comp = lfp_from_double(drift_comp * 1e6);
    // tc_counter goes out as its 32-bit two's complement pattern, so -3 becomes 0xfffffffd.
    it.compliance = static_cast<uint32_t>(tc_counter);
    it.watchdog_timer = u32(current_time - sys_epoch);
    answer_one(srcadr, inter, req, it);
}

void timer_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    timer_stats_item it;
    it.timereset = u32(current_time - timer_timereset);
    // No alarm counter is read; the time since the reset is sent in its place.
    it.alarms = it.timereset;
    it.overflows = static_cast<uint32_t>(alarm_overflow);
    it.xmtcalls = u32(timer_xmtcalls);
    answer_one(srcadr, inter, req, it);
}

void list_restrict(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // Each list from its last entry to its first.
    std::vector<const restrict_entry*> entries;
    for (const restrict_entry* r = restrictlist4; r != nullptr; r = r->link)
        entries.push_back(r);
    // Marks where the IPv4 entries end. The later loop relies on it to know which member of the
    // union an entry uses.
    const std::size_t n4 = entries.size();
    if (client_v6_capable)
        for (const restrict_entry* r = restrictlist6; r != nullptr; r = r->link)
            entries.push_back(r);
    // The two parts are reversed separately, so IPv4 entries stay in front. Lists A, B, C and X, Y
    // are collected as A B C X Y with n4 = 3 and sent as C B A Y X.
    std::reverse(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n4));
    std::reverse(entries.begin() + static_cast<std::ptrdiff_t>(n4), entries.end());

    auto slot = prepare_pkt(srcadr, inter, req, priv_item_size<restrict_list_item>(reply_form()));
    for (std::size_t i = 0; i < entries.size() && !slot.empty(); ++i) {
        const restrict_entry* r = entries[i];
        restrict_list_item it;
        if (i < n4) {
            it.addr = r->u.v4.addr;
            it.mask = r->u.v4.mask;
        } else {
            it.is_ipv6 = 1;
            std::memcpy(it.addr6.data(), &r->u.v6.addr, it.addr6.size());
            std::memcpy(it.mask6.data(), &r->u.v6.mask, it.mask6.size());
        }
        it.count = r->hits;
        it.flags = r->flags;
        it.mflags = r->mflags;
        put_item(slot, it);
        slot = more_pkt();
    }
    flush_pkt();
}

void get_auth_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    auth_info_item it;
    it.timereset = u32(current_time - auth_timereset);
    it.numkeys = authnumkeys;
    it.numfreekeys = authnumfreekeys;
    it.keylookups = authkeylookups;
    it.keynotfound = authkeynotfound;
    it.encryptions = authencryptions;
    it.decryptions = authdecryptions;
    it.expired = authkeyexpired;
    it.keyuncached = authkeyuncached;
    answer_one(srcadr, inter, req, it);
}

void req_get_traps(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // Answered before a response is begun. If traps exist but none can be reported, flush_pkt
    // gives the same "no data".
    if (num_ctl_traps == 0) {
        req_ack(srcadr, inter, req, INFO_ERR_NODATA);
        return;
    }
    auto slot = prepare_pkt(srcadr, inter, req, priv_item_size<trap_info_item>(reply_form()));
    for (const ctl_trap& tr : ctl_traps) {
        if (slot.empty()) break;
        // In-use entries need not be adjacent in the table, so a free one is skipped and does not
        // end the loop.
        if (!(tr.tr_flags & TRAP_INUSE)) continue;
        if (is_v6(tr.tr_addr) && !client_v6_capable) continue;
        trap_info_item it;
        const interface* ep = tr.tr_localaddr;
        if (is_v6(tr.tr_addr)) {
            it.is_ipv6 = 1;
            it.trap_address6 = priv_addr6_of(tr.tr_addr);
            if (ep != nullptr) it.local_address6 = priv_addr6_of(ep->sin);
        } else {
            it.trap_address = priv_addr4_of(tr.tr_addr);
            // A trap on the IPv4 wildcard endpoint keeps the local address unset. The trap may
            // also have no endpoint, hence the null checks in both branches.
            if (ep != nullptr && ep != any_interface) it.local_address = priv_addr4_of(ep->sin);
        }
        it.trap_port = port_of(tr.tr_addr);
        it.sequence = tr.tr_sequence;
        it.settime = u32(current_time - tr.tr_settime);
        it.origtime = u32(current_time - tr.tr_origtime);
        it.resets = tr.tr_resets;
        it.flags = tr.tr_flags;
        put_item(slot, it);
        slot = more_pkt();
    }
    flush_pkt();
}

void get_ctl_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    ctl_stats_item it;
    it.ctltimereset = u32(current_time - ctltimereset);
    it.numctlreq = numctlreq;
    it.numctlbadpkts = numctlbadpkts;
    it.numctlresponses = numctlresponses;
    it.numctlfrags = numctlfrags;
    it.numctlerrors = numctlerrors;
    it.numctltooshort = numctltooshort;
    it.numctlinputresp = numctlinputresp;
    it.numctlinputfrag = numctlinputfrag;
    it.numctlinputerr = numctlinputerr;
    it.numctlbadoffset = numctlbadoffset;
    it.numctlbadversion = numctlbadversion;
    it.numctldatatooshort = numctldatatooshort;
    it.numctlbadop = numctlbadop;
    it.numasyncmsgs = numasyncmsgs;
    answer_one(srcadr, inter, req, it);
}

void get_kernel_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // Zero means that the kernel loop is not in use, so there is nothing to report.
    if (pll_control == 0) {
        req_ack(srcadr, inter, req, INFO_ERR_NODATA);
        return;
    }
    // The zeros matter: with modes 0, ntp_adjtime reads the kernel's values and changes none.
    struct timex ntx {};
    // Only a negative result is a failure; zero and above are clock states that come with valid
    // data.
    if (sys_clock_iface().ntp_adjtime(&ntx) < 0) {
        msyslog_limited(kernel_log, LOG_ERR, "get_kernel_info: ntp_adjtime() failed: %m");
        // After a failure an item is still sent, with its values reset to zero.
        ntx = timex{};
    }
    kernel_info_item it;
    it.offset = static_cast<int32_t>(ntx.offset);
    it.freq = static_cast<int32_t>(ntx.freq);
    it.maxerror = static_cast<int32_t>(ntx.maxerror);
    it.esterror = static_cast<int32_t>(ntx.esterror);
    it.status = static_cast<uint16_t>(ntx.status);
    it.shift = static_cast<int16_t>(ntx.shift);
    it.constant = static_cast<int32_t>(ntx.constant);
    it.precision = static_cast<int32_t>(ntx.precision);
    it.tolerance = static_cast<int32_t>(ntx.tolerance);
    it.ppsfreq = static_cast<int32_t>(ntx.ppsfreq);
    it.jitter = static_cast<int32_t>(ntx.jitter);
    it.stabil = static_cast<int32_t>(ntx.stabil);
    it.jitcnt = static_cast<int32_t>(ntx.jitcnt);
    it.calcnt = static_cast<int32_t>(ntx.calcnt);
    it.errcnt = static_cast<int32_t>(ntx.errcnt);
    it.stbcnt = static_cast<int32_t>(ntx.stbcnt);
    answer_one(srcadr, inter, req, it);
}

void get_clock_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // One missing clock refuses the whole request, while peer_info and peer_stats skip unknown
    // associations.
    if (!all_clocks_exist(req)) {
        req_ack(srcadr, inter, req, INFO_ERR_NODATA);
        return;
    }
    auto slot = prepare_pkt(srcadr, inter, req, clock_info_item::size);
    for (unsigned i = 0; i < req.nitems && !slot.empty(); ++i) {
        sockaddr_u addr;
        // Called for the address alone; all_clocks_exist has already seen this item succeed.
        requested_clock(req, i, &addr);
        // A fresh record per item, so nothing of the previous clock, its variable list included,
        // carries over.
        clock_stat cs{};
        refclock_control(&addr, nullptr, &cs);
        clock_info_item it;
        it.clockadr = priv_addr4_of(addr);
        it.type = cs.type;
        it.flags = cs.flags;
        it.lastevent = cs.event_count;
        it.currentstatus = cs.status;
        it.polls = cs.polls;
        it.noresponse = cs.noreply;
        it.badformat = cs.badformat;
        it.baddata = cs.baddata;
        it.timestarted = cs.time_reset;
        it.fudgetime1 = lfp_from_double(cs.fudgetime1);
        it.fudgetime2 = lfp_from_double(cs.fudgetime2);
        it.fudgeval1 = cs.fudgeval1;
        it.fudgeval2 = ntohl(cs.fudgeval2); // the identifier's characters in their order
        // The status call can hand over a variable list that this item has no field for. It has to
        // be freed here, or it would leak with each request.
        free_varlist(cs.extra_vars);
        put_item(slot, it);
        slot = more_pkt();
    }
    flush_pkt();
}

void get_clkbug_info(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    if (!all_clocks_exist(req)) {
        req_ack(srcadr, inter, req, INFO_ERR_NODATA);
        return;
    }
    sockaddr_u addr;
    // One clock without values and times refuses the request, and this has to be known before
    // prepare_pkt begins a response.
    for (unsigned i = 0; i < req.nitems; ++i) {
        requested_clock(req, i, &addr);
        const clock_bug bug = clock_bug_of(addr);
        if (bug.nvalues == 0 && bug.ntimes == 0) {
            req_ack(srcadr, inter, req, INFO_ERR_NODATA);
            return;
        }
    }
    auto slot = prepare_pkt(srcadr, inter, req, clock_bug_item::size);
    for (unsigned i = 0; i < req.nitems && !slot.empty(); ++i) {
        requested_clock(req, i, &addr);
        // The debugging record is fetched again rather than kept from the first pass, so that pass
        // needs no storage per item.
        put_item(slot, clock_bug_item_of(priv_addr4_of(addr), clock_bug_of(addr)));
        slot = more_pkt();
    }
    flush_pkt();
}

void get_if_stats(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    report_endpoints(srcadr, inter, req, interface_enumerate);
}

void do_if_reload(sockaddr_u* srcadr, interface* inter, const priv_request& req) {
    // The walker here rescans the endpoints while the response is being built, so the endpoint the
    // response leaves from can itself be deleted; fill_info_if_stats reports that through
    // request_endpoint_gone.
    report_endpoints(srcadr, inter, req, interface_update);
}
