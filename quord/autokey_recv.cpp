// Receiving Autokey extension fields: the walk over a packet's fields,
// the checks every signed response passes, and what each field teaches
// the association. Every field is hostile: each length is checked against
// the octets before the MAC before anything is read.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "autokey.h"
#include "control_server.h"
#include "ntp_leapsec.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_xmit.h"
#include "ntp_util.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/ntpkey_read.h"
#include "quor/recvbuff.h"
#include "quor/status_text.h"
#include "quor/wire_bytes.h"

namespace {

constexpr std::size_t HOST_VALUE_MAX = 512; // longest host name taken from a field
// Keeps the digest number in the high half and the low eight bits, and clears bits 8 to 15:
// 0x02a0ff01 becomes 0x02a00001.
constexpr uint32_t SERVER_STATUS_MASK = 0xffff0000U | 0xffU;
// Steps that assoc_response marks as done at once for a private-scheme association, with no
// exchange for them.
constexpr uint32_t PRIVATE_SCHEMES = AK_PEER_CERT | AK_PEER_VRFY | AK_PEER_SIGN;
constexpr int PEVNT_TAI = 14;
constexpr uint32_t BROADCAST_RESET_GAP = 60; // seconds between restarts by error fields

// Rounds up to a multiple of four: 8 stays 8, 9 becomes 12.
constexpr std::size_t round4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// NTP seconds compared across the era boundary: a before b when b lies
// less than half an era after a.
bool stamp_before(uint32_t a, uint32_t b) {
    // The subtraction wraps modulo 2^32 before its sign is read: 0xfffffff0 minus 0x10 gives -32,
    // so the stamp from before the wrap counts as earlier. Equal stamps are not before each other.
    return static_cast<int32_t>(a - b) < 0;
}

// One received field and what its header says.
struct field_view {
    // Borrowed from the receive buffer, header included and padding left out; whatever must
    // outlive the packet has to be copied.
    std::span<const uint8_t> f;
    uint32_t word = 0; // first word
    uint32_t code = 0; // its high half: flags, version, code
    uint16_t associd = 0;
    // These stay 0 when the field is shorter than CRYPTO_ARGS_LEN, so a missing length reads as an
    // empty value.
    uint32_t tstamp = 0, fstamp = 0, vallen = 0;
};

bool is_broadcast(const peer* p) {
    return p->pmode == MODE_BROADCAST || (p->cast_flags & MDF_BCLNT);
}

void stats(peer* p, const char* text) {
    record_crypto_stats(&p->srcadr, text);
    if (debug > 0) mprintf("crypto_recv: %s\n", text);
}

const char* nid_name(int nid) {
    const char* name = OBJ_nid2ln(nid);
    return name != nullptr ? name : "unknown";
}

void replace_text(char*& slot, const std::string& text) {
    std::free(slot);
    slot = estrdup(text.c_str());
}

// Keeps a copy of a request field for the next transmission to answer.
void keep_pending(peer* p, std::span<const uint8_t> f) {
    std::free(p->cmmd);
    // A request shorter than MIN_EXT_LEN gets a zero-filled tail. The pointer carries no length,
    // so only the copied first word still tells how long the field was.
    p->cmmd = static_cast<uint8_t*>(emalloc(std::max(f.size(), MIN_EXT_LEN)));
    std::memset(p->cmmd, 0, std::max(f.size(), MIN_EXT_LEN));
    std::memcpy(p->cmmd, f.data(), f.size());
}

// A value's words and octets copied into a kept value (its buffer reused).
bool keep_value(autokey_value& v, const field_view& fv, std::size_t len) {
    // Reallocates only when the length changes. If that fails, the value is left empty with vallen
    // 0, and its old stamps stay as they were.
    if (v.value == nullptr || v.vallen != len) {
        std::free(v.value);
        v.value = static_cast<uint8_t*>(std::calloc(len, 1));
        v.vallen = v.value != nullptr ? static_cast<uint32_t>(len) : 0;
        if (v.value == nullptr) return false;
    }
    v.tstamp = fv.tstamp;
    v.fstamp = fv.fstamp;
    // The caller must already have proved that len octets lie inside the field; nothing here
    // checks it.
    std::memcpy(v.value, fv.f.data() + FIELD_VALUE, len);
    return true;
}

// A host name as text: printable, as certificates name hosts.
bool host_text(std::span<const uint8_t> v, std::string& out) {
    // A NUL octet is refused too, so the C string made from the result later has the full length.
    // An empty name passes, which is why assoc_response rejects a zero vallen itself.
    for (const uint8_t c : v)
        if (c < 0x20 || c > 0x7e) return false;
    out.assign(v.begin(), v.end());
    return true;
}

// Serves both the request and the response of the association exchange, since either one carries
// the other side's host name and status word.
int assoc_response(peer* p, const field_view& fv, int mode) {
    // The status word is learned once. After that a repeated field can only confirm the
    // association ID, never change the digest, the flags or the names.
    if (p->crypto != 0) return p->assoc != fv.associd ? XEVNT_ERR : XEVNT_OK;
    // The size test comes first so that the subtraction at the end cannot wrap below zero.
    if (fv.f.size() < CRYPTO_ARGS_LEN || fv.vallen == 0 || fv.vallen > HOST_VALUE_MAX ||
        fv.vallen > fv.f.size() - CRYPTO_ARGS_LEN)
        return XEVNT_LEN;
    std::string subject;
    if (!host_text(fv.f.subspan(FIELD_VALUE, fv.vallen), subject)) return XEVNT_LEN;
    // The server's word brings its signature and host flags; the progress
    // bits are ours to earn, never the server's to claim.
    uint32_t status = fv.fstamp & SERVER_STATUS_MASK;
    if (debug > 0)
        mprintf("crypto_recv: ident host 0x%x %d server 0x%x %d\n", crypto_flags, p->associd,
                status, p->assoc);
    // A private-scheme host accepts only a private-scheme partner. Otherwise the schemes are
    // compared only between symmetric peers, where both sides must have one or neither; a client
    // takes what its server offers.
    if (crypto_flags & AK_HOST_PRIV) {
        if (!(status & AK_HOST_PRIV)) return XEVNT_KEY;
        status |= PRIVATE_SCHEMES;
    } else if ((mode == MODE_ACTIVE || mode == MODE_PASSIVE) &&
               ((crypto_flags & AK_HOST_SCHEMES) != 0) != ((status & AK_HOST_SCHEMES) != 0)) {
        return XEVNT_KEY;
    }
    // The high half of the status word is an OpenSSL object number: 0x02a0 is 672, which is
    // SHA-256. A number OpenSSL has no digest for ends the exchange here.
    const int nid = static_cast<int>(status >> 16);
    const EVP_MD* md = EVP_get_digestbynid(nid);
    if (md == nullptr) return XEVNT_MD;
    // Every refusal in this function comes before this line, so a rejected status word leaves
    // these fields of the association untouched.
    p->assoc = fv.associd;
    // Steps that will not take place are marked as done: the autokey values in server mode, and
    // the leap values when the other side does not offer them.
    if (mode == MODE_SERVER) status |= AK_PEER_AUTO;
    if (!(status & AK_HOST_TAI)) status |= AK_PEER_LEAP;
    // This side's half of the cookie. crypto_xmit sends it encrypted when the other side asks, and
    // cookie_response combines it with the half that comes back.
    p->hcookie = autokey_random();
    p->crypto = status;
    p->digest = md;
    replace_text(p->subject, subject);
    replace_text(p->issuer, subject);
    char statstr[700];
    std::snprintf(statstr, sizeof statstr, "assoc %d %d host %s %s", p->associd, p->assoc,
                  p->subject, nid_name(nid));
    stats(p, statstr);
    return XEVNT_OK;
}

void cert_line(peer* p, const char* what, const cert_entry* c, uint32_t fstamp) {
    char statstr[1200];
    std::snprintf(statstr, sizeof statstr, "%s %s %s 0x%x %s (%u) fs %u", what, c->subject.c_str(),
                  c->issuer.c_str(), c->flags, nid_name(c->sig_nid),
                  static_cast<unsigned>(c->sig_nid), fstamp);
    stats(p, statstr);
}

int cert_response(peer* p, const field_view& fv) {
    // A bare eight-octet field is how crypto_xmit answers when it has no certificate to send. It
    // teaches nothing and is no error.
    if (fv.f.size() < CRYPTO_ARGS_LEN) return XEVNT_OK;
    // For a certificate response crypto_verify checks only the framing, the ID and the stamps,
    // because the key that would verify a signature may not be known yet.
    if (const int rc = crypto_verify(fv.f, nullptr, p); rc != XEVNT_OK) return rc;
    cert_entry* xinfo = cert_install(fv.f, p);
    if (xinfo == nullptr) return XEVNT_CRT;
    if (const int rc = cert_hike(p, xinfo); rc != XEVNT_OK) return rc;
    // The first certificate with a key sets the association's key, and later ones do not replace
    // it. The extra reference lets the association keep the key independently of the certificate
    // entry.
    if (p->pkey == nullptr && xinfo->public_key) {
        EVP_PKEY_up_ref(xinfo->public_key.get());
        p->pkey = xinfo->public_key.get();
    }
    p->flash &= ~PKT_TEST_AUTOKEY;
    cert_line(p, "cert", xinfo, fv.fstamp);
    return XEVNT_OK;
}

// The three identity schemes differ only in the verify function. The field's signature is checked
// first, so the scheme's own check runs only on a field signed by the association's key.
int ident_response(peer* p, const field_view& fv, int (*verify)(std::span<const uint8_t>, peer*),
                   const char* name) {
    if (const int rc = crypto_verify(fv.f, nullptr, p); rc != XEVNT_OK) return rc;
    if (const int rc = verify(fv.f, p); rc != XEVNT_OK) return rc;
    p->crypto |= AK_PEER_VRFY;
    p->flash &= ~PKT_TEST_AUTOKEY;
    char statstr[700];
    std::snprintf(statstr, sizeof statstr, "%s %s fs %u", name,
                  p->issuer != nullptr ? p->issuer : "", fv.fstamp);
    stats(p, statstr);
    return XEVNT_OK;
}

int cookie_response(peer* p, const field_view& fv, int mode) {
    // Passing cookval makes crypto_verify refuse a response older than the last cookie accepted.
    if (const int rc = crypto_verify(fv.f, &p->cookval, p); rc != XEVNT_OK) return rc;
    if (host_pkey == nullptr) return XEVNT_CKY;
    const int size = EVP_PKEY_get_size(host_pkey);
    // RSA cipher text is as long as the modulus, 256 octets for a 2048-bit key, so any other
    // length is refused before decryption.
    if (size <= 0 || fv.vallen != static_cast<uint32_t>(size)) return XEVNT_CKY;
    std::vector<uint8_t> plain(static_cast<std::size_t>(size));
    std::size_t out = plain.size();
    quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(host_pkey, nullptr));
    // On input out is the size of the buffer, on return the length of the plain text, which must
    // be exactly the four octets of a cookie.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), plain.data(), &out, fv.f.data() + FIELD_VALUE, fv.vallen) !=
            1 ||
        out != 4) {
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        return XEVNT_CKY;
    }
    const uint32_t cookie = get_be32(plain, 0);
    OPENSSL_cleanse(plain.data(), plain.size());
    // The stamps are kept only after decryption succeeds, so a field that fails does not move the
    // age limit for the next one.
    p->cookval.tstamp = fv.tstamp;
    p->cookval.fstamp = fv.fstamp;
    // make_keylist hashes pcookie into the session keys outside broadcast mode, so keys made with
    // the old cookie no longer match the new one.
    key_expire(p);
    // Symmetric peers each send their own half, and exclusive-or gives both the same result in
    // either order: 0x0f0f0f0f with 0x12345678 gives 0x1d3b5977. A client uses the server's cookie
    // as it is.
    p->pcookie = (mode == MODE_ACTIVE || mode == MODE_PASSIVE) ? p->hcookie ^ cookie : cookie;
    p->crypto |= AK_PEER_COOK;
    p->flash &= ~PKT_TEST_AUTOKEY;
    char statstr[100];
    std::snprintf(statstr, sizeof statstr, "cook %x ts %u fs %u", p->pcookie, fv.tstamp, fv.fstamp);
    stats(p, statstr);
    return XEVNT_OK;
}

