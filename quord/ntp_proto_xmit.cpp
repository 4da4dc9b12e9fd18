// Sending: the once-per-poll decisions of `transmit`, association packets
// with basic or interleaved time stamps and a MAC or Autokey fields, pool
// solicitations and the replies to packets without an association.
#include "ntp_proto_xmit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "autokey.h"
#include "control_server.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_restrict.h"
#include "quor/authkeys.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_intres.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"
#include "quord.h"

// Decides at each poll whether an association sends, and builds and sends the packets. `transmit`
// picks a path from the association's cast flags; the paths end in `peer_xmit` or `pool_xmit`, and
// `poll_update` follows unless the association was removed. Packets grow in an `xmit_buffer`:
// header first, then Autokey fields, then the MAC, with the time stamp written just before the MAC
// because the MAC covers it. A pool needs two passes: `pool_xmit` starts a lookup, and
// `pool_name_resolved` stores the addresses and calls it again. `fast_xmit` works from a received
// packet alone and touches no association.
pkt_sender proto_sendpkt = sendpkt;
pool_lookup proto_getaddrinfo = getaddrinfo_sometime;
int peer_quorset;
// Seconds the latest reply with a MAC took from its time stamp to the return from sending, set by
// `fast_xmit`.
double sys_authdelay;

namespace {

// The low six restriction bits; a solicited server with one or more of them set gets a temporary
// host entry from `pool_xmit`.
constexpr uint16_t POOL_RESTRICT_MASK = 0x3f;
constexpr uint32_t POOL_SOLICIT_WINDOW = 9; // seconds a pool server's host entry lives

// The transmit buffer: the header, the extension fields Autokey appends
// and the MAC.
struct xmit_buffer {
    std::array<uint8_t, PKT_XMIT_MAX> octets{};
    // Starts just past the header, so fields are appended behind it and the header can be rebuilt
    // in place without moving them.
    std::size_t len = LEN_PKT_NOMAC;

