// The request, the checks a reply must pass, and the result line.
#include "packets.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "client_keys.h"
#include "clock_setting.h"
#include "kod_db.h"
#include "output.h"
#include "query_engine.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"
#include "quorlite_main.h"

namespace {

// Builds the client's request and judges what comes back. generate_pkt lays out the header and,
// with a key, the MAC. process_pkt takes a reply through length, extension fields, MAC, version,
// mode, origin time stamp and stratum in that order, and returns a negative verdict or the reply's
// length. handle_pkt acts on that verdict: it records a kiss, or has offset_calculation derive the
// offset, prints the result line and may set the clock. Both read the same reply octets, so the
// buffer must not change between the two calls.
constexpr uint8_t REQUEST_POLL = 8;
// 24 octets: a key identifier and a digest of up to 20. The walk over the extension fields stops
// once no more than this remains.
constexpr size_t MAX_MAC_WORDS = 6;
// An extension field holds at least its header and one value word.
constexpr size_t EXT_FIELD_MIN = 16;
constexpr int DISPTXT_SIZE = 32;
// Seconds added to every synchronization distance, so even an exchange with no offset and zero
// root values shows 0.000015.
constexpr double DISTANCE_FLOOR = 0.000015;

// process_pkt refuses a reply only in the state unproven. That is the starting state when
// authentication was asked for, and also the result of a digest that does not match, asked for or
// not.
enum class auth_state { not_requested, unproven, proven };

// Compares exactly four octets, since a reference identifier in a packet has no terminator.
bool kiss_is(const uint8_t* refid, const char* code) {
    return std::memcmp(refid, code, 4) == 0;
}

// The kiss codes the client acts on; a code starting with 'X' is none.
bool acted_on_kiss(const uint8_t* refid) {
    return refid[0] != 'X' &&
           (kiss_is(refid, "DENY") || kiss_is(refid, "RSTR") || kiss_is(refid, "RATE"));
}

// Where the walk over the extension fields ends: the words that remain
// (the MAC, if any) and their offset; nullopt for a malformed field.
struct trailer {
    size_t offset;
    size_t words;
};

// Needs a reply of at least 48 octets, or the subtraction wraps. A 96-octet reply has 12 words
// behind the header; a first field of 28 octets takes 7 of them and leaves 5 words at offset 76, a
// key identifier with a 16-octet digest.
std::optional<trailer> walk_extension_fields(std::span<const uint8_t> rpkt) {
    size_t off = LEN_PKT_NOMAC;
    size_t w = (rpkt.size() - LEN_PKT_NOMAC) / 4;
    while (w > MAX_MAC_WORDS) {
        const size_t len = ext_field_length(get_be32(rpkt, off));
        // The minimum makes each round advance, so a length of 0 cannot loop forever; the
        // comparison with w keeps the walk inside the packet and w from wrapping below zero.
        if (len % 4 != 0 || len < EXT_FIELD_MIN || len / 4 > w) return std::nullopt;
        off += len;
        w -= len / 4;
    }
    return trailer{off, w};
}

void incredible_length(const char* func_name, size_t len) {
    if (reply_complaint_allowed())
        msyslog(LOG_ERR, "%s: Incredible packet length: %d.  Discarding.", func_name, int(len));
}

// The MAC behind the extension fields, checked with the key of its
// identifier; a crypto-NAK or an unknown key proves nothing.
auth_state check_mac(std::span<const uint8_t> rpkt, const trailer& t, const sockaddr_u* sender,
                     auth_state auth) {
    // The caller passes only trailers of at least one word, so these four octets exist.
    const uint32_t keyid = get_be32(rpkt, t.offset);
    if (t.words == 1) {
        if (reply_complaint_allowed()) std::printf("Crypto NAK = 0x%08x\n", keyid);
        // The state is handed back unchanged: the reply goes on if no authentication was asked for
        // and is refused if it was.
        return auth;
    }
    const client_key* key = get_key(int(keyid));
    if (key == nullptr) {
        if (reply_complaint_allowed()) std::printf("unrecognized key ID = 0x%08x\n", keyid);
        return auth;
    }
    // The digest is what follows the four octets of the key identifier: 16 octets for 5 words, 20
    // for 6. It covers everything before the trailer, extension fields included.
    if (!auth_md5(rpkt, t.offset, t.words * 4 - 4, *key)) return auth_state::unproven;
    if (debug >= 1)
        mprintf("quorlite %s: packet from %s authenticated using key id %d.\n", "process_pkt",
                socktoa(sender), key->key_id);
    return auth_state::proven;
}

// The reply's origin time stamp must be the request's transmit time stamp;
// a request never sent (all zero) is answered by nothing.
bool answers_request(const pkt& r, std::span<const uint8_t> spkt, const sockaddr_u* sender) {
    // A request shorter than a header counts as never sent and so matches no reply.
    const lfp sent_xmt = spkt.size() >= LEN_PKT_NOMAC ? get_lfp(spkt, PKT_OFF_XMT) : lfp{};
    if (!lfp_is_zero(sent_xmt) && r.org == sent_xmt) return true;
    if (reply_complaint_allowed()) {
        msyslog(LOG_ERR, "%s response org expected to match sent xmt", socktoa(sender));
        msyslog(LOG_ERR, "resp org: %s", prettydate(&r.org));
        msyslog(LOG_ERR, "sent xmt: %s", prettydate(&sent_xmt));
    }
    return false;
}

// The subtraction works on the by-value copy of a. It comes before the conversion because a
// double's 53-bit mantissa cannot hold all 64 bits of a time stamp, and the small differences
// wanted here would lose precision.
double lfp_diff(lfp a, lfp b) {
    lfp_sub(a, b);
    return lfp_to_double(a);
}

} // namespace

