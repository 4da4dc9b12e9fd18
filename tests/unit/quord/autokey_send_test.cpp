// Sending Autokey fields: each request and response crypto_xmit builds,
// its refusals as statistics lines and error fields, the cookie encrypted
// for the requester, the cap on costly replies to strangers, and a whole
// exchange of a client with this host as its server.
#include <openssl/rsa.h>

#include <cstring>

#include "autokey_test_support.h"
#include "ntp_peer.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"

namespace {

using namespace aktest;

constexpr uint16_t OWN_ID = 7;
constexpr int START = 48;

// The PKCS#1 DER of an RSA public key of a random odd modulus of that many
// bits (no key is made: only its size and exponent matter here).
std::string public_der(int bits, unsigned long long exponent) {
    quor::ssl::bn_ptr n(BN_new()), e(BN_new());
    BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(e.get(), exponent);
    quor::ssl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), "n", n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), "e", e.get());
    quor::ssl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
    quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    pkey_ptr owned(key);
    return public_key_der(key);
}

class Send : public AutokeyTest {
  public:
    peer p{};
    recvbuf rb{};
    std::vector<uint8_t> pkt = std::vector<uint8_t>(AUTOKEY_PKT_ROOM);

    void SetUp() override {
        AutokeyTest::SetUp();
        set_up_host_s();
        if (HasFatalFailure()) return;
        p.associd = OWN_ID;
        p.hmode = MODE_CLIENT;
        p.srcadr.sa4.sin_family = AF_INET;
        rb.recv_srcadr.sa4.sin_family = AF_INET;
    }
    void TearDown() override {
        release_autokey_state(p);
        AutokeyTest::TearDown();
    }
    // A request or response field as the other side sent it.
    static std::vector<uint8_t> request(uint32_t code, const std::string& value = "",
                                        std::size_t len = 0) {
        std::vector<uint8_t> f(len != 0 ? len : CRYPTO_ARGS_LEN + ((value.size() + 3) & ~3U));
        put_be32(f, 0, code | static_cast<uint32_t>(f.size()));
        put_be32(f, FIELD_ASSOCID, OWN_ID);
        if (f.size() >= CRYPTO_ARGS_LEN) {
            put_be32(f, FIELD_VALLEN, static_cast<uint32_t>(value.size()));
            std::memcpy(f.data() + FIELD_VALUE, value.data(), value.size());
        }
        return f;
    }
    int xmit(peer* a, std::span<const uint8_t> f, uint32_t cookie = 0) {
        return crypto_xmit(a, pkt, a == nullptr ? &rb : nullptr, START, f, cookie);
    }
    uint32_t word(std::size_t at) const { return get_be32(pkt, START + at); }
    std::string last_line() const {
        const std::vector<std::string> lines = stats_lines();
        if (lines.empty()) return "";
        const std::size_t sp = lines.back().find(' ');
        return lines.back().substr(sp + 1);
    }
};

TEST_F(Send, RequestsAndBareHeaders) {
    // Association request: the host name, this host's flags as status.
    const std::vector<uint8_t> assoc = crypto_args(&p, CRYPTO_ASSOC, OWN_ID, "S");
    ASSERT_EQ(xmit(&p, assoc), 28);
    EXPECT_EQ(word(0), CRYPTO_ASSOC | 28);
    EXPECT_EQ(word(FIELD_FSTAMP), crypto_flags);
    EXPECT_EQ(word(FIELD_VALLEN), 1U);
    EXPECT_EQ(p.lastreq, CRYPTO_ASSOC | 25);

    // Certificate request: the name wanted, unsigned.
    ASSERT_EQ(xmit(&p, crypto_args(&p, CRYPTO_CERT, OWN_ID, "abcde")), 32);
    EXPECT_EQ(word(FIELD_VALLEN), 5U);
    EXPECT_EQ(word(FIELD_VALUE + 8), 0U);

    // Cookie request: the public key, signed.
    ASSERT_GT(xmit(&p, crypto_args(&p, CRYPTO_COOK, OWN_ID, nullptr)), 24 + 64);
    EXPECT_EQ(word(FIELD_VALLEN), pubkey.vallen);

    struct row {
        uint32_t code;
        peer* assoc;
    };
    const row bare[] = {{CRYPTO_AUTO, &p},
                        {CRYPTO_LEAP, &p},
                        {CRYPTO_IFF, nullptr},
                        {CRYPTO_MV, nullptr},
                        {0x02220000, &p}};
    for (const row& r : bare) {
        EXPECT_EQ(xmit(r.assoc, crypto_args(&p, r.code, OWN_ID, nullptr)), 8) << r.code;
        EXPECT_EQ(word(0), r.code | 8);
    }
}