int autokey_response(peer* p, const field_view& fv) {
    if (const int rc = crypto_verify(fv.f, &p->recval, p); rc != XEVNT_OK) return rc;
    if ((p->cast_flags & MDF_BCLNT) && p->assoc != fv.associd) return XEVNT_OK;
    // Must hold before keep_value, which copies this fixed number of octets without a check of its
    // own.
    if (fv.vallen != AUTOKEY_DATA_LEN) return XEVNT_LEN;
    if (!keep_value(p->recval, fv, AUTOKEY_DATA_LEN)) return XEVNT_ERR;
    autokey_data ak{};
    autokey_data_of(p->recval, ak);
    // This signed key ID is the starting point for checking the sender's keys, since its key list
    // is used backwards and each ID is the digest of the next key to arrive.
    p->pkeyid = ak.key_id;
    p->crypto |= AK_PEER_AUTO;
    p->flash &= ~PKT_TEST_AUTOKEY;
    char statstr[100];
    std::snprintf(statstr, sizeof statstr, "auto seq %d key %x ts %u fs %u", ak.seq, ak.key_id,
                  fv.tstamp, fv.fstamp);
    stats(p, statstr);
    return XEVNT_OK;
}

int leap_response(peer* p, const field_view& fv) {
    if (const int rc = crypto_verify(fv.f, nullptr, p); rc != XEVNT_OK) return rc;
    // A longer value is accepted, but only its first three words are used.
    if (fv.vallen < 12) return XEVNT_LEN;
    const std::span<const uint8_t> v = fv.f.subspan(FIELD_VALUE, 12);
    const auto tai = static_cast<int32_t>(get_be32(v, 0));
    const uint32_t ttime = get_be32(v, 4);
    const uint32_t expire = get_be32(v, 8);
    // Only values the leap table accepts are stamped and announced. Values it turns down still
    // complete the step below, so the association does not go on waiting for them.
    if (leapsec_add_fix(tai, ttime, expire, nullptr)) {
        leap_signature sig{};
        leapsec_getsig(&sig);
        tai_leap.tstamp = fv.tstamp;
        tai_leap.fstamp = fv.fstamp;
        tai_leap.vallen = 12;
        crypto_update();
        // Copied into a string so that the first text stands whatever the second fstostr call does
        // with its buffer.
        const std::string when = fstostr(sig.ttime);
        mprintf_event(PEVNT_TAI, p, "%d leap %s expire %s", sig.taiof, when.c_str(),
                      fstostr(sig.expire));
    }
    p->crypto |= AK_PEER_LEAP;
    p->flash &= ~PKT_TEST_AUTOKEY;
    char statstr[120];
    std::snprintf(statstr, sizeof statstr, "leap TAI offset %d at %u expire %u fs %u", tai, ttime,
                  expire, fv.fstamp);
    stats(p, statstr);
    return XEVNT_OK;
}