// Leap has two bits and version and mode three each, so a larger value would spill into its
// neighbour. Negative values are replaced in the same way as those that are too large.
void set_li_vn_mode(std::span<uint8_t> pkt_data, int leap, int version, int mode) {
    if (leap < 0 || leap > 3) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: leap > 3, using max. 3");
        leap = 3;
    }
    if (version < 0 || version > 7) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: version < 0 or > 7, using 4");
        version = 4;
    }
    if (mode < 0 || mode > 7) {
        msyslog(LOG_DEBUG, "set_li_vn_mode: mode > 7, using client mode 3");
        mode = 3;
    }
    pkt_data[0] = PKT_LI_VN_MODE(uint8_t(leap), uint8_t(version), uint8_t(mode));
}

// The buffer is cleared first, so the octets behind a request without a MAC are zero. The returned
// length, not the buffer size, says how much to send.
int generate_pkt(std::span<uint8_t, QUORLITE_REQ_MAX> buf, const timeval& tv_xmt, int key_id,
                 const client_key* pkt_key) {
    std::memset(buf.data(), 0, buf.size());
    pkt x{};
    x.stratum = STRATUM_PKT_UNSPEC;
    x.ppoll = REQUEST_POLL;
    // The seconds already count from 1900, as xmt adds JAN_1970 before the call; only their low 32
    // bits go on the wire.
    x.xmt = lfp{uint32_t(tv_xmt.tv_sec), tval_frac_to_lfp_frac(tv_xmt.tv_usec)};
    pkt_build(x, buf);
    // Has to follow pkt_build, because x carries no leap, version or mode of its own.
    set_li_vn_mode(buf, LEAP_NOTINSYNC, ntpver, MODE_CLIENT);
    if (pkt_key == nullptr) return int(LEN_PKT_NOMAC);

    uint8_t digest[MAC_DIGEST_ROOM];
    // The digest is taken over the finished header, so no header octet may change after this.
    const int mac_size =
        make_mac(std::span<const uint8_t>(buf).first(LEN_PKT_NOMAC), *pkt_key, digest);
    // The room left is 76 - 48 - 4 = 24 octets. With no digest, or one that is larger, the request
    // goes out as the bare header.
    if (mac_size <= 0 || size_t(mac_size) > QUORLITE_REQ_MAX - LEN_PKT_NOMAC - KEY_MAC_LEN)
        return int(LEN_PKT_NOMAC);
    put_be32(buf, LEN_PKT_NOMAC, uint32_t(key_id));
    std::memcpy(buf.data() + LEN_PKT_NOMAC + KEY_MAC_LEN, digest, size_t(mac_size));
    // A 16-octet digest gives 48 + 4 + 16 = 68.
    return int(LEN_PKT_NOMAC + KEY_MAC_LEN) + mac_size;
}