    std::span<uint8_t> span() { return octets; }
};

[[noreturn]] void buffer_overflow(std::size_t len) {
    msyslog(LOG_ERR, "proto: buffer overflow %u", static_cast<unsigned>(len));
    exit(-1);
}

// Seconds as 16.16 fixed point, truncated; values beyond the field's range
// (a root delay of 32768 s or more, say) give its end rather than whatever
// an overflowing conversion would.
uint32_t signed_sfp(double seconds) {
    // For example, 0.5 s gives 32768 (0x00008000) and -0.5 s gives 0xffff8000, the two's
    // complement form.
    const double v = seconds * 65536.0;
    if (!(v > -2147483648.0)) // also NaN
        return v < 0 ? 0x80000000U : 0;
    if (v >= 2147483647.0) return 0x7fffffffU;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Here negative input gives 0 instead of a sign bit, so the range reaches almost 65536 s. For
// example, 1.5 s gives 98304 (0x00018000).
uint32_t unsigned_sfp(double seconds) {
    const double v = seconds * 65536.0;
    if (!(v > 0)) // also NaN
        return 0;
    if (v >= 4294967295.0) return 0xffffffffU;
    return static_cast<uint32_t>(v);
}

// The header fields every packet of ours carries from the system state.
pkt system_header(uint8_t version, uint8_t mode, uint8_t ppoll) {
    // The origin, receive and transmit stamps stay zero here; each caller fills in those its
    // packet needs.
    pkt x{};
    x.leap_version_mode = PKT_LI_VN_MODE(sys_leap, version, mode);
    x.stratum = STRATUM_TO_PKT(sys_stratum);
    x.ppoll = ppoll;
    x.precision = sys_precision;
    x.refid = sys_refid;
    x.rootdelay = signed_sfp(sys_rootdelay);
    x.rootdisp = unsigned_sfp(sys_rootdisp);
    x.reftime = sys_reftime;
    return x;
}

uint8_t ttl_for(uint32_t index) {
    // The table holds 8 entries; larger indexes use the last one.
    return sys_ttl[std::min<uint32_t>(index, MAX_TTL - 1)];
}

const char* local_text(const interface* ep) {
    return ep != nullptr ? socktoa(&ep->sin) : "-";
}

// Charges the association for one packet handed to the sender; with minpoll 6 the headway grows by
// 62. Packets given up earlier, for want of a key say, are not charged.
void add_headway(peer* p) {
    ++p->sent;
    p->headway += (1 << p->minpoll) - 2;
}

// ---- transmit ----

// Broadcast and multicast servers: nothing is broadcast while unsynchronized.
void transmit_broadcast(peer* p, uint8_t hpoll) {
    // `outdate` and `poll_update` do not depend on whether a packet went out, so polling goes on
    // while unsynchronized.
    p->outdate = static_cast<uint32_t>(current_time);
    if (sys_leap != LEAP_NOTINSYNC) peer_xmit(p);
    poll_update(p, hpoll);
}

// Manycast solicitor: each poll reaches one TTL step further while more
// servers are wanted; after sys_beacon silent polls it starts over.
void transmit_manycast(peer* p, uint8_t hpoll) {
    p->outdate = static_cast<uint32_t>(current_time);
    // The restart sends at TTL index 0 whatever the server counts are. The increment below then
    // leaves `unreach` at 1, so the restart itself counts as the first poll of the new round.
    if (p->unreach > sys_beacon) {
        p->unreach = 0;
        p->ttl = 0;
        peer_xmit(p);
    } else if (sys_survivors < sys_minclock || peer_associations < sys_maxclock) {
        // The index grows before sending and stops at `sys_ttlmax`. The `max` keeps a negative
        // limit from turning into a huge unsigned one.
        if (p->ttl < static_cast<uint32_t>(std::max(sys_ttlmax, 0))) ++p->ttl;
        peer_xmit(p);
    }
    ++p->unreach;
    poll_update(p, hpoll);
}

void transmit_pool(peer* p, uint8_t hpoll) {
    p->outdate = static_cast<uint32_t>(current_time);
    // With `sys_maxclock` at 10, the pool solicits freely below 10 associations, from 10 to 20
    // only while survivors are short of `sys_minclock`, and above 20 not at all.
    if (peer_associations <= 2 * sys_maxclock &&
        (peer_associations < sys_maxclock || sys_survivors < sys_minclock))
        pool_xmit(p);
    poll_update(p, hpoll);
}

// The event is reported first, while the association is still intact. Callers must treat `p` as
// gone afterwards, which is why `ordinary_poll` returns false right after this.
void demobilize(peer* p) {
    report_event(PEVNT_RESTART, p, "timeout");
    peer_clear(p, "TIME");
    unpeer(p);
}

// An ordinary poll: shift the reachability register and watch for an
// unreachable or timed-out association. Returns false when the
// association was removed.
bool ordinary_poll(peer* p, uint8_t& hpoll) {
    // The old register is kept so that losing contact is reported once, on the step from nonzero
    // to zero, and not again at each later silent poll.
    const uint8_t oreach = p->reach;
    p->outdate = static_cast<uint32_t>(current_time);
    ++p->unreach;
    // The cast drops the ninth bit: a register of 0x01 reaches 0 after eight shifts if no new bit
    // is set in between.
    p->reach = static_cast<uint8_t>(p->reach << 1);
    if (p->reach == 0) {
        // A sample with zero offset and delay but the greatest dispersion goes into the filter, so
        // older good samples lose weight while the server is silent.
        clock_filter(p, 0.0, 0.0, MAXDISPERSE);
        if (oreach != 0) {
            peer_unfit(p);
            report_event(PEVNT_UNREACH, p, nullptr);
        }
        // `retry` is armed only from 0, so a burst attempt already under way is not restarted;
        // `transmit` takes one off it in the same poll.
        if ((p->assoc_flags & FLAG_IBURST) && p->retry == 0) p->retry = NTP_RETRY;
    } else {
        hpoll = sys_poll;
        // Preemptible associations keep counting even while reachable, so they too get to the
        // threshold below and are scored against the others.
        if (!(p->assoc_flags & FLAG_PREEMPT)) p->unreach = 0;
        if ((p->assoc_flags & FLAG_BURST) && p->retry == 0 && !peer_unfit(p)) p->retry = NTP_RETRY;
    }
    if (p->unreach < NTP_UNREACH) return true;
    // An association neither configured nor preemptible has nothing to keep it, so it is removed
    // at the threshold. Configured ones stay and are polled more slowly.
    if (!(p->assoc_flags & (FLAG_CONFIG | FLAG_PREEMPT))) {
        demobilize(p);
        return false;
    }
    // One step doubles the interval, as from 6 (64 s) to 7 (128 s). `hpoll` is the caller's
    // variable, which `transmit` hands to `poll_update`.
    hpoll = static_cast<uint8_t>(hpoll + 1);
    if (p->assoc_flags & FLAG_PREEMPT) {
        bool lowest = false;
        score_all(p, &lowest);
        // A preemptible association goes only when there are more than `sys_maxclock` associations
        // and `score_all` has marked this one lowest; otherwise it lives on.
        if (peer_associations > sys_maxclock && lowest) {
            demobilize(p);
            return false;
        }
    }
    return true;
}

// In set-and-quit mode every association that ends a burst without the
// clock having been set counts down the servers still expected.
void burst_done_quorset() {
    if (!mode_quorset) return;
    // With `peer_quorset` at 3, the first two finished bursts return here and the third ends the
    // program with status 0.
    if (--peer_quorset > 0) return;
    msyslog(LOG_NOTICE, "quord: no servers found");
    if (!msyslog_term) std::printf("quord: no servers found\n");
    exit(0);
}

// ---- peer_xmit ----

// Autokey: the session key, then at most one pending response and one
// request or response in extension fields.
bool autokey_fields(peer* p, xmit_buffer& buf) {
    keyid_t key = 0;
    // The header must already be in the buffer. Without a session key the function returns false
    // and `peer_xmit` sends nothing.
    if (!next_session_key(p, key)) return false;
    p->keyid = key;

    if (p->cmmd != nullptr) {
        // A pending request field: its first word gives its length.
        std::span<uint8_t> cmd(p->cmmd, MIN_EXT_LEN);
        // The response bit is set in the stored field itself, before it is appended.
        put_be32(cmd, 0, get_be32(cmd, 0) | EXT_FLAG_RESPONSE);
        append_field(p, buf.span(), buf.len, {p->cmmd, ext_field_length(get_be32(cmd, 0))});
        // The association owns this allocation; clearing the pointer keeps the response from being
        // sent or freed twice.
        std::free(p->cmmd);
        p->cmmd = nullptr;
    }
    const autokey_msg msg = choose_autokey_msg(p);
    if (msg.code != 0)
        append_field(p, buf.span(), buf.len, crypto_args(p, msg.code, msg.associd, msg.data));
    // True only when a field was appended. The key is then made again under the same ID with 0 in
    // place of the cookie, since a receiver may have to check such a packet before it knows the
    // cookie.
    if (buf.len > LEN_PKT_NOMAC && p->dstadr != nullptr)
        session_key(&p->dstadr->sin, &p->srcadr, key, 0, 2);
    return true;
}

// Time stamps: basic mode sends now; interleaved modes send the precise
// time of the previous packet.
void stamp_transmit(peer* p, pkt& x, lfp now) {
    // In interleaved modes `flip` alternates between 1 and -1. At 1 the packet carries `borg`, and
    // `after_send` stores this packet's send time in `aorg` and turns `flip` to -1. The next
    // packet then carries `aorg`, which is the time of the one before it.
    if (p->flip == 0) {
        p->aorg = now;
        x.xmt = now;
    } else if (p->hmode == MODE_BROADCAST) {
        // A broadcast has no request to echo, so the origin field is free to carry the previous
        // packet's precise time next to the current stamp.
        x.xmt = now;
        x.org = p->flip > 0 ? p->borg : p->aorg;
    } else {
        x.xmt = p->flip > 0 ? p->borg : p->aorg;
    }
}

void after_send(peer* p, lfp before) {
    lfp after{};
    get_systime(&after);
    // The slot written here is the one `stamp_transmit` did not just read. Turning the sign only
    // after the store makes the next packet pick up this time.
    if (p->flip != 0) {
        if (p->flip > 0)
            p->aorg = after;
        else
            p->borg = after;
        p->flip = -p->flip;
    }
    // The interval covers computing the MAC as well as the send call.
    lfp diff = after;
    lfp_sub(diff, before);
    p->xleave = lfp_to_double(diff);
}

} // namespace

void transmit(peer* p) {
    // A working copy: `ordinary_poll` may replace or raise it, and only `poll_update` gets the
    // result.
    uint8_t hpoll = p->hpoll;
    if (p->cast_flags & (MDF_BCAST | MDF_MCAST)) {
        transmit_broadcast(p, hpoll);
        return;
    }
    if (p->cast_flags & MDF_ACAST) {
        transmit_manycast(p, hpoll);
        return;
    }
    if (p->cast_flags & MDF_POOL) {
        transmit_pool(p, hpoll);
        return;
    }
    // Only a poll outside a burst shifts the reachability register; packets within a burst just
    // count down, so a burst counts as one poll.
    if (p->burst_left == 0) {
        // The association no longer exists when this is false, so nothing below may run.
        if (!ordinary_poll(p, hpoll)) return;
    } else if (--p->burst_left == 0) {
        burst_done_quorset();
    }
    if (p->retry > 0) --p->retry;
    // A broadcast client has nothing to send, yet its poll interval is still maintained.
    if (p->hmode != MODE_BCLIENT) peer_xmit(p);
    poll_update(p, hpoll);
}

void peer_xmit(peer* p) {
    if (p->dstadr == nullptr) return;
    xmit_buffer buf;
    pkt x = system_header(p->version, p->hmode, p->hpoll);
    x.org = p->rec;
    x.rec = p->dst;
    // The header goes in before the Autokey fields are added behind it. It is written again once
    // the time stamp is known, which leaves those fields as they are.
    pkt_build(x, buf.span());

    const bool authenticated = (p->assoc_flags & FLAG_SKEY) || p->keyid != 0;
    if ((p->assoc_flags & FLAG_SKEY) && !autokey_fields(p, buf)) return;

    lfp before{};
    // Taken after the Autokey work so that its cost does not age the stamp, and before the MAC,
    // which must cover the stamp.
    get_systime(&before);
    stamp_transmit(p, x, before);
    pkt_build(x, buf.span());

    if (authenticated) {
        // Checked before `authencrypt` writes at `buf.len`, and for the longest MAC, since the
        // actual length is known only afterwards.
        if (buf.len + MAX_MAC_LEN > PKT_XMIT_MAX) buffer_overflow(buf.len + MAX_MAC_LEN);
        const std::size_t maclen = authencrypt(p->keyid, buf.span(), buf.len);
        // No MAC means the key is not available. The failure is recorded on the association and
        // the packet is dropped, leaving headway and interleave state unchanged.
        if (maclen == 0) {
            report_event(PEVNT_AUTH, p, "no key");
            p->flash |= PKT_TEST_AUTH;
            ++p->badauth;
            return;
        }
        buf.len += maclen;
        // IDs above `NTP_MAXKEY` are Autokey session keys, meant for one packet; trust is
        // withdrawn once the MAC is made.
        if (p->keyid > NTP_MAXKEY) authtrust(p->keyid, 0);
    }

    proto_sendpkt(&p->srcadr, p->dstadr, ttl_for(p->ttl), buf.octets.data(),
                  static_cast<int>(buf.len));
    add_headway(p);
    after_send(p, before);

    if (debug < 1) return;
    if (authenticated)
        mprintf("transmit: at %ld %s->%s mode %d keyid %08x len %d index %d\n",
                static_cast<long>(current_time), local_text(p->dstadr), socktoa(&p->srcadr),
                p->hmode, p->keyid, static_cast<int>(buf.len), p->keynumber);
    else
        mprintf("transmit: at %ld %s->%s mode %d len %d\n", static_cast<long>(current_time),
                local_text(p->dstadr), socktoa(&p->srcadr), p->hmode, static_cast<int>(buf.len));
}

// ---- pool ----

namespace {

void start_pool_lookup(peer* pool) {
    // The old list can go because `pool_xmit` calls this only when `pool_next_addr` is null, so no
    // cursor points into it.
    if (pool->pool_addrs != nullptr) {
        freeaddrinfo(pool->pool_addrs);
        pool->pool_addrs = nullptr;
    }
    addrinfo hints{};
    hints.ai_family = pool->srcadr.sa.sa_family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The ID travels instead of the pointer because the association may be removed before the
    // answer arrives; the callback looks it up again.
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(pool->associd));
    const char* name = pool->srchost != nullptr ? pool->srchost : "";
    if (proto_getaddrinfo(name, "ntp", &hints, 0, pool_name_resolved, context) == 0) {
        if (debug >= 1) mprintf("pool DNS lookup %s started\n", name);
    } else {
        // Nothing else is needed: `pool_next_addr` is still null, so the next call of `pool_xmit`
        // tries the lookup again.
        msyslog(LOG_ERR, "unable to start pool DNS %s %m", name);
    }
}

// The next address of the pool's list without a client association yet.
bool next_pool_server(peer* pool, sockaddr_u& addr) {
    while (pool->pool_next_addr != nullptr) {
        const addrinfo* ai = pool->pool_next_addr;
        // The cursor moves on before the entry is judged, so a rejected address is not looked at
        // twice.
        pool->pool_next_addr = ai->ai_next;
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_u)) continue;
        // Cleared first because an IPv4 address fills only part of the union; the length test
        // above keeps the copy inside it.
        addr = sockaddr_u{};
        std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (findexistingpeer(&addr, nullptr, nullptr, MODE_CLIENT, 0) == nullptr) return true;
    }
    return false;
}

