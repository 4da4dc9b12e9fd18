// A UDP socket connected to a numeric address and port, shared by the small
// programs the whole-program tests send datagrams with.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::testtool {

// Owns the descriptor; fd is -1 when there is none.
struct UdpSocket {
    int fd = -1;
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket() {
        if (fd >= 0) ::close(fd);
    }
};

enum class Connect { ok, bad_address, failed };

// ADDRESS and PORT must be numeric. On `failed` errno tells why.
inline Connect udp_connect(const char* address, const char* port, UdpSocket& sock) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    if (getaddrinfo(address, port, &hints, &ai) != 0) return Connect::bad_address;
    sock.fd = socket(ai->ai_family, SOCK_DGRAM, 0);
    const bool connected = sock.fd >= 0 && connect(sock.fd, ai->ai_addr, ai->ai_addrlen) == 0;
    freeaddrinfo(ai);
    return connected ? Connect::ok : Connect::failed;
}

} // namespace quor::testtool
