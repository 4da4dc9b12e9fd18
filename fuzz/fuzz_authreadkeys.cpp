// Key files of any content: the reader must not crash or overrun, and every
// key it installs must give a MAC that fits the trailer and checks.
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "memory_file.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader behind the opening of the file: opening is no parsing.
    const memory_file file(data, size);
    if (!file.ok()) return 0;
    static const bool table_made = (init_auth(), true);
    (void)table_made;
    authreadkeys_from(file.get(), "fuzz");

    for (symkey* sk = key_listhead.rlink; sk != &key_listhead; sk = sk->rlink) {
        const keyid_t id = sk->keyid;
        authtrust(id, 1);
        std::vector<std::uint8_t> buf(48 + MAX_MAC_LEN, 0);
        const std::size_t maclen = authencrypt(id, std::span(buf), 48);
        if (maclen > MAX_MAC_LEN) __builtin_trap();
        if (maclen > 4 && !authdecrypt(id, std::span<const std::uint8_t>(buf), 48, maclen))
            __builtin_trap();
    }
    // Emptied at the end, not the start, and OpenSSL's error queue with
    // it: an input that frees what it made spares libFuzzer a leak search
    // after every run.
    init_auth();
    ERR_clear_error();
    return 0;
}