// A copy of a lookup's address list made of the resolver's own records,
// so that it is released with freeaddrinfo like any other.
addrinfo* copy_address_list(const addrinfo* res) {
    addrinfo* head = nullptr;
    // `tail` points at the link to fill next: `head` at first, later the last record's `ai_next`.
    addrinfo** tail = &head;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_u)) continue;
        // The 16 octets beyond the longest IPv6 text leave room for a scope suffix.
        char host[INET6_ADDRSTRLEN + 16];
        char serv[16];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            continue;
        addrinfo hints{};
        hints.ai_family = ai->ai_family;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        // Both strings are numeric, so this call makes no name query. An entry that fails either
        // conversion is left out and the rest are kept.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* one = nullptr;
        if (getaddrinfo(host, serv, &hints, &one) != 0 || one == nullptr) continue;
        *tail = one;
        // Moves to the end of what was added, however many records `getaddrinfo` returned.
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    return head;
}

} // namespace

void pool_xmit(peer* pool) {
    // One server is solicited per call. With four usable addresses, the callback solicits the
    // first, three later calls take the others, and the call after that starts a new lookup.
    if (pool->pool_next_addr == nullptr) {
        start_pool_lookup(pool);
        return;
    }
    sockaddr_u addr{};
    if (!next_pool_server(pool, addr)) return;
    // At `current_time` 1000 the entry runs until 1009, long enough for the server's answer to get
    // past the restrictions.
    if (restrictions(&addr) & POOL_RESTRICT_MASK)
        restrict_source(&addr, 0, static_cast<uint32_t>(current_time + POOL_SOLICIT_WINDOW));

    xmit_buffer buf;
    pkt x = system_header(pool->version, MODE_CLIENT, pool->hpoll);
    get_systime(&x.xmt);
    // A server echoes the transmit stamp as its origin time, so the pool keeps the latest one it
    // sent.
    pool->aorg = x.xmt;
    pkt_build(x, buf.span());
    interface* ep = findinterface(&addr);
    proto_sendpkt(&addr, ep, ttl_for(pool->ttl), buf.octets.data(),
                  static_cast<int>(LEN_PKT_NOMAC));
    add_headway(pool);
    if (debug >= 1)
        mprintf("transmit: at %ld %s->%s pool\n", static_cast<long>(current_time), local_text(ep),
                socktoa(&addr));
    msyslog(LOG_INFO, "Soliciting pool server %s", socktoa(&addr));
}

