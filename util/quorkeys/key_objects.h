// Key objects as the generator builds them: generation with progress
// output, the big-number slots of RSA and DSA keys, and PEM output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "quor/ntpkey_read.h"
#include "quor/ssl_ptr.h"

namespace quorkeys {

using quor::ntpkey::key_slot;

// The progress line of one callback: the prefix, the stage, the library's
// count and the stage's call counter, indented by stage; "" for stages
// other than 0 to 3.
std::string progress_text(std::string_view prefix, int stage, int count, unsigned long calls);

// An RSA key of that many bits with public exponent 3, and DSA parameters
// of that many bits; progress lines carry the prefix. Null on failure, the
// error left queued.
quor::ssl::pkey_ptr rsa_keygen(int bits, const char* prefix);
quor::ssl::pkey_ptr dsa_paramgen(int bits, const char* prefix);
// The same between "Generating <title> (<bits> bits)...", and a newline
// after the progress; a failure is reported ("RSA generate keys fails",
// "DSA generate parameters fails" and the library's text) and gives null.
quor::ssl::pkey_ptr rsa_keygen_announced(int bits, const char* prefix, const char* title);
quor::ssl::pkey_ptr dsa_paramgen_announced(int bits, const char* prefix, const char* title);

// Keys assembled from their slots, whatever values they hold (the identity
// schemes put their own values there). Null on failure.
quor::ssl::pkey_ptr dsa_from_slots(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g,
                                   const BIGNUM* priv, const BIGNUM* pub);
quor::ssl::pkey_ptr rsa_from_slots(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d,
                                   const BIGNUM* p, const BIGNUM* q, const BIGNUM* dmp1,
                                   const BIGNUM* dmq1, const BIGNUM* iqmp);

// How a private key goes into PEM. PKCS#8 keeps every slot of an RSA key
// but only the private value of a DSA key (a reader recomputes the public
// one from it), so the identity keys kept in DSA slots, whose public slot
// holds a value of its own, are written in the key type's own form ("DSA
// PRIVATE KEY"), which keeps all five slots.
enum class key_form { pkcs8, all_slots };

// Writes the key, encrypted with the cipher and password, or unencrypted
// when the cipher is null. A failure ends the program (status 255) with
// a message naming the file.
void write_private_key(FILE* out, std::string_view file_name, const EVP_PKEY* pkey,
                       const EVP_CIPHER* cipher, std::string_view password, key_form form);

} // namespace quorkeys
