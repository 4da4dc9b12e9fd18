// The query programs' host lookups: numeric addresses in the family asked
// for, names, the NTP port, and refusals.
#include "quor/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

sockaddr_u first_of(addrinfo* ai) {
    sockaddr_u a{};
    std::memcpy(&a, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof a));
    return a;
}

TEST(HostLookup, QueryHostNumericFirstInTheFamilyAskedFor) {
    addrinfo* ai = nullptr;
    ASSERT_EQ(lookup_query_host("127.0.0.1", AF_UNSPEC, &ai), 0);
    sockaddr_u a = first_of(ai);
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohs(a.sa4.sin_port), 123);
    EXPECT_EQ(ai->ai_canonname, nullptr); // numeric: no canonical name
    freeaddrinfo(ai);
    ASSERT_EQ(lookup_query_host("::1", AF_INET6, &ai), 0);
    EXPECT_EQ(first_of(ai).sa.sa_family, AF_INET6);
    freeaddrinfo(ai);
    EXPECT_NE(lookup_query_host("127.0.0.1", AF_INET6, &ai), 0);
    EXPECT_NE(lookup_query_host("no-such-host.invalid", AF_UNSPEC, &ai), 0);
}

TEST(HostLookup, AddressArguments) {
    sockaddr_u a{};
    std::string canon = "stale";
    ASSERT_TRUE(lookup_address_arg("192.0.2.5", &a, &canon));
    EXPECT_EQ(ntohl(a.sa4.sin_addr.s_addr), 0xc0000205u);
    EXPECT_EQ(ntohs(a.sa4.sin_port), 123);
    EXPECT_EQ(canon, "");
    ASSERT_TRUE(lookup_address_arg("[2001:db8::1]:4123", &a));
    EXPECT_EQ(a.sa.sa_family, AF_INET6);
    EXPECT_EQ(ntohs(a.sa6.sin6_port), 4123);
    EXPECT_FALSE(lookup_address_arg("no-such-host.invalid", &a));
    // A text of 80 characters or more is never taken as a number.
    EXPECT_FALSE(lookup_address_arg(std::string(90, '1').c_str(), &a));
}

} // namespace
