// udpecho [-t SECONDS] HOST PORT
//
// The baseline of the server benchmark: a plain UDP echo that reads one
// datagram at a time and sends it straight back (all that wait, up to
// 4096, then back to poll), as simple as a server can be. Binds HOST PORT
// (port 0 picks a free one), prints "udpecho: ready on HOST port N" once bound, and ends
// after SECONDS (30 by default, at most 600) or on SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "udpsock.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

unsigned bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

// Echoes until the deadline or a stop signal; returns datagrams echoed.
long echo(int fd, std::chrono::steady_clock::time_point deadline) {
    std::array<uint8_t, 2048> buf{};
    long echoed = 0;
    while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        for (int burst = 0; burst < 4096; ++burst) { // what is waiting, then back to poll
            sockaddr_storage from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) break;
            if (sendto(fd, buf.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&from), from_len) == n)
                ++echoed;
        }
    }
    return echoed;
}

} // namespace

int main(int argc, char** argv) {
    long seconds = 30;
    for (int c; (c = getopt(argc, argv, "t:")) != -1;) {
        const auto v = c == 't' ? bench::parse_number(optarg, 1, 600) : std::nullopt;
        if (!v) {
            std::fprintf(stderr, "usage: udpecho [-t SECONDS] HOST PORT\n");
            return 2;
        }
        seconds = *v;
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "usage: udpecho [-t SECONDS] HOST PORT\n");
        return 2;
    }
    const char* host = argv[optind];
    const auto addr = bench::parse_address(host, argv[optind + 1]);
    if (!addr) {
        std::fprintf(stderr, "udpecho: not a numeric address and port: %s %s\n", host,
                     argv[optind + 1]);
        return 2;
    }
    bench::unique_fd fd(socket(addr->family(), SOCK_DGRAM, 0));
    if (!fd.valid() || bind(fd.get(), addr->sa(), addr->len) != 0) {
        std::perror("udpecho: bind");
        return 1;
    }
    catch_stop_signals();
    std::printf("udpecho: ready on %s port %u\n", host, bound_port(fd.get()));
    std::fflush(stdout);
    const long echoed =
        echo(fd.get(), std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    std::printf("udpecho: echoed %ld datagrams\n", echoed);
    return 0;
}
