// Existing key and certificate files of any content, as the key generator
// reads them: the header's file stamp, the keys the password opens, the
// identity parameters derived from them, and what a certificate hands on
// (scheme, extension, common name). Nothing may crash, overrun or stall.
#include <cstdint>
#include <cstdio>
#include <span>

#include "cert_gen.h"
#include "ident_gen.h"
#include "key_objects.h"
#include "keygen_state.h"
#include "ntpkey_files.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"

namespace {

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
    const std::span<const std::uint8_t> bytes(data, size);

    key_file_read r = parse_key_file(bytes, "fuzzpass", KEY_TABLE_SIZE - 1);
    if (r.status == key_read_status::ok && (r.keys.empty() || r.keys.size() >= KEY_TABLE_SIZE))
        __builtin_trap();
    if (r.status != key_read_status::ok && !r.keys.empty()) __builtin_trap();
    for (const auto& key : r.keys)
        derive(key.get(), sink);

    const cert_reuse c = parse_existing_cert(bytes);
    if (c.common_name)
        for (unsigned char ch : *c.common_name)
            if (ch < 0x20 || ch > 0x7e) __builtin_trap();
    if (c.extension && *c.extension != "trustRoot" && *c.extension != "private") __builtin_trap();
    if (c.found) scheme_digest(c.scheme);
    return 0;
}