int sign_response(peer* p, const field_view& fv) {
    if (const int rc = crypto_verify(fv.f, nullptr, p); rc != XEVNT_OK) return rc;
    cert_entry* c = cert_install(fv.f, p);
    if (c == nullptr) return XEVNT_CRT;
    p->crypto |= AK_PEER_SIGN;
    p->flash &= ~PKT_TEST_AUTOKEY;
    cert_line(p, "sign", c, fv.fstamp);
    return XEVNT_OK;
}

// Any other field: a response the association cannot use is a protocol
// error; a request is kept for the next transmission unless one waits.
int other_field(peer* p, const field_view& fv) {
    // Fields that crypto_recv marked with the error bit for a bad version or length end here too,
    // as do error replies from the other side.
    if (fv.code & (CRYPTO_RESP | CRYPTO_ERROR)) return XEVNT_ERR;
    // The first request waiting wins. A later one is dropped without an error, so the walk goes on
    // to the next field.
    if (p->cmmd == nullptr) keep_pending(p, fv.f);
    return XEVNT_OK;
}

int act_on(peer* p, field_view& fv, int mode) {
    // The code is matched whole, flags and version included, so a response with the error bit set
    // matches no response case and reaches the default.
    switch (fv.code) {
    case CRYPTO_ASSOC: {
        // Once the certificate step is done, a new association request may no longer replace the
        // pending one.
        if (p->crypto & AK_PEER_CERT) return XEVNT_ERR;
        if (p->cmmd != nullptr && p->assoc != fv.associd) return XEVNT_ERR;
        keep_pending(p, fv.f);
        // crypto_xmit copies the association ID from the kept request into its reply, so writing
        // our own ID here makes the reply carry it.
        put_be32(std::span(p->cmmd, fv.f.size()), FIELD_ASSOCID, p->associd);
        return assoc_response(p, fv, mode);
    }
    case CRYPTO_ASSOC_RESP:
        return assoc_response(p, fv, mode);
    case CRYPTO_CERT | CRYPTO_RESP:
        return cert_response(p, fv);
    case CRYPTO_IFF | CRYPTO_RESP:
        return ident_response(p, fv, crypto_iff, "iff");
    case CRYPTO_GQ | CRYPTO_RESP:
        return ident_response(p, fv, crypto_gq, "gq");
    case CRYPTO_MV | CRYPTO_RESP:
        return ident_response(p, fv, crypto_mv, "mv");
    case CRYPTO_COOK | CRYPTO_RESP:
        return cookie_response(p, fv, mode);
    case CRYPTO_AUTO | CRYPTO_RESP:
        return autokey_response(p, fv);
    case CRYPTO_LEAP | CRYPTO_RESP:
        return leap_response(p, fv);
    case CRYPTO_SIGN | CRYPTO_RESP:
        return sign_response(p, fv);
    // These requests carry a value, so a bare header is refused now and not when the answer is
    // built. Requests that need no value take the default path.
    case CRYPTO_CERT:
    case CRYPTO_COOK:
    case CRYPTO_SIGN:
    case CRYPTO_IFF:
    case CRYPTO_GQ:
    case CRYPTO_MV:
        if (fv.f.size() < CRYPTO_ARGS_LEN) return XEVNT_LEN;
        return other_field(p, fv);
    default:
        return other_field(p, fv);
    }
}

} // namespace

