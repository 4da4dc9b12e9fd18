// The identity schemes IFF, GQ and MV: the client's challenge, the
// server's response and the client's verification, and the choice of the
// scheme an association uses. The arithmetic is done on the big-number
// slots of the keys the key generator writes; secret exponents are
// handled in constant time and cleared when freed.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "autokey.h"
#include "autokey_der.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntpkey_read.h"
#include "quor/wire_bytes.h"

namespace {

using quor::ntpkey::key_slot;
using quor::ssl::bn_ctx_ptr;
using quor::ssl::bn_ptr;

constexpr int MV_DRAWS_MAX = 64; // a k coprime to q comes within a few draws

bn_ptr secret_bn() {
    bn_ptr r(BN_secure_new());
    if (r) BN_set_flags(r.get(), BN_FLG_CONSTTIME);
    return r;
}

// A slot marked as a secret exponent.
bn_ptr secret_slot(const EVP_PKEY* key, const char* name) {
    bn_ptr v = key_slot(key, name);
    if (v) BN_set_flags(v.get(), BN_FLG_CONSTTIME);
    return v;
}

// A random odd number of that many bits, reduced modulo m.
bn_ptr random_odd_mod(int bits, const BIGNUM* m, BN_CTX* ctx) {
    bn_ptr r = secret_bn();
    if (!r || BN_priv_rand(r.get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD) != 1 ||
        BN_nnmod(r.get(), r.get(), m, ctx) != 1)
        return nullptr;
    return r;
}

bn_ptr mod_exp(const BIGNUM* a, const BIGNUM* e, const BIGNUM* m, BN_CTX* ctx) {
    bn_ptr r = secret_bn();
    if (!r || BN_mod_exp(r.get(), a, e, m, ctx) != 1) return nullptr;
    return r;
}

bn_ptr mod_mul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
    bn_ptr r = secret_bn();
    if (!r || BN_mod_mul(r.get(), a, b, m, ctx) != 1) return nullptr;
    return r;
}

// A usable modulus: above one, so every reduction is defined.
bool modulus_ok(const BIGNUM* m) {
    return m != nullptr && !BN_is_zero(m) && !BN_is_one(m) && !BN_is_negative(m);
}

bool key_of_type(const key_info* k, int type) {
    return k != nullptr && k->private_key && EVP_PKEY_get_base_id(k->private_key.get()) == type;
}

