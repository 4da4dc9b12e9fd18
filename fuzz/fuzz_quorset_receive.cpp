// Feeds arbitrary datagrams to quorset's reply handling with a fixed
// server list: a unicast server 127.0.0.2 and a multicast server 224.0.1.1,
// both waiting for the answer to a request with a known transmit time
// stamp. The first byte picks the sender (bit 0: the unicast server, else
// a stranger 127.0.0.16-31 by the high bits), the source port (bit 2: 1234
// instead of 123) and whether replies must carry a MAC (bit 1); the rest
// is the datagram. Then the filter and the selection run over the result.
#include <arpa/inet.h>
#include <openssl/obj_mac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fixed_clock.h"
#include "fuzz_key.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quorset.h"

namespace {

// The transmit time stamp of the requests the replies answer.
constexpr lfp kAsked{0xE8000000u, 0x12345678u};

FixedClock clk;
recvbuf rb;

void drop_request(const sockaddr_u*, std::span<const uint8_t>) {}

sockaddr_u v4(uint32_t host, uint16_t port) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(port);
    a.sa4.sin_addr.s_addr = htonl(host);
    return a;
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&clk);
    init_systime();
    init_auth();
    install_fuzz_key(1);
}

void fresh_servers(bool authenticate) {
    quorset::init_quorset();
    quorset::packet_sender = drop_request;
    quorset::opts.sys_authenticate = authenticate ? 1 : 0;
    quorset::opts.sys_authkey = 1;
    for (uint32_t host : {0x7F000002u, 0xE0000101u}) {
        const sockaddr_u a = v4(host, 123);
        quorset::server_rec* s = quorset::add_server_record(&a);
        s->xmt = kAsked;
        s->xmtcnt = 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    set_up_once();
    fresh_servers((data[0] & 2) != 0);
    const uint16_t port = (data[0] & 4) ? 1234 : 123;
    rb = recvbuf{};
    rb.recv_srcadr = (data[0] & 1) ? v4(0x7F000002u, port) : v4(0x7F000010u + (data[0] >> 4), port);
    rb.recv_time = lfp{kAsked.seconds + 1, 0};
    const size_t len = size - 1 < RX_BUFF_SIZE ? size - 1 : RX_BUFF_SIZE;
    if (len > 0) std::memcpy(rb.recv_buffer, data + 1, len);
    rb.recv_length = static_cast<int>(len);
    quorset::receive(&rb);
    for (const auto& s : quorset::run.sys_servers)
        quorset::clock_filter(*s);
    (void)quorset::clock_select();
    return 0;
}