// Checks run from cheap to costly: framing, association ID, lengths, stamps, and the signature
// last. A null vp skips only the comparison with earlier stamps.
int crypto_verify(std::span<const uint8_t> f, const autokey_value* vp, peer* p) {
    if (f.size() < 8) return XEVNT_LEN;
    const uint32_t word = get_be32(f, 0);
    // Tested before the full length because an error reply is just eight octets and would
    // otherwise be reported as a length error.
    if (word & CRYPTO_ERROR) return XEVNT_ERR;
    if (f.size() < CRYPTO_ARGS_LEN) return XEVNT_LEN;
    const uint32_t code = word & 0xffff0000U;
    const auto associd = static_cast<uint16_t>(get_be32(f, FIELD_ASSOCID));
    // Broadcast autokey values carry the server's association ID, learned earlier; every other
    // field must carry ours.
    if (code == (CRYPTO_AUTO | CRYPTO_RESP) && is_broadcast(p)) {
        if (associd != p->assoc) return XEVNT_ERR;
    } else if (associd != p->associd) {
        return XEVNT_ERR;
    }
    const uint32_t tstamp = get_be32(f, FIELD_TSTAMP);
    const uint32_t fstamp = get_be32(f, FIELD_FSTAMP);
    const uint32_t vallen = get_be32(f, FIELD_VALLEN);
    // The value area inside the field before its signature length is read.
    if (vallen == 0 || vallen > f.size() - CRYPTO_ARGS_LEN ||
        round4(vallen) > f.size() - CRYPTO_ARGS_LEN)
        return XEVNT_LEN;
    // The signature length follows the padded value: with vallen 5 it lies eight octets after the
    // start of the value.
    const std::size_t sig_at = FIELD_VALUE + round4(vallen);
    const uint32_t siglen = get_be32(f, sig_at);
    // The padded signature must fill the rest of the field exactly. With 256 octets left, siglen
    // may be 253 to 256, and extra octets after it are refused.
    if (siglen > f.size() - sig_at - 4 || round4(siglen) != f.size() - sig_at - 4) return XEVNT_LEN;
    // A zero stamp means the sender had no valid time. A signature may be as old as the data it
    // covers, but not older.
    if (tstamp == 0 || stamp_before(tstamp, fstamp)) return XEVNT_TSP;
    // Equal stamps pass, so the same value may arrive again; only an older one is refused.
    if (vp != nullptr && vp->tstamp != 0 && vp->fstamp != 0) {
        if (stamp_before(tstamp, vp->tstamp)) return XEVNT_TSP;
        if (stamp_before(tstamp, vp->fstamp) || stamp_before(fstamp, vp->fstamp)) return XEVNT_FSP;
    }
    if (code == (CRYPTO_CERT | CRYPTO_RESP)) return XEVNT_OK;
    // When both sides use the private scheme, the group's shared signing key takes the place of
    // the key learned from a certificate.
    EVP_PKEY* key = (crypto_flags & p->crypto & AK_HOST_PRIV) ? sign_pkey : p->pkey;
    if (siglen == 0 || key == nullptr || p->digest == nullptr) return XEVNT_ERR;
    if (siglen != static_cast<uint32_t>(EVP_PKEY_get_size(key))) return XEVNT_SGL;
    quor::ssl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    // The signature covers the two stamps, the value length and the value without its padding: 12
    // + vallen octets starting at the time stamp.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, p->digest, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), f.data() + sig_at + 4, siglen,
                                     f.data() + FIELD_TSTAMP, 12 + vallen) == 1;
    if (!ok) {
        // Empties OpenSSL's error queue, so this failure does not turn up in the text of a later,
        // unrelated error.
        ERR_clear_error();
        return XEVNT_SIG;
    }
    // The identity step sets the verified flag only after its own signature check, so it takes a
    // further signed field to set this one. A private-scheme association has the flag from the
    // start.
    if (p->crypto & AK_PEER_VRFY) p->crypto |= AK_PEER_PROV;
    return XEVNT_OK;
}

