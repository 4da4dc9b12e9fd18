// The transmit side of Autokey as the protocol code uses it: which message
// an association sends next, its next session key, appending fields within
// the packet's room, and a server's reply keys and response.
#include <algorithm>
#include <cstdint>
#include <span>

#include "autokey.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_xmit.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"

// add_field counts here the fields it leaves out for lack of room or a bad length; init_autokey
// sets it back to zero.
unsigned long autokey_fields_dropped;

// The fields' room and a full MAC fill the transmit buffer exactly.
static_assert(AUTOKEY_PKT_ROOM + MAX_MAC_LEN == PKT_XMIT_MAX);

namespace {

const char* host_value() {
    return sys_hostname;
}

// The tests run in order and the first unmet step decides the message, so their order is the
// protocol's order. An empty message means there is nothing to send now.
autokey_msg choose_symmetric(const peer* p, const char* host) {
    const uint32_t c = p->crypto;
    if (c == 0) return {CRYPTO_ASSOC, p->associd, host};
    if (!(c & AK_PEER_CERT)) return {CRYPTO_CERT, p->associd, p->issuer};
    if (!(c & AK_PEER_VRFY)) return {crypto_ident(const_cast<peer*>(p)), p->associd, nullptr};
    // The cookie request waits until both sides are synchronized, but it does not hold up the
    // chain: with this host unsynchronized the AUTO request below is still sent.
    if (sys_leap != LEAP_NOTINSYNC && p->leap != LEAP_NOTINSYNC && !(c & AK_PEER_COOK))
        return {CRYPTO_COOK, p->associd, nullptr};
    if (!(c & AK_PEER_AUTO)) return {CRYPTO_AUTO, p->associd, nullptr};
    if ((p->assoc_flags & FLAG_ASSOC) && (c & AK_PEER_SIGN))
        return {CRYPTO_AUTO | CRYPTO_RESP, p->assoc, nullptr};
    if (sys_leap == LEAP_NOTINSYNC) return {};
    if (!(c & AK_PEER_SIGN)) return {CRYPTO_SIGN, p->associd, host};
    if (!(c & AK_PEER_LEAP)) return {CRYPTO_LEAP, p->associd, nullptr};
    return {};
}

autokey_msg choose_client(const peer* p, const char* host) {
    const uint32_t c = p->crypto;
    if (c == 0) return {CRYPTO_ASSOC, p->associd, host};
    if (!(c & AK_PEER_CERT)) return {CRYPTO_CERT, p->associd, p->issuer};
    if (!(c & AK_PEER_VRFY)) return {crypto_ident(const_cast<peer*>(p)), p->associd, nullptr};
    // Unlike the symmetric case, the cookie is asked for whatever the clock state, and AUTO
    // follows once it is there.
    if (!(c & AK_PEER_COOK)) return {CRYPTO_COOK, p->associd, nullptr};
    if (!(c & AK_PEER_AUTO)) return {CRYPTO_AUTO, p->assoc, nullptr};
    if (sys_leap == LEAP_NOTINSYNC) return {};
    if (!(c & AK_PEER_SIGN)) return {CRYPTO_SIGN, p->associd, host};
    if (!(c & AK_PEER_LEAP)) return {CRYPTO_LEAP, p->associd, nullptr};
    return {};
}

// Hands one request field to crypto_xmit within the room the packet has
// for fields; a field that cannot fit is left out and counted.
void add_field(peer* p, recvbuf* rbufp, std::span<uint8_t> xpkt, std::size_t& len,
               std::span<const uint8_t> field, uint32_t cookie) {
    const std::span<uint8_t> room = xpkt.first(std::min(xpkt.size(), AUTOKEY_PKT_ROOM));
    const std::size_t want = field.size() < 8 ? 0 : ext_field_length(get_be32(field, 0));
    // A field under 8 octets gets want 0 and is dropped. len is checked against the room before
    // the subtraction, which could otherwise wrap.
    if (want < 8 || want > field.size() || len > room.size() || want > room.size() - len) {
        ++autokey_fields_dropped;
        return;
    }
    const int added = crypto_xmit(p, room, rbufp, static_cast<int>(len), field, cookie);
    if (added <= 0) return;
    // The earlier test covered the request's length, while the message crypto_xmit builds can have
    // another. If it reports more than the room, len does not advance and the field is not counted
    // as part of the packet.
    if (static_cast<std::size_t>(added) > room.size() - len) {
        ++autokey_fields_dropped;
        return;
    }
    len += static_cast<std::size_t>(added);
}

} // namespace

autokey_msg choose_autokey_msg(const peer* p) {
    const char* host = host_value();
    switch (p->hmode) {
    case MODE_BROADCAST:
        if (p->assoc_flags & FLAG_ASSOC) return {CRYPTO_AUTO | CRYPTO_RESP, p->associd, nullptr};
        return {CRYPTO_ASSOC | CRYPTO_RESP, p->associd, nullptr};
    case MODE_ACTIVE:
    case MODE_PASSIVE:
        return choose_symmetric(p, host);
    case MODE_CLIENT:
        return choose_client(p, host);
    default:
        return {};
    }
}

void append_field(peer* p, std::span<uint8_t> xpkt, std::size_t& len,
                  std::span<const uint8_t> field) {
    add_field(p, nullptr, xpkt, len, field, 0);
}

bool next_session_key(peer* p, uint32_t& key) {
    // Keys are used from the high index down: keynumber 3 uses entry 2, then 1, then 0, and the
    // next call builds a new list. A key that is no longer trusted is expired, and the second
    // round tries once more before giving up.
    for (int lists = 0; lists < 2; ++lists) {
        if (p->keynumber == 0)
            make_keylist(p, p->dstadr);
        else
            --p->keynumber;
        if (p->keylist == nullptr || p->keynumber < 0) return false;
        key = p->keylist[p->keynumber];
        if (authistrusted(key)) return true;
        key_expire(p);
    }
    return false;
}

void autokey_reply(recvbuf* rbufp, std::span<uint8_t> request, const sockaddr_u* local,
                   uint32_t keyid, std::span<uint8_t> xpkt, std::size_t& len) {
    // The cookie is computed afresh from the two addresses and sys_private, so the server keeps no
    // state for a client.
    const keyid_t cookie = session_key(&rbufp->recv_srcadr, local, 0, sys_private, 0);
    // A request with no room for extension fields gets a key made with the cookie. The addresses
    // are swapped because the reply travels from local to the client.
    if (request.size() <= LEN_PKT_MAC) {
        session_key(local, &rbufp->recv_srcadr, keyid, cookie, 2);
        return;
    }
    // With extension fields present, zero takes the cookie's place, as the client may still be
    // asking for its cookie.
    session_key(local, &rbufp->recv_srcadr, keyid, 0, 2);
    const pkt_trailer_item first = pkt_trailer_next(request, LEN_PKT_NOMAC);
    if (first.what != pkt_trailer_item::kind::ext_field) return;
    const std::span<uint8_t> field = request.subspan(first.offset, first.length);
    // This changes the caller's request buffer in place, so the field passed on already carries
    // the response bit. Just the first extension field is answered.
    put_be32(field, 0, first.word | EXT_FLAG_RESPONSE);
    add_field(nullptr, rbufp, xpkt, len, field, cookie);
}
