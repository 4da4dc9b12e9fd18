// Autokey's values and fields: writing a value into a field within the
// packet's room, request fields, the Autokey clock, and the refresh that
// signs the host's values over exactly their 12 fixed octets and value.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "autokey_test_support.h"
#include "quor/wire_bytes.h"

namespace {

using namespace aktest;

class Values : public AutokeyTest {};

// An owned value of n octets 1, 2, 3 ... and an m-octet signature of 0xee.
autokey_value value_of(uint32_t n, uint32_t m) {
    autokey_value v{};
    v.tstamp = 11;
    v.fstamp = 22;
    v.vallen = n;
    v.value = n > 0 ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
    for (uint32_t i = 0; i < n; ++i)
        v.value[i] = static_cast<uint8_t>(i + 1);
    v.siglen = m;
    v.sig = m > 0 ? static_cast<uint8_t*>(std::malloc(m)) : nullptr;
    if (m > 0) std::memset(v.sig, 0xee, m);
    return v;
}

TEST_F(Values, CryptoSendLaysOutTheFieldWithinTheRoom) {
    struct row {
        uint32_t vallen, siglen;
        std::size_t start;
        std::size_t want; // 0: left out
    };
    constexpr row rows[] = {
        {5, 128, 48, 160},                     // 24 + 8 + 128, three zero octets after the value
        {0, 0, 48, 24},                        // no value, no signature
        {8, 0, 48, 32},                        // whole words need no padding
        {5, 128, AUTOKEY_PKT_ROOM - 160, 160}, // ends exactly at the room's end
        {5, 128, AUTOKEY_PKT_ROOM - 156, 0},   // one word beyond
        {2049, 0, 48, 0},                      // can never fit
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.start * 10000 + r.vallen);
        std::vector<uint8_t> pkt(2200, 0x55);
        put_be32(pkt, r.start, 0x82040000); // an autokey response, length to be set
        put_be32(pkt, r.start + 4, 0x1234);
        autokey_value v = value_of(r.vallen, r.siglen);
        ASSERT_EQ(crypto_send(pkt, r.start, v), r.want);
        if (r.want == 0) {
            EXPECT_EQ(get_be32(pkt, r.start), 0x82040000U);
            EXPECT_EQ(pkt[r.start + 8], 0x55); // nothing written
        } else {
            const std::span<const uint8_t> f(pkt.data() + r.start, r.want);
            EXPECT_EQ(get_be32(f, 0), 0x82040000U | r.want);
            EXPECT_EQ(get_be32(f, 4), 0x1234U);
            EXPECT_EQ(get_be32(f, 8), 11U);
            EXPECT_EQ(get_be32(f, 12), 22U);
            EXPECT_EQ(get_be32(f, 16), r.vallen);
            const std::size_t v4 = (r.vallen + 3) & ~3U;
            for (std::size_t i = 0; i < v4; ++i)
                EXPECT_EQ(f[20 + i], i < r.vallen ? i + 1 : 0) << i;
            EXPECT_EQ(get_be32(f, 20 + v4), r.siglen);
            if (r.siglen > 0) {
                EXPECT_EQ(f[24 + v4], 0xee);
            }
            EXPECT_EQ(pkt[r.start + r.want], 0x55); // nothing after the field
        }
        value_free(&v);
        EXPECT_EQ(v.value, nullptr);
        EXPECT_EQ(v.sig, nullptr);
        EXPECT_EQ(v.vallen + v.siglen + v.tstamp + v.fstamp, 0U);
    }
}

TEST_F(Values, CryptoArgsBuildsTheRequestDescriptor) {
    hostval.tstamp = 777;
    struct row {
        uint32_t opcode;
        const char* text;
        std::size_t len;
    };
    constexpr row rows[] = {
        {CRYPTO_CERT, "0123456789", 34}, {CRYPTO_AUTO, nullptr, 24}, {0, "ignored", 31}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        const std::vector<uint8_t> f = crypto_args(nullptr, r.opcode, 0xabcd, r.text);
        ASSERT_EQ(f.size(), r.len);
        if (r.opcode == 0) {
            EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0; }));
            continue;
        }
        EXPECT_EQ(get_be32(f, 0), r.opcode | r.len); // the length bits, not rounded
        EXPECT_EQ(get_be32(f, 4), 0xabcdU);
        EXPECT_EQ(get_be32(f, 8), NOW_NTP);
        EXPECT_EQ(get_be32(f, 12), 777U);
        EXPECT_EQ(get_be32(f, 16), r.len - 24);
        if (r.text != nullptr) {
            EXPECT_EQ(std::memcmp(f.data() + 20, r.text, r.len - 24), 0);
        }
    }
}

