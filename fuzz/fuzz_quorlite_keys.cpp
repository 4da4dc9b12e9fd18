// Key files of any content through the simple client's own reader: it
// must not crash or overrun, and every key it accepts must make a MAC that
// fits the request and checks.
#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client_keys.h"
#include "memory_file.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader behind the opening of the file: opening is no parsing.
    const memory_file file(data, size);
    if (!file.ok()) return 0;
    read_client_keys(file.get(), &keys);

    uint8_t pkt[48 + 4 + 64] = {0xe3};
    for (const client_key& k : keys) {
        if (k.key_len < 0 || k.key_len > int(CLIENT_KEY_MAX)) std::abort();
        uint8_t digest[64];
        const int len = make_mac(std::span<const uint8_t>(pkt, 48), k, digest);
        if (len > int(CLIENT_MAC_MAX)) std::abort(); // such digests are refused when read
        if (len == 0) continue;
        std::copy(digest, digest + len, pkt + 52);
        if (auth_md5(std::span<const uint8_t>(pkt, size_t(52 + len)), 48, size_t(len), k) != 1)
            std::abort();
    }
    // The keys go at the end, not at the next start, and OpenSSL's error
    // queue with them: an input that frees what it made spares libFuzzer a
    // leak search after every run.
    init_client_keys();
    ERR_clear_error();
    return 0;
}
