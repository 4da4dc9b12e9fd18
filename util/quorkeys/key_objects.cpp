// Key objects; see key_objects.h.
#include "key_objects.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "keygen_state.h"

namespace quorkeys {

using quor::ssl::bn_ptr;
using quor::ssl::pkey_ctx_ptr;
using quor::ssl::pkey_ptr;

// Generates RSA keys and DSA parameters, assembles keys from given big numbers and writes private
// keys as PEM, all through OpenSSL. Both generators take their context from context_for, whose
// callback prints progress and counts calls per stage in the shared keygen state; nothing here
// resets those counters, so they run on from one generation to the next. Generation and assembly
// return null on failure, while write_private_key ends the program through keygen_exit.
std::string progress_text(std::string_view prefix, int stage, int count, unsigned long calls) {
    static constexpr const char* indent[] = {" ", "\t\t", "\t\t\t\t", "\t\t\t\t\t\t"};
    if (stage < 0 || stage > 3) return {};
    char text[128];
    // The prefix "RSA" with stage 1, count 5 and 12 calls gives "RSA", two tabs, "1 5 12" and a
    // carriage return. snprintf cuts the text at 127 characters, so an overlong prefix pushes out
    // the numbers but cannot overrun the buffer.
    std::snprintf(text, sizeof(text), "%.*s%s%d %d %lu\r", static_cast<int>(prefix.size()),
                  prefix.data(), indent[stage], stage, count, calls);
    return text;
}

namespace {

int progress_cb(EVP_PKEY_CTX* ctx) {
    const int stage = EVP_PKEY_CTX_get_keygen_info(ctx, 0);
    const int count = EVP_PKEY_CTX_get_keygen_info(ctx, 1);
    const auto* prefix = static_cast<const char*>(EVP_PKEY_CTX_get_app_data(ctx));
    // The range test also guards the index into stage_calls, which has four entries.
    if (stage >= 0 && stage <= 3) {
        const std::string text = progress_text(prefix, stage, count, ++keygen.stage_calls[stage]);
        std::fputs(text.c_str(), stderr);
    }
    // Zero would tell OpenSSL to abandon the generation.
    return 1;
}

pkey_ctx_ptr context_for(const char* type, const char* prefix) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (ctx) {
        // OpenSSL stores only the pointer, so the prefix must stay alive until generation ends; it
        // must not be null either, because progress_cb turns it into a string_view.
        EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<char*>(prefix));
        EVP_PKEY_CTX_set_cb(ctx.get(), progress_cb);
    }
    return ctx;
}

} // namespace

pkey_ptr rsa_keygen(int bits, const char* prefix) {
    pkey_ctx_ptr ctx = context_for("RSA", prefix);
    bn_ptr e(BN_new());
    // The order matters: the size and exponent can only be set once the context has been
    // initialised for key generation.
    if (!ctx || !e || !BN_set_word(e.get(), 3) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
        return nullptr;
    // Must start as null, which makes OpenSSL allocate the key instead of filling an existing one.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return nullptr;
    return pkey_ptr(key);
}

pkey_ptr dsa_paramgen(int bits, const char* prefix) {
    pkey_ctx_ptr ctx = context_for("DSA", prefix);
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), bits) <= 0)
        return nullptr;
    EVP_PKEY* params = nullptr;
    if (EVP_PKEY_paramgen(ctx.get(), &params) <= 0) return nullptr;
    return pkey_ptr(params);
}

namespace {

template <typename Generate>
pkey_ptr announced(Generate generate, int bits, const char* prefix, const char* title,
                   const char* failure) {
    std::fprintf(stderr, "Generating %s (%d bits)...\n", title, bits);
    pkey_ptr key = generate(bits, prefix);
    // Progress lines end in a carriage return and overwrite each other; the newline keeps later
    // messages off the last one.
    std::fprintf(stderr, "\n");
    if (!key) std::fprintf(stderr, "%s\n%s\n", failure, ssl_error_text().c_str());
    return key;
}

} // namespace