// Two numbers equal, compared in constant time over width octets; false
// when either does not fit.
bool bn_equal(const BIGNUM* a, const BIGNUM* b, int width) {
    std::vector<uint8_t> x(static_cast<std::size_t>(width)), y(x.size());
    if (BN_bn2binpad(a, x.data(), width) != width || BN_bn2binpad(b, y.data(), width) != width)
        return false;
    return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

// A value of the given octets, time-stamped now and signed when there is
// a time.
int fill_value(autokey_value* vp, uint32_t fstamp, std::span<const uint8_t> octets) {
    value_free(vp);
    vp->tstamp = crypto_time();
    vp->fstamp = fstamp;
    vp->vallen = static_cast<uint32_t>(octets.size());
    if (!octets.empty()) {
        vp->value = static_cast<uint8_t*>(std::malloc(octets.size()));
        if (vp->value == nullptr) {
            value_free(vp);
            return XEVNT_ERR;
        }
        std::memcpy(vp->value, octets.data(), octets.size());
    }
    if (vp->tstamp != 0) crypto_sign(*vp);
    return XEVNT_OK;
}

// The challenge: an odd random number of as many octets as the modulus,
// reduced modulo it, sent zero-padded on the left.
int make_challenge(peer* p, autokey_value* vp, const char* who, int type, const char* modulus) {
    if (p->ident_pkey == nullptr) return XEVNT_ID;
    const key_info* k = p->ident_pkey;
    const bn_ptr m = key_of_type(k, type) ? key_slot(k->private_key.get(), modulus) : nullptr;
    if (!modulus_ok(m.get())) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    const int width = BN_num_bytes(m.get());
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr r = ctx ? random_odd_mod(width * 8, m.get(), ctx.get()) : nullptr;
    std::vector<uint8_t> octets(static_cast<std::size_t>(width));
    if (!r || BN_bn2binpad(r.get(), octets.data(), width) != width) {
        msyslog(LOG_ERR, "%s: %s", who, quor::ssl_error_text().c_str());
        return XEVNT_ERR;
    }
    BN_clear_free(p->iffval);
    p->iffval = r.release();
    return fill_value(vp, k->fstamp, octets);
}

// The challenge of a request: its value as a number no longer than the
// server's modulus, so the requester cannot size the server's work.
int read_challenge(std::span<const uint8_t> field, int width, bn_ptr& r) {
    const std::optional<std::span<const uint8_t>> v = field_value(field);
    if (!v || v->size() > static_cast<std::size_t>(width)) return XEVNT_LEN;
    r.reset(BN_bin2bn(v->data(), static_cast<int>(v->size()), nullptr));
    return r ? XEVNT_OK : XEVNT_ERR;
}

// The pair (y, x) as a DER DSA signature structure; empty on failure.
std::vector<uint8_t> encode_pair(bn_ptr y, bn_ptr x) {
    quor::ssl::dsa_sig_ptr sig(DSA_SIG_new());
    if (!sig || DSA_SIG_set0(sig.get(), y.get(), x.get()) != 1) return {};
    y.release();
    x.release();
    unsigned char* der = nullptr;
    const int len = i2d_DSA_SIG(sig.get(), &der);
    if (len <= 0) return {};
    quor::ssl::mem_ptr<unsigned char> owned(der);
    return std::vector<uint8_t>(der, der + len);
}

// (y, x) from a response value; false unless it is exactly one structure.
bool decode_pair(std::span<const uint8_t> der, bn_ptr& y, bn_ptr& x) {
    if (der.empty() || der.size() > 0xffff) return false;
    const unsigned char* at = der.data();
    quor::ssl::dsa_sig_ptr sig(d2i_DSA_SIG(nullptr, &at, static_cast<long>(der.size())));
    if (!sig || at != der.data() + der.size()) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    y.reset(BN_dup(r));
    x.reset(BN_dup(s));
    return y && x;
}

void print_response(const char* who, const EVP_PKEY* key) {
    if (debug <= 1) return;
    // The public part only: the debug output is no place for secrets.
    mprintf("%s: server key\n", who);
    quor::ssl::bio_ptr out(BIO_new_fp(stdout, BIO_NOCLOSE));
    if (out) EVP_PKEY_print_public(out.get(), key, 0, nullptr);
}

// The common start of a verification: parameters, file stamp, key type
// and pending challenge. XEVNT_OK lets the scheme go on.
int verify_start(std::span<const uint8_t> field, peer* p, const char* who, int type,
                 bool newer_ok) {
    if (p->ident_pkey == nullptr) {
        msyslog(LOG_NOTICE, "%s: scheme unavailable", who);
        return XEVNT_ID;
    }
    const uint32_t fstamp = get_be32(field, FIELD_FSTAMP);
    const uint32_t own = p->ident_pkey->fstamp;
    if (newer_ok ? fstamp < own : fstamp != own) {
        msyslog(LOG_NOTICE, "%s: invalid filestamp %u", who, fstamp);
        return XEVNT_FSP;
    }
    if (!key_of_type(p->ident_pkey, type)) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    if (p->iffval == nullptr) {
        msyslog(LOG_NOTICE, "%s: missing challenge", who);
        return XEVNT_ID;
    }
    return XEVNT_OK;
}

// The pending challenge, taken: it is used once, whatever the outcome.
bn_ptr take_challenge(peer* p) {
    bn_ptr r(p->iffval);
    p->iffval = nullptr;
    return r;
}

// The server's key of the scheme; none (after the notice) when it has no
// key of the scheme's type.
const EVP_PKEY* server_key(const key_info* k, int type, const char* who) {
    if (key_of_type(k, type)) return k->private_key.get();
    msyslog(LOG_NOTICE, "%s: scheme unavailable", who);
    return nullptr;
}

int not_verified(const char* who) {
    msyslog(LOG_NOTICE, "%s: identity not verified", who);
    return XEVNT_ID;
}

int library_error(const char* who) {
    msyslog(LOG_ERR, "%s: %s", who, quor::ssl_error_text().c_str());
    return XEVNT_ERR;
}

// IFF and GQ: the challenge is answered when the hash of t is the
// server's x; a null t is a failure of the library on the way.
int hash_matches(const BIGNUM* t, const BIGNUM* x, const char* who) {
    const bn_ptr z = t != nullptr ? bighash(t) : nullptr;
    if (!z) return library_error(who);
    if (!bn_equal(z.get(), x, 16)) return not_verified(who);
    return XEVNT_OK;
}

// The response value of the pair (y, x), stamped with the key file's stamp.
int pair_response(const char* who, const EVP_PKEY* key, bn_ptr y, bn_ptr x, uint32_t fstamp,
                  autokey_value* vp) {
    if (!y || !x) return library_error(who);
    print_response(who, key);
    const std::vector<uint8_t> der = encode_pair(std::move(y), std::move(x));
    if (der.empty()) return library_error(who);
    return fill_value(vp, fstamp, der);
}

} // namespace

