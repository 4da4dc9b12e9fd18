// Key files of any content: the reader must not crash or overrun, and every
// key it installs must give a MAC that fits the trailer and checks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

// Every program defines these.
const char* progname = "fuzz_authreadkeys";
int debug;
unsigned long current_time;
const char* Version = "fuzz_authreadkeys";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("keys", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    init_auth();
    authreadkeys(path.c_str());
    close(fd);

    for (symkey* sk = key_listhead.rlink; sk != &key_listhead; sk = sk->rlink) {
        const keyid_t id = sk->keyid;
        authtrust(id, 1);
        std::vector<std::uint8_t> buf(48 + MAX_MAC_LEN, 0);
        const std::size_t maclen = authencrypt(id, std::span(buf), 48);
        if (maclen > MAX_MAC_LEN) __builtin_trap();
        if (maclen > 4 && !authdecrypt(id, std::span<const std::uint8_t>(buf), 48, maclen))
            __builtin_trap();
    }
    return 0;
}
