// Reception of NTP packets: restrictions, dispatch of control and private
// messages, header and trailer checks, rate limiting, finding the
// association, authentication, replies and new associations, and the
// time-stamp tests before a packet goes to packet processing.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "autokey.h"
#include "control_server.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "private_requests.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/ntp_random.h"
#include "quor/recvbuff.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"

// Counters over all associations. Most are bumped in this file, while sys_processed is raised by
// process_packet(); init_receive_counters() puts all ten back to zero.
unsigned long sys_received;
unsigned long sys_newversion;
unsigned long sys_oldversion;
unsigned long sys_badlength;
unsigned long sys_restricted;
unsigned long sys_limitrejected;
unsigned long sys_declined;
unsigned long sys_badauth;
unsigned long sys_kodsent;
unsigned long sys_processed;

namespace {

// The longest value accepted is therefore 256 octets, as one place is kept for the NUL that
// read_group_name() appends.
constexpr std::size_t MAX_GROUP_VALUE = 257; // value buffer, terminator included
constexpr int MAX_FINDPEER_ROUNDS = 4;

// AUTH_CRYPTO stands for a crypto-NAK from the other side, AUTH_ERROR for a digest that failed
// here. auth_met() accepts neither, whether or not authentication is required.
enum auth_verdict { AUTH_NONE = 0, AUTH_OK = 1, AUTH_ERROR = 2, AUTH_CRYPTO = 3 };

// What reception learns about one datagram.
struct rx_packet {
    recvbuf* rbufp = nullptr;
    std::span<const uint8_t> data;
    pkt hdr{};
    uint8_t leap = 0;
    uint8_t version = 0;
    uint8_t mode = 0;
    uint8_t stratum = 0;
    // Starts as the restriction bits of the source address. check_rate() replaces it with what
    // ntp_monitor() returns, and receive() then removes RES_KOD.
    uint16_t mask = 0;
    keyid_t skeyid = 0;
    std::size_t mac_offset = 0; // octets covered by the MAC
    std::size_t mac_len = 0;    // 0 when there is no MAC
    bool has_ext = false;
    // First word of the last extension field accepted by the trailer walk; mobilize_bclient()
    // looks at its upper half.
    uint32_t last_ext_word = 0;
    char group_value[MAX_GROUP_VALUE] = {};
    // Points into group_value of this same object, so a copied rx_packet would still refer to the
    // original's buffer. Null when no group name was read.
    const char* group = nullptr;
    auth_verdict auth = AUTH_NONE;
    keyid_t tkeyid = 0; // expected Autokey session key
    // What the session key of an Autokey MAC is computed with: a broadcast
    // packet's with cookie 0 towards the broadcast address.
    keyid_t cookie = 0;
    // Local address the session key was computed with. Stays null unless the MAC used an Autokey
    // key id; check_keylist() needs the same address again.
    const sockaddr_u* local = nullptr;
    int action = AM_NOMATCH;
    peer* p = nullptr;
};

// Is the authentication requirement `required` met by this verdict?
bool auth_met(bool required, auth_verdict v) {
    // With required set, an unsigned packet fails; without it, AUTH_NONE passes. A MAC that was
    // sent and found wrong fails in both cases.
    return required ? v == AUTH_OK : (v == AUTH_OK || v == AUTH_NONE);
}

bool stratum_unsuitable(const rx_packet& rx) {
    return rx.leap == LEAP_NOTINSYNC || rx.stratum < sys_floor || rx.stratum >= sys_ceiling;
}

// Key ids above NTP_MAXKEY are Autokey session keys, but they count as such only while Autokey is
// configured.
bool autokey_keyid(keyid_t k) {
    return crypto_flags != 0 && k > NTP_MAXKEY;
}

const interface* wildcard_for(const sockaddr_u* addr) {
    return addr->sa.sa_family == AF_INET ? any_interface : any6_interface;
}

void debug_received(const rx_packet& rx) {
    if (debug < 1) // no address texts for every packet of a busy server
        return;
    const recvbuf* r = rx.rbufp;
    const char* local = r->dstadr != nullptr ? socktoa(&r->dstadr->sin) : "-";
    if (debug >= 2)
        mprintf("receive: at %ld %s<-%s flags %x restrict %03x\n", current_time, local,
                socktoa(&r->recv_srcadr), r->dstadr != nullptr ? r->dstadr->flags : 0U, rx.mask);
    if (rx.mac_len == 0)
        mprintf("receive: at %ld %s<-%s mode %d len %d\n", current_time, local,
                socktoa(&r->recv_srcadr), rx.mode, r->recv_length);
    else
        mprintf("receive: at %ld %s<-%s mode %d keyid %08x len %d auth %d\n", current_time, local,
                socktoa(&r->recv_srcadr), rx.mode, rx.skeyid, r->recv_length, rx.auth);
}

// ---- steps 1 to 8: restrictions, management messages, version ----

// A control or private request from a `limited` source is held to its
// rate unless it is signed with a trusted key (the administrator's tools);
// beyond the rate it gets no answer, kiss or other, and is counted.
bool query_within_rate(const rx_packet& rx, bool (*is_signed)(std::span<const uint8_t>)) {
    // The signature is checked last, so the cost of a digest falls only on a limited source that
    // has already used up its rate.
    if (!(rx.mask & RES_LIMITED)) return true;
    if (mon_query_allowed(rx.rbufp, rx.mask)) return true;
    if (is_signed(rx.data)) return true;
    ++sys_limitrejected;
    return false;
}

// True when the packet is accepted for further checks.
bool check_access_and_version(rx_packet& rx) {
    rx.mask = restrictions(&rx.rbufp->recv_srcadr);
    // receive() has already turned away empty datagrams, so the first octet exists. The second may
    // not, hence the size test for the stratum.
    const uint8_t first = rx.data[0];
    rx.leap = PKT_LEAP(first);
    rx.version = PKT_VERSION(first);
    rx.mode = PKT_MODE(first);
    rx.stratum = PKT_TO_STRATUM(rx.data.size() > 1 ? rx.data[1] : 0);

    if (rx.mask & RES_IGNORE) {
        ++sys_restricted;
        return false;
    }
    // Management messages are finished here, ahead of the RES_NOSERVE and version tests, so a
    // source that is denied time service can still query unless RES_NOQUERY is set too.
    if (rx.mode == MODE_PRIVATE) {
        if (!ntp_mode7 || (rx.mask & RES_NOQUERY))
            ++sys_restricted;
        else if (query_within_rate(rx, priv_request_signed))
            process_private(rx.rbufp, !(rx.mask & RES_NOMODIFY));
        return false;
    }
    if (rx.mode == MODE_CONTROL) {
        if (rx.mask & RES_NOQUERY)
            ++sys_restricted;
        else if (query_within_rate(rx, ctl_request_signed))
            process_control(rx.rbufp, rx.mask);
        return false;
    }
    if (rx.mask & RES_NOSERVE) {
        ++sys_restricted;
        return false;
    }
    // Scales a 31-bit random number to the range 0 to 1 and drops the packet below 0.1, which is
    // about one packet in ten.
    if ((rx.mask & RES_FLAKE) && static_cast<double>(ntp_random()) / 0x7fffffff < 0.1) {
        ++sys_restricted;
        return false;
    }
    if (rx.version == NTP_VERSION) {
        ++sys_newversion;
    } else if ((rx.mask & RES_VERSION) || rx.version == 0) {
        ++sys_badlength;
        return false;
    } else {
        ++sys_oldversion;
    }
    // Mode 0 is accepted only from NTP_OLDVERSION and then handled as a client request. The
    // dispatch that follows relies on rx.mode, not on the mode bits of the header.
    if (rx.mode == MODE_UNSPEC) {
        if (rx.version != NTP_OLDVERSION) {
            ++sys_badlength;
            return false;
        }
        rx.mode = MODE_CLIENT;
    }
    return true;
}

// ---- step 9: extension fields and MAC trailer ----

enum class trailer_result { ok, bad_length, declined };

// The value length is at octet 16 of the field and the value starts at octet 20. A field shorter
// than 20 octets has no room for them and counts as malformed; a value without '@' is well formed
// but declined.
trailer_result read_group_name(rx_packet& rx, std::size_t off, std::size_t elen) {
    if (elen < 20) return trailer_result::bad_length;
    const uint32_t vallen = get_be32(rx.data, off + 16);
    // Comparing with elen - 20 cannot wrap, because elen is at least 20 here, whereas vallen + 20
    // could overflow. A field of 40 octets can hold a value of at most 20.
    if (vallen >= MAX_GROUP_VALUE || vallen > elen - 20) return trailer_result::bad_length;
    std::memcpy(rx.group_value, rx.data.data() + off + 20, vallen);
    rx.group_value[vallen] = '\0';
    // The search ends at the first NUL, so an '@' behind an embedded NUL is not found. The group
    // is the text after the first '@' and may be empty.
    const char* at = std::strchr(rx.group_value, '@');
    if (at == nullptr) return trailer_result::declined;
    rx.group = at + 1;
    return trailer_result::ok;
}

trailer_result walk_trailer(rx_packet& rx) {
    trailer_result group = trailer_result::ok;
    const std::optional<pkt_mac> mac =
        pkt_walk_trailer(rx.data, [&rx, &group](const pkt_trailer_item& field) {
            // The mask ignores the top two bits and the low sixteen, so neither flags in the top
            // bits nor the length in the low half affect the match.
            if ((field.word & 0x3fff0000) == CRYPTO_ASSOC && sys_groupname != nullptr) {
                group = read_group_name(rx, field.offset, field.length);
                if (group != trailer_result::ok) return false;
            }
            rx.last_ext_word = field.word;
            return true;
        });
    // A walk ended by the callback and a malformed trailer both give no MAC. The saved group
    // result tells them apart, so that a declined name is not counted as a bad length.
    if (!mac) return group != trailer_result::ok ? group : trailer_result::bad_length;
    rx.has_ext = mac->has_ext;
    rx.mac_offset = mac->offset;
    rx.mac_len = mac->length;
    rx.skeyid = mac->keyid;
    return trailer_result::ok;
}

// True when the packet's header and trailer are well formed.
bool check_layout(rx_packet& rx) {
    const std::optional<pkt> hdr = pkt_parse(rx.data);
    if (!hdr) {
        ++sys_badlength;
        return false;
    }
    rx.hdr = *hdr;
    switch (walk_trailer(rx)) {
    case trailer_result::bad_length:
        ++sys_badlength;
        return false;
    case trailer_result::declined:
        ++sys_declined;
        return false;
    case trailer_result::ok:
        break;
    }
    // Unsigned packets from such a source can be refused before the rate and association work.
    // Packets with a MAC pass here and are judged by auth_met() once the digest has been checked.
    if ((rx.mask & RES_NOTRUST) && rx.mac_len == 0) {
        ++sys_restricted;
        return false;
    }
    return true;
}

// ---- step 11: rate limit ----

// True when the sender is within its rate limit.
bool check_rate(rx_packet& rx) {
    // RES_LIMITED in the returned mask means that this packet exceeds the rate; a source within
    // its limit comes back with the bit cleared.
    rx.mask = ntp_monitor(rx.rbufp, rx.mask);
    if (!(rx.mask & RES_LIMITED)) return true;
    ++sys_limitrejected;
    // The kiss goes only to packets that may expect an answer. Replying to a server or broadcast
    // packet would send an answer to an answer.
    if ((rx.mask & RES_KOD) && rx.mode != MODE_SERVER && rx.mode != MODE_BROADCAST)
        fast_xmit(rx.rbufp, rx.mode == MODE_CLIENT ? MODE_SERVER : MODE_ACTIVE, rx.skeyid, rx.mask);
    else if (rx.mode == MODE_SERVER && debug >= 1)
        mprintf("Possibly self-induced rate limiting of MODE_SERVER from %s\n",
                socktoa(&rx.rbufp->recv_srcadr));
    return false;
}

// ---- step 13: authentication ----

// False when the packet is dropped on the way.
bool authenticate(rx_packet& rx) {
    // A false return means that the packet is already counted and dropped. A failed digest still
    // returns true with AUTH_ERROR, because the later steps decide between a crypto-NAK, a silent
    // drop and a reset of the association.
    if (rx.mac_len == 0) {
        rx.auth = AUTH_NONE;
        return true;
    }
    if (rx.mac_len == NAK_LEN) {
        rx.auth = AUTH_CRYPTO;
        return true;
    }
    recvbuf* r = rx.rbufp;
    if (autokey_keyid(rx.skeyid)) {
        if (rx.mac_len < MAX_MAC_LEN - KEY_MAC_LEN) {
            ++sys_badauth;
            return false;
        }
        keyid_t cookie = 0;
        const sockaddr_u* local = r->dstadr != nullptr ? &r->dstadr->sin : nullptr;
        // The sender computes a broadcast session key over its broadcast address, so the receiving
        // interface has to be known; the wildcard socket cannot supply that address.
        if (rx.mode == MODE_BROADCAST) {
            if (r->dstadr == nullptr || r->dstadr == wildcard_for(&r->recv_srcadr)) {
                ++sys_restricted;
                return false;
            }
            if (r->dstadr->bcast.sa.sa_family != AF_UNSPEC) local = &r->dstadr->bcast;
        } else if (rx.p != nullptr) {
            cookie = rx.p->pcookie;
        } else {
            // Without an association the server keeps no cookie, so it is computed again from the
            // two addresses and sys_private. The same client address gives the same cookie while
            // sys_private is unchanged.
            cookie = session_key(&r->recv_srcadr, local, 0, sys_private, 0);
        }
        // A packet with extension fields is signed with cookie 0, since the other side may not
        // have the cookie yet. That key is set up to check the MAC, while tkeyid still comes from
        // the real cookie for the key list test. Otherwise one key serves both purposes.
        if (rx.has_ext && cookie != 0) {
            session_key(&r->recv_srcadr, local, rx.skeyid, 0, 2);
            rx.tkeyid = session_key(&r->recv_srcadr, local, rx.skeyid, cookie, 0);
        } else {
            rx.tkeyid = session_key(&r->recv_srcadr, local, rx.skeyid, cookie, 2);
        }
        rx.cookie = cookie;
        rx.local = local;
    }
    rx.auth = authdecrypt(rx.skeyid, rx.data, rx.mac_offset, rx.mac_len) ? AUTH_OK : AUTH_ERROR;
    // A session key is good for one packet, so it is withdrawn after its check. This has to follow
    // authdecrypt(), which looks the key up.
    if (autokey_keyid(rx.skeyid)) authtrust(rx.skeyid, 0);
    return true;
}

// ---- step 14: the action ----

void answer_client(rx_packet& rx) {
    recvbuf* r = rx.rbufp;
    // Unless RES_NOTRUST is set, an unsigned request is good enough for an answer; a wrong digest
    // is not.
    const bool trusted = auth_met(rx.mask & RES_NOTRUST, rx.auth);
    if (r->dstadr == nullptr || !(r->dstadr->flags & EP_MCASTOPEN)) {
        if (trusted) {
            fast_xmit(r, MODE_SERVER, rx.skeyid, rx.mask);
        } else if (rx.auth == AUTH_ERROR) {
            // Key id 0 makes the reply a crypto-NAK, which tells the client that its key was not
            // accepted.
            fast_xmit(r, MODE_SERVER, 0, rx.mask);
            ++sys_badauth;
        } else {
            // An unsigned packet under RES_NOTRUST was dropped in check_layout(), so what arrives
            // here is a crypto-NAK. It gets no answer, or two hosts could exchange NAKs.
            ++sys_restricted;
        }
        return;
    }
    // A manycast request.
    if (!sys_manycastserver) {
        ++sys_restricted;
        return;
    }
    // The server answers only if it can improve on the client: at stratum 2 it answers a client at
    // stratum 3, at stratum 3 it does not. A client whose refid is this server's address already
    // follows it.
    if (group_test(rx.group, nullptr) || sys_leap == LEAP_NOTINSYNC || sys_stratum >= rx.stratum ||
        r->dstadr->addr_refid == rx.hdr.refid) {
        ++sys_declined;
        return;
    }
    if (trusted) fast_xmit(r, MODE_SERVER, rx.skeyid, rx.mask);
}

void mobilize_manycast_client(rx_packet& rx) {
    recvbuf* r = rx.rbufp;
    if (group_test(rx.group, nullptr)) {
        ++sys_declined;
        return;
    }
    peer* solicitor = findmanycastpeer(r);
    if (solicitor == nullptr) {
        ++sys_restricted;
        return;
    }
    // A pool solicitor lifts the global authentication demand, but not one that comes from the
    // restrictions on the answering address.
    const bool required = (sys_authenticate && !(solicitor->cast_flags & MDF_POOL)) ||
                          (rx.mask & (RES_NOTRUST | RES_NOPEER));
    if (!auth_met(required, rx.auth)) {
        ++sys_restricted;
        return;
    }
    if (stratum_unsuitable(rx)) {
        ++sys_declined;
        return;
    }
    // The new association takes poll limits and initial burst from its solicitor. The answer that
    // created it is not used as a sample, since act() ends here for this action.
    peer* p =
        newpeer(&r->recv_srcadr, nullptr, r->dstadr, MODE_CLIENT, rx.version, solicitor->minpoll,
                solicitor->maxpoll, FLAG_PREEMPT | (solicitor->assoc_flags & FLAG_IBURST),
                MDF_UCAST | MDF_UCLNT, 0, rx.skeyid, sys_ident);
    if (p == nullptr) {
        ++sys_declined;
        return;
    }
    // Brings the pool's next solicitation forward to the next second, so that further servers are
    // found without waiting for a full poll interval.
    if (solicitor->cast_flags & MDF_POOL)
        solicitor->nextdate = static_cast<uint32_t>(current_time + 1);
}

// True when the new passive association exists and processing goes on.
bool mobilize_passive(rx_packet& rx) {
    recvbuf* r = rx.rbufp;
    if (group_test(rx.group, sys_ident)) {
        ++sys_declined;
        return false;
    }
    const bool required = sys_authenticate || (rx.mask & (RES_NOTRUST | RES_NOPEER));
    if (!auth_met(required, rx.auth)) {
        // The packet may not create an association, but the source may still be served: an
        // unsigned request under sys_authenticate, with no restriction bits set, gets one
        // stateless passive reply.
        if (auth_met(rx.mask & RES_NOTRUST, rx.auth)) {
            fast_xmit(r, MODE_PASSIVE, rx.skeyid, rx.mask);
        } else if (rx.auth == AUTH_ERROR) {
            fast_xmit(r, MODE_ACTIVE, 0, rx.mask);
            ++sys_restricted;
        } else {
            ++sys_restricted;
        }
        return false;
    }
    if (stratum_unsuitable(rx)) {
        ++sys_declined;
        return false;
    }
    rx.p = newpeer(&r->recv_srcadr, nullptr, r->dstadr, MODE_PASSIVE, rx.version, rx.hdr.ppoll,
                   NTP_MAXDPOLL, 0, MDF_UCAST, 0, rx.skeyid, sys_ident);
    if (rx.p == nullptr) {
        ++sys_declined;
        return false;
    }
    return true;
}

// True when the new broadcast client association goes on to processing.
bool mobilize_bclient(rx_packet& rx) {
    recvbuf* r = rx.rbufp;
    if (group_test(rx.group, sys_ident)) {
        ++sys_declined;
        return false;
    }
    if (!sys_bclient) {
        ++sys_restricted;
        return false;
    }
    const bool required = sys_authenticate || (rx.mask & (RES_NOTRUST | RES_NOPEER));
    if (!auth_met(required, rx.auth)) {
        ++sys_restricted;
        return false;
    }
    if (stratum_unsuitable(rx)) {
        ++sys_declined;
        return false;
    }
    const bool autokey = autokey_keyid(rx.skeyid);
    // The association response has to be the last extension field, because the crypto_recv() call
    // below starts the Autokey exchange from it.
    if (autokey && (rx.last_ext_word & 0xffff0000) != CRYPTO_ASSOC_RESP) {
        ++sys_declined;
        return false;
    }
    interface* ep =
        (r->dstadr != nullptr && (r->dstadr->flags & EP_MCASTOPEN)) ? nullptr : r->dstadr;
    // A configured delay replaces the client volley, so the association begins directly as a
    // broadcast client and this packet goes on as its first sample. Autokey needs the volley for
    // its exchange and is refused here.
    if (sys_bdelay != 0) {
        if (autokey) {
            ++sys_restricted;
            return false;
        }
        rx.p = newpeer(&r->recv_srcadr, nullptr, ep, MODE_BCLIENT, rx.version, rx.hdr.ppoll,
                       rx.hdr.ppoll, FLAG_PREEMPT, MDF_BCLNT, 0, rx.skeyid, sys_ident);
        if (rx.p == nullptr) {
            ++sys_restricted;
            return false;
        }
        // broadcast() adds half of this to the measured offset: a delay of 0.004 s moves the first
        // offset by 0.002 s.
        rx.p->delay = sys_bdelay;
        rx.p->crypto_reset = static_cast<uint32_t>(current_time);
        return true;
    }
    // Starts in client mode to measure the delay with a burst; end_calibration() switches to
    // MODE_BCLIENT later. The present broadcast yields no sample.
    peer* p =
        newpeer(&r->recv_srcadr, nullptr, ep, MODE_CLIENT, rx.version, rx.hdr.ppoll, rx.hdr.ppoll,
                FLAG_BC_VOL | FLAG_IBURST | FLAG_PREEMPT, MDF_BCLNT, 0, rx.skeyid, sys_ident);
    if (p == nullptr) {
        ++sys_restricted;
        return false;
    }
    // An error field in a broadcast, which anyone can send with a valid
    // MAC (the cookie is 0), restarts a broadcast client at most once a
    // minute; a restart demobilizes it, so its first minute counts too.
    p->crypto_reset = static_cast<uint32_t>(current_time);
    if (autokey) crypto_recv(p, r);
    return false;
}

// True when the packet goes on to the association checks.
bool act(rx_packet& rx) {
    switch (rx.action) {
    case AM_PROCPKT:
        if (group_test(rx.group, rx.p->ident)) {
            ++sys_declined;
            return false;
        }
        return true;
    case AM_FXMIT:
        answer_client(rx);
        return false;
    case AM_MANYCAST:
        mobilize_manycast_client(rx);
        return false;
    case AM_NEWPASS:
        return mobilize_passive(rx);
    case AM_NEWBCL:
        return mobilize_bclient(rx);
    default:
        ++sys_declined;
        return false;
    }
}

// ---- steps 15 to 22: the association's checks ----

void auth_failed(rx_packet& rx, const char* why) {
    peer* p = rx.p;
    report_event(PEVNT_AUTH, p, why);
    p->flash |= PKT_TEST_AUTH;
    ++p->badauth;
}

// After an authentication failure: a preemptible association goes.
void drop_or_restart(peer* p) {
    // After unpeer() the association is gone, so callers return at once without touching it. A
    // persistent association with a symmetric key is left as it is.
    if (p->assoc_flags & FLAG_PREEMPT)
        unpeer(p);
    else if (p->crypto != 0)
        peer_clear(p, "AUTH");
}

// Step 17; true when the packet goes on.
bool timestamp_tests(rx_packet& rx) {
    peer* p = rx.p;
    const pkt& h = rx.hdr;
    if (lfp_is_zero(h.xmt)) {
        p->flash |= PKT_TEST_UNSYNC;
    } else if (h.xmt == p->xmt) {
        p->flash |= PKT_TEST_DUP;
        ++p->oldpkt;
        return false;
    } else if (rx.mode == MODE_BROADCAST) {
        // An origin stamp in a broadcast reveals interleaved mode. The first such packet only
        // stores its transmit and arrival times; broadcast() pairs them with the origin stamp of
        // the next one.
        if (!lfp_is_zero(h.org) && !(p->assoc_flags & FLAG_XB)) {
            p->assoc_flags |= FLAG_XB;
            p->aorg = h.xmt;
            p->borg = rx.rbufp->recv_time;
            report_event(PEVNT_XLEAVE, p, nullptr);
            return false;
        }
    } else if (p->flip == 0) {
        // The origin must be the transmit stamp of our last request. Clearing it uses the request
        // up, so a second reply with that origin no longer matches.
        if (h.org == p->aorg) {
            p->aorg = lfp{};
        } else {
            ++p->bogusorg;
            p->flash |= PKT_TEST_BOGUS;
            // An origin equal to our last arrival time shows that the other side has gone
            // interleaved. The association follows with flip set, though this packet stays marked
            // as bogus.
            if (!lfp_is_zero(p->dst) && p->dst == h.org) {
                p->flip = 1;
                report_event(PEVNT_XLEAVE, p, nullptr);
            }
        }
    } else if (lfp_is_zero(h.org) || lfp_is_zero(h.rec) || lfp_is_zero(p->dst)) {
        p->flash |= PKT_TEST_UNSYNC;
    } else if (h.org != p->dst) {
        ++p->bogusorg;
        // One bad origin also spoils the next packet's time stamps, so association_checks() marks
        // that one as unsynchronized.
        p->assoc_flags |= FLAG_XBOGUS;
        p->flash |= PKT_TEST_BOGUS;
    }
    return true;
}

void update_timestamps(rx_packet& rx) {
    peer* p = rx.p;
    // In interleaved mode the old dst must survive until interleaved_symmetric() has used it;
    // interleave_after() stores the new one. xmt is kept in both modes for the duplicate test.
    if (p->flip == 0) {
        if (rx.mode != MODE_BROADCAST) p->rec = rx.hdr.xmt;
        p->dst = rx.rbufp->recv_time;
    }
    p->xmt = rx.hdr.xmt;
}

// Steps 15 to 23; true when the packet goes on.
bool association_checks(rx_packet& rx) {
    peer* p = rx.p;
    // The kind of key must fit the association. An unsigned packet has key id 0 and so fails for
    // an Autokey association. A crypto-NAK carries no usable key id and is exempt.
    if (rx.auth != AUTH_CRYPTO) {
        const bool skey = p->assoc_flags & FLAG_SKEY;
        if ((skey && rx.skeyid <= NTP_MAXKEY) || (!skey && rx.skeyid > NTP_MAXKEY)) {
            ++sys_badauth;
            return false;
        }
    }
    ++p->received;
    // The test bits describe one packet and start afresh here, before the time-stamp tests set
    // them again.
    p->flash &= ~PKT_TEST_MASK;
    if (p->assoc_flags & FLAG_XBOGUS) {
        p->assoc_flags &= ~FLAG_XBOGUS;
        p->flash |= PKT_TEST_UNSYNC;
    }
    if (!timestamp_tests(rx)) return false;
    update_timestamps(rx);

    if (rx.auth == AUTH_CRYPTO) {
        auth_failed(rx, "crypto_NAK");
        drop_or_restart(p);
        return false;
    }
    // A MAC that was sent has to verify even if nobody asked for one. Only an unsigned packet, for
    // an association without a key and a source without RES_NOTRUST, passes unauthenticated.
    const bool required = rx.mac_len != 0 || (rx.mask & RES_NOTRUST) || p->keyid != 0;
    if (!auth_met(required, rx.auth)) {
        auth_failed(rx, "digest");
        if (rx.mode == MODE_ACTIVE || rx.mode == MODE_PASSIVE)
            fast_xmit(rx.rbufp, MODE_ACTIVE, 0, rx.mask);
        drop_or_restart(p);
        return false;
    }
    p->ppoll = std::max(rx.hdr.ppoll, p->minpoll);
    // A kiss is obeyed only after the time-stamp and authentication steps above. It slows the
    // association down and gives no sample.
    if (rx.mode == MODE_SERVER && rx.leap == LEAP_NOTINSYNC && rx.stratum == STRATUM_UNSPEC &&
        rx.hdr.refid == refid_of_text("RATE")) {
        ++p->selbroken;
        report_event(PEVNT_RATE, p, nullptr);
        // The minimum poll only rises, up to NTP_MAXPOLL. A kiss with poll 8 lifts a minimum of 6
        // to 8, and the headway below becomes 9 * 256 = 2304 s.
        if (rx.hdr.ppoll > p->minpoll) p->minpoll = std::min(p->ppoll, NTP_MAXPOLL);
        p->burst_left = 0;
        p->retry = 0;
        p->headway = 9 * (1 << p->minpoll);
        poll_update(p, rx.hdr.ppoll);
        return false;
    }
    p->timerec = static_cast<uint32_t>(current_time);
    if (rx.auth == AUTH_OK)
        p->assoc_flags |= FLAG_AUTHENTIC;
    else
        p->assoc_flags &= ~FLAG_AUTHENTIC;
    return true;
}

// ---- step 24: Autokey ----

void check_keylist(rx_packet& rx) {
    peer* p = rx.p;
    // crypto_recv() may already have cleared the bit that autokey_checks() set before calling it;
    // then the key id is simply remembered.
    if (!(p->flash & PKT_TEST_AUTOKEY)) {
        p->pkeyid = rx.skeyid;
        return;
    }
    autokey_data ak{};
    if (!autokey_data_of(p->recval, ak)) return;
    keyid_t tkeyid = rx.tkeyid;
    // Session keys are used in the reverse of the order they were made in, so hashing the current
    // one leads back to keys already seen. With seq 5 and a match at i = 2, two packets were lost
    // and 3 numbers remain.
    for (int i = 0; i <= ak.seq; ++i) {
        if (tkeyid == p->pkeyid || tkeyid == ak.key_id) {
            p->flash &= ~PKT_TEST_AUTOKEY;
            p->pkeyid = rx.skeyid;
            set_autokey_seq(p->recval, ak.seq - i);
            return;
        }
        // The same addresses and cookie as the packet's own key: a
        // broadcast server's list is made with cookie 0 towards the
        // broadcast address.
        tkeyid = session_key(&rx.rbufp->recv_srcadr, rx.local, tkeyid, rx.cookie, 0);
    }
    // The stored Autokey values no longer lead to this key, so they stop counting as held, and the
    // packet keeps its flag.
    p->crypto &= ~AK_PEER_AUTO;
}

// True when the packet goes on.
bool autokey_checks(rx_packet& rx) {
    peer* p = rx.p;
    if (!(p->assoc_flags & FLAG_SKEY)) return true;
    // Each packet uses up one key of the list, so the count drops before the extension fields are
    // read, which may bring a new list.
    if (autokey_data ak{}; autokey_data_of(p->recval, ak) && ak.seq > 0)
        set_autokey_seq(p->recval, ak.seq - 1);
    // Set in advance, so that a packet fails unless one of the tests below clears the bit.
    p->flash |= PKT_TEST_AUTOKEY;
    const int rval = crypto_recv(p, rx.rbufp);
    if (rval == XEVNT_OK) {
        p->unreach = 0;
    } else if (rval == XEVNT_ERR) {
        if (!autokey_error_resets(p, rx.mode, static_cast<uint32_t>(current_time))) return false;
        report_event(PEVNT_RESTART, p, "crypto error");
        peer_clear(p, "CRYP");
        p->flash |= PKT_TEST_CRYPTO;
        if (p->assoc_flags & FLAG_PREEMPT) unpeer(p);
        return false;
    } else {
        return false;
    }
    if (rx.mode == MODE_SERVER) {
        // A server replies under the key id of the request, so one comparison is enough and no key
        // list is involved.
        if (rx.skeyid == p->keyid) p->flash &= ~PKT_TEST_AUTOKEY;
    } else {
        check_keylist(rx);
    }
    if (p->flash & PKT_TEST_AUTOKEY) report_event(PEVNT_AUTH, p, "keylist");
    // Until the source is proven, its packets carry on the Autokey exchange but remain flagged, so
    // that header_ok() rejects them as samples.
    if (!(p->crypto & AK_PEER_PROV)) p->flash |= PKT_TEST_AUTOKEY;
    if (current_time > p->refresh) {
        report_event(PEVNT_RESTART, p, "crypto refresh");
        peer_clear(p, "TIME");
        return false;
    }
    return true;
}

// Step 26: after processing in interleaved mode.
void interleave_after(rx_packet& rx) {
    peer* p = rx.p;
    if (p->flip == 0) return;
    p->rec = rx.hdr.rec;
    p->dst = rx.rbufp->recv_time;
    const unsigned poll = std::min(p->ppoll, p->hpoll);
    const unsigned long half = (1UL << std::min(poll, 31U)) / 2;
    // Moves the next poll one second towards the middle of the interval so that the two sides
    // alternate. At poll 6 half is 32 s: with 20 s left it is delayed, with 50 s left it comes
    // earlier.
    if (static_cast<unsigned long>(p->nextdate - current_time) < half)
        ++p->nextdate;
    else
        --p->nextdate;
}

} // namespace

