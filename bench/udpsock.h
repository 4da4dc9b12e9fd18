// Small pieces shared by the load generator and the echo server of the
// server benchmark: an owned socket and numeric address parsing.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace bench {

// A socket descriptor closed when it goes out of scope.
class unique_fd {
  public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

struct udp_address {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    int family() const { return ss.ss_family; }
};

// A numeric IPv4 or IPv6 address and a port; nothing is looked up.
inline std::optional<udp_address> parse_address(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0 || ai == nullptr) return std::nullopt;
    udp_address out;
    if (ai->ai_addrlen <= sizeof(out.ss)) {
        std::memcpy(&out.ss, ai->ai_addr, ai->ai_addrlen);
        out.len = ai->ai_addrlen;
    }
    freeaddrinfo(ai);
    if (out.len == 0) return std::nullopt;
    return out;
}

// A whole decimal number in [lo, hi], or nothing.
inline std::optional<long> parse_number(std::string_view text, long lo, long hi) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

} // namespace bench