void pool_name_resolved(int rescode, int /*gai_errno*/, void* context, const char* name,
                        const char* /*service*/, const addrinfo* /*hints*/, const addrinfo* res) {
    const char* shown = name != nullptr ? name : "";
    if (rescode != 0) {
        msyslog(LOG_ERR, "error resolving pool %s: %s (%d)", shown, gai_strerror(rescode), rescode);
        return;
    }
    const auto associd = static_cast<associd_t>(reinterpret_cast<uintptr_t>(context));
    // A null result means the pool was removed while the lookup ran, so the answer is discarded.
    peer* pool = findpeerbyassoc(associd);
    if (pool == nullptr) {
        msyslog(LOG_ERR, "Could not find assoc %u for pool DNS %s", static_cast<unsigned>(associd),
                shown);
        return;
    }
    if (debug >= 1) mprintf("pool DNS %s completed\n", shown);
    // A list can already be there, since polls may start another lookup before the first has been
    // answered. List and cursor are replaced together.
    if (pool->pool_addrs != nullptr) freeaddrinfo(pool->pool_addrs);
    pool->pool_addrs = copy_address_list(res);
    pool->pool_next_addr = pool->pool_addrs;
    // The test matters: with an empty list `pool_xmit` would start another lookup at once, and a
    // name without addresses would be queried over and over.
    if (pool->pool_next_addr != nullptr) pool_xmit(pool);
}

