// Host and sign keys; see hostkey_gen.h.
#include "hostkey_gen.h"

#include <cstdio>
#include <cstring>

#include "key_objects.h"
#include "keygen_state.h"
#include "ntpkey_files.h"
#include "quor/globals.h"

namespace quorkeys {

using quor::ssl::pkey_ptr;

namespace {

// Makes a private key, RSA or DSA, writes it to a file only its owner can read, and hands it to
// the caller. The type text selects the generator, and each generator writes its key through one
// shared helper, which takes the host name, cipher and password from the keygen state. That state
// must therefore be set before the first call. A null result means no key was made and no file was
// started.
void write_key_file(const char* type, std::string_view link_word, const EVP_PKEY* key) {
    key_file file = fheader(type, link_word, keygen.hostname, file_access::owner_only);
    write_private_key(file.stream(), file.name(), key, keygen.cipher.get(), keygen.passwd1,
                      key_form::pkcs8);
    file.close();
    if (debug > 0) print_key(key);
}

} // namespace

pkey_ptr genkey(const char* type, std::string_view link_word) {
    if (type == nullptr) return nullptr;
    if (std::strcmp(type, "RSA") == 0) return gen_rsa(link_word);
    if (std::strcmp(type, "DSA") == 0) return gen_dsa(link_word);
    std::fprintf(stderr, "Invalid %.*s key type %s\n", static_cast<int>(link_word.size()),
                 link_word.data(), type);
    return nullptr;
}

pkey_ptr gen_rsa(std::string_view link_word) {
    pkey_ptr key = rsa_keygen_announced(keygen.modulus, "RSA", "RSA keys");
    if (!key) return nullptr;
    quor::ssl::pkey_ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The parts of the key are checked against each other before anything is written.
    if (!check || EVP_PKEY_check(check.get()) != 1) {
        std::fprintf(stderr, "Invalid RSA key\n%s\n", ssl_error_text().c_str());
        return nullptr;
    }
    // Only the link word "sign" gives a sign key file; other words give "RSAhost".
    write_key_file(link_word == "sign" ? "RSAsign" : "RSAhost", link_word, key.get());
    return key;
}

pkey_ptr gen_dsa(std::string_view link_word) {
    pkey_ptr params = dsa_paramgen_announced(keygen.modulus, "DSA", "DSA parameters");
    if (!params) return nullptr;
    std::fprintf(stderr, "Generating DSA keys (%d bits)...\n", keygen.modulus);
    quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    EVP_PKEY* raw = nullptr;
    // The new key takes p, q and g from params. raw is owned by nobody until it is wrapped below.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        std::fprintf(stderr, "DSA generate keys fails\n%s\n", ssl_error_text().c_str());
        return nullptr;
    }
    pkey_ptr key(raw);
    write_key_file("DSAsign", link_word, key.get());
    return key;
}

} // namespace quorkeys