// Acts on the fields in packet order and stops at the first failure. What earlier fields of the
// same packet taught the association stays in place.
int crypto_recv(peer* p, recvbuf* rbufp) {
    if (rbufp->recv_length < static_cast<int>(LEN_PKT_NOMAC)) return XEVNT_LEN;
    const std::span<const uint8_t> pkt(rbufp->recv_buffer,
                                       static_cast<std::size_t>(rbufp->recv_length));
    const int mode = pkt[0] & 7;
    // The fields lie between the header and the MAC the trailer walk found.
    const std::optional<pkt_mac> mac = pkt_find_mac(pkt);
    const std::size_t end = mac ? mac->offset : pkt.size();
    for (std::size_t pos = LEN_PKT_NOMAC; pos < end;) {
        field_view fv;
        int rval = XEVNT_OK;
        const std::span<const uint8_t> rest = pkt.subspan(pos, end - pos);
        if (rest.size() < 8) {
            ++sys_badlength;
            fv.word = rest.size() >= 4 ? get_be32(rest, 0) : 0;
            rval = XEVNT_LEN;
        } else {
            fv.word = get_be32(rest, 0);
            fv.code = fv.word & 0xffff0000U;
            fv.associd = static_cast<uint16_t>(get_be32(rest, FIELD_ASSOCID));
            const std::size_t len = ext_field_length(fv.word);
            if (debug > 0)
                mprintf("crypto_recv: flags 0x%x ext offset %zu len %zu code 0x%x associd %d\n",
                        p->crypto, pos, len, fv.code >> 16, fv.associd);
            // The low six bits of the first octet are the version, so 0x82 passes as version 2
            // with the response bit set. The error bit added here makes act_on refuse the field.
            if (((fv.word >> 24) & 0x3f) != 2 || len < 8) {
                ++sys_badlength;
                fv.code |= CRYPTO_ERROR;
                fv.f = rest.first(8);
            } else if (round4(len) > rest.size()) {
                rval = XEVNT_LEN; // runs past the MAC
            } else {
                fv.f = rest.first(len);
            }
            if (rval == XEVNT_OK) {
                if (fv.f.size() >= CRYPTO_ARGS_LEN) {
                    fv.tstamp = get_be32(fv.f, FIELD_TSTAMP);
                    fv.fstamp = get_be32(fv.f, FIELD_FSTAMP);
                    fv.vallen = get_be32(fv.f, FIELD_VALLEN);
                }
                rval = act_on(p, fv, mode);
            }
        }
        if (rval != XEVNT_OK) {
            char statstr[100];
            std::snprintf(statstr, sizeof statstr, "%04x %d %02x %s", fv.word >> 16, fv.associd,
                          rval, eventstr(rval));
            stats(p, statstr);
            return rval;
        }
        // Each accepted field is at least eight octets long, so the walk moves forward, and its
        // padded length was checked against the rest, so pos never passes end.
        pos += round4(fv.f.size());
    }
    return XEVNT_OK;
}

bool autokey_error_resets(peer* p, int mode, uint32_t now) {
    if (mode == MODE_BROADCAST || (p->cast_flags & MDF_BCLNT)) {
        // The unsigned difference counts seconds since the last restart: after one at 1000, an
        // error at 1059 is ignored and one at 1060 restarts. Ignored errors do not extend the
        // wait.
        if (now - p->crypto_reset < BROADCAST_RESET_GAP) return false;
        p->crypto_reset = now;
        return true;
    }
    return !(p->flash & PKT_TEST_BOGUS);
}
