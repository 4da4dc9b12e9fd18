// A scripted UDP responder on a loopback address, served by a thread of
// the test process: every datagram it receives is recorded and handed to
// the script, whose datagrams go back to the sender. For sandbox tests that
// run a real client against a fake daemon (port 123 needs the sandbox).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quor::testtool {

using datagram = std::vector<std::uint8_t>;
using datagram_script = std::function<std::vector<datagram>(std::span<const std::uint8_t>)>;

class loopback_responder {
  public:
    loopback_responder(const char* address, std::uint16_t port, datagram_script s)
        : script_(std::move(s)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, address, &sin.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~loopback_responder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    loopback_responder(const loopback_responder&) = delete;
    loopback_responder& operator=(const loopback_responder&) = delete;

    bool bound() const { return bound_; }
    std::vector<datagram> received() const {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[2048];
            sockaddr_storage from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) continue;
            const std::span<const std::uint8_t> got(buf, std::size_t(n));
            {
                std::lock_guard<std::mutex> l(m_);
                log_.emplace_back(got.begin(), got.end());
            }
            for (const datagram& d : script_(got))
                (void)sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }

    datagram_script script_;
    mutable std::mutex m_;
    std::vector<datagram> log_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quor::testtool
