// Session keys and key lists: the digest over addresses, key ID and
// cookie (16 octets for IPv4, 40 for IPv6), installed only with a
// lifetime; and key lists whose IDs chain, with their stop rules,
// lifetimes and signed autokey values.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "autokey_test_support.h"
#include "ntp_io.h"
#include "ntp_proto_xmit.h"
#include "quor/wire_bytes.h"
#include "socket_addresses.h"

namespace {

using namespace aktest;

sockaddr_u addr4(const char* a) {
    sockaddr_u s{};
    s.sa4.sin_family = AF_INET;
    inet_pton(AF_INET, a, &s.sa4.sin_addr);
    return s;
}

sockaddr_u addr6(const char* a) {
    sockaddr_u s{};
    s.sa6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, a, &s.sa6.sin6_addr);
    return s;
}

// The digest of the input laid out by hand.
std::vector<uint8_t> digest_of(const void* src, const void* dst, std::size_t alen, uint32_t key,
                               uint32_t cookie) {
    std::vector<uint8_t> in(2 * alen + 8);
    std::memcpy(in.data(), src, alen);
    std::memcpy(in.data() + alen, dst, alen);
    put_be32(in, 2 * alen, key);
    put_be32(in, 2 * alen + 4, cookie);
    std::vector<uint8_t> out(16);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

class Session : public AutokeyTest {};

TEST_F(Session, KeyIsTheDigestOfAddressesKeyIdAndCookie) {
    const sockaddr_u s4 = addr4("192.0.2.1"), d4 = addr4("192.0.2.2");
    const sockaddr_u s6 = addr6("2001:db8::1"), d6 = addr6("2001:db8::2");
    struct row {
        const sockaddr_u *src, *dst;
        const void *sa, *da;
        std::size_t alen;
    };
    const row rows[] = {{&s4, &d4, &s4.sa4.sin_addr, &d4.sa4.sin_addr, 4},
                        {&s6, &d6, &s6.sa6.sin6_addr, &d6.sa6.sin6_addr, 16}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.alen);
        const std::vector<uint8_t> want = digest_of(r.sa, r.da, r.alen, 0x12345678, 0xcafe);
        // Lifetime 0: the next key ID only, nothing installed.
        EXPECT_EQ(session_key(r.src, r.dst, 0x12345678, 0xcafe, 0), get_be32(want, 0));
        EXPECT_FALSE(auth_havekey(0x12345678));
        // With a lifetime the whole digest becomes the trusted key.
        EXPECT_EQ(session_key(r.src, r.dst, 0x12345678, 0xcafe, 60), get_be32(want, 0));
        const symkey* k = auth_findkey(0x12345678);
        ASSERT_NE(k, nullptr);
        EXPECT_TRUE(authistrusted(0x12345678));
        ASSERT_EQ(k->secretsize, 16);
        EXPECT_EQ(std::memcmp(k->secret, want.data(), 16), 0);
        EXPECT_EQ(k->type, NID_md5);
        authtrust(0x12345678, 0);
    }
    EXPECT_EQ(session_key(&s4, nullptr, 0x12345678, 0, 60), 0U);
}

// Key IDs drawn by the fixed first value of each list, for the tests.
uint32_t next_first_id = 0;
uint32_t fixed_random() {
    return next_first_id;
}

class KeyList : public AutokeyTest {
  protected:
    interface ep {};
    peer p{};

    void SetUp() override {
        AutokeyTest::SetUp();
        ep.sin = addr4("127.0.0.1");
        p.srcadr = addr4("127.0.0.2");
        p.hmode = MODE_CLIENT;
        sign_with(host_key.get());
        hostval.tstamp = 1234;
        autokey_random = fixed_random;
        next_first_id = 0x40000001;
    }
    void TearDown() override {
        key_expire(&p);
        value_free(&p.sndval);
        AutokeyTest::TearDown();
    }
    // The key after k as a receiver computes it.
    uint32_t next_of(uint32_t k) const { return session_key(&ep.sin, &p.srcadr, k, p.pcookie, 0); }
};