// ---- fast_xmit ----

namespace {

pkt reply_header(const pkt& req, const recvbuf* rbufp, uint8_t xmode, bool kod) {
    const uint8_t version = PKT_VERSION(req.leap_version_mode);
    const uint8_t ppoll = std::max(req.ppoll, ntp_minpoll);
    if (kod) {
        // A rate refusal gives away no time: the root values come from the request and all three
        // stamps repeat its transmit stamp. The client can still match the reply by its origin
        // field.
        pkt x{};
        x.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, version, xmode);
        x.stratum = STRATUM_PKT_UNSPEC;
        x.ppoll = ppoll;
        x.precision = req.precision;
        x.rootdelay = req.rootdelay;
        x.rootdisp = req.rootdisp;
        x.reftime = req.reftime;
        x.refid = refid_of_text("RATE");
        x.org = x.rec = x.xmt = req.xmt;
        return x;
    }
    pkt x = system_header(version, xmode, ppoll);
    x.org = req.xmt;
    x.rec = rbufp->recv_time;
    return x;
}

void trace_reply(const recvbuf* rbufp, const interface* ep, int xmode, keyid_t keyid,
                 std::size_t len, bool with_mac) {
    if (debug < 1) return;
    if (with_mac)
        mprintf("transmit: at %ld %s->%s mode %d keyid %08x len %d\n",
                static_cast<long>(current_time), local_text(ep), socktoa(&rbufp->recv_srcadr),
                xmode, keyid, static_cast<int>(len));
    else
        mprintf("transmit: at %ld %s->%s mode %d len %d\n", static_cast<long>(current_time),
                local_text(ep), socktoa(&rbufp->recv_srcadr), xmode, static_cast<int>(len));
}

} // namespace

