// devns [--etc-ntp] [--spool-lock] [--tmp] [--] COMMAND [ARG...]
//
// Runs COMMAND with a private /dev (see devns.h), and with --etc-ntp and
// --spool-lock an empty private /etc/ntp and /var/spool/lock, with --tmp
// a private layer over /tmp. Only inside the sandbox.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "devns.h"

int main(int argc, char** argv) {
    rckit::devns_options opts;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "--etc-ntp") == 0) {
            opts.etc_ntp = true;
        } else if (std::strcmp(argv[i], "--spool-lock") == 0) {
            opts.spool_lock = true;
        } else if (std::strcmp(argv[i], "--tmp") == 0) {
            opts.tmp = true;
        } else {
            std::fprintf(stderr, "devns: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr,
                     "usage: devns [--etc-ntp] [--spool-lock] [--tmp] [--] COMMAND [ARG...]\n");
        return 2;
    }
    std::string why;
    if (!rckit::enter_devns(opts, &why)) {
        std::fprintf(stderr, "devns: %s\n", why.c_str());
        return 125;
    }
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "devns: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