pkey_ptr rsa_keygen_announced(int bits, const char* prefix, const char* title) {
    return announced(rsa_keygen, bits, prefix, title, "RSA generate keys fails");
}

pkey_ptr dsa_paramgen_announced(int bits, const char* prefix, const char* title) {
    return announced(dsa_paramgen, bits, prefix, title, "DSA generate parameters fails");
}

namespace {

struct slot {
    const char* name;
    const BIGNUM* value;
};

// Fails as soon as one value is null, so a caller has to fill every slot, if only with a
// placeholder number such as 1.
template <std::size_t N> pkey_ptr from_slots(const char* type, const slot (&slots)[N]) {
    quor::ssl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    for (const slot& s : slots)
        if (s.value == nullptr || !OSSL_PARAM_BLD_push_BN(bld.get(), s.name, s.value))
            return nullptr;
    // The builder holds only pointers to the pushed numbers until this call copies them, so the
    // caller's values must live at least until here.
    quor::ssl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    return pkey_ptr(key);
}

} // namespace

pkey_ptr dsa_from_slots(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* priv,
                        const BIGNUM* pub) {
    const slot slots[] = {{OSSL_PKEY_PARAM_FFC_P, p},
                          {OSSL_PKEY_PARAM_FFC_Q, q},
                          {OSSL_PKEY_PARAM_FFC_G, g},
                          {OSSL_PKEY_PARAM_PRIV_KEY, priv},
                          {OSSL_PKEY_PARAM_PUB_KEY, pub}};
    return from_slots("DSA", slots);
}

pkey_ptr rsa_from_slots(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                        const BIGNUM* q, const BIGNUM* dmp1, const BIGNUM* dmq1,
                        const BIGNUM* iqmp) {
    const slot slots[] = {{OSSL_PKEY_PARAM_RSA_N, n},
                          {OSSL_PKEY_PARAM_RSA_E, e},
                          {OSSL_PKEY_PARAM_RSA_D, d},
                          {OSSL_PKEY_PARAM_RSA_FACTOR1, p},
                          {OSSL_PKEY_PARAM_RSA_FACTOR2, q},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1},
                          {OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1},
                          {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp}};
    return from_slots("RSA", slots);
}

void write_private_key(FILE* out, std::string_view file_name, const EVP_PKEY* pkey,
                       const EVP_CIPHER* cipher, std::string_view password, key_form form) {
    // BIO_NOCLOSE leaves the stream open for the caller, who still has to close it.
    quor::ssl::bio_ptr bio(BIO_new_fp(out, BIO_NOCLOSE));
    // Never the library's terminal prompt: the password is given, or the
    // key goes out unencrypted.
    std::string pw(password);
    // With a cipher the pointer is non-null even for an empty password, which keeps OpenSSL from
    // asking its password callback.
    auto* kstr = cipher != nullptr ? reinterpret_cast<unsigned char*>(pw.data()) : nullptr;
    const int klen = cipher != nullptr ? static_cast<int>(pw.size()) : 0;
    auto* key = const_cast<EVP_PKEY*>(pkey);
    int ok = 0;
    if (bio) {
        if (form == key_form::pkcs8)
            ok = PEM_write_bio_PKCS8PrivateKey(
                bio.get(), key, cipher, reinterpret_cast<char*>(kstr), klen, nullptr, nullptr);
        else
            ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, kstr, klen, nullptr,
                                                      nullptr);
        // Flushing here brings out write errors, such as a full disk, that buffering would
        // otherwise hide until after this function.
        ok = ok && BIO_flush(bio.get()) == 1;
    }
    // Wiped before the failure branch, since keygen_exit throws and would skip anything after it.
    // Only this local copy is cleared, not the caller's password.
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!ok) {
        std::fprintf(stderr, "Writing the key to %.*s fails\n%s\n",
                     static_cast<int>(file_name.size()), file_name.data(),
                     ssl_error_text().c_str());
        keygen_exit(255);
    }
}

} // namespace quorkeys
