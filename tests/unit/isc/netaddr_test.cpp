/*
 * Checks address values: prefix comparison, mask conversion, address classes, conversion from
 * socket addresses and output as text. addr() builds the inputs from text, choosing the family by
 * what parses. Results are compared as numbers: 0 is success, 19 a full buffer, 25 a general
 * failure, 27 an unsupported family, 37 a mask with gaps and 41 a prefix longer than the address.
 */
#include <isc/netaddr.h>

#include <isc/buffer.h>
#include <quor/sockaddr.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

// Tries IPv4 first and falls back to IPv6. The zone is ignored for IPv4, because
// isc_netaddr_setzone aborts on that family.
isc_netaddr_t addr(const char* text, uint32_t zone = 0) {
    isc_netaddr_t na;
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        isc_netaddr_fromin(&na, &a4);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &a6), 1) << text;
        isc_netaddr_fromin6(&na, &a6);
        isc_netaddr_setzone(&na, zone);
    }
    return na;
}

TEST(NetaddrEqprefix, PrefixesAndZones) {
    struct Case {
        const char* a;
        uint32_t za;
        const char* b;
        uint32_t zb;
        unsigned len;
        bool equal;
    };
    // 7 and 200 differ in the top bit of the last octet, so 24 bits match and 25 do not; 10 and 11
    // differ in the eighth bit, so 7 bits match and 8 do not. A length beyond the address counts
    // as its full width, 32 or 128. Length 0 still requires the same family.
    const Case cases[] = {
        {"192.168.1.7", 0, "192.168.1.200", 0, 24, true},
        {"192.168.1.7", 0, "192.168.1.200", 0, 25, false},
        {"192.168.1.7", 0, "192.168.1.7", 0, 40, true}, // clamped to 32
        {"192.168.1.7", 0, "192.168.1.8", 0, 40, false},
        {"10.0.0.1", 0, "11.0.0.1", 0, 0, true},
        {"10.0.0.1", 0, "11.0.0.1", 0, 7, true},
        {"10.0.0.1", 0, "11.0.0.1", 0, 8, false},
        {"fe80::1", 2, "fe80::1", 0, 128, true}, // zone 0 in b matches any
        {"fe80::1", 0, "fe80::1", 2, 128, false},
        {"fe80::1", 1, "fe80::1", 2, 128, false},
        {"2001:db8::1", 0, "2001:db8::ffff", 0, 64, true},
        {"2001:db8::1", 0, "2001:db8::ffff", 0, 300, false},
        {"2001:db8::1", 0, "192.0.2.1", 0, 0, false}, // families differ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b + "/" + std::to_string(c.len));
        isc_netaddr_t a = addr(c.a, c.za);
        isc_netaddr_t b = addr(c.b, c.zb);
        EXPECT_EQ(isc_netaddr_eqprefix(&a, &b, c.len), c.equal);
    }
}

TEST(NetaddrMaskToPrefixLen, ContiguousMasks) {
    struct Case {
        const char* mask;
        unsigned int result;
        unsigned len;
    };
    const Case cases[] = {
        {"255.255.255.0", 0, 24},
        {"255.255.254.0", 0, 23},
        {"255.0.255.0", 37, 0},
        {"255.0.0.255", 37, 0},
        {"0.0.0.0", 0, 0},
        {"255.255.255.255", 0, 32},
        {"255.255.255.254", 0, 31},
        {"ffff:ffff:ffff:ffff::", 0, 64},
        {"ffff:ffff:ffff:fffe:8000::", 37, 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        isc_netaddr_t m = addr(c.mask);
        // 999 is no possible length; finding it afterwards proves that a refused mask leaves the
        // output alone.
        unsigned len = 999;
        EXPECT_EQ(isc_netaddr_masktoprefixlen(&m, &len), c.result);
        EXPECT_EQ(len, c.result == 0 ? c.len : 999u);
    }
    isc_netaddr_t other{};
    other.family = AF_UNIX;
    unsigned len;
    EXPECT_EQ(isc_netaddr_masktoprefixlen(&other, &len), 27u);
}

TEST(NetaddrPrefixok, HostBitsBeyondThePrefix) {
    isc_netaddr_t net = addr("10.1.0.0");
    isc_netaddr_t host = addr("10.1.0.1");
    // The 128 in the third octet sets bit 17. The address is therefore fine as a /17 but has a
    // host bit set as a /16.
    isc_netaddr_t odd = addr("10.1.128.0");
    EXPECT_EQ(isc_netaddr_prefixok(&net, 16), 0u);
    EXPECT_EQ(isc_netaddr_prefixok(&host, 16), 25u);
    EXPECT_EQ(isc_netaddr_prefixok(&net, 33), 41u);
    EXPECT_EQ(isc_netaddr_prefixok(&odd, 17), 0u);
    EXPECT_EQ(isc_netaddr_prefixok(&odd, 16), 25u);
    isc_netaddr_t v6 = addr("2001:db8::");
    EXPECT_EQ(isc_netaddr_prefixok(&v6, 32), 0u);
    EXPECT_EQ(isc_netaddr_prefixok(&v6, 129), 41u);
    isc_netaddr_t other{};
    other.family = AF_UNIX;
    EXPECT_EQ(isc_netaddr_prefixok(&other, 0), 27u);
}

TEST(Netaddr, FromSockaddrEqualAndClasses) {
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    su.sa6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &su.sa6.sin6_addr);
    // The scope identifier has to become the zone, and equality takes the zone into account: zone
    // 4 and zone 5 of the same address differ.
    su.sa6.sin6_scope_id = 4;
    isc_netaddr_t na;
    isc_netaddr_fromsockaddr(&na, &su);
    EXPECT_EQ(na.family, unsigned(AF_INET6));
    EXPECT_EQ(isc_netaddr_getzone(&na), 4u);
    isc_netaddr_t same = addr("fe80::1", 4);
    isc_netaddr_t other_zone = addr("fe80::1", 5);
    EXPECT_TRUE(isc_netaddr_equal(&na, &same));
    EXPECT_FALSE(isc_netaddr_equal(&na, &other_zone));
    EXPECT_TRUE(isc_netaddr_islinklocal(&na));
    EXPECT_FALSE(isc_netaddr_issitelocal(&na));

    isc_netaddr_t site = addr("fec0::1");
    isc_netaddr_t mc6 = addr("ff02::1");
    isc_netaddr_t mc4 = addr("224.0.0.1");
    isc_netaddr_t exp4 = addr("240.0.0.1");
    isc_netaddr_t plain = addr("192.0.2.1");
    EXPECT_TRUE(isc_netaddr_issitelocal(&site));
    EXPECT_TRUE(isc_netaddr_ismulticast(&mc6));
    EXPECT_TRUE(isc_netaddr_ismulticast(&mc4));
    EXPECT_FALSE(isc_netaddr_ismulticast(&plain));
    EXPECT_TRUE(isc_netaddr_isexperimental(&exp4));
    EXPECT_FALSE(isc_netaddr_isexperimental(&mc4));
    EXPECT_FALSE(isc_netaddr_islinklocal(&plain));

    isc_netaddr_t any;
    isc_netaddr_any(&any);
    EXPECT_EQ(any.family, unsigned(AF_INET));
    EXPECT_EQ(any.type.in.s_addr, 0u);
    isc_netaddr_any6(&any);
    EXPECT_EQ(any.family, unsigned(AF_INET6));
    EXPECT_EQ(isc_netaddr_frompath(&any, "/tmp/x"), 27u);
}

