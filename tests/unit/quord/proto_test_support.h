// Shared pieces of the transmit and receive tests: the octets of a
// datagram, sends caught where they would leave, an endpoint, a trusted
// key, a restricted host and the receive path reset.
#pragma once

#include <openssl/obj_mac.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "quor/authkeys.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"
#include "quor/systime.h"
#include "quor/wire_bytes.h"
#include "test_addresses.h"

namespace prototest {

// What the protocol sent, in order; a fixture sets proto_sendpkt to
// catch_send and clears this.
struct Sent {
    sockaddr_u dest;
    interface* ep;
    int ttl;
    std::vector<uint8_t> data;
};
inline std::vector<Sent> sent;

inline void catch_send(const sockaddr_u* dest, interface* ep, int ttl, const void* p, int len) {
    const auto* b = static_cast<const uint8_t*>(p);
    sent.push_back({*dest, ep, ttl, std::vector<uint8_t>(b, b + len)});
}

// An IPv4 endpoint on ADDR PORT with FLAGS (up), on socket FD (none).
inline interface test_endpoint(const char* addr, uint16_t port, int fd = -1,
                               uint32_t flags = EP_UP) {
    interface ep {};
    ep.fd = fd;
    ep.bfd = -1;
    ep.sin = testaddr::addr4(addr, port);
    ep.family = AF_INET;
    ep.flags = flags;
    return ep;
}

// KEY becomes a trusted MD5 key with SECRET.
template <std::size_t N> void trust_md5_key(keyid_t key, const char (&secret)[N]) {
    MD5auth_setkey(key, NID_md5, reinterpret_cast<const uint8_t*>(secret), static_cast<int>(N - 1));
    authtrust(key, 1);
}

// Every module reception passes through, back at its start.
inline void reset_receive_path() {
    init_systime();
    init_endpoints();
    init_peer();
    init_receive_counters();
    init_restrict();
    init_mon();
    init_auth();
}

// Adds FLAGS to the restrictions of the one host ADDR.
inline void restrict_host(const char* addr, uint16_t flags) {
    sockaddr_u a = testaddr::addr4(addr, 0);
    sockaddr_u m = testaddr::addr4("255.255.255.255", 0);
    hack_restrict(RESTRICT_ADD_FLAGS, &a, &m, 0, flags, 0);
}

} // namespace prototest
