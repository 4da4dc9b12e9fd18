// The self-signed certificate: what a run takes over from the existing
// one, and the new one it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

namespace quorkeys {

// What the existing certificate hands on: the short name of its signature
// algorithm, and for each extended-key-usage extension the extension it
// selects ("Trust Root": "trustRoot", "Private": "private") and its
// subject's common name.
struct cert_reuse {
    bool found = false;
    std::string scheme;
    bool has_key_usage_ext = false;
    std::optional<std::string> extension;
    std::optional<std::string> common_name;
    bool common_name_refused = false; // a name with control characters
};
cert_reuse parse_existing_cert(std::span<const std::uint8_t> data);

// The digest a scheme names: a digest name ("SHA1", "RSA-MD5"), or a
// signature algorithm's short name ("DSA-SHA1") by its digest. Null when
// it names neither.
const EVP_MD* scheme_digest(const std::string& scheme);

// The short name of the signature the key makes with the digest (for
// SHA1: "RSA-SHA1" with an RSA key, "DSA-SHA1" with a DSA key); the
// digest's own RSA signature name when the pair has none.
std::string signature_name(const EVP_MD* md, const EVP_PKEY* pkey);

// Builds, signs, verifies and writes the certificate; 1 when written,
// else 0 after a message.
int x509(EVP_PKEY* pkey, const EVP_MD* md, const char* gqpub, const char* exten,
         const std::string& name);

} // namespace quorkeys