TEST_F(KeyList, ListsChainWithTheirLifetimesAndSignedValues) {
    struct row {
        uint8_t ppoll, hpoll;
        int automax;
        int leap;
        int keys; // listed
        long first_life;
        bool signed_values;
    };
    const row rows[] = {
        {6, 8, 12, 0, 65, 4160, true},              // 64 s, min(4096, 6400)
        {8, 8, 12, 0, 17, 4352, true},              // 256 s: 4096 / 256 + 1
        {4, 4, 12, 0, 100, 1616, true},             // 16 s: min(4096, 1600) / 16 + 1 > 100
        {6, 8, 12, LEAP_NOTINSYNC, 1, 4160, false}, // no time: one key, unsigned
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.keys);
        p.ppoll = r.ppoll;
        p.hpoll = r.hpoll;
        sys_automax = r.automax;
        sys_leap = static_cast<uint8_t>(r.leap);
        p.pcookie = 0x5555;
        p.assoc_flags = 0;
        ASSERT_EQ(make_keylist(&p, &ep), XEVNT_OK);
        ASSERT_EQ(p.keynumber, r.keys - 1);
        EXPECT_EQ(p.keylist[0], 0x40000001U);
        const long mpoll = 1L << std::min(r.ppoll, r.hpoll);
        for (int i = 0; i < r.keys; ++i) {
            const symkey* k = auth_findkey(p.keylist[i]);
            ASSERT_NE(k, nullptr) << i;
            EXPECT_EQ(k->lifetime,
                      current_time + static_cast<unsigned long>(r.first_life - i * mpoll))
                << i;
            if (i + 1 < r.keys) {
                EXPECT_EQ(next_of(p.keylist[i]), p.keylist[i + 1]) << i;
            }
        }
        autokey_data d{};
        ASSERT_TRUE(autokey_data_of(p.sndval, d));
        EXPECT_EQ(d.key_id, next_of(p.keylist[r.keys - 1]));
        EXPECT_EQ(d.seq, r.keys - 1);
        EXPECT_EQ(p.sndval.fstamp, 1234U);
        EXPECT_EQ(p.sndval.tstamp, r.leap == 0 ? NOW_NTP : 0U);
        EXPECT_EQ(signature_ok(p.sndval, host_key.get(), EVP_md5()), r.signed_values);
        EXPECT_EQ((p.assoc_flags & FLAG_ASSOC) != 0, r.signed_values);
        key_expire(&p);
        init_auth();
    }
    sys_automax = 12;
}

// A list ends early at a next key ID of 65535 or less, or one the key
// table already has; a broadcast server uses cookie 0.
TEST_F(KeyList, StopRulesAndTheBroadcastCookie) {
    p.ppoll = p.hpoll = 6;
    // A first ID whose next is a symmetric key's.
    uint32_t low = 0x10000;
    while (session_key(&ep.sin, &p.srcadr, low, 0, 0) > NTP_MAXKEY)
        ++low;
    next_first_id = low;
    ASSERT_EQ(make_keylist(&p, &ep), XEVNT_OK);
    EXPECT_EQ(p.keynumber, 0);
    key_expire(&p);

    next_first_id = 0x40000001;
    const uint32_t taken = next_of(0x40000001);
    authtrust(taken, 100);
    ASSERT_EQ(make_keylist(&p, &ep), XEVNT_OK);
    EXPECT_EQ(p.keynumber, 0);
    key_expire(&p);
    authtrust(taken, 0);

    p.hmode = MODE_BROADCAST;
    p.pcookie = 0x5555; // not used by a broadcast server
    ASSERT_EQ(make_keylist(&p, &ep), XEVNT_OK);
    EXPECT_EQ(p.keylist[1], session_key(&ep.sin, &p.srcadr, p.keylist[0], 0, 0));
    EXPECT_EQ(make_keylist(&p, nullptr), XEVNT_ERR);
}

// The first ID is drawn again while it is a symmetric key or one in use.
TEST_F(KeyList, FirstIdIsNoKnownKey) {
    static const uint32_t draws[] = {7, 0x40000001, 0x40000002};
    static int drawn = 0;
    drawn = 0;
    autokey_random = [] { return draws[drawn++]; };
    authtrust(0x40000001, 100);
    MD5auth_setkey(0x40000001, NID_md5, reinterpret_cast<const uint8_t*>("k"), 1);
    p.ppoll = p.hpoll = 6;
    ASSERT_EQ(make_keylist(&p, &ep), XEVNT_OK);
    EXPECT_EQ(p.keylist[0], 0x40000002U);
    EXPECT_EQ(drawn, 3);
}

} // namespace
