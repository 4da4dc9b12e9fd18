/*
 * Checks the text forms of addresses, reference ids, clock addresses and modes, then the
 * comparisons, hash, network part and prefix length of socket addresses. The v4 and v6 helpers
 * build the inputs from text, and socktoa turns results back into text for comparison. Some
 * returned pointers refer to reused storage, so a result must be used before later calls come
 * round to it.
 */
#include <quor/lib_strbuf.h>
#include <quor/textconv.h>

#include "socket_addresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace {

sockaddr_u v4(const char* text, uint16_t port = 0) {
    return testaddr::addr4(text, port);
}

sockaddr_u v6(const char* text, uint32_t scope = 0, uint16_t port = 0) {
    return testaddr::addr6(text, port, scope);
}

TEST(Numtoa, DottedQuadFirstOctetFirst) {
    // The argument is in network byte order, so htonl puts the octets C0 00 02 01 in memory in the
    // order they are printed.
    EXPECT_STREQ(numtoa(htonl(0xC0000201)), "192.0.2.1");
    EXPECT_STREQ(numtoa(0), "0.0.0.0");
    EXPECT_STREQ(numtoa(0xFFFFFFFF), "255.255.255.255");
}

TEST(RefidStr, AddressAboveStratumOneElseText) {
    uint32_t gps;
    // Copying the octets keeps their order in memory on any host, as they would arrive in a
    // packet.
    std::memcpy(&gps, "GPS\0", 4);
    uint32_t locl;
    std::memcpy(&locl, "LOCL", 4);
    EXPECT_STREQ(refid_str(gps, 1), ".GPS.");
    EXPECT_STREQ(refid_str(locl, 0), ".LOCL.");
    // Strata 0 and 1 show text between two dots, up to the first NUL, so a zero id leaves just the
    // dots.
    EXPECT_STREQ(refid_str(0, 1), "..");
    EXPECT_STREQ(refid_str(htonl(0xC0000201), 2), "192.0.2.1");
}

TEST(RefidChars, OctetsUpToNulNonPrintableAsDots) {
    struct Row {
        // Four octets with no room for a terminator, so "LOCL" fills the array and must not be
        // read as a C string.
        const char octets[4];
        const char* text;
    } rows[] = {
        {{'G', 'P', 'S', '\0'}, "GPS"},   {{'L', 'O', 'C', 'L'}, "LOCL"},
        {{'\0', 'A', 'B', 'C'}, ""},      {{'A', '\x01', '\x7f', 'B'}, "A..B"},
        {{'\x80', 'x', '\0', 'y'}, ".x"},
    };
    for (const Row& r : rows) {
        uint32_t refid;
        std::memcpy(&refid, r.octets, 4);
        // Room for four characters and the closing NUL.
        char out[5];
        // The returned length leaves out the NUL. For 80 'x' 00 'y' the first octet becomes a dot
        // and the NUL stops the text before y, which gives ".x" and 2.
        EXPECT_EQ(refid_chars(refid, out), std::strlen(r.text));
        EXPECT_STREQ(out, r.text);
    }
}

TEST(Refnumtoa, ClockNameAndUnit) {
    // In 127.127.t.u the third octet is the clock type and the fourth the unit, so this is type
    // 20, unit 0. Type 15 has no name and 200 is past the table; both fall back to numbers.
    sockaddr_u nmea = v4("127.127.20.0");
    sockaddr_u unnamed = v4("127.127.15.1");
    sockaddr_u beyond = v4("127.127.200.3");
    sockaddr_u plain = v4("127.0.0.1");
    EXPECT_STREQ(refnumtoa(&nmea), "GPS_NMEA(0)");
    EXPECT_STREQ(refnumtoa(&unnamed), "REFCLK(15,1)");
    EXPECT_STREQ(refnumtoa(&beyond), "REFCLK(200,3)");
    EXPECT_STREQ(refnumtoa(&plain), "127.0.0.1");
}

TEST(Modetoa, NamesAndNumbers) {
    EXPECT_STREQ(modetoa(0), "unspec");
    EXPECT_STREQ(modetoa(3), "client");
    EXPECT_STREQ(modetoa(8), "bclient");
    EXPECT_STREQ(modetoa(9), "mode#9");
}

