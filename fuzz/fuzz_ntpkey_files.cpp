// Existing key and certificate files of any content, as the key generator
// reads them before it decodes a key: the header's file stamp, the size
// limit and the cost of every PEM block's key derivation; and what a
// certificate hands on (scheme, extension, common name). Nothing may crash,
// overrun or stall. Decoding the keys costs the library about half a
// millisecond each, so the keys and what is derived from them have their
// own target (fuzz_ntpkey_keys) and this one runs fast.
#include <cstdint>
#include <span>

#include "cert_gen.h"
#include "ntpkey_files.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorkeys;
    static const bool ready = (ssl_init(), true);
    (void)ready;
    const std::span<const std::uint8_t> bytes(data, size);

    // Asked for no key, the reader checks everything before the first one.
    const key_file_read r = parse_key_file(bytes, "fuzzpass", 0);
    if (r.status == key_read_status::ok || !r.keys.empty()) __builtin_trap();
    if ((r.status == key_read_status::empty) != bytes.empty()) __builtin_trap();

    const cert_reuse c = parse_existing_cert(bytes);
    if (c.common_name)
        for (unsigned char ch : *c.common_name)
            if (ch < 0x20 || ch > 0x7e) __builtin_trap();
    if (c.extension && *c.extension != "trustRoot" && *c.extension != "private") __builtin_trap();
    if (c.found) scheme_digest(c.scheme);
    return 0;
}