// The IPv4 address is the last four octets of the ::ffff: form.
TEST(Netaddr, FromV4Mapped) {
    isc_netaddr_t mapped = addr("::ffff:192.0.2.9");
    isc_netaddr_t v4;
    isc_netaddr_fromv4mapped(&v4, &mapped);
    isc_netaddr_t expect = addr("192.0.2.9");
    EXPECT_TRUE(isc_netaddr_equal(&v4, &expect));
}

// A second call continues where the first stopped, with no terminator or separator between the
// texts, so the result is read by `used` and not as a C string.
TEST(NetaddrText, TotextAppendsWithoutTerminator) {
    char area[64];
    isc_buffer_t b;
    isc_buffer_init(&b, area, sizeof(area));
    isc_netaddr_t v4 = addr("192.0.2.9");
    isc_netaddr_t scoped = addr("fe80::1", 3);
    ASSERT_EQ(isc_netaddr_totext(&v4, &b), 0u);
    ASSERT_EQ(isc_netaddr_totext(&scoped, &b), 0u);
    EXPECT_EQ(std::string(area, b.used), "192.0.2.9fe80::1%3");

    isc_buffer_t small;
    // The text has nine characters. With room for eight the call has to fail without leaving part
    // of it, so `used` stays 0.
    isc_buffer_init(&small, area, 8); // one short of "fe80::1%3"
    EXPECT_EQ(isc_netaddr_totext(&scoped, &small), 19u);
    EXPECT_EQ(small.used, 0u);
    isc_netaddr_t other{};
    other.family = AF_UNIX;
    EXPECT_EQ(isc_netaddr_totext(&other, &b), 25u);
}

TEST(NetaddrText, FormatIntoArrays) {
    isc_netaddr_t scoped = addr("fe80::1", 3);
    char out[64];
    isc_netaddr_format(&scoped, out, sizeof(out));
    EXPECT_STREQ(out, "fe80::1%3");
    // When the address does not fit, a fallback text beginning "<unknown" is written and cut to
    // the array: three characters plus the terminator here.
    char four[4];
    isc_netaddr_format(&scoped, four, sizeof(four));
    EXPECT_STREQ(four, "<un");
    // Nine characters need ten octets, so the fallback appears, cut to eight characters.
    char exact[9]; // the text fits but its terminator does not
    isc_netaddr_format(&scoped, exact, sizeof(exact));
    EXPECT_STREQ(exact, "<unknown");
    isc_netaddr_t other{};
    other.family = AF_UNIX;
    isc_netaddr_format(&other, out, sizeof(out));
    EXPECT_STREQ(out, "<unknown address, family 1>");
    // Size 0 leaves no room even for a terminator, so the array must not be touched.
    char untouched[2] = {'x', 'y'};
    isc_netaddr_format(&scoped, untouched, 0);
    EXPECT_EQ(untouched[0], 'x');
}

// A zone belongs to IPv6 addresses, and the IPv4 extraction demands the mapped form; both are
// checked as preconditions. An unsupported socket family instead stops at an INSIST inside the
// conversion.
TEST(NetaddrDeathTest, MisuseIsAnAssertion) {
    isc_netaddr_t v4 = addr("192.0.2.9");
    EXPECT_DEATH(isc_netaddr_setzone(&v4, 1), "REQUIRE");
    isc_netaddr_t plain6 = addr("2001:db8::1");
    isc_netaddr_t out;
    EXPECT_DEATH(isc_netaddr_fromv4mapped(&out, &plain6), "REQUIRE");
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    su.sa.sa_family = AF_UNIX;
    EXPECT_DEATH(isc_netaddr_fromsockaddr(&out, &su), "INSIST");
}

} // namespace