TEST(Socktoa, NumericText) {
    sockaddr_u a = v4("192.0.2.7", 123);
    EXPECT_STREQ(socktoa(&a), "192.0.2.7");
    sockaddr_u unspec = a;
    // An address with no family set is still shown as IPv4.
    unspec.sa.sa_family = AF_UNSPEC;
    EXPECT_STREQ(socktoa(&unspec), "192.0.2.7");
    sockaddr_u b = v6("fe80::1", 3);
    // A scope is added after a percent sign; the address below has scope 0 and shows none.
    EXPECT_STREQ(socktoa(&b), "fe80::1%3");
    sockaddr_u c = v6("2001:db8::1");
    EXPECT_STREQ(socktoa(&c), "2001:db8::1");
    EXPECT_STREQ(socktoa(nullptr), "(null)");
    sockaddr_u other;
    std::memset(&other, 0, sizeof(other));
    other.sa.sa_family = AF_UNIX;
    EXPECT_STREQ(socktoa(&other), "(socktoa unknown family 1)");
}

TEST(Socktoa, PreservesErrno) {
    sockaddr_u a = v6("fe80::1", 3);
    // A marker value that the two conversions must leave alone, so callers can format an address
    // before they report errno.
    errno = EBADF;
    socktoa(&a);
    sockporttoa(&a);
    EXPECT_EQ(errno, EBADF);
}

TEST(Sockporttoa, BracketsIpv6) {
    sockaddr_u a = v4("192.0.2.7", 123);
    EXPECT_STREQ(sockporttoa(&a), "192.0.2.7:123");
    sockaddr_u b = v6("fe80::1", 3, 4460);
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_STREQ(sockporttoa(&b), "[fe80::1%3]:4460");
}

TEST(SockaddrOps, LengthEqualityAndClockAddresses) {
    sockaddr_u a = v4("192.0.2.7", 1);
    sockaddr_u b = v4("192.0.2.7", 2);
    sockaddr_u c = v6("fe80::1", 1);
    sockaddr_u d = v6("fe80::1", 2);
    EXPECT_EQ(sockaddr_len(&a), sizeof(sockaddr_in));
    EXPECT_EQ(sockaddr_len(&c), sizeof(sockaddr_in6));
    EXPECT_TRUE(sockaddr_eq(&a, &b)); // ports are not compared
    EXPECT_FALSE(sockaddr_eq(&a, &c));
    EXPECT_FALSE(sockaddr_eq(&c, &d)); // scopes are
    sockaddr_u e = v6("fe80::1", 1, 99);
    EXPECT_TRUE(sockaddr_eq(&c, &e));
    sockaddr_u clk = v4("127.127.20.0");
    sockaddr_u lo = v4("127.0.0.1");
    EXPECT_TRUE(is_refclock_addr(&clk));
    EXPECT_FALSE(is_refclock_addr(&lo));
}

TEST(SockaddrOps, PortsAndMulticast) {
    const sockaddr_u a = v4("192.0.2.7", 123);
    const sockaddr_u b = v4("192.0.2.7", 124);
    const sockaddr_u c = v6("fe80::1", 1, 123);
    const sockaddr_u d = v6("fe80::1", 2, 123);
    EXPECT_EQ(sockaddr_port(&a), 123);
    EXPECT_EQ(sockaddr_port(&c), 123);
    EXPECT_TRUE(sockaddr_eq_port(&a, &a));
    EXPECT_FALSE(sockaddr_eq_port(&a, &b)); // the port differs
    EXPECT_TRUE(sockaddr_eq_port(&c, &c));
    EXPECT_FALSE(sockaddr_eq_port(&c, &d)); // the scope differs
    struct {
        sockaddr_u addr;
        bool multicast;
    } const cases[] = {
        {v4("224.0.1.1"), true},         {v4("239.255.255.255"), true},
        {v4("223.255.255.255"), false},  {v4("240.0.0.0"), false},
        {v6("ff02::101"), true},         {v6("fe80::1"), false},
        {v6("::ffff:224.0.1.1"), false},
    };
    for (const auto& t : cases)
        EXPECT_EQ(sockaddr_is_multicast(&t.addr), t.multicast) << socktoa(&t.addr);
}

