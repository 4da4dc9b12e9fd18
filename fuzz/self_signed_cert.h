// A self-signed X.509 certificate of a key under a common name, good from
// a day ago for thirty years, signed with MD5: the host certificate the
// Autokey fuzz targets give their host.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "quor/ssl_ptr.h"

inline std::vector<uint8_t> self_signed_cert(EVP_PKEY* key, const char* name) {
    quor::ssl::x509_ptr c(X509_new());
    X509_set_version(c.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 365 * 30);
    X509_set_pubkey(c.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
    X509_sign(c.get(), key, EVP_md5());
    unsigned char* der = nullptr;
    const int len = i2d_X509(c.get(), &der);
    std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}