lfp packet_org(const recvbuf* rbufp) {
    // A datagram too short for a header gives a zero stamp instead of a read past the received
    // octets.
    if (rbufp->recv_length < static_cast<int>(LEN_PKT_NOMAC)) return lfp{};
    return get_lfp(std::span<const uint8_t>(rbufp->recv_buffer, LEN_PKT_NOMAC), PKT_OFF_ORG);
}

void init_receive_counters() {
    sys_received = sys_newversion = sys_oldversion = sys_badlength = 0;
    sys_restricted = sys_limitrejected = sys_declined = sys_badauth = 0;
    sys_kodsent = sys_processed = 0;
}

peer* findpeer(recvbuf* rbufp, int pkt_mode, int* action) {
    // If the reply came in on another local address, the association is moved there and the search
    // repeated, as the move may change which association matches. The round limit keeps this from
    // going on without end.
    for (int round = 0; round < MAX_FINDPEER_ROUNDS; ++round) {
        ++findpeer_calls;
        const sockaddr_u* src = &rbufp->recv_srcadr;
        peer* found = nullptr;
        *action = AM_NOMATCH;
        for (peer* p = peer_hash[sock_hash(src) & NTP_HASH_MASK]; p != nullptr; p = p->addr_next) {
            if (src->sa.sa_family != p->srcadr.sa.sa_family ||
                src->sa4.sin_port != p->srcadr.sa4.sin_port || !sockaddr_eq(src, &p->srcadr))
                continue;
            *action = p->hmode < AM_MODES ? AM[p->hmode][pkt_mode] : AM_NOMATCH;
            // The origin does not belong to this association's request, while a solicitation fits
            // the packet: it is a further answer to the solicitation from a server already known,
            // and is discarded.
            if (pkt_mode == MODE_SERVER && *action == AM_PROCPKT && packet_org(rbufp) != p->aorg &&
                findmanycastpeer(rbufp) != nullptr)
                *action = AM_ERR;
            if (*action == AM_ERR) return nullptr;
            // Several associations can share one remote address; a mode pair that does not match
            // leaves the search to the rest of the chain.
            if (*action != AM_NOMATCH) {
                found = p;
                break;
            }
        }
        if (found == nullptr) {
            *action = AM[0][pkt_mode];
            return nullptr;
        }
        // Ends the search in the usual case. The test after set_peerdstadr() covers a move that
        // did not take effect, where another round would change nothing.
        if (found->dstadr == rbufp->dstadr) return found;
        set_peerdstadr(found, rbufp->dstadr);
        if (found->dstadr != rbufp->dstadr) return found;
        if (debug >= 1)
            mprintf("Changed %s local address to match response\n", socktoa(&found->srcadr));
    }
    return nullptr;
}

