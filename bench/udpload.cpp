// udpload [-n COUNT] [-t SECONDS] [-w WINDOW] [-s SOURCES [-a FIRST]] HOST PORT
//
// Sends COUNT NTP client requests (version 4, mode 3, 48 octets) from one
// socket to a UDP server and counts the datagrams that come back, keeping
// up to WINDOW requests in flight. Works against any UDP server: an echo
// returns the requests themselves, an NTP server answers in mode 4.
// With -s, request i comes from source address FIRST + (i mod SOURCES)
// (IPv4 loopback, 127.1.0.0 by default; every 127.x.y.z is local), so a
// server sees that many clients.
// Bounded: at most COUNT requests and SECONDS of run time, and the run ends
// once the server stays silent for a second. Prints one line of key=value
// figures; "rate" is replies per second. A silent server is not an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "quor/fixed_point.h"
#include "quor/ntp_packet.h"
#include "udpsock.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds STALL{50};     // no reply this long: count the window as lost
constexpr milliseconds SILENCE{1000}; // no reply this long: the server is silent

struct options {
    long count = 20000;
    long seconds = 5;
    long window = 32;
    long sources = 0;                   // 0: the socket's own address
    uint32_t first_source = 0x7f010000; // 127.1.0.0
    const char* host = nullptr;
    const char* port = nullptr;
};

struct tally {
    long sent = 0;
    long replies = 0;        // every datagram from the server
    long server_replies = 0; // mode 4 replies that echo one of our time stamps
    long kod = 0;            // of those, rate Kiss-o'-Death (stratum 0, refid "RATE")
    long lost = 0;           // requests given up at a stall
    long stalls = 0;
    bool silent = false;
    bool timed_out = false;
    double seconds = 0;
};

// Transmit seconds are the wall clock's, the fraction carries the request
// number so that a server's origin field tells which request it answers.
uint32_t era_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec) + JAN_1970;
}

void build_request(std::span<uint8_t, LEN_PKT_NOMAC> out, uint32_t secs, uint32_t seq) {
    pkt req{};
    req.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOWARNING, NTP_VERSION, MODE_CLIENT);
    req.xmt = lfp{secs, seq};
    pkt_build(req, out);
}

// A rate Kiss-o'-Death: stratum 0 with the code "RATE". An unsynchronized
// server also sends stratum 0, with a code like "INIT": a normal answer.
constexpr uint8_t KISS_RATE[4] = {'R', 'A', 'T', 'E'};

void classify(std::span<const uint8_t> reply, uint32_t secs, long sent, tally& t) {
    ++t.replies;
    const std::optional<pkt> answer = pkt_parse(reply);
    if (!answer || PKT_MODE(answer->leap_version_mode) != MODE_SERVER) return;
    if (answer->org.seconds != secs || answer->org.fraction >= static_cast<uint32_t>(sent)) return;
    ++t.server_replies;
    if (answer->stratum == STRATUM_PKT_UNSPEC &&
        std::memcmp(&answer->refid, KISS_RATE, sizeof KISS_RATE) == 0)
        ++t.kod;
}

// Reads every datagram waiting; returns how many arrived.
long drain(int fd, uint32_t secs, tally& t) {
    std::array<uint8_t, 2048> buf{};
    long got = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return got;
        classify(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), secs, t.sent, t);
        ++got;
    }
}

int wait_ms(clock_type::time_point now, clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    return static_cast<int>(std::clamp(left, milliseconds{0}, STALL).count());
}

// Sends one request: on a connected socket as it is, else to the server
// from the request's own source address (IP_PKTINFO).
class sender {
  public:
    sender(int fd, const options& o, const bench::udp_address& server)
        : fd_(fd), o_(o), server_(server) {}
    bool send_request(std::span<const uint8_t> req, long n) {
        if (o_.sources == 0) return send(fd_, req.data(), req.size(), 0) == ssize_t(req.size());
        iovec iov{const_cast<uint8_t*>(req.data()), req.size()};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(server_.sa());
        msg.msg_namelen = server_.len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(o_.first_source + static_cast<uint32_t>(n % o_.sources));
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(req.size());
    }

  private:
    int fd_;
    const options& o_;
    const bench::udp_address& server_;
};

