/*
 * Checks how an address is judged before the daemon uses it: listen on it, ignore it or drop its
 * packets. The interface tests fill a global rule list through add_nic_rule and then ask
 * interface_action about a name, an address and flags. The fixture empties that list around each
 * test, because a rule left behind would change the next answer. The other tests cover the address
 * helpers, which parse text, compare subnets and recognise wildcard addresses. Only the zone test
 * looks up a real interface, lo.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>

#include "ntp_io.h"
#include "quord.h"
#include "test_addresses.h"

namespace {

class NicRules : public ::testing::Test {
  protected:
    // The rule list and listen_to_virtual_ips are globals, so both are put back before and after
    // each test.
    void SetUp() override {
        init_nic_rules();
        listen_to_virtual_ips = 1;
    }
    void TearDown() override {
        init_nic_rules();
        listen_to_virtual_ips = 1;
    }
};

TEST_F(NicRules, DefaultsWithoutRules) {
    const sockaddr_u v4 = testaddr::parse("192.0.2.1");
    const sockaddr_u lo = testaddr::parse("127.0.0.1");
    const sockaddr_u wild = testaddr::parse("0.0.0.0");
    const sockaddr_u wild6 = testaddr::parse("::");
    EXPECT_EQ(interface_action("eth0", &v4, EP_UP), ACTION_LISTEN);
    EXPECT_EQ(interface_action("lo", &lo, EP_UP | EP_LOOPBACK), ACTION_LISTEN);
    EXPECT_EQ(interface_action(nullptr, &wild, 0), ACTION_DROP);
    EXPECT_EQ(interface_action(nullptr, &wild6, 0), ACTION_DROP);
    EXPECT_EQ(interface_action("eth0:1", &v4, EP_UP), ACTION_LISTEN);
    // Both calls below use the same address and flags. Only the colon in "eth0:1" marks a virtual
    // interface, so the switch changes that answer alone.
    listen_to_virtual_ips = 0;
    EXPECT_EQ(interface_action("eth0:1", &v4, EP_UP), ACTION_IGNORE);
    EXPECT_EQ(interface_action("eth0", &v4, EP_UP), ACTION_LISTEN);
}

TEST_F(NicRules, OneNameRuleIgnoresOthersButKeepsLoopbackAndWildcard) {
    // One name rule turns the default for other ordinary interfaces from listen to ignore, while
    // loopback and wildcard addresses keep the answers they have without rules.
    add_nic_rule(MATCH_IFNAME, "ETH1", -1, ACTION_LISTEN);
    const sockaddr_u v4 = testaddr::parse("192.0.2.1");
    const sockaddr_u lo = testaddr::parse("127.0.0.1");
    const sockaddr_u wild = testaddr::parse("0.0.0.0");
    EXPECT_EQ(interface_action("eth1", &v4, EP_UP), ACTION_LISTEN); // case does not matter
    EXPECT_EQ(interface_action("eth0", &v4, EP_UP), ACTION_IGNORE);
    EXPECT_EQ(interface_action("lo", &lo, EP_UP | EP_LOOPBACK), ACTION_LISTEN);
    EXPECT_EQ(interface_action(nullptr, &wild, 0), ACTION_DROP);
}

TEST_F(NicRules, VirtualInterfaceIsIgnoredUnlessARuleNamesIt) {
    listen_to_virtual_ips = 0;
    // A rule must give the full virtual name to override the switch: "eth0:1" is let in, its
    // sibling "eth0:2" is not.
    add_nic_rule(MATCH_IFNAME, "eth0:1", -1, ACTION_LISTEN);
    const sockaddr_u v4 = testaddr::parse("192.0.2.1");
    EXPECT_EQ(interface_action("eth0:1", &v4, EP_UP), ACTION_LISTEN);
    EXPECT_EQ(interface_action("eth0:2", &v4, EP_UP), ACTION_IGNORE);
}

TEST_F(NicRules, NewestRuleWins) {
    add_nic_rule(MATCH_IFNAME, "eth0", -1, ACTION_LISTEN);
    // Both rules match eth0, so the drop expected below shows that the rule added last is the one
    // that counts.
    add_nic_rule(MATCH_ALL, nullptr, -1, ACTION_DROP);
    const sockaddr_u v4 = testaddr::parse("192.0.2.1");
    const sockaddr_u lo = testaddr::parse("127.0.0.1");
    const sockaddr_u wild = testaddr::parse("0.0.0.0");
    EXPECT_EQ(interface_action("eth0", &v4, EP_UP), ACTION_DROP);
    // "all" leaves loopback and wildcard addresses to the older rules.
    EXPECT_EQ(interface_action("lo", &lo, EP_UP | EP_LOOPBACK), ACTION_LISTEN);
    EXPECT_EQ(interface_action(nullptr, &wild, 0), ACTION_DROP);
}

TEST_F(NicRules, ClassesByFamilyWildcardAndAddress) {
    struct Case {
        int match_class;
        const char* text;
        int prefixlen;
        const char* candidate;
        bool matches;
    };
    const Case cases[] = {
        {MATCH_IPV4, nullptr, -1, "192.0.2.1", true},
        {MATCH_IPV4, nullptr, -1, "2001:db8::1", false},
        {MATCH_IPV6, nullptr, -1, "2001:db8::1", true},
        {MATCH_IPV6, nullptr, -1, "192.0.2.1", false},
        {MATCH_WILDCARD, nullptr, -1, "::", true},
        {MATCH_WILDCARD, nullptr, -1, "192.0.2.1", false},
        {MATCH_IFADDR, "192.0.2.1", -1, "192.0.2.1", true},
        {MATCH_IFADDR, "192.0.2.1", -1, "192.0.2.2", false},
        {MATCH_IFADDR, "192.0.2.0", 24, "192.0.2.200", true},
        {MATCH_IFADDR, "192.0.2.0", 25, "192.0.2.200", false},
        {MATCH_IFADDR, "2001:db8::", 32, "2001:db8:1::5", true},
        {MATCH_IFADDR, "2001:db8::1", -1, "2001:db8::1", true},
    };
    for (const Case& c : cases) {
        // Each case needs an empty list, or the rule of an earlier case could match instead.
        init_nic_rules();
        add_nic_rule(c.match_class, c.text, c.prefixlen, ACTION_DROP);
        const sockaddr_u cand = testaddr::parse(c.candidate);
        // A missed rule still counts as a rule being present, so an ordinary address that matches
        // nothing is ignored and not listened on.
        const int want = c.matches                 ? ACTION_DROP
                         : is_wildcard_addr(&cand) ? ACTION_DROP
                                                   : ACTION_IGNORE;
        EXPECT_EQ(interface_action("eth0", &cand, EP_UP), want)
            << c.match_class << " " << (c.text ? c.text : "-") << " " << c.candidate;
    }
}

TEST(IsIpAddress, AcceptsAndRefuses) {
    struct Case {
        std::string text;
        uint16_t af;
        int ok;
        int family;
    };
    // The family asked for must agree with the text unless it is AF_UNSPEC. Brackets must be
    // closed, and overlong text must be refused, not cut to fit.
    const Case cases[] = {
        {"192.0.2.1", AF_UNSPEC, 1, AF_INET},
        {"192.0.2.1", AF_INET, 1, AF_INET},
        {"192.0.2.1", AF_INET6, 0, 0},
        {"::1", AF_UNSPEC, 1, AF_INET6},
        {"::1", AF_INET, 0, 0},
        {"[::1]", AF_UNSPEC, 1, AF_INET6},
        {"[::1]:123", AF_UNSPEC, 1, AF_INET6},
        {"[::1", AF_UNSPEC, 0, 0},
        {"[", AF_UNSPEC, 0, 0},
        {"eth0", AF_UNSPEC, 0, 0},
        {"", AF_UNSPEC, 0, 0},
        {"1.2.3", AF_INET, 0, 0},
        {std::string(127, '1'), AF_UNSPEC, 0, 0},
        {std::string(200, ':'), AF_UNSPEC, 0, 0},
    };
    for (const Case& c : cases) {
        sockaddr_u a;
        EXPECT_EQ(is_ip_address(c.text.c_str(), c.af, &a), c.ok) << c.text;
        // The address is looked at only after success. Its port must be 0 even for "[::1]:123", so
        // the port in the text is accepted but not stored.
        if (c.ok) {
            EXPECT_EQ(a.sa.sa_family, c.family) << c.text;
            EXPECT_EQ(a.sa4.sin_port, 0) << c.text;
        }
    }
}

TEST(IsIpAddress, ZoneGivesScope) {
    sockaddr_u a;
    ASSERT_EQ(is_ip_address("fe80::1%lo", AF_UNSPEC, &a), 1);
    // The index of lo is looked up, not assumed; the second address gives its zone as a number,
    // which becomes the scope directly.
    EXPECT_EQ(a.sa6.sin6_scope_id, if_nametoindex("lo"));
    ASSERT_EQ(is_ip_address("[fe80::1%1]", AF_INET6, &a), 1);
    EXPECT_EQ(a.sa6.sin6_scope_id, 1U);
}

TEST(AddrSameSubnet, ComparesUnderEqualMasks) {
    // Addresses a and b share their first 24 bits; c differs in the third octet, 3 against 2, and
    // so joins a only under the 16-bit mask.
    const sockaddr_u a = testaddr::parse("192.0.2.1");
    const sockaddr_u b = testaddr::parse("192.0.2.77");
    const sockaddr_u c = testaddr::parse("192.0.3.1");
    const sockaddr_u m24 = testaddr::parse("255.255.255.0");
    const sockaddr_u m16 = testaddr::parse("255.255.0.0");
    EXPECT_TRUE(addr_samesubnet(&a, &m24, &b, &m24));
    EXPECT_FALSE(addr_samesubnet(&a, &m24, &c, &m24));
    EXPECT_TRUE(addr_samesubnet(&a, &m16, &c, &m16));
    EXPECT_FALSE(addr_samesubnet(&a, &m24, &b, &m16)); // masks differ
    const sockaddr_u x = testaddr::parse("2001:db8:0:1::1");
    const sockaddr_u y = testaddr::parse("2001:db8:0:1::2");
    const sockaddr_u z = testaddr::parse("2001:db8:0:2::1");
    const sockaddr_u m64 = testaddr::parse("ffff:ffff:ffff:ffff::");
    EXPECT_TRUE(addr_samesubnet(&x, &m64, &y, &m64));
    EXPECT_FALSE(addr_samesubnet(&x, &m64, &z, &m64));
}

TEST(ActionText, NamesEachAction) {
    EXPECT_STREQ(action_text(ACTION_LISTEN), "listen");
    EXPECT_STREQ(action_text(ACTION_IGNORE), "ignore");
    EXPECT_STREQ(action_text(ACTION_DROP), "drop");
    // A value outside the three actions must end the process. EXPECT_DEATH runs the call in a
    // child process, so the test program itself goes on.
    EXPECT_DEATH(action_text(7), "");
}

TEST(WildcardAddr, OnlyTheUnspecifiedAddresses) {
    for (const char* text : {"0.0.0.0", "::"}) {
        const sockaddr_u a = testaddr::parse(text);
        EXPECT_TRUE(is_wildcard_addr(&a)) << text;
    }
    for (const char* text : {"127.0.0.1", "::1", "0.0.0.1"}) {
        const sockaddr_u a = testaddr::parse(text);
        EXPECT_FALSE(is_wildcard_addr(&a)) << text;
    }
}

} // namespace