bn_ptr bighash(const BIGNUM* x) {
    std::vector<uint8_t> octets(static_cast<std::size_t>(BN_num_bytes(x)));
    if (!octets.empty()) BN_bn2bin(x, octets.data());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(octets.data(), octets.size(), md, &len, EVP_md5(), nullptr) != 1) return nullptr;
    return bn_ptr(BN_bin2bn(md, static_cast<int>(len), nullptr));
}

uint32_t crypto_ident(peer* p) {
    struct scheme {
        uint32_t flag;
        const char* name;
        uint32_t code;
    };
    static constexpr scheme schemes[] = {{AK_HOST_IFF, "iff", CRYPTO_IFF},
                                         {AK_HOST_GQ, "gq", CRYPTO_GQ},
                                         {AK_HOST_MV, "mv", CRYPTO_MV}};
    const char* group = p->ident != nullptr ? p->ident : "";
    for (const scheme& s : schemes) {
        if (!(p->crypto & s.flag)) continue;
        // Only the first scheme offered is tried.
        if (p->ident != nullptr) {
            const std::string name = std::string("ntpkey_") + s.name + "par_" + p->ident;
            if (key_info* k = crypto_key(name.c_str(), nullptr, &p->srcadr)) {
                p->ident_pkey = k;
                return s.code;
            }
        }
        break;
    }
    msyslog(LOG_NOTICE, "crypto_ident: no identity parameters found for group %s", group);
    return CRYPTO_NULL;
}

// ---- challenges ----

int crypto_alice(peer* p, autokey_value* vp) {
    return make_challenge(p, vp, "crypto_alice", EVP_PKEY_DSA, OSSL_PKEY_PARAM_FFC_Q);
}

int crypto_alice2(peer* p, autokey_value* vp) {
    return make_challenge(p, vp, "crypto_alice2", EVP_PKEY_RSA, OSSL_PKEY_PARAM_RSA_N);
}

int crypto_alice3(peer* p, autokey_value* vp) {
    return make_challenge(p, vp, "crypto_alice3", EVP_PKEY_DSA, OSSL_PKEY_PARAM_FFC_P);
}

// ---- responses ----