tally run(int fd, const options& o, const bench::udp_address& server) {
    sender out(fd, o, server);
    tally t;
    const uint32_t secs = era_seconds();
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::seconds(o.seconds);
    auto last_heard = start; // for silence
    auto last_reply = start; // for stalls; also moved on by each stall
    long in_flight = 0;
    std::array<uint8_t, LEN_PKT_NOMAC> req{};
    for (;;) {
        while (in_flight < o.window && t.sent < o.count) {
            build_request(req, secs, static_cast<uint32_t>(t.sent));
            if (!out.send_request(req, t.sent))
                break; // a full send queue or a refusal: wait for replies instead
            ++t.sent;
            ++in_flight;
        }
        if (in_flight == 0 && t.sent >= o.count) break;
        auto now = clock_type::now();
        if (now >= deadline) {
            t.timed_out = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms(now, deadline));
        now = clock_type::now();
        const long got = ready > 0 ? drain(fd, secs, t) : 0;
        if (got > 0) {
            in_flight = std::max(0L, in_flight - got);
            last_heard = last_reply = now;
            continue;
        }
        if (now - last_heard >= SILENCE) {
            t.silent = true;
            break;
        }
        if (now - last_reply >= STALL) {
            t.lost += in_flight;
            in_flight = 0;
            ++t.stalls;
            last_reply = now; // the next window gets its own chance
        }
    }
    // Up to the last reply: a final silence or stall is no part of the rate.
    const auto end = t.replies > 0 ? last_heard : clock_type::now();
    t.seconds = std::chrono::duration<double>(end - start).count();
    return t;
}

void usage() {
    std::fprintf(stderr,
                 "usage: udpload [-n COUNT] [-t SECONDS] [-w WINDOW] [-s SOURCES [-a FIRST]] HOST "
                 "PORT\n");
}

bool parse_options(int argc, char** argv, options& o) {
    for (int c; (c = getopt(argc, argv, "n:t:w:s:a:")) != -1;) {
        std::optional<long> v;
        switch (c) {
        case 's':
            v = bench::parse_number(optarg, 1, 1'000'000);
            if (v) o.sources = *v;
            break;
        case 'a': {
            in_addr a{};
            if (inet_pton(AF_INET, optarg, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) {
                o.first_source = ntohl(a.s_addr);
                v = 0;
            }
            break;
        }
        case 'n':
            v = bench::parse_number(optarg, 1, 10'000'000);
            if (v) o.count = *v;
            break;
        case 't':
            v = bench::parse_number(optarg, 1, 60);
            if (v) o.seconds = *v;
            break;
        case 'w':
            v = bench::parse_number(optarg, 1, 1024);
            if (v) o.window = *v;
            break;
        default:
            return false;
        }
        if (!v) {
            std::fprintf(stderr, "udpload: bad value for -%c: %s\n", c, optarg);
            return false;
        }
    }
    if (argc - optind != 2) return false;
    o.host = argv[optind];
    o.port = argv[optind + 1];
    return true;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        usage();
        return 2;
    }
    const auto server = bench::parse_address(o.host, o.port);
    if (!server) {
        std::fprintf(stderr, "udpload: not a numeric address and port: %s %s\n", o.host, o.port);
        return 2;
    }
    if (o.sources > 0 && (server->family() != AF_INET ||
                          o.first_source + static_cast<uint64_t>(o.sources) > 0x80000000u)) {
        std::fprintf(stderr, "udpload: -s needs an IPv4 server and sources within 127/8\n");
        return 2;
    }
    bench::unique_fd fd(socket(server->family(), SOCK_DGRAM, 0));
    // Spread sources: unconnected, bound to any address, so that replies to
    // every source address come back here.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    const bool ready =
        fd.valid() &&
        (o.sources > 0 ? bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0
                       : connect(fd.get(), server->sa(), server->len) == 0);
    if (!ready) {
        std::perror("udpload: socket");
        return 1;
    }
    const tally t = run(fd.get(), o, *server);
    const double rate = t.seconds > 0 ? t.replies / t.seconds : 0;
    std::printf("sent=%ld replies=%ld server_replies=%ld kod=%ld lost=%ld stalls=%ld "
                "seconds=%.3f rate=%.0f\n",
                t.sent, t.replies, t.server_replies, t.kod, t.lost, t.stalls, t.seconds, rate);
    if (t.replies == 0)
        std::printf("udpload: no replies from %s port %s\n", o.host, o.port);
    else if (t.timed_out)
        std::printf("udpload: stopped after %ld s\n", o.seconds);
    return 0;
}
