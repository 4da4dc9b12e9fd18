// The key generator's module state; see keygen_state.h.
#include "keygen_state.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace quorkeys {

// Holds the one state object shared by the generator's steps, together with helpers for random
// octets and debug printing.
keygen_state keygen;

void init_keygen() {
    keygen = keygen_state{};
}

void random_octets(std::span<std::uint8_t> out) {
    // The length is passed as an int, so the span must not exceed INT_MAX octets.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fprintf(stderr, "RAND_bytes fails\n%s\n", ssl_error_text().c_str());
        keygen_exit(255);
    }
}

void print_key(const EVP_PKEY* pkey) {
    quor::ssl::bio_ptr err(BIO_new_fp(stderr, BIO_NOCLOSE));
    if (err && pkey != nullptr) EVP_PKEY_print_private(err.get(), pkey, 0, nullptr);
}

} // namespace quorkeys