TEST(SockHash, FamilyAndAddressNotPort) {
    sockaddr_u a = v4("192.0.2.7", 1);
    sockaddr_u b = v4("192.0.2.7", 2);
    EXPECT_EQ(sock_hash(&a), sock_hash(&b));
    // h = 37h + octet over the family's two stored octets and the address.
    unsigned h = 0;
    const auto* fam = reinterpret_cast<const unsigned char*>(&a.sa.sa_family);
    for (unsigned char o : {fam[0], fam[1], (unsigned char)192, (unsigned char)0, (unsigned char)2,
                            (unsigned char)7}) {
        // With the family octets 2, 0 of a little-endian Linux host, h runs 2, 74, 2930, 108410,
        // 4011172, 148413371; the low 16 bits are 39867.
        h = 37 * h + o;
    }
    EXPECT_EQ(sock_hash(&a), h & 0xffff);
    sockaddr_u c = v6("2001:db8::1");
    sockaddr_u d = v6("2001:db8::2");
    EXPECT_NE(sock_hash(&c), sock_hash(&d));
}

TEST(Netof, ClassfulIpv4AndSlash64) {
    struct Case {
        const char* host;
        const char* net;
    };
    const Case v4cases[] = {
        {"192.0.2.77", "192.0.2.0"},  // 110...: upper 24 bits
        {"172.16.5.4", "172.16.0.0"}, // 10...: upper 16 bits
        {"10.1.2.3", "10.1.2.3"},     // others stay whole
        {"224.0.0.1", "224.0.0.1"},
    };
    for (const Case& c : v4cases) {
        sockaddr_u a = v4(c.host, 123);
        sockaddr_u* n = netof(&a);
        EXPECT_STREQ(socktoa(n), c.net) << c.host;
        // Only the address is masked; the port is carried over.
        EXPECT_EQ(ntohs(n->sa4.sin_port), 123);
    }
    sockaddr_u b = v6("2001:db8:1:2:3:4:5:6");
    EXPECT_STREQ(socktoa(netof(&b)), "2001:db8:1:2::");
}

TEST(Netof, UnknownFamilyReturnedUnchanged) {
    // Used to end the program; the address now comes back as it was.
    sockaddr_u other;
    // A pattern other than zero makes the comparison below notice any octet that was not copied.
    std::memset(&other, 0x5A, sizeof(other));
    other.sa.sa_family = AF_UNIX;
    sockaddr_u* n = netof(&other);
    // The result is a copy in netof's own storage, never the caller's object.
    ASSERT_NE(n, &other);
    EXPECT_EQ(std::memcmp(n, &other, sizeof(other)), 0);
}

TEST(Netof, RingOfEightSlots) {
    sockaddr_u a = v4("192.0.2.77");
    sockaddr_u* first = netof(&a);
    for (int i = 0; i < 7; ++i) {
        EXPECT_NE(netof(&a), first);
    }
    // The first call and the seven in the loop use up the eight slots, so the ninth reuses the
    // first and overwrites its result.
    EXPECT_EQ(netof(&a), first);
}

TEST(MaskToPrefixLen, ContiguousMasksOnly) {
    sockaddr_u m24 = v4("255.255.255.0");
    sockaddr_u m23 = v4("255.255.254.0");
    sockaddr_u holes = v4("255.0.255.0");
    sockaddr_u m64 = v6("ffff:ffff:ffff:ffff::");
    EXPECT_EQ(sockaddr_masktoprefixlen(&m24), 24);
    EXPECT_EQ(sockaddr_masktoprefixlen(&m23), 23);
    EXPECT_EQ(sockaddr_masktoprefixlen(&holes), -1);
    EXPECT_EQ(sockaddr_masktoprefixlen(&m64), 64);
    sockaddr_u other;
    std::memset(&other, 0, sizeof(other));
    other.sa.sa_family = AF_UNIX;
    EXPECT_EQ(sockaddr_masktoprefixlen(&other), -1);
}

} // namespace