void fast_xmit(recvbuf* rbufp, int xmode, keyid_t xkeyid, int flags) {
    // A negative length becomes 0 and an oversized one the buffer size, so the span stays within
    // the receive buffer.
    const std::size_t rlen =
        static_cast<std::size_t>(std::clamp(rbufp->recv_length, 0, static_cast<int>(RX_BUFF_SIZE)));
    const std::span<uint8_t> request(rbufp->recv_buffer, rlen);
    const std::optional<pkt> req = pkt_parse(request);
    if (!req) return;
    interface* ep = rbufp->dstadr;
    // A multicast endpoint is not used as the source of a reply; the interface that reaches the
    // client is looked up instead.
    if (ep != nullptr && (ep->flags & EP_MCASTOPEN)) ep = findinterface(&rbufp->recv_srcadr);

    const bool kod = (flags & RES_KOD) != 0;
    if (kod) ++sys_kodsent;
    pkt x = reply_header(*req, rbufp, static_cast<uint8_t>(xmode), kod);

    if (rlen == LEN_PKT_NOMAC) {
        // The header alone: built in 48 octets of its own, since clearing
        // the whole transmit buffer for it would cost more than the rest.
        std::array<uint8_t, LEN_PKT_NOMAC> plain;
        // A refusal keeps the request's own stamp, set by `reply_header`. `plain` is not cleared
        // beforehand, so `pkt_build` has to fill all 48 octets.
        if (!kod) get_systime(&x.xmt);
        pkt_build(x, plain);
        proto_sendpkt(&rbufp->recv_srcadr, ep, 0, plain.data(), static_cast<int>(LEN_PKT_NOMAC));
        trace_reply(rbufp, ep, xmode, 0, LEN_PKT_NOMAC, false);
        return;
    }

    xmit_buffer buf;
    pkt_build(x, buf.span());
    // The first build above puts the header in place, so that Autokey fields can go behind it.
    if (xkeyid > NTP_MAXKEY)
        autokey_reply(rbufp, request, ep != nullptr ? &ep->sin : nullptr, xkeyid, buf.span(),
                      buf.len);
    lfp before{};
    get_systime(&before);
    if (!kod) x.xmt = before;
    pkt_build(x, buf.span());
    const std::size_t maclen = authencrypt(xkeyid, buf.span(), buf.len);
    if (maclen == 0) return; // the key went away: no reply rather than an unsigned one
    buf.len += maclen;
    if (xkeyid > NTP_MAXKEY) authtrust(xkeyid, 0);
    proto_sendpkt(&rbufp->recv_srcadr, ep, 0, buf.octets.data(), static_cast<int>(buf.len));
    lfp after{};
    get_systime(&after);
    lfp_sub(after, before);
    sys_authdelay = lfp_to_double(after);
    trace_reply(rbufp, ep, xmode, xkeyid, buf.len, true);
}
