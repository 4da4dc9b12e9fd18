// Socket addresses from numeric text, for the restriction, MRU, endpoint
// and interface-rule tests (port 4000 unless given; parse: port 0).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "ntp_io.h"
#include "quor/sockaddr.h"

namespace testaddr {

inline sockaddr_u addr4(const char* text, uint16_t port = 4000) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sa4.sin_addr), 1) << text;
    return a;
}

inline sockaddr_u addr6(const char* text, uint16_t port = 4000, uint32_t scope = 0) {
    sockaddr_u a{};
    a.sa6.sin6_family = AF_INET6;
    a.sa6.sin6_port = htons(port);
    a.sa6.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sa6.sin6_addr), 1) << text;
    return a;
}

// Either family, read as the daemon reads a numeric address (port 0).
inline sockaddr_u parse(const char* text) {
    sockaddr_u a{};
    EXPECT_EQ(is_ip_address(text, AF_UNSPEC, &a), 1) << text;
    return a;
}

} // namespace testaddr
