// Owning pointers for OpenSSL objects: each frees its object with the
// library's own function when it goes out of scope, so no early return
// leaks one.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quor::ssl {

template <auto Free> struct deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};

// Memory the library hands out (OPENSSL_malloc), such as BN_bn2hex text.
inline void free_memory(void* p) {
    OPENSSL_free(p);
}
inline void free_bio(BIO* b) {
    BIO_free_all(b);
}

using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX_free>>;
using cipher_ptr = std::unique_ptr<EVP_CIPHER, deleter<EVP_CIPHER_free>>;
// Big numbers are cleared before they are freed: many hold secrets.
using bn_ptr = std::unique_ptr<BIGNUM, deleter<BN_clear_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, deleter<BN_CTX_free>>;
using bio_ptr = std::unique_ptr<BIO, deleter<free_bio>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509_free>>;
using x509_ext_ptr = std::unique_ptr<X509_EXTENSION, deleter<X509_EXTENSION_free>>;
using octet_string_ptr = std::unique_ptr<ASN1_OCTET_STRING, deleter<ASN1_OCTET_STRING_free>>;
using x509_sig_ptr = std::unique_ptr<X509_SIG, deleter<X509_SIG_free>>;
using param_bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, deleter<OSSL_PARAM_BLD_free>>;
using params_ptr = std::unique_ptr<OSSL_PARAM, deleter<OSSL_PARAM_free>>;
using pbe_ptr = std::unique_ptr<PBEPARAM, deleter<PBEPARAM_free>>;
using pbe2_ptr = std::unique_ptr<PBE2PARAM, deleter<PBE2PARAM_free>>;
using pbkdf2_ptr = std::unique_ptr<PBKDF2PARAM, deleter<PBKDF2PARAM_free>>;
using scrypt_ptr = std::unique_ptr<SCRYPT_PARAMS, deleter<SCRYPT_PARAMS_free>>;
template <typename T> using mem_ptr = std::unique_ptr<T, deleter<free_memory>>;

inline bn_ptr new_bn() {
    return bn_ptr(BN_new());
}

} // namespace quor::ssl