int process_pkt(std::span<const uint8_t> rpkt, const sockaddr_u* sender, int mode,
                std::span<const uint8_t> spkt, const char* func_name, bool* answers) {
    if (answers != nullptr) *answers = false;
    auth_state auth = client_opts.authenticate ? auth_state::unproven : auth_state::not_requested;

    // Comes first because all later reads rely on a full header and on whole 32-bit words.
    if (rpkt.size() < LEN_PKT_NOMAC || rpkt.size() % 4 != 0) {
        incredible_length(func_name, rpkt.size());
        return VERDICT_PACKET_BAD;
    }
    const std::optional<trailer> t = walk_extension_fields(rpkt);
    // No words means no MAC, 1 is a crypto-NAK, and 5 or 6 are a key identifier with a 16- or
    // 20-octet digest; 2 to 4 fit none of these.
    if (!t || (t->words >= 2 && t->words <= 4)) {
        incredible_length(func_name, rpkt.size());
        return VERDICT_PACKET_BAD;
    }
    if (t->words != 0) auth = check_mac(rpkt, *t, sender, auth);
    if (auth == auth_state::unproven) return VERDICT_AUTH_FAILED;

    // Dereferenced without a test, relying on the length check above.
    const pkt r = *pkt_parse(rpkt);
    const int version = PKT_VERSION(r.leap_version_mode);
    if (version < NTP_OLDVERSION || version > NTP_VERSION) {
        if (reply_complaint_allowed())
            msyslog(LOG_ERR, "%s: Packet shows wrong version (%d)", func_name, version);
        return VERDICT_SERVER_BAD;
    }
    const int rmode = PKT_MODE(r.leap_version_mode);
    // Symmetric passive replies are accepted next to the mode the caller expects.
    if (rmode != mode && rmode != MODE_PASSIVE) {
        if (reply_complaint_allowed())
            msyslog(LOG_ERR, "%s: mode %d stratum %d", func_name, rmode, int(r.stratum));
        return VERDICT_SERVER_BAD;
    }
    // Before the kiss: only an answer to our own request may keep us away.
    if (!answers_request(r, spkt, sender)) return VERDICT_PACKET_BAD;
    const uint8_t* refid = rpkt.data() + PKT_OFF_REFID;
    // Replies that carry no time (a kiss aside): refused, and the query
    // waits on for a good one from the server until its time-out.
    if (r.stratum == STRATUM_PKT_UNSPEC && !acted_on_kiss(refid)) {
        if (reply_complaint_allowed())
            msyslog(LOG_ERR, "%s: %s unspecified stratum, skipping this reply", func_name,
                    socktoa(sender));
        return VERDICT_PACKET_BAD;
    }
    // A kiss is let through without a transmit time, since no offset is computed from it.
    if (r.stratum != STRATUM_PKT_UNSPEC && lfp_is_zero(r.xmt)) {
        if (reply_complaint_allowed())
            msyslog(LOG_ERR, "%s: %s transmit time 0, skipping this reply", func_name,
                    socktoa(sender));
        return VERDICT_PACKET_BAD;
    }
    // The returns above leave *answers false, so the query stays open; from here on even a kiss or
    // an unsynchronized server ends it.
    if (answers != nullptr) *answers = true;

    if (r.stratum == STRATUM_PKT_UNSPEC) {
        if (debug >= 1) {
            mprintf("%s: Stratum unspecified, going to check for KOD (stratum: %d)\n", func_name,
                    int(r.stratum));
            mprintf("%s: Packet refid: %c%c%c%c\n", func_name, refid[0], refid[1], refid[2],
                    refid[3]);
        }
        // With an unspecified stratum only DENY, RSTR and RATE get this far, so one of these
        // returns is taken.
        if (refid[0] != 'X') {
            if (kiss_is(refid, "DENY") || kiss_is(refid, "RSTR")) return VERDICT_KOD_DENY;
            if (kiss_is(refid, "RATE")) return VERDICT_KOD_RATE;
        }
    }
    // Tested after the kiss codes, so a kiss whose leap bits say not in sync is still reported as
    // a kiss.
    if (PKT_LEAP(r.leap_version_mode) == LEAP_NOTINSYNC) {
        if (reply_complaint_allowed())
            msyslog(LOG_ERR, "%s: %s not in sync, skipping this server", func_name,
                    socktoa(sender));
        return VERDICT_SERVER_BAD;
    }
    // At least 48 here, so it cannot be confused with a verdict, which is negative.
    return int(rpkt.size());
}