TEST_F(Values, CryptoTimeIsZeroWhileUnsynchronized) {
    EXPECT_EQ(crypto_time(), NOW_NTP);
    sys_leap = LEAP_NOTINSYNC;
    EXPECT_EQ(crypto_time(), 0U);
}

// Unsynchronized, the refresh only clears the host value's time stamp.
TEST_F(Values, UpdateWhileUnsynchronizedSignsNothing) {
    sign_with(host_key.get());
    hostval.tstamp = 5;
    pubkey = value_of(8, 0);
    sys_leap = LEAP_NOTINSYNC;
    crypto_update();
    EXPECT_EQ(hostval.tstamp, 0U);
    EXPECT_EQ(pubkey.tstamp, 11U);
    EXPECT_EQ(pubkey.siglen, 0U);
    EXPECT_EQ(tai_leap.vallen, 0U);
    EXPECT_TRUE(stats_lines().empty());
}

// Synchronized: the public key, every certificate and the leap value
// (zeros from an empty table) signed over their fixed octets and value.
TEST_F(Values, UpdateSignsTheHostValues) {
    sign_with(host_key.get());
    hostval.fstamp = 99;
    pubkey = value_of(9, 0);
    pubkey.fstamp = 99;
    cert_spec spec;
    spec.key = host_key.get();
    const std::vector<uint8_t> der = make_cert(spec);
    cinfo = cert_parse(der, NOW_NTP - 10);
    ASSERT_NE(cinfo, nullptr);
    crypto_update();
    EXPECT_EQ(hostval.tstamp, NOW_NTP);
    EXPECT_EQ(pubkey.tstamp, NOW_NTP);
    EXPECT_TRUE(signature_ok(pubkey, host_key.get(), EVP_md5()));
    EXPECT_EQ(cinfo->cert_value.tstamp, NOW_NTP);
    EXPECT_TRUE(signature_ok(cinfo->cert_value, host_key.get(), EVP_md5()));
    ASSERT_EQ(tai_leap.vallen, 12U);
    EXPECT_EQ(tai_leap.tstamp, NOW_NTP);
    EXPECT_EQ(tai_leap.fstamp, 99U);
    EXPECT_TRUE(std::all_of(tai_leap.value, tai_leap.value + 12, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(signature_ok(tai_leap, host_key.get(), EVP_md5()));
    EXPECT_FALSE(crypto_flags & AK_HOST_TAI);
    EXPECT_EQ(stats_lines(),
              std::vector<std::string>{"0.0.0.0 signature update ts " + std::to_string(NOW_NTP)});
    // A signature over anything else does not verify.
    ++pubkey.fstamp;
    EXPECT_FALSE(signature_ok(pubkey, host_key.get(), EVP_md5()));
}

// A value without a time is never signed; a failed signature leaves the
// length as it was.
TEST_F(Values, SigningNeedsATimeAndAKey) {
    autokey_value v = value_of(4, 0);
    v.tstamp = 0;
    sign_with(host_key.get());
    EXPECT_FALSE(crypto_sign(v));
    EXPECT_EQ(v.siglen, 0U);
    v.tstamp = 1;
    host_pkey = sign_pkey = nullptr;
    EXPECT_FALSE(crypto_sign(v));
    sign_with(host_key.get());
    EXPECT_TRUE(crypto_sign(v));
    EXPECT_EQ(v.siglen, 64U); // a 512-bit key
    value_free(&v);
}

TEST_F(Values, AutokeyDataReadsAndSetsTheSequence) {
    autokey_value v{};
    autokey_data d{};
    EXPECT_FALSE(autokey_data_of(v, d));
    v = value_of(8, 0);
    put_be32(std::span(v.value, 8), 0, 0x89abcdefU);
    set_autokey_seq(v, 41);
    ASSERT_TRUE(autokey_data_of(v, d));
    EXPECT_EQ(d.key_id, 0x89abcdefU);
    EXPECT_EQ(d.seq, 41);
    value_free(&v);
}

} // namespace