TEST_F(Send, FailedRequestsAreNotSent) {
    // An identity request without parameters.
    EXPECT_EQ(xmit(&p, crypto_args(&p, CRYPTO_IFF, OWN_ID, nullptr)), 0);
    EXPECT_EQ(last_line(), "4207 7 10e bad_or_missing_group key");
    // A sign request while this host's certificate is not valid.
    clk.at.tv_sec = NOW_UNIX + 2 * YEAR;
    EXPECT_EQ(xmit(&p, crypto_args(&p, CRYPTO_SIGN, OWN_ID, "S")), 0);
    EXPECT_EQ(last_line(), "4206 7 10a host_certificate_expired");
}

TEST_F(Send, CertificateResponseChoosesTheTrustedRoot) {
    // A certificate of S signed by another host, listed after the root.
    pkey_ptr other = rsa_key();
    cert_spec c;
    c.subject = "S";
    c.issuer = "T";
    c.key = host_key.get();
    c.signer = other.get();
    cert_entry* signed_by_t = cert_parse(make_cert(c), NOW_NTP);
    ASSERT_NE(signed_by_t, nullptr);
    cert_host->next = signed_by_t;
    crypto_update();

    ASSERT_GT(xmit(nullptr, request(CRYPTO_CERT | CRYPTO_RESP, "S")), 8);
    EXPECT_EQ(word(0) & 0xffff0000U, CRYPTO_CERT | CRYPTO_RESP);
    EXPECT_EQ(word(FIELD_VALLEN), cert_host->cert_value.vallen);
    EXPECT_EQ(std::memcmp(pkt.data() + START + FIELD_VALUE, cert_host->cert_value.value,
                          cert_host->cert_value.vallen),
              0);
    // Without the trusted root, the one signed by T; a private or failed
    // one never.
    cert_host->flags &= ~CE_TRUST;
    ASSERT_GT(xmit(nullptr, request(CRYPTO_CERT | CRYPTO_RESP, "S")), 8);
    EXPECT_EQ(word(FIELD_VALLEN), signed_by_t->cert_value.vallen);
    signed_by_t->flags |= CE_ERROR;
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_CERT | CRYPTO_RESP, "S")), 8);
    EXPECT_EQ(word(0), CRYPTO_CERT | CRYPTO_RESP | 8);
    // An unknown name: a bare header without the error bit.
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_CERT | CRYPTO_RESP, "nosuch")), 8);
    EXPECT_EQ(word(0), CRYPTO_CERT | CRYPTO_RESP | 8);
    // An empty name, or one running past the field: an error field.
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_CERT | CRYPTO_RESP, "")), 8);
    EXPECT_EQ(word(0), CRYPTO_CERT | CRYPTO_RESP | CRYPTO_ERROR | 8);
    std::vector<uint8_t> past = request(CRYPTO_CERT | CRYPTO_RESP, "S");
    put_be32(past, FIELD_VALLEN, 0xffffff00U);
    EXPECT_EQ(xmit(nullptr, past), 8);
    EXPECT_EQ(word(0), CRYPTO_CERT | CRYPTO_RESP | CRYPTO_ERROR | 8);
    EXPECT_EQ(last_line(), "c202 7 101 bad_field_format_or_length");
}

TEST_F(Send, CookieEncryptedForTheRequester) {
    pkey_ptr requester = rsa_key();
    const std::string key = public_key_der(requester.get());
    ASSERT_GT(xmit(nullptr, request(CRYPTO_COOK | CRYPTO_RESP, key), 0x01020304), 8);
    const uint32_t vallen = word(FIELD_VALLEN);
    ASSERT_EQ(vallen, 64U);
    quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(requester.get(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    uint8_t plain[64];
    std::size_t out = sizeof plain;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain, &out, pkt.data() + START + FIELD_VALUE, vallen),
              1);
    ASSERT_EQ(out, 4U);
    EXPECT_EQ(get_be32(plain, 0), 0x01020304U);
    EXPECT_EQ(word(FIELD_VALUE + vallen), 64U); // signed

    // With an association, its host cookie.
    p.hcookie = 0x0a0b0c0d;
    ASSERT_GT(xmit(&p, request(CRYPTO_COOK | CRYPTO_RESP, key), 0x01020304), 8);
    out = sizeof plain;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain, &out, pkt.data() + START + FIELD_VALUE, vallen),
              1);
    EXPECT_EQ(get_be32(plain, 0), 0x0a0b0c0dU);

    struct row {
        const char* what;
        std::vector<uint8_t> field;
        int code;
    };
    const std::string big_key = public_der(16000, 65537);
    const std::string big_exponent = public_der(512, (1ULL << 40) + 1);
    const row refused[] = {
        {"20-octet request", request(CRYPTO_COOK | CRYPTO_RESP, "", 20), XEVNT_LEN},
        {"no key", request(CRYPTO_COOK | CRYPTO_RESP, "not a key"), XEVNT_PUB},
        {"key too large for a reply", request(CRYPTO_COOK | CRYPTO_RESP, big_key), XEVNT_PUB},
        {"key with trailing octets", request(CRYPTO_COOK | CRYPTO_RESP, key + "x"), XEVNT_PUB},
        {"exponent above 2^32", request(CRYPTO_COOK | CRYPTO_RESP, big_exponent), XEVNT_PUB},
    };
    for (const row& r : refused) {
        EXPECT_EQ(xmit(nullptr, r.field), 8) << r.what;
        EXPECT_EQ(word(0), CRYPTO_COOK | CRYPTO_RESP | CRYPTO_ERROR | 8) << r.what;
        char code[8];
        std::snprintf(code, sizeof code, " %02x ", r.code);
        EXPECT_NE(last_line().find(code), std::string::npos) << r.what << ": " << last_line();
    }
}

