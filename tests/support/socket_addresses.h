// Socket addresses from numeric text, for the unit tests of every folder
// (port 4000 unless given). A text that is no address of the family fails
// the test that gave it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>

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

// Either family: IPv6 when the text has a colon.
inline sockaddr_u addr46(const char* text, uint16_t port = 4000) {
    for (const char* c = text; *c != '\0'; ++c)
        if (*c == ':') return addr6(text, port);
    return addr4(text, port);
}

} // namespace testaddr