void offset_calculation(std::span<const uint8_t> rpkt, const timeval& tv_dst, double* offset,
                        double* precision, double* synch_distance) {
    const pkt r = *pkt_parse(rpkt);
    *precision = std::ldexp(1.0, r.precision);
    if (debug >= 3) mprintf("offset_calculation: LOGTOD(rpkt->precision): %f\n", *precision);

    // Moves the arrival time from Unix to NTP seconds in 64 bits before cutting it to the 32 of a
    // time stamp.
    const lfp dst{uint32_t(int64_t(tv_dst.tv_sec) + JAN_1970),
                  tval_frac_to_lfp_frac(tv_dst.tv_usec)};
    // Sent at 10.0, received by the server at 10.3, answered at 10.4 and back at 10.2 by the local
    // clock: t21 is 0.3, t34 is 0.2, the round trip delta 0.1 and the offset 0.25. A positive
    // offset means the server is ahead.
    const double t21 = lfp_diff(r.rec, r.org);
    const double t34 = lfp_diff(r.xmt, dst);
    const double delta = t21 - t34;
    *offset = (t21 + t34) / 2.;
    // Root delay and dispersion are fixed point with 16 fraction bits: 0x8000 is half a second.
    const double rootdelay = double(r.rootdelay) / 65536.;
    const double rootdisp = double(r.rootdisp) / 65536.;
    *synch_distance = (std::fabs(t21 + t34) + rootdelay) / 3. + rootdisp + DISTANCE_FLOOR;

    if (debug >= 4) {
        mprintf("quorlite rootdelay: %f\n", rootdelay);
        mprintf("quorlite rootdisp: %f\n", rootdisp);
        mprintf("quorlite syncdist: %f\n", *synch_distance);
        pkt_output(rpkt, stdout);
        mprintf("quorlite offset_calculation: rpkt->reftime:\n");
        l_fp_output(r.reftime, stdout);
        mprintf("quorlite offset_calculation: rpkt->org:\n");
        l_fp_output(r.org, stdout);
        mprintf("quorlite offset_calculation: rpkt->rec:\n");
        l_fp_output(r.rec, stdout);
        mprintf("quorlite offset_calculation: rpkt->xmt:\n");
        l_fp_output(r.xmt, stdout);
    }
    if (debug >= 3)
        mprintf("quorlite offset_calculation:\trec - org t21: %.6f\n\txmt - dst t34: %.6f\tdelta: "
                "%.6f\toffset: %.6f\n",
                t21, t34, delta, *offset);
}

// Counts how often the precision must be multiplied by ten, after a first time, to reach 1. 2^-10,
// about 0.00098, gives 3 digits; 0.1 or coarser gives none; 2^-20 stops at the limit of 6.
int offset_digits(double precision) {
    int digits = 0;
    for (double f = precision * 10; f < 1 && digits < 6; f *= 10)
        ++digits;
    return digits;
}

int handle_pkt(int rpktl, std::span<const uint8_t> rpkt, const sockaddr_u* host,
               const char* hostname) {
    if (rpktl == VERDICT_SERVER_BAD) return -1;
    if (rpktl == VERDICT_KOD_DENY) {
        const uint8_t* refid = rpkt.data() + PKT_OFF_REFID;
        const char code[5] = {char(refid[0]), char(refid[1]), char(refid[2]), char(refid[3]), 0};
        const char* addr = socktoa(host);
        // Filed under the numeric address, the same text check_kod searches for, so a later lookup
        // skips this address whatever name led to it.
        add_entry(addr, code);
        msyslog(LOG_WARNING, "KOD code %c%c%c%c from %s %s", code[0], code[1], code[2], code[3],
                addr, hostname);
        return 1;
    }
    // Takes in bad packets, failed authentication and RATE; unlike DENY and RSTR, a RATE kiss is
    // not recorded.
    if (rpktl <= 0) return 1;

    if (debug >= 3) mprintf("handle_pkt: %d bytes from %s %s\n", rpktl, socktoa(host), hostname);
    timeval tv_dst{};
    gettimeofday_cached(base, &tv_dst);
    const char* pretend = std::getenv("QUORLITE_PRETEND_TIME");
    if (pretend != nullptr) {
        // Replaces only the seconds and keeps the microseconds. Text that is not a number, or 0,
        // leaves the real arrival time.
        const long pretend_time = std::strtol(pretend, nullptr, 10);
        if (pretend_time != 0) tv_dst.tv_sec = time_t(pretend_time);
    }
    double offset = 0;
    double precision = 0;
    double synch_distance = 0;
    offset_calculation(rpkt, tv_dst, &offset, &precision, &synch_distance);
    // Lets the check_exit_conditions call that follows in sock_cb end the run, unless the wait
    // option is set.
    time_derived = 1;

    char disptxt[DISPTXT_SIZE] = "";
    if (synch_distance > 0) {
        const int need = std::snprintf(disptxt, sizeof disptxt, " +/- %f", synch_distance);
        // A text that does not fit is replaced by an error note, so a cut-off number is never
        // shown.
        if (need >= DISPTXT_SIZE)
            std::snprintf(disptxt, sizeof disptxt, "ERROR %d >= %d", need, DISPTXT_SIZE);
    }
    const std::string ts_str = tv_to_str(tv_dst);
    const uint8_t stratum = rpkt[1];
    msyslog(LOG_INFO, "%s %+.*f%s %s s%d%s", ts_str.c_str(), offset_digits(precision), offset,
            disptxt, hostnameaddr(hostname, host), int(PKT_TO_STRATUM(stratum)),
            time_adjusted ? " [excess]" : "");

    // With the variable set the clock is left alone, even if its value was not usable as a time.
    if (pretend != nullptr) return 0;
    // Once time_adjusted is set, further replies are only printed, marked [excess].
    if (!time_adjusted && (client_opts.step || client_opts.slew)) return set_time(offset);
    return 0;
}
