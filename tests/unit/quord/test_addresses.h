// Socket addresses from numeric text, for the restriction, MRU, endpoint
// and interface-rule tests: those of every folder (socket_addresses.h, port
// 4000 unless given), and parse, as the daemon reads one (port 0).
#pragma once

#include <gtest/gtest.h>

#include "ntp_io.h"
#include "quor/sockaddr.h"
#include "socket_addresses.h"

namespace testaddr {

// Either family, read as the daemon reads a numeric address (port 0).
inline sockaddr_u parse(const char* text) {
    sockaddr_u a{};
    EXPECT_EQ(is_ip_address(text, AF_UNSPEC, &a), 1) << text;
    return a;
}

} // namespace testaddr