void receive(recvbuf* rbufp) {
    ++sys_received;
    rx_packet rx;
    rx.rbufp = rbufp;
    // Keeps the span inside the buffer even if the recorded length is negative or too large.
    const int len = std::clamp(rbufp->recv_length, 0, static_cast<int>(RX_BUFF_SIZE));
    rx.data = std::span<const uint8_t>(rbufp->recv_buffer, static_cast<std::size_t>(len));
    const sockaddr_u* src = &rbufp->recv_srcadr;
    const in_port_t port = src->sa.sa_family == AF_INET6 ? src->sa6.sin6_port : src->sa4.sin_port;
    if (port == 0 || rx.data.empty()) {
        ++sys_badlength;
        return;
    }
    // The order matters: access fills in mask and mode, layout fills in the key id, and the rate
    // check uses all three for its kiss.
    if (!check_access_and_version(rx) || !check_layout(rx) || !check_rate(rx)) return;
    // Kisses are sent only from the rate check, so later replies must not be turned into one.
    rx.mask &= ~RES_KOD;
    rx.p = findpeer(rbufp, rx.mode, &rx.action);
    // Follows findpeer(), because the cookie of a known association comes from rx.p.
    if (!authenticate(rx)) return;
    debug_received(rx);
    // A false return may mean that the association has been removed, so nothing after it may use
    // rx.p.
    if (!act(rx) || !association_checks(rx) || !autokey_checks(rx)) return;
    process_packet(rx.p, &rx.hdr, static_cast<unsigned int>(rx.data.size()));
    interleave_after(rx);
}
