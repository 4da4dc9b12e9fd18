// Private (mode-7) replies for 1,000 associations beside plain NTP replies:
// the peer list (request 0, 15 items a packet) and the peer information
// (request 2, one 280-octet item a packet) of 1,000 configured
// associations, and 1,000 client requests answered by reception, all in one
// process and every reply sent through a real UDP socket on loopback. Each
// figure is replies per second, the median of several rounds in which the
// three loads take turns; the ratios are mode 7 against plain NTP (aim at
// least 0.5).
#include <arpa/inet.h>
#include <openssl/obj_mac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/support/priv_request.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "private_requests.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"

namespace {

constexpr int ASSOCIATIONS = 1000;
constexpr int ROUNDS = 9;
constexpr double AIM = 0.5;

int sink_fd = -1; // bound, never read: the kernel drops what overflows it
int send_fd = -1; // connected to the sink
unsigned long replies = 0;

void send_reply(const sockaddr_u*, interface*, int, const void* pkt, int len) {
    if (send(send_fd, pkt, static_cast<std::size_t>(len), MSG_DONTWAIT) == len) ++replies;
}

bool open_sockets() {
    sink_fd = socket(AF_INET, SOCK_DGRAM, 0);
    send_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    return sink_fd >= 0 && send_fd >= 0 &&
           bind(sink_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           getsockname(sink_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
           connect(send_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

sockaddr_u v4(uint32_t addr, uint16_t port) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(port);
    a.sa4.sin_addr.s_addr = htonl(addr);
    return a;
}

struct load {
    const char* name;
    std::vector<std::vector<uint8_t>> requests;
    std::vector<double> rates;
};

// Replies per second for one pass over the load's requests.
double run(const load& l, recvbuf& rb, void (*handle)(recvbuf*)) {
    replies = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& r : l.requests) {
        std::memcpy(rb.recv_buffer, r.data(), r.size());
        rb.recv_length = static_cast<int>(r.size());
        get_systime(&rb.recv_time);
        handle(&rb);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    return s > 0 ? static_cast<double>(replies) / s : 0;
}

void handle_private(recvbuf* rb) {
    process_private(rb, 1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main() {
    syslogit = 0;
    syslog_file = std::fopen("/dev/null", "w");
    if (!open_sockets()) {
        std::perror("bench_mode7: sockets");
        return 1;
    }
    init_systime();
    init_auth();
    init_restrict();
    init_mon();
    init_peer();
    init_request();
    ntp_mode7 = 1;
    priv_sendpkt = send_reply;
    proto_sendpkt = send_reply;

    interface* ep = new_interface(nullptr);
    ep->fd = ep->bfd = -1;
    ep->sin = v4(INADDR_LOOPBACK, 123);
    ep->family = AF_INET;
    ep->flags = EP_UP | EP_LOOPBACK;
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);

    // 1,000 associations, 10.1.0.1 onwards.
    std::vector<uint32_t> addrs;
    for (int i = 0; i < ASSOCIATIONS; ++i) {
        const uint32_t a = 0x0a010001u + static_cast<uint32_t>(i);
        const sockaddr_u s = v4(a, 123);
        if (peer_config(&s, nullptr, ep, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr) == nullptr) {
            std::printf("bench_mode7: association %d not made\n", i);
            return 1;
        }
        addrs.push_back(a);
    }

    // Peer list: 67 packets a request, 15 requests (about 1,000 packets).
    load list{"peer list (mode 7, request 0)", {}, {}};
    for (int i = 0; i < 15; ++i)
        list.requests.push_back(privtest::request(REQ_PEER_LIST));
    // Peer information: 66 items a request (as many as a datagram holds),
    // every association once.
    load info{"peer info (mode 7, request 2)", {}, {}};
    constexpr unsigned PER_REQUEST = 66;
    for (std::size_t i = 0; i < addrs.size(); i += PER_REQUEST) {
        std::vector<uint8_t> items;
        unsigned n = 0;
        for (std::size_t j = i; j < addrs.size() && n < PER_REQUEST; ++j, ++n) {
            std::vector<uint8_t> one(peer_list_item::size);
            priv_encode(peer_list_item{addrs[j], 123}, priv_form::current, one);
            items.insert(items.end(), one.begin(), one.end());
        }
        info.requests.push_back(
            privtest::request(REQ_PEER_INFO, IMPL_CURRENT, n, peer_list_item::size, items));
    }
    // Plain NTP: 1,000 client requests.
    load plain{"plain NTP (mode 3)", {}, {}};
    for (int i = 0; i < ASSOCIATIONS; ++i) {
        std::vector<uint8_t> r(LEN_PKT_NOMAC, 0);
        r[0] = PKT_LI_VN_MODE(LEAP_NOWARNING, NTP_VERSION, MODE_CLIENT);
        put_be32(r, 40, 0xe8000000u + static_cast<uint32_t>(i)); // transmit time stamp
        plain.requests.push_back(r);
    }

    auto rb = std::make_unique<recvbuf>();
    rb->recv_srcadr = v4(INADDR_LOOPBACK + 1, 40000);
    rb->dstadr = ep;
    for (int round = 0; round < ROUNDS; ++round) {
        plain.rates.push_back(run(plain, *rb, receive));
        list.rates.push_back(run(list, *rb, handle_private));
        info.rates.push_back(run(info, *rb, handle_private));
    }
    const double base = median(plain.rates);
    std::printf("%s: %.0f replies/s\n", plain.name, base);
    bool ok = base > 0;
    for (const load* l : {&list, &info}) {
        const double rate = median(l->rates);
        const double ratio = base > 0 ? rate / base : 0;
        std::printf("%s: %.0f replies/s, ratio to plain NTP %.2f (aim >= %.1f: %s)\n", l->name,
                    rate, ratio, AIM, ratio >= AIM ? "met" : "MISSED");
    }
    while (peer_list != nullptr)
        unpeer(peer_list);
    close(sink_fd);
    close(send_fd);
    return ok ? 0 : 1;
}
