// ntpprobe ADDRESS PORT VERSION: sends one client request (mode 3) to a
// numeric address, waits at most two seconds for the reply and prints its
// header fields on one line:
//   len=48 leap=3 version=4 mode=4 stratum=0 refid=00000000 org_echoed=1 rec_le_xmt=1
// Exit status 0 with a reply, 1 without one, 2 on bad arguments.
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "udp_connect.h"

namespace {

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ntpprobe ADDRESS PORT VERSION\n");
        return 2;
    }
    const long version = std::strtol(argv[3], nullptr, 10);
    if (version < 0 || version > 7) {
        std::fprintf(stderr, "ntpprobe: bad version\n");
        return 2;
    }
    quor::testtool::UdpSocket sock;
    const auto opened = quor::testtool::udp_connect(argv[1], argv[2], sock);
    if (opened == quor::testtool::Connect::bad_address) {
        std::fprintf(stderr, "ntpprobe: bad address\n");
        return 2;
    }
    uint8_t req[48] = {};
    req[0] = static_cast<uint8_t>(version << 3 | 3);
    const uint64_t xmt = 0x0123456789abcdefULL; // any value: only echoed
    put64(req + 40, xmt);
    const bool sent = opened == quor::testtool::Connect::ok &&
                      send(sock.fd, req, sizeof(req), 0) == static_cast<ssize_t>(sizeof(req));
    if (!sent) {
        std::perror("ntpprobe");
        return 1;
    }
    pollfd pfd{sock.fd, POLLIN, 0};
    uint8_t reply[1024];
    ssize_t n = -1;
    if (poll(&pfd, 1, 2000) == 1) n = recv(sock.fd, reply, sizeof(reply), 0);
    if (n < 48) {
        std::printf("no reply\n");
        return 1;
    }
    char refid[9];
    std::snprintf(refid, sizeof(refid), "%02x%02x%02x%02x", reply[12], reply[13], reply[14],
                  reply[15]);
    std::printf("len=%zd leap=%d version=%d mode=%d stratum=%d refid=%s org_echoed=%d "
                "rec_le_xmt=%d\n",
                n, reply[0] >> 6, (reply[0] >> 3) & 7, reply[0] & 7, reply[1], refid,
                get64(reply + 24) == xmt ? 1 : 0, get64(reply + 32) <= get64(reply + 40) ? 1 : 0);
    return 0;
}