int crypto_bob(std::span<const uint8_t> field, autokey_value* vp) {
    constexpr const char* who = "crypto_bob";
    const EVP_PKEY* key = server_key(iffkey_info, EVP_PKEY_DSA, who);
    if (key == nullptr) return XEVNT_ID;
    const bn_ptr p = key_slot(key, OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = key_slot(key, OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr g = key_slot(key, OSSL_PKEY_PARAM_FFC_G);
    const bn_ptr b = secret_slot(key, OSSL_PKEY_PARAM_PRIV_KEY);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!modulus_ok(p.get()) || !modulus_ok(q.get()) || !g || !b || !ctx) return library_error(who);
    bn_ptr r;
    if (const int rc = read_challenge(field, BN_num_bytes(q.get()), r); rc != XEVNT_OK)
        return rc == XEVNT_ERR ? library_error(who) : rc;

    // y = b r + k mod q, x = hash(g^k mod p).
    const bn_ptr k = random_odd_mod(BN_num_bytes(q.get()) * 8, q.get(), ctx.get());
    bn_ptr y = k ? mod_mul(b.get(), r.get(), q.get(), ctx.get()) : nullptr;
    if (!y || BN_mod_add(y.get(), y.get(), k.get(), q.get(), ctx.get()) != 1)
        return library_error(who);
    const bn_ptr gk = mod_exp(g.get(), k.get(), p.get(), ctx.get());
    return pair_response(who, key, std::move(y), gk ? bighash(gk.get()) : nullptr,
                         iffkey_info->fstamp, vp);
}

int crypto_bob2(std::span<const uint8_t> field, autokey_value* vp) {
    constexpr const char* who = "crypto_bob2";
    const EVP_PKEY* key = server_key(gqkey_info, EVP_PKEY_RSA, who);
    if (key == nullptr) return XEVNT_ID;
    const bn_ptr n = key_slot(key, OSSL_PKEY_PARAM_RSA_N);
    const bn_ptr b = key_slot(key, OSSL_PKEY_PARAM_RSA_E);
    const bn_ptr u = secret_slot(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!modulus_ok(n.get()) || !b || !u || !ctx) return library_error(who);
    bn_ptr r;
    if (const int rc = read_challenge(field, BN_num_bytes(n.get()), r); rc != XEVNT_OK)
        return rc == XEVNT_ERR ? library_error(who) : rc;

    // y = k u^r mod n, x = hash(k^b mod n).
    const bn_ptr k = random_odd_mod(BN_num_bytes(n.get()) * 8, n.get(), ctx.get());
    const bn_ptr ur = k ? mod_exp(u.get(), r.get(), n.get(), ctx.get()) : nullptr;
    bn_ptr y = ur ? mod_mul(k.get(), ur.get(), n.get(), ctx.get()) : nullptr;
    const bn_ptr kb = y ? mod_exp(k.get(), b.get(), n.get(), ctx.get()) : nullptr;
    return pair_response(who, key, std::move(y), kb ? bighash(kb.get()) : nullptr,
                         gqkey_info->fstamp, vp);
}

int crypto_bob3(std::span<const uint8_t> field, autokey_value* vp) {
    constexpr const char* who = "crypto_bob3";
    const EVP_PKEY* key = server_key(mvkey_info, EVP_PKEY_DSA, who);
    if (key == nullptr) return XEVNT_ID;
    const bn_ptr p = key_slot(key, OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = key_slot(key, OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr A = key_slot(key, OSSL_PKEY_PARAM_FFC_G);
    const bn_ptr B = key_slot(key, OSSL_PKEY_PARAM_PRIV_KEY);
    const bn_ptr E = key_slot(key, OSSL_PKEY_PARAM_PUB_KEY);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!modulus_ok(p.get()) || !modulus_ok(q.get()) || !A || !B || !E || !ctx)
        return library_error(who);
    bn_ptr r;
    if (const int rc = read_challenge(field, BN_num_bytes(p.get()), r); rc != XEVNT_OK)
        return rc == XEVNT_ERR ? library_error(who) : rc;

    // k of as many bits as q, top bit set, coprime to q.
    bn_ptr k;
    const bn_ptr gcd(BN_new());
    for (int draw = 0; draw < MV_DRAWS_MAX && gcd; ++draw) {
        bn_ptr c = secret_bn();
        if (!c ||
            BN_priv_rand(c.get(), BN_num_bits(q.get()), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
            BN_nnmod(c.get(), c.get(), q.get(), ctx.get()) != 1 ||
            BN_gcd(gcd.get(), c.get(), q.get(), ctx.get()) != 1)
            break;
        if (BN_is_one(gcd.get())) {
            k = std::move(c);
            break;
        }
    }
    if (!k) return library_error(who);
    const bn_ptr ak = mod_exp(A.get(), k.get(), p.get(), ctx.get());
    const bn_ptr first = ak ? mod_mul(r.get(), ak.get(), p.get(), ctx.get()) : nullptr;
    const bn_ptr second = mod_exp(B.get(), k.get(), p.get(), ctx.get());
    const bn_ptr third = mod_exp(E.get(), k.get(), p.get(), ctx.get());
    if (!first || !second || !third) return library_error(who);
    print_response(who, key);
    const BIGNUM* triple[] = {first.get(), second.get(), third.get()};
    const std::vector<uint8_t> der = der_encode_integers(triple);
    if (der.empty()) return library_error(who);
    return fill_value(vp, mvkey_info->fstamp, der);
}

// ---- verifications ----

int crypto_iff(std::span<const uint8_t> field, peer* p) {
    constexpr const char* who = "crypto_iff";
    if (const int rc = verify_start(field, p, who, EVP_PKEY_DSA, false); rc != XEVNT_OK) return rc;
    const EVP_PKEY* key = p->ident_pkey->private_key.get();
    const std::optional<std::span<const uint8_t>> v = field_value(field);
    bn_ptr y, x;
    if (!v || !decode_pair(*v, y, x)) {
        take_challenge(p);
        return library_error(who);
    }
    const bn_ptr r = take_challenge(p);
    const bn_ptr P = key_slot(key, OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = key_slot(key, OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr g = key_slot(key, OSSL_PKEY_PARAM_FFC_G);
    const bn_ptr pub = key_slot(key, OSSL_PKEY_PARAM_PUB_KEY);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!modulus_ok(P.get()) || !modulus_ok(q.get()) || !g || !pub || !ctx) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    // A y beyond q is no answer; it would only cost a longer exponentiation.
    if (BN_cmp(y.get(), q.get()) >= 0) return not_verified(who);
    // z = hash(v^r g^y mod p).
    const bn_ptr vr = mod_exp(pub.get(), r.get(), P.get(), ctx.get());
    const bn_ptr gy = vr ? mod_exp(g.get(), y.get(), P.get(), ctx.get()) : nullptr;
    const bn_ptr t = gy ? mod_mul(vr.get(), gy.get(), P.get(), ctx.get()) : nullptr;
    return hash_matches(t.get(), x.get(), who);
}

int crypto_gq(std::span<const uint8_t> field, peer* p) {
    constexpr const char* who = "crypto_gq";
    if (const int rc = verify_start(field, p, who, EVP_PKEY_RSA, true); rc != XEVNT_OK) return rc;
    const EVP_PKEY* key = p->ident_pkey->private_key.get();
    const std::optional<std::span<const uint8_t>> v = field_value(field);
    bn_ptr y, x;
    if (!v || !decode_pair(*v, y, x)) {
        take_challenge(p);
        return library_error(who);
    }
    if (p->grpkey == nullptr) {
        take_challenge(p);
        msyslog(LOG_NOTICE, "%s: missing group key", who);
        return XEVNT_ID;
    }
    const bn_ptr r = take_challenge(p);
    const bn_ptr n = key_slot(key, OSSL_PKEY_PARAM_RSA_N);
    const bn_ptr b = key_slot(key, OSSL_PKEY_PARAM_RSA_E);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!modulus_ok(n.get()) || !b || !ctx) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    if (BN_cmp(y.get(), n.get()) >= 0) return not_verified(who);
    // z = hash(y^b v^r mod n).
    const bn_ptr yb = mod_exp(y.get(), b.get(), n.get(), ctx.get());
    const bn_ptr vr = yb ? mod_exp(p->grpkey, r.get(), n.get(), ctx.get()) : nullptr;
    const bn_ptr t = vr ? mod_mul(yb.get(), vr.get(), n.get(), ctx.get()) : nullptr;
    return hash_matches(t.get(), x.get(), who);
}

int crypto_mv(std::span<const uint8_t> field, peer* p) {
    constexpr const char* who = "crypto_mv";
    if (const int rc = verify_start(field, p, who, EVP_PKEY_DSA, false); rc != XEVNT_OK) return rc;
    const EVP_PKEY* key = p->ident_pkey->private_key.get();
    const std::optional<std::span<const uint8_t>> v = field_value(field);
    std::vector<bn_ptr> triple;
    if (v) triple = der_decode_integers(*v, 3);
    if (triple.empty()) {
        take_challenge(p);
        msyslog(LOG_ERR, "%s: malformed response", who);
        return XEVNT_ERR;
    }
    const bn_ptr r = take_challenge(p);
    const bn_ptr P = key_slot(key, OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr xbar = secret_slot(key, OSSL_PKEY_PARAM_PRIV_KEY);
    const bn_ptr xhat = secret_slot(key, OSSL_PKEY_PARAM_PUB_KEY);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!modulus_ok(P.get()) || !xbar || !xhat || !ctx) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    for (const bn_ptr& t : triple)
        if (BN_cmp(t.get(), P.get()) >= 0) return not_verified(who);
    // z = second^xhat third^xbar first mod p, which is r for a valid key.
    const bn_ptr s = mod_exp(triple[1].get(), xhat.get(), P.get(), ctx.get());
    const bn_ptr t = s ? mod_exp(triple[2].get(), xbar.get(), P.get(), ctx.get()) : nullptr;
    const bn_ptr st = t ? mod_mul(s.get(), t.get(), P.get(), ctx.get()) : nullptr;
    const bn_ptr z = st ? mod_mul(st.get(), triple[0].get(), P.get(), ctx.get()) : nullptr;
    if (!z) return library_error(who);
    if (!bn_equal(z.get(), r.get(), BN_num_bytes(P.get()))) return not_verified(who);
    return XEVNT_OK;
}
