/*
 * Checks decodenetnum, which turns a numeric IPv4 or IPv6 address with an optional port into a
 * socket address. One table covers accepted and refused spellings; accepted results are turned
 * back into text and compared along with port and scope, while refused ones must leave the output
 * as it was. Separate tests cover the length limit, a scope given as an interface name, and null
 * text.
 */
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <string>

namespace {

struct NetCase {
    // A std::string, not a pointer, so that a row can hold a NUL in its middle; c_str() then shows
    // the callee only the part before it.
    std::string text;
    bool ok;
    int family;
    const char* addr; // numeric text of the address
    uint16_t port;
    uint32_t scope;
};

// A missing or empty port gives 123. An IPv6 address needs brackets to carry a port, since its own
// colons would make the end of the address ambiguous. A scope after % is a number here and ends up
// in sin6_scope_id.
TEST(Decodenetnum, AcceptsNumericAddressesWithOptionalPort) {
    const NetCase cases[] = {
        {"192.0.2.1", true, AF_INET, "192.0.2.1", 123, 0},
        {"192.0.2.1:1234", true, AF_INET, "192.0.2.1", 1234, 0},
        {"192.0.2.1:0", true, AF_INET, "192.0.2.1", 0, 0},
        {"192.0.2.1:65535", true, AF_INET, "192.0.2.1", 65535, 0},
        {"192.0.2.1:", true, AF_INET, "192.0.2.1", 123, 0},
        {"[192.0.2.1]:99", true, AF_INET, "192.0.2.1", 99, 0},
        {"2001:db8::1", true, AF_INET6, "2001:db8::1", 123, 0},
        {"[2001:db8::1]:123", true, AF_INET6, "2001:db8::1", 123, 0},
        {"[2001:db8::1]:4460", true, AF_INET6, "2001:db8::1", 4460, 0},
        {"[2001:db8::1]", true, AF_INET6, "2001:db8::1", 123, 0},
        {"[2001:db8::1]:", true, AF_INET6, "2001:db8::1", 123, 0},
        {"[2001:db8::1", true, AF_INET6, "2001:db8::1", 123, 0}, // no ']': address to the end
        {"::", true, AF_INET6, "::", 123, 0},
        {"fe80::1%7", true, AF_INET6, "fe80::1", 123, 7},
        {"[fe80::1%7]:5000", true, AF_INET6, "fe80::1", 5000, 7},
        {"host.example", false, 0, nullptr, 0, 0}, // numeric only
        {"", false, 0, nullptr, 0, 0},
        {"[", false, 0, nullptr, 0, 0},
        {"[]", false, 0, nullptr, 0, 0},
        {"[]:123", false, 0, nullptr, 0, 0},
        {":123", false, 0, nullptr, 0, 0},
        {"192.0.2.256", false, 0, nullptr, 0, 0},
        {"192.0.2.1 ", false, 0, nullptr, 0, 0},
        {"192.0.2.1:65536", false, 0, nullptr, 0, 0},
        {"192.0.2.1:-1", false, 0, nullptr, 0, 0},
        {"192.0.2.1:+1", false, 0, nullptr, 0, 0},
        {"192.0.2.1:12ab", false, 0, nullptr, 0, 0},
        {"192.0.2.1:ntp", false, 0, nullptr, 0, 0},
        {"192.0.2.1:0000000000123", false, 0, nullptr, 0, 0},
        {"[2001:db8::1]x", false, 0, nullptr, 0, 0},
        {"[2001:db8::1]]:123", false, 0, nullptr, 0, 0},
        {"[2001:db8::1]:12:34", false, 0, nullptr, 0, 0},
        {"2001:db8::1]:123", false, 0, nullptr, 0, 0},
        {"2001:db8::1:123:", false, 0, nullptr, 0, 0},
        {"fe80::1%no-such-interface", false, 0, nullptr, 0, 0},
        {"fe80::1%", false, 0, nullptr, 0, 0},
        {std::string("192.0.2.1\0:99", 13), true, AF_INET, "192.0.2.1", 123, 0}, // stops at NUL
        // Text of 80 characters or more is refused before anything is copied.
        {"[2001:db8::1]:" + std::string(66, '1'), false, 0, nullptr, 0, 0},
        {std::string(100000, '1'), false, 0, nullptr, 0, 0},
    };
    for (const NetCase& c : cases) {
        // Cut to 40 characters because one row is 100000 long.
        SCOPED_TRACE("\"" + c.text.substr(0, 40) + "\"");
        sockaddr_u out;
        // The pattern makes a partial write visible: after a refusal all octets must still equal
        // the copy in before.
        std::memset(&out, 0xA5, sizeof(out));
        sockaddr_u before = out;
        ASSERT_EQ(decodenetnum(c.text.c_str(), &out), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0) << "output untouched";
            continue;
        }
        ASSERT_EQ(out.sa.sa_family, c.family);
        char text[INET6_ADDRSTRLEN];
        const void* raw = c.family == AF_INET ? static_cast<const void*>(&out.sa4.sin_addr)
                                              : static_cast<const void*>(&out.sa6.sin6_addr);
        // Comparing text avoids spelling out the address octets for either family.
        ASSERT_NE(inet_ntop(c.family, raw, text, sizeof(text)), nullptr);
        EXPECT_STREQ(text, c.addr);
        // The port sits at the same offset in both address structures, so sin_port serves for IPv6
        // too.
        EXPECT_EQ(ntohs(out.sa4.sin_port), c.port);
        if (c.family == AF_INET6) {
            EXPECT_EQ(out.sa6.sin6_scope_id, c.scope);
        }
    }
}

TEST(Decodenetnum, RefusesTextOf80CharactersOrMore) {
    // A numeric IPv4 address may carry leading zeros, so length alone decides.
    const std::string fits = std::string(78, '0') + "1";
    // Same address with one more leading zero: 80 characters instead of 79.
    const std::string too_long = "0" + fits;
    sockaddr_u out;
    ASSERT_EQ(fits.size(), 79u);
    EXPECT_EQ(decodenetnum(fits.c_str(), &out), 1);
    EXPECT_EQ(decodenetnum(too_long.c_str(), &out), 0);
}

TEST(Decodenetnum, ScopeByInterfaceName) {
    unsigned int lo = if_nametoindex("lo");
    // if_nametoindex gives 0 for an unknown name, so the test is skipped where the interface isn't
    // called lo.
    if (lo == 0) {
        GTEST_SKIP() << "no loopback interface";
    }
    sockaddr_u out;
    ASSERT_EQ(decodenetnum("[fe80::1%lo]:123", &out), 1);
    EXPECT_EQ(out.sa6.sin6_scope_id, lo);
}

} // namespace

namespace {

// The call runs in a child process, whose abort doesn't end the test run. The match is on the
// assertion's own text, so rewording that condition breaks this test.
TEST(DecodenetnumDeathTest, NullTextIsAnAssertion) {
    sockaddr_u out;
    EXPECT_DEATH(decodenetnum(nullptr, &out), "num != nullptr");
}

} // namespace