TEST_F(Send, CostlyRepliesToStrangersShareACap) {
    pkey_ptr requester = rsa_key();
    const std::string key = public_key_der(requester.get());
    const std::vector<uint8_t> f = request(CRYPTO_COOK | CRYPTO_RESP, key);
    current_time = 100;
    for (unsigned i = 0; i < SIGNED_REPLIES_PER_SECOND; ++i)
        ASSERT_GT(xmit(nullptr, f), 8);
    EXPECT_EQ(xmit(nullptr, f), 0);
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_SIGN | CRYPTO_RESP, "x")), 0);
    EXPECT_EQ(autokey_replies_refused, 2U);
    // Presigned values and associations are not counted.
    EXPECT_GT(xmit(nullptr, request(CRYPTO_CERT | CRYPTO_RESP, "S")), 8);
    EXPECT_GT(xmit(&p, f), 8);
    current_time = 101;
    EXPECT_GT(xmit(nullptr, f), 8);
    current_time = 0;
}

TEST_F(Send, ResponsesThatCannotBeGiven) {
    // An autokey response for an association that does not exist.
    peer_list = nullptr;
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_AUTO | CRYPTO_RESP, "", 8)), 8);
    EXPECT_EQ(word(0), CRYPTO_AUTO | CRYPTO_RESP | CRYPTO_ERROR | 8);
    EXPECT_EQ(last_line(), "c204 7 10f protocol_error");
    // A response of an unknown code; one of a request code 0.
    EXPECT_EQ(xmit(nullptr, request(0x82220000U, "", 8)), 8);
    EXPECT_EQ(word(0), 0x82220000U | CRYPTO_ERROR | 8);
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_NULL | CRYPTO_RESP, "", 8)), 8);
    EXPECT_EQ(word(0), CRYPTO_NULL | CRYPTO_RESP | CRYPTO_ERROR | 8);
    // An identity response without the server's key.
    EXPECT_EQ(xmit(nullptr, request(CRYPTO_GQ | CRYPTO_RESP, "\x01")), 8);
    EXPECT_EQ(last_line(), "c208 7 10e bad_or_missing_group key");
    // A value that does not fit the packet is left out and counted.
    EXPECT_EQ(crypto_xmit(nullptr, std::span(pkt).first(START + 40), &rb, START,
                          request(CRYPTO_CERT | CRYPTO_RESP, "S"), 0),
              0);
    EXPECT_EQ(autokey_fields_dropped, 1U);
}

// A client association and this host as its server, one field each way at
// a time, until the client has nothing left to ask.
TEST_F(Send, WholeExchangeWithATrustedServer) {
    p.ident = nullptr;
    const uint32_t cookie = 0x5eed1e55;
    for (int round = 0; round < 12; ++round) {
        const autokey_msg msg = choose_autokey_msg(&p);
        if (msg.code == 0) break;
        std::vector<uint8_t> req = crypto_args(&p, msg.code, msg.associd, msg.data);
        const int n = xmit(&p, req);
        ASSERT_GT(n, 0) << std::hex << msg.code;
        // The server's answer to the field as it arrived.
        std::vector<uint8_t> asked(pkt.begin() + START, pkt.begin() + START + n);
        put_be32(asked, 0, get_be32(asked, 0) | CRYPTO_RESP);
        const int m = xmit(nullptr, asked, cookie);
        ASSERT_GT(m, 0);
        std::vector<uint8_t> reply(pkt.begin(), pkt.begin() + START + m);
        reply[0] = 4 << 3 | MODE_SERVER;
        reply.resize(reply.size() + 20);
        put_be32(reply, reply.size() - 20, 0x10000);
        // The server answers with its association ID in the association
        // exchange, ours after it.
        if ((msg.code & 0xffff0000U) == CRYPTO_ASSOC) put_be32(reply, START + FIELD_ASSOCID, 9);
        std::memcpy(rb.recv_buffer, reply.data(), reply.size());
        rb.recv_length = static_cast<int>(reply.size());
        ASSERT_EQ(crypto_recv(&p, &rb), XEVNT_OK) << std::hex << msg.code << " " << last_line();
    }
    EXPECT_EQ(p.crypto, 0x87f01U);
    EXPECT_EQ(p.pcookie, cookie);
    EXPECT_STREQ(p.subject, "S");
    const std::vector<std::string> lines = stats_lines();
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    for (const char* what : {"assoc 7 9 host S", "cert S S", "cook 5eed1e55", "sign S S"})
        EXPECT_NE(all.find(what), std::string::npos) << what << "\n" << all;
}

} // namespace
