// udpsend ADDRESS PORT [LENGTH]: sends one datagram of LENGTH octets
// (48 by default) to a numeric IPv4 or IPv6 address.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "udp_connect.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: udpsend ADDRESS PORT [LENGTH]\n");
        return 2;
    }
    const long length = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 48;
    if (length < 0 || length > 65000) {
        std::fprintf(stderr, "udpsend: bad length\n");
        return 2;
    }
    quor::testtool::UdpSocket sock;
    const auto opened = quor::testtool::udp_connect(argv[1], argv[2], sock);
    if (opened == quor::testtool::Connect::bad_address) {
        std::fprintf(stderr, "udpsend: bad address\n");
        return 2;
    }
    std::vector<char> data(static_cast<size_t>(length), 0x23);
    const ssize_t n =
        opened == quor::testtool::Connect::ok ? send(sock.fd, data.data(), data.size(), 0) : -1;
    if (n != length) {
        std::perror("udpsend");
        return 1;
    }
    return 0;
}
