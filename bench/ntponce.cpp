// ntponce HOST: the baseline of the simple-client benchmark. One plain
// 48-octet client request (version 4) to HOST port 123 from a fresh
// socket, the reply awaited for at most two seconds, then one line:
// "HOST s<stratum>". Exit status 0 with a reply, 1 without, 2 on bad
// arguments.
#include <poll.h>

#include <cstdint>
#include <cstdio>

#include "udpsock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ntponce HOST\n");
        return 2;
    }
    const std::optional<bench::udp_address> to = bench::parse_address(argv[1], "123");
    if (!to) {
        std::fprintf(stderr, "ntponce: bad address %s\n", argv[1]);
        return 2;
    }
    bench::unique_fd sock(socket(to->ss.ss_family, SOCK_DGRAM, 0));
    if (!sock.valid() || connect(sock.get(), to->sa(), to->len) != 0) return 1;
    uint8_t req[48] = {0xe3}; // leap 3, version 4, client
    req[47] = 1;              // a transmit time stamp the reply echoes
    if (send(sock.get(), req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return 1;
    pollfd p{sock.get(), POLLIN, 0};
    uint8_t reply[1024];
    if (poll(&p, 1, 2000) != 1) return 1;
    const ssize_t n = recv(sock.get(), reply, sizeof reply, 0);
    if (n < 48) return 1;
    std::printf("%s s%d\n", argv[1], reply[1]);
    return 0;
}
