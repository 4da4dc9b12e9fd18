// The keys of existing key files of any content, as the key generator
// reads them with the password: up to a table's worth, and from each
// identity key the client parameters it derives and writes out. Nothing may
// crash, overrun or stall. The checks before the first key also run in
// fuzz_ntpkey_files.
//
// The library's PEM reader builds its set of decoders afresh for every key
// it reads: about a millisecond here, whatever the input, nine tenths of
// the time of a run. The reader is given instead the same decoders (any
// key type, PEM, key pairs) built once, so that inputs run twenty times as
// fast; inputs are kept to the size of a small key table.
#include <openssl/decoder.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "ident_gen.h"
#include "key_objects.h"
#include "keygen_state.h"
#include "ntpkey_files.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"

namespace {

// Larger inputs only repeat the same blocks, more slowly.
constexpr std::size_t INPUT_MAX = 2048;
// The next private key, skipping blocks of other kinds as the library's
// reader does; null when none follows.
quor::ssl::pkey_ptr decode_kept(BIO* in, std::string_view password) {
    static EVP_PKEY* decoded = nullptr;
    static OSSL_DECODER_CTX* const decoder = OSSL_DECODER_CTX_new_for_pkey(
        &decoded, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (decoder == nullptr ||
        !OSSL_DECODER_CTX_set_passphrase(
            decoder, reinterpret_cast<const unsigned char*>(password.data()), password.size()))
        return nullptr;
    for (;;) {
        const int left = BIO_pending(in);
        const bool ok = OSSL_DECODER_from_bio(decoder, in) == 1;
        quor::ssl::pkey_ptr key(std::exchange(decoded, nullptr));
        if (ok && key) return key;
        if (BIO_eof(in) || BIO_pending(in) >= left) return nullptr;
        ERR_clear_error();
    }
}

// The reader as the program has it, with the decoders kept and fewer
// rounds of key derivation allowed: the program allows many more, but they
// cost the library's time and find nothing of ours (fuzz_ntpkey_files
// checks with the program's limits).
constexpr quorkeys::key_reading kept_decoders{
    .decode = decode_kept, .limits = {.iterations = 16, .scrypt_cost = 1U << 10}};

// What the generator does with a loaded identity key: derive the client
// parameters and write them out.
void derive(const EVP_PKEY* key, FILE* sink) {
    using namespace quorkeys;
    quor::ssl::pkey_ptr params;
    if (EVP_PKEY_is_a(key, "RSA")) params = gq_client_params(key);
    if (EVP_PKEY_is_a(key, "DSA")) params = iff_client_params(key);
    try {
        if (params) write_private_key(sink, "sink", params.get(), nullptr, "", key_form::all_slots);
    } catch (const exit_request&) {
        // A key the library cannot write is refused; the program ends.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorkeys;
    static FILE* sink = [] {
        ssl_init();
        return std::fopen("/dev/null", "w");
    }();
    if (size > INPUT_MAX) return 0;
    const std::span<const std::uint8_t> bytes(data, size);

    key_file_read r = parse_key_file(bytes, "fuzzpass", KEY_TABLE_SIZE - 1, kept_decoders);
    if (r.status == key_read_status::ok && (r.keys.empty() || r.keys.size() >= KEY_TABLE_SIZE))
        __builtin_trap();
    if (r.status != key_read_status::ok && !r.keys.empty()) __builtin_trap();
    for (const auto& key : r.keys)
        derive(key.get(), sink);
    return 0;
}
