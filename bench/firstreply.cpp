// firstreply RUNS HOST PORT COMMAND [ARG...]
//
// The timer of the start-up benchmark: starts COMMAND, a server, RUNS times
// (at most 200), one after the other, and takes for each the time from
// just before the fork to the first datagram that comes back from HOST
// PORT, while it sends a 48-octet client request there every 100 us (a
// plain UDP echo returns it, an NTP server answers it). Then the server is
// ended (SIGTERM, SIGKILL after 2 s) and awaited before the next run.
// Prints one line per run, "run N: X.XXX ms", or "run N: no reply" when the
// command ended or 5 s passed without one; then "median X.XXX ms" over the
// runs that had a reply. Exit status 0 when every run had one, else 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "run_median.h"
#include "udpsock.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kMaxRuns = 200;
constexpr auto kRunLimit = std::chrono::seconds(5);
constexpr auto kResend = std::chrono::microseconds(100);

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

bool same_source(const sockaddr_storage& from, const bench::udp_address& to) {
    if (from.ss_family != to.family()) return false;
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in&>(to.ss);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(to.ss);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// Waits for the server to end: SIGTERM, then SIGKILL after 2 s.
void end_server(pid_t pid) {
    kill(pid, SIGTERM);
    const auto t0 = clock_type::now();
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (clock_type::now() - t0 > std::chrono::seconds(2)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        usleep(1000);
    }
}

// Milliseconds from the fork to the first reply, or none.
std::optional<double> one_run(const bench::udp_address& to, char** cmd) {
    // Unconnected: the port-unreachable errors before the server is up
    // are not reported on it.
    bench::unique_fd sock(socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return std::nullopt;
    uint8_t req[48] = {0xe3}; // leap 3, version 4, client
    req[47] = 1;              // a transmit time stamp to answer
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(cmd[0], cmd);
        _exit(127);
    }
    std::optional<double> found;
    while (!found && clock_type::now() - start < kRunLimit) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt; // it ended
        (void)sendto(sock.get(), req, sizeof req, 0, to.sa(), to.len);
        pollfd p{sock.get(), POLLIN, 0};
        const timespec wait{0, std::chrono::nanoseconds(kResend).count()};
        if (ppoll(&p, 1, &wait, nullptr) <= 0) continue;
        uint8_t buf[1024];
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        while (recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                        &fromlen) > 0) {
            if (same_source(from, to)) {
                found = ms_since(start);
                break;
            }
            fromlen = sizeof from;
        }
    }
    end_server(pid);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: firstreply RUNS HOST PORT COMMAND [ARG...]\n");
        return 2;
    }
    const std::optional<long> runs = bench::parse_number(argv[1], 1, kMaxRuns);
    const std::optional<bench::udp_address> to = bench::parse_address(argv[2], argv[3]);
    if (!runs || !to) {
        std::fprintf(stderr, "firstreply: bad run count or address\n");
        return 2;
    }
    std::vector<double> times;
    for (long i = 0; i < *runs; ++i) {
        const std::optional<double> t = one_run(*to, argv + 4);
        if (t) {
            std::printf("run %ld: %.3f ms\n", i + 1, *t);
            times.push_back(*t);
        } else {
            std::printf("run %ld: no reply\n", i + 1);
        }
        std::fflush(stdout);
    }
    return bench::print_median(std::move(times), *runs);
}
