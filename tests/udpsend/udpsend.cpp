// udpsend ADDRESS PORT [LENGTH]: sends one datagram of LENGTH octets
// (48 by default) to a numeric IPv4 or IPv6 address.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: udpsend ADDRESS PORT [LENGTH]\n");
        return 2;
    }
    const long length = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 48;
    if (length < 0 || length > 65000) {
        std::fprintf(stderr, "udpsend: bad length\n");
        return 2;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *ai = nullptr;
    if (getaddrinfo(argv[1], argv[2], &hints, &ai) != 0) {
        std::fprintf(stderr, "udpsend: bad address\n");
        return 2;
    }
    const int fd = socket(ai->ai_family, SOCK_DGRAM, 0);
    std::vector<char> data(static_cast<size_t>(length), 0x23);
    const ssize_t n = fd < 0 ? -1 : sendto(fd, data.data(), data.size(), 0, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);
    if (n != length) {
        std::perror("udpsend");
        return 1;
    }
    close(fd);
    return 0;
}
