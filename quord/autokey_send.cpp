// Sending Autokey extension fields: this host's requests, built from the
// request descriptors the transmit side chooses, and the responses to the
// requests of the other side, with the cookie encrypted for the requester.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autokey.h"
#include "ntp_peer.h"
#include "ntp_util.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/ntpkey_read.h"
#include "quor/recvbuff.h"
#include "quor/status_text.h"
#include "quor/wire_bytes.h"

unsigned long autokey_replies_refused;

namespace {

// The value of current_time that budget_used belongs to; a different one starts a new count.
unsigned long budget_second = 0;
unsigned budget_used = 0;

constexpr std::size_t NAME_MAX_LEN = 512; // longest subject name asked for
constexpr int PUBLIC_EXPONENT_BITS = 32;  // larger exponents only cost time

// Requests without an association that cost a private-key operation
// share one cap per second: anyone can send them.
bool signed_reply_allowed() {
    if (current_time != budget_second) {
        budget_second = current_time;
        budget_used = 0;
    }
    // Refused requests are counted apart and use up no budget.
    if (budget_used >= SIGNED_REPLIES_PER_SECOND) {
        ++autokey_replies_refused;
        return false;
    }
    ++budget_used;
    return true;
}

// Lists response codes only. The other responses send values kept ready, so they are not held to
// the cap.
bool costs_private_key(uint32_t code) {
    switch (code) {
    case CRYPTO_COOK | CRYPTO_RESP:
    case CRYPTO_SIGN | CRYPTO_RESP:
    case CRYPTO_IFF | CRYPTO_RESP:
    case CRYPTO_GQ | CRYPTO_RESP:
    case CRYPTO_MV | CRYPTO_RESP:
        return true;
    default:
        return false;
    }
}

// Both ends are inclusive, and the signed differences work across the wrap: 0x10 lies within
// 0xffffff00 to 0x100.
bool within(uint32_t t, uint32_t first, uint32_t last) {
    return static_cast<int32_t>(t - first) >= 0 && static_cast<int32_t>(last - t) >= 0;
}

// The certificate to send for a name: the trusted self-signed one, else
// one signed by another host; never a private or failed one.
const cert_entry* cert_for(std::string_view name) {
    const cert_entry* signed_by_other = nullptr;
    const cert_entry* trusted_root = nullptr;
    for (const cert_entry* c = cinfo; c != nullptr; c = c->next) {
        if ((c->flags & (CE_PRIV | CE_ERROR)) || c->subject != name) continue;
        // The scan does not stop at a match, so the last fitting entry of each kind wins. A
        // self-signed certificate without the trust flag is never chosen.
        if (c->subject != c->issuer)
            signed_by_other = c;
        else if (c->flags & CE_TRUST)
            trusted_root = c;
    }
    return trusted_root != nullptr ? trusted_root : signed_by_other;
}

// The value a temporary holds, written, then released.
std::size_t send_temp(std::span<uint8_t> xpkt, std::size_t start, autokey_value& v) {
    const std::size_t len = crypto_send(xpkt, start, v);
    value_free(&v);
    return len;
}

} // namespace

void autokey_reply_budget_reset() {
    budget_second = current_time;
    budget_used = 0;
    autokey_replies_refused = 0;
}

