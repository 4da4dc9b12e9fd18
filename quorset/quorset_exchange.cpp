// quorset's requests and replies: one client request per alarm-paced
// turn, each checked reply one sample of offset and delay.
#include <cstdio>

#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"
#include "quorset.h"

namespace quorset {

namespace {

constexpr int8_t kRequestPoll = 3;
constexpr int8_t kRequestPrecision = -6;
constexpr ufp kOneSecond = 1u << 16;

void due_after_timeout(server_rec& s) {
    s.event_time = current_time + (unsigned long)opts.sys_timeout;
}

// An answered request needs no time-out: the next one leaves at the next
// tick, so four samples take four ticks rather than four time-outs.
void due_next_tick(server_rec& s) {
    s.event_time = current_time + 1;
}

// The request: a client packet whose transmit time stamp is the server's
// new xmt; with -a followed by the key identifier and the MAC.
void send_request(server_rec& s) {
    pkt p{};
    p.leap_version_mode =
        PKT_LI_VN_MODE(LEAP_NOTINSYNC, uint8_t(opts.sys_version & 7), MODE_CLIENT);
    p.stratum = STRATUM_PKT_UNSPEC;
    p.ppoll = uint8_t(kRequestPoll);
    p.precision = kRequestPrecision;
    p.rootdelay = kOneSecond;
    p.rootdisp = kOneSecond;
    uint8_t buf[LEN_PKT_MAC] = {};
    lfp now{};
    get_systime(&now);
    if (!opts.sys_authenticate) {
        s.xmt = now;
        p.xmt = now;
        pkt_build(p, buf);
        if (debug > 1) std::printf("transmit to %s\n", socktoa(&s.addr));
        packet_sender(&s.addr, std::span<const uint8_t>(buf, LEN_PKT_NOMAC));
        return;
    }
    lfp_add(now, lfp{0, opts.sys_authdelay});
    s.xmt = now;
    p.xmt = now;
    pkt_build(p, buf);
    const size_t maclen = authencrypt(opts.sys_authkey, std::span<uint8_t>(buf), LEN_PKT_NOMAC);
    if (debug > 1) std::printf("transmit auth to %s\n", socktoa(&s.addr));
    packet_sender(&s.addr, std::span<const uint8_t>(buf, LEN_PKT_NOMAC + maclen));
}

// With -a: a MAC under our key that checks. Without: every reply.
bool is_authentic(std::span<const uint8_t> data) {
    if (!opts.sys_authenticate) return true;
    const bool has_keyid = data.size() >= LEN_PKT_NOMAC + KEY_MAC_LEN;
    const keyid_t keyid = has_keyid ? get_be32(data, LEN_PKT_NOMAC) : 0;
    const bool ok = has_keyid && keyid == opts.sys_authkey &&
                    authdecrypt(opts.sys_authkey, data, LEN_PKT_NOMAC, data.size() - LEN_PKT_NOMAC);
    if (debug > 3)
        std::printf("receive: rpkt keyid=%ld sys_authkey=%ld decrypt=%ld\n", long(keyid),
                    long(opts.sys_authkey), long(ok));
    if (debug) std::printf("receive: authentication %s\n", ok ? "passed" : "failed");
    return ok;
}

bool is_rate_kiss(const pkt& p) {
    return PKT_LEAP(p.leap_version_mode) == LEAP_NOTINSYNC && p.stratum == STRATUM_PKT_UNSPEC &&
           p.refid == refid_of_text("RATE");
}

int64_t as_signed(uint64_t v) {
    return int64_t(v);
}

sfp clamp_sfp(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : sfp(v));
}

} // namespace

void complete_server(server_rec& s) {
    // Once only: a second kiss or a duplicate must not count it again.
    if (s.event_time == 0) return;
    s.event_time = 0;
    ++run.complete_servers;
}

void server_data(server_rec& s, sfp delay, lfp offset, ufp error) {
    if (s.filter_nextpt >= NTP_SHIFT) return;
    const int i = s.filter_nextpt++;
    s.filter_delay[i] = delay;
    s.filter_offset[i] = offset;
    s.filter_soffset[i] = lfp_to_sfp_saturated(offset);
    s.filter_error[i] = error;
}

