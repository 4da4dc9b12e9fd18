// Replies to packets that have no association: server replies, symmetric
// passive replies, crypto-NAKs and rate Kiss-o'-Death packets.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "ntp_restrict.h"
#include "placeholders.h"

// Answers a received packet directly from its own contents and the system variables, without
// creating an association. fast_xmit parses the request, has reply_header fill in the reply, adds
// a MAC when the request was longer than a bare header, and sends through proto_sendpkt. For
// Autokey it derives the session key on the spot and withdraws it after use, so no state per
// client remains. The order of stamping, signing and sending matters, because the MAC covers the
// transmit time.
pkt_sender proto_sendpkt = sendpkt;

namespace {

constexpr uint32_t CRYPTO_RESP = 0x80000000;

// The reply header, before its transmit time stamp is known.
pkt reply_header(const pkt &req, const recvbuf *rbufp, int xmode, int flags)
{
    pkt x{};
    const uint8_t version = PKT_VERSION(req.li_vn_mode);
    x.ppoll = std::max(req.ppoll, ntp_minpoll);
    // A rate kiss carries no time of ours: the request's own values are returned and all three
    // time stamps repeat its transmit time.
    if (flags & RES_KOD) {
        ++sys_kodsent;
        x.li_vn_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, version, static_cast<uint8_t>(xmode));
        x.stratum = STRATUM_PKT_UNSPEC;
        x.precision = req.precision;
        x.rootdelay = req.rootdelay;
        x.rootdisp = req.rootdisp;
        x.reftime = req.reftime;
        std::memcpy(&x.refid, "RATE", 4);
        x.org = x.rec = x.xmt = req.xmt;
        return x;
    }
    x.li_vn_mode = PKT_LI_VN_MODE(sys_leap, version, static_cast<uint8_t>(xmode));
    x.stratum = STRATUM_TO_PKT(sys_stratum);
    x.precision = sys_precision;
    x.refid = sys_refid;
    // Seconds become 16.16 fixed point: 0.5 gives 32768. The step through int32_t keeps a negative
    // delay defined, since converting a negative double straight to unsigned is not.
    x.rootdelay = static_cast<uint32_t>(static_cast<int32_t>(sys_rootdelay * 65536.0));
    x.rootdisp = static_cast<uint32_t>(sys_rootdisp * 65536.0);
    x.reftime = sys_reftime;
    // The client matches the reply to its request by finding its own transmit time here.
    x.org = req.xmt;
    x.rec = rbufp->recv_time;
    return x;
}

void trace_send(const recvbuf *rbufp, const interface *ep, int xmode, keyid_t keyid, int len,
                bool with_mac)
{
    if (debug < 1)
        return;
    const char *local = ep != nullptr ? socktoa(&ep->sin) : "-";
    if (with_mac)
        mprintf("transmit: at %ld %s->%s mode %d keyid %08x len %d\n", current_time, local,
                socktoa(&rbufp->recv_srcadr), xmode, keyid, len);
    else
        mprintf("transmit: at %ld %s->%s mode %d len %d\n", current_time, local,
                socktoa(&rbufp->recv_srcadr), xmode, len);
}

} // namespace

void fast_xmit(recvbuf *rbufp, int xmode, keyid_t xkeyid, int flags)
{
    // The clamp keeps the span inside the receive buffer whatever length was recorded.
    const int rlen = std::clamp(rbufp->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    const std::span<uint8_t> request(rbufp->recv_buffer, static_cast<std::size_t>(rlen));
    const std::optional<pkt> req = pkt_parse(request);
    if (!req)
        return;
    interface *ep = rbufp->dstadr;
    // A reply cannot leave from a multicast address, so the interface facing the sender is used.
    if (ep != nullptr && (ep->flags & EP_MCASTOPEN))
        ep = findinterface(&rbufp->recv_srcadr);

    pkt x = reply_header(*req, rbufp, xmode, flags);
    std::array<uint8_t, RX_BUFF_SIZE> out{};
    const bool kod = flags & RES_KOD;
    // A bare header asks for no authentication and gets none. The transmit time is read just
    // before building, to be close to the departure.
    if (request.size() == LEN_PKT_NOMAC) {
        if (!kod)
            get_systime(&x.xmt);
        pkt_build(x, out);
        proto_sendpkt(&rbufp->recv_srcadr, ep, 0, out.data(), static_cast<int>(LEN_PKT_NOMAC));
        trace_send(rbufp, ep, xmode, 0, static_cast<int>(LEN_PKT_NOMAC), false);
        return;
    }

    std::size_t sendlen = LEN_PKT_NOMAC;
    const sockaddr_u *local = ep != nullptr ? &ep->sin : nullptr;
    if (xkeyid > NTP_MAXKEY) {
        // The cookie is recomputed from the addresses and sys_private, so the same client gets the
        // same value without anything being stored for it.
        const keyid_t cookie = session_key(&rbufp->recv_srcadr, local, 0, sys_private, 0);
        // Longer than a header plus the largest MAC means an extension field. Zero then replaces
        // the cookie, because the client may not have its cookie yet.
        if (request.size() > LEN_PKT_NOMAC + MAX_MAC_LEN) {
            // The request carried an extension field: its response bit is
            // set for Autokey, which appends the response.
            session_key(local, &rbufp->recv_srcadr, xkeyid, 0, 2);
            // 0x80000000 >> 24 is 0x80, the top bit of the field's first byte in network order.
            // The request buffer itself is changed.
            request[LEN_PKT_NOMAC] |= static_cast<uint8_t>(CRYPTO_RESP >> 24);
        } else {
            session_key(local, &rbufp->recv_srcadr, xkeyid, cookie, 2);
        }
    }
    // One reading serves both as transmit time and as start of the measurement. It has to precede
    // authencrypt, since a later change would invalidate the MAC.
    lfp before{};
    get_systime(&before);
    if (!kod)
        x.xmt = before;
    pkt_build(x, out);
    const std::size_t maclen = authencrypt(xkeyid, out, sendlen);
    if (maclen == 0)
        return; // the key vanished: send nothing rather than an unsigned reply
    sendlen += maclen;
    // The session key was made for this one reply; once the MAC exists its trust is withdrawn.
    if (xkeyid > NTP_MAXKEY)
        authtrust(xkeyid, 0);
    proto_sendpkt(&rbufp->recv_srcadr, ep, 0, out.data(), static_cast<int>(sendlen));
    lfp after{};
    get_systime(&after);
    lfp_sub(after, before);
    sys_authdelay = lfp_to_double(after);
    trace_send(rbufp, ep, xmode, xkeyid, static_cast<int>(sendlen), true);
}