// Reads the requester's RSA public key from the field and leaves the cookie, encrypted to it, in
// vp. On success the caller owns the buffer in vp and must release it.
int crypto_encrypt(std::span<const uint8_t> ep, autokey_value* vp, uint32_t cookie) {
    const std::optional<std::span<const uint8_t>> der = field_value(ep);
    // The upper limit also keeps the length within a long for the parser.
    if (!der || der->empty() || der->size() > 0xffff) return XEVNT_LEN;
    const unsigned char* at = der->data();
    quor::ssl::pkey_ptr key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(der->size())));
    // The parser moves at past what it read, so octets left over after the key make the request
    // invalid.
    if (!key || at != der->data() + der->size()) {
        msyslog(LOG_ERR, "crypto_encrypt: %s", quor::ssl_error_text().c_str());
        return XEVNT_PUB;
    }
    // Before any work: a key whose cipher text and our signature cannot
    // travel in a reply, or whose exponent only makes us work longer.
    const int size = EVP_PKEY_get_size(key.get());
    const quor::ssl::bn_ptr e = quor::ntpkey::key_slot(key.get(), OSSL_PKEY_PARAM_RSA_E);
    // The common exponent 65537 takes 17 bits and passes. The cipher text is as long as the
    // modulus, so a 4096-bit key needs 512 octets beside our signature.
    if (size <= 0 || !e || BN_num_bits(e.get()) > PUBLIC_EXPONENT_BITS ||
        CRYPTO_ARGS_LEN + static_cast<std::size_t>(size) + sign_siglen >
            AUTOKEY_PKT_ROOM - LEN_PKT_NOMAC)
        return XEVNT_PUB;

    // The old value is released only once the key has passed, so a refused key leaves vp as it
    // was.
    value_free(vp);
    vp->tstamp = crypto_time();
    vp->fstamp = hostval.tstamp;
    vp->value = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (vp->value == nullptr) return XEVNT_CKY;
    vp->vallen = static_cast<uint32_t>(size);
    uint8_t plain[4];
    put_be32(plain, 0, cookie);
    std::size_t len = static_cast<std::size_t>(size);
    quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), vp->value, &len, plain, sizeof plain) != 1 ||
        len != static_cast<std::size_t>(size)) {
        msyslog(LOG_ERR, "crypto_encrypt: %s", quor::ssl_error_text().c_str());
        // Leaves no half-written cipher text in vp for a caller to send.
        value_free(vp);
        return XEVNT_CKY;
    }
    // Without a valid time the value stays unsigned; crypto_verify at the other end refuses a zero
    // stamp anyway.
    if (vp->tstamp != 0) crypto_sign(*vp);
    return XEVNT_OK;
}