void transmit(server_rec& s) {
    if (debug) std::printf("transmit(%s)\n", socktoa(&s.addr));
    // The previous request went unanswered: a missing sample for it.
    if (s.filter_nextpt < s.xmtcnt) server_data(s, 0, lfp{}, 0);
    if (s.filter_nextpt >= opts.sys_samples) {
        complete_server(s);
        return;
    }
    send_request(s);
    due_after_timeout(s);
    ++s.xmtcnt;
}

void receive(recvbuf* rbufp) {
    if (debug) std::printf("receive(%s)\n", socktoa(&rbufp->recv_srcadr));
    const auto len = size_t(rbufp->recv_length < 0 ? 0 : rbufp->recv_length);
    const std::span<const uint8_t> data(
        rbufp->recv_buffer, len < sizeof rbufp->recv_buffer ? len : sizeof rbufp->recv_buffer);
    const std::optional<pkt> parsed = pkt_parse(data);
    if (!parsed) {
        if (debug) std::printf("receive: packet length %d\n", int(data.size()));
        return;
    }
    const pkt& p = *parsed;
    const uint8_t version = PKT_VERSION(p.leap_version_mode);
    const uint8_t mode = PKT_MODE(p.leap_version_mode);
    if (version < NTP_OLDVERSION || version > NTP_VERSION) return;
    if ((mode != MODE_SERVER && mode != MODE_PASSIVE) || p.stratum >= STRATUM_UNSPEC) {
        if (debug) std::printf("receive: mode %d stratum %d\n", mode, p.stratum);
        return;
    }
    server_rec* sp = findserver(&rbufp->recv_srcadr, p.org);
    if (sp == nullptr) {
        if (debug) std::printf("receive: server not found\n");
        return;
    }
    server_rec& s = *sp;
    if (!(p.org == s.xmt)) {
        if (debug) std::printf("receive: pkt.org and peer.xmt differ\n");
        return;
    }
    // One reply per request: a copy of one already taken is no new sample.
    if (s.filter_nextpt >= s.xmtcnt) {
        if (debug) std::printf("receive: duplicate reply\n");
        return;
    }

    const bool authentic = is_authentic(data);
    s.trust = uint8_t(s.trust << 1);
    if (!authentic) s.trust |= 1;

    if (is_rate_kiss(p)) {
        msyslog(LOG_ERR, "%s rate limit response from server.", socktoa(&rbufp->recv_srcadr));
        complete_server(s);
        return;
    }

    s.leap = PKT_LEAP(p.leap_version_mode);
    s.stratum = PKT_TO_STRATUM(p.stratum);
    s.precision = p.precision;
    s.rootdelay = p.rootdelay;
    s.rootdisp = p.rootdisp;
    s.refid = p.refid;
    s.reftime = p.reftime;
    s.org = p.xmt;

    if (lfp_is_zero(p.rec) || lfp_gt_unsigned(p.rec, p.xmt)) {
        due_after_timeout(s);
        return;
    }

    // t1 origin, t2 receive, t3 transmit, t4 our receive time: each half
    // by an arithmetic shift, so the sum cannot overflow.
    const int64_t t21 = as_signed(lfp_to_u64(p.rec) - lfp_to_u64(p.org));
    const int64_t t34 = as_signed(lfp_to_u64(p.xmt) - lfp_to_u64(rbufp->recv_time));
    const lfp offset = u64_to_lfp(uint64_t((t21 >> 1) + (t34 >> 1)));
    const sfp raw_delay = lfp_to_sfp_saturated(u64_to_lfp(uint64_t(t21) - uint64_t(t34)));
    if (debug > 3)
        std::printf("offset: %s, delay %s\n", mfptoa(offset.seconds, offset.fraction, 6),
                    fptoa(raw_delay, 5));

    int64_t delay = int64_t(raw_delay) + precision_to_sfp(s.precision) + NTP_DELAY_PAD;
    lfp sample = offset;
    if (delay <= 0) {
        delay = 0;
        sample = lfp{};
    } else if (delay < NTP_MINDIST) {
        delay = NTP_MINDIST;
    }
    server_data(s, clamp_sfp(delay), sample, 0);
    if (s.filter_nextpt >= opts.sys_samples)
        complete_server(s);
    else
        due_next_tick(s);
}

} // namespace quorset