// Writes one field at start_offset and returns its length, or 0 when nothing is to be sent. ep is
// either the descriptor of our own request or the other side's request, its code already marked as
// a response.
int crypto_xmit(peer* p, std::span<uint8_t> xpkt, recvbuf* rbufp, int start_offset,
                std::span<const uint8_t> ep, uint32_t cookie) {
    if (start_offset < 0 || ep.size() < 8) return 0;
    const auto start = static_cast<std::size_t>(start_offset);
    // Room for the bare header is needed on every path, including the error reply.
    if (start > xpkt.size() || xpkt.size() - start < 8) return 0;
    const uint32_t opcode = get_be32(ep, 0);
    const uint32_t associd = get_be32(ep, FIELD_ASSOCID);
    const uint32_t code = opcode & 0xffff0000U;
    if (p != nullptr && !(opcode & CRYPTO_RESP)) p->lastreq = opcode;
    // Starts with a complete eight-octet field. A case that puts no value leaves this header as
    // the whole message.
    put_be32(xpkt, start, code | 8);
    put_be32(xpkt, start + FIELD_ASSOCID, associd);
    std::size_t len = 8;
    bool wrote = true; // false: a value did not fit
    int rval = XEVNT_OK;
    const uint32_t t = crypto_time();
    autokey_value vtemp{};
    auto put = [&](const autokey_value& v) {
        len = crypto_send(xpkt, start, v);
        wrote = len > 0;
    };
    auto put_temp = [&] {
        len = send_temp(xpkt, start, vtemp);
        wrote = len > 0;
    };

    // Checked before the switch, so a refused request costs no cryptographic work. Requests tied
    // to an association are not counted.
    if (p == nullptr && costs_private_key(code) && !signed_reply_allowed()) return 0;
    switch (code) {
    case CRYPTO_ASSOC:
    case CRYPTO_ASSOC_RESP:
        put(hostval);
        // In association fields the file stamp's place carries the host's status word, which
        // assoc_response reads back from fstamp.
        if (wrote) put_be32(xpkt, start + FIELD_FSTAMP, crypto_flags);
        break;
    case CRYPTO_CERT: {
        const std::optional<std::span<const uint8_t>> name = field_value(ep);
        if (!name) {
            rval = XEVNT_LEN;
            break;
        }
        // Borrows the name from the descriptor and keeps its stamps, so v must not be released.
        autokey_value v{get_be32(ep, FIELD_TSTAMP),
                        get_be32(ep, FIELD_FSTAMP),
                        static_cast<uint32_t>(name->size()),
                        const_cast<uint8_t*>(name->data()),
                        0,
                        nullptr};
        put(v);
        break;
    }
    case CRYPTO_COOK:
        put(pubkey);
        break;
    case CRYPTO_SIGN:
        // Our own certificate goes out for signing only while it is valid at the present time.
        if (cert_host == nullptr || !within(t, cert_host->not_before, cert_host->not_after))
            rval = XEVNT_PER;
        else
            put(cert_host->cert_value);
        break;
    case CRYPTO_IFF:
    case CRYPTO_GQ:
    case CRYPTO_MV: {
        if (p == nullptr) break;
        rval = code == CRYPTO_IFF  ? crypto_alice(p, &vtemp)
               : code == CRYPTO_GQ ? crypto_alice2(p, &vtemp)
                                   : crypto_alice3(p, &vtemp);
        if (rval == XEVNT_OK) put_temp();
        break;
    }
    case CRYPTO_CERT | CRYPTO_RESP: {
        const std::optional<std::span<const uint8_t>> name = field_value(ep);
        if (!name || name->empty() || name->size() > NAME_MAX_LEN) {
            rval = XEVNT_LEN;
            break;
        }
        const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
        // A name padded with NULs is cut at the first one; without a NUL the whole value is
        // compared.
        const cert_entry* c = cert_for(text.substr(0, text.find('\0')));
        // With no fitting certificate or no valid time the bare header goes out, which
        // cert_response accepts without learning anything.
        if (c != nullptr && t != 0) put(c->cert_value);
        break;
    }
    case CRYPTO_COOK | CRYPTO_RESP:
        if (ep.size() < CRYPTO_ARGS_LEN) {
            rval = XEVNT_LEN;
            break;
        }
        // An association hands out its own random half, the one cookie_response later combines.
        // Without one, the cookie passed in by the caller is used.
        rval = crypto_encrypt(ep, &vtemp, p != nullptr ? p->hcookie : cookie);
        if (rval == XEVNT_OK) put_temp();
        break;
    case CRYPTO_AUTO | CRYPTO_RESP: {
        // A request without an association names the one whose values it wants by the ID in the
        // field.
        peer* q = p != nullptr ? p : findpeerbyassoc(static_cast<associd_t>(associd));
        if (q == nullptr) {
            rval = XEVNT_ERR;
            break;
        }
        // make_keylist sets this flag when it signs new values; sending them clears it.
        q->assoc_flags &= ~FLAG_ASSOC;
        put(q->sndval);
        break;
    }
    case CRYPTO_LEAP | CRYPTO_RESP:
        put(tai_leap);
        break;
    case CRYPTO_SIGN | CRYPTO_RESP:
        rval = cert_sign(ep, &vtemp);
        if (rval == XEVNT_OK) put_temp();
        break;
    case CRYPTO_IFF | CRYPTO_RESP:
    case CRYPTO_GQ | CRYPTO_RESP:
    case CRYPTO_MV | CRYPTO_RESP:
        rval = code == (CRYPTO_IFF | CRYPTO_RESP)  ? crypto_bob(ep, &vtemp)
               : code == (CRYPTO_GQ | CRYPTO_RESP) ? crypto_bob2(ep, &vtemp)
                                                   : crypto_bob3(ep, &vtemp);
        if (rval == XEVNT_OK) put_temp();
        break;
    default:
        // An unknown response code is an error, while any other request needs no value and goes
        // out as the bare header.
        if (opcode & CRYPTO_RESP) rval = XEVNT_ERR;
        break;
    }
    // Needed for the failure paths, where put_temp has not released what a builder may have left
    // in vtemp.
    value_free(&vtemp);

    if (rval != XEVNT_OK) {
        const uint32_t failed = code | CRYPTO_ERROR;
        char statstr[100];
        std::snprintf(statstr, sizeof statstr, "%04x %d %02x %s", failed >> 16,
                      static_cast<int>(associd), rval, eventstr(rval));
        record_crypto_stats(p != nullptr       ? &p->srcadr
                            : rbufp != nullptr ? &rbufp->recv_srcadr
                                               : nullptr,
                            statstr);
        if (debug > 0) mprintf("crypto_xmit: %s\n", statstr);
        // A request that could not be built is simply not sent. A failed response is cut down to
        // eight octets with the error bit set, which the other side's other_field reports as a
        // protocol error.
        if (!(opcode & CRYPTO_RESP)) return 0;
        put_be32(xpkt, start, failed | 8);
        put_be32(xpkt, start + FIELD_ASSOCID, associd);
        len = 8;
    } else if (!wrote) {
        ++autokey_fields_dropped; // the value does not fit into the packet
        return 0;
    }
    if (debug > 0)
        mprintf("crypto_xmit: flags 0x%x offset %zu len %zu code 0x%x associd %u\n", crypto_flags,
                start, len, code >> 16, associd);
    return static_cast<int>(len);
}
