// The identity schemes' keys, read back from their files and checked
// against the schemes' equations.
#include "ident_gen.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include <string>

#include "key_objects.h"
#include "ntpkey_files.h"
#include "quorkeys_fixture.h"

namespace {

using keygen_test::InTempDir;
using namespace quorkeys;
using quor::ssl::bn_ptr;
using quor::ssl::pkey_ptr;

// Modular arithmetic for checking the schemes' equations independently of the generator. Results
// are owned by the caller. In nested calls the inner results are temporaries that live until the
// full expression ends, which is why passing their raw pointers on is valid. The context is shared
// scratch space, so one object must not be used by two threads at once.
struct Math {
    quor::ssl::bn_ctx_ptr ctx{BN_CTX_new()};
    bn_ptr exp(const BIGNUM* a, const BIGNUM* e, const BIGNUM* m) {
        bn_ptr r(BN_new());
        BN_mod_exp(r.get(), a, e, m, ctx.get());
        return r;
    }
    bn_ptr mul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
        bn_ptr r(BN_new());
        BN_mod_mul(r.get(), a, b, m, ctx.get());
        return r;
    }
};

// Reports a missing slot by name but does not stop the test.
bn_ptr slot(const EVP_PKEY* k, const char* name) {
    bn_ptr v = key_slot(k, name);
    EXPECT_NE(v, nullptr) << name;
    return v;
}

// The search resumes one character after each match, so overlapping matches would count
// separately.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

class IdentityKeys : public InTempDir {};

// Since g has order q modulo p, v = g^(q-b) is the inverse of g^b and their product is 1. With p =
// 23, q = 11, g = 2 and b = 3, v is 2^8 mod 23 = 3, g^b is 8, and 3 * 8 = 24 = 1 mod 23.
TEST_F(IdentityKeys, IffKeyHoldsVEqualToGToTheQMinusB) {
    testing::internal::CaptureStderr();
    pkey_ptr made = gen_iffkey("iffkey");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(made, nullptr) << err;
    EXPECT_NE(err.find("Confirm g^(q - b) g^b = 1 mod p: yes\n"), std::string::npos);
    EXPECT_NE(err.find("Confirm g^k = g^(k + b r) g^(q - b) r: yes\n"), std::string::npos);
    EXPECT_NE(err.find("ntpkey_iffkey_alpha->ntpkey_IFFkey_beta.3600000000\n"), std::string::npos);

    std::uint32_t stamp = 0;
    // Opened through the link with the fixture's password, so the checks below apply to what was
    // stored and not to the key in memory.
    pkey_ptr key = readkey("ntpkey_iffkey_alpha", "secret1", &stamp);
    ASSERT_NE(key, nullptr);
    Math m;
    const bn_ptr p = slot(key.get(), "p"), q = slot(key.get(), "q"), g = slot(key.get(), "g");
    // The DSA slots are borrowed: the private slot holds b and the public slot holds v.
    const bn_ptr b = slot(key.get(), "priv"), v = slot(key.get(), "pub");
    EXPECT_EQ(BN_num_bits(p.get()), 512);
    EXPECT_TRUE(BN_is_one(m.mul(v.get(), m.exp(g.get(), b.get(), p.get()).get(), p.get()).get()));

    pkey_ptr params = iff_client_params(key.get());
    ASSERT_NE(params, nullptr);
    // The secret b is replaced by 1, while v and the group stay as they were. The client's copy
    // can therefore check a proof but not make one.
    EXPECT_TRUE(BN_is_one(slot(params.get(), "priv").get()));
    EXPECT_EQ(BN_cmp(slot(params.get(), "pub").get(), v.get()), 0);
    EXPECT_EQ(BN_cmp(slot(params.get(), "g").get(), g.get()), 0);
}

// The key borrows RSA slots: e holds b and the two prime slots hold u and v, bound by u^b * v = 1
// mod n. For instance n = 15, b = 3 and u = 2 give u^b = 8, so v = 2, because 8 * 2 = 16 = 1 mod
// 15.
TEST_F(IdentityKeys, GqKeyHoldsUAndVInThePrimeSlots) {
    testing::internal::CaptureStderr();
    pkey_ptr made = gen_gqkey("gqkey");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(made, nullptr) << err;
    EXPECT_EQ(count(err, ": yes\n"), 2) << err;

    std::uint32_t stamp = 0;
    pkey_ptr key = readkey("ntpkey_gqkey_alpha", "secret1", &stamp);
    ASSERT_NE(key, nullptr);
    Math m;
    const bn_ptr n = slot(key.get(), "n"), b = slot(key.get(), "e");
    const bn_ptr u = slot(key.get(), "rsa-factor1"), v = slot(key.get(), "rsa-factor2");
    EXPECT_EQ(BN_num_bits(n.get()), 512);
    EXPECT_TRUE(BN_is_one(m.mul(m.exp(u.get(), b.get(), n.get()).get(), v.get(), n.get()).get()));
    // There is no private exponent in this scheme, so the slot is filled with 1.
    EXPECT_TRUE(BN_is_one(slot(key.get(), "d").get()));

    pkey_ptr params = gq_client_params(key.get());
    ASSERT_NE(params, nullptr);
    // Both u and v are blanked to 1 in the client's copy; n and b are what remains of use.
    EXPECT_TRUE(BN_is_one(slot(params.get(), "rsa-factor1").get()));
    EXPECT_TRUE(BN_is_one(slot(params.get(), "rsa-factor2").get()));
    EXPECT_EQ(BN_cmp(slot(params.get(), "e").get(), b.get()), 0);
}

TEST_F(IdentityKeys, MvTableOfTheAuthorityTheServerAndEachClient) {
    // Three clients make five keys: the authority at index 0, the server at 1 and client j at j +
    // 1. The null entry after them marks the end of the table.
    keygen.nkeys = 3;
    key_table table;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(gen_mvkey("mv", table));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Generating MV parameters for 3 keys (170 bits)...\n"), std::string::npos);
    EXPECT_NE(err.find("Confirm prod(g[i]^(x[j]^i)) = 1 for all i, j: yes\n"), std::string::npos);
    EXPECT_NE(err.find("ntpkey_mvta_alpha->ntpkey_MVta_beta.3600000000\n"), std::string::npos);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NE(table[i], nullptr) << i;
    EXPECT_EQ(table[5], nullptr);

    // The file holds the same five keys.
    key_table back;
    std::uint32_t stamp = 0;
    ASSERT_TRUE(readkey("ntpkey_mvta_alpha", "secret1", &stamp, back));
    // Five numbers are compared for each key, so a swapped slot or a changed key order in the file
    // would show.
    for (std::size_t i = 0; i < 5; ++i)
        for (const char* name : {"p", "q", "g", "priv", "pub"})
            EXPECT_EQ(BN_cmp(slot(back[i].get(), name).get(), slot(table[i].get(), name).get()), 0)
                << i << " " << name;
    EXPECT_EQ(back[5], nullptr);

    Math m;
    const EVP_PKEY* server = back[1].get();
    // The server key keeps A, B and E in the g, private and public slots.
    const bn_ptr p = slot(server, "p"), A = slot(server, "g");
    const bn_ptr B = slot(server, "priv"), E = slot(server, "pub");
    // Clients 1 and 2 prove membership: B^xhat E^xbar A = 1.
    for (std::size_t j = 1; j <= 3; ++j) {
        const EVP_PKEY* client = back[j + 1].get();
        EXPECT_TRUE(BN_is_one(slot(client, "q").get()));
        EXPECT_TRUE(BN_is_one(slot(client, "g").get()));
        // The client's public slot is the exponent for B and its private slot the exponent for E.
        // Swapping them would break the product for valid clients too.
        const bn_ptr z =
            m.mul(m.mul(m.exp(B.get(), slot(client, "pub").get(), p.get()).get(),
                        m.exp(E.get(), slot(client, "priv").get(), p.get()).get(), p.get())
                      .get(),
                  A.get(), p.get());
        // Clients 1 and 2 must reach 1 and client 3 must not, so the test also fails if revoking
        // has no effect.
        EXPECT_EQ(BN_is_one(z.get()), j != 3) << j;
    }
    // The last client is the one the construction revokes.
    EXPECT_NE(err.find("Revoke key 3\n"), std::string::npos);
    EXPECT_EQ(err.find("Revoke key 1\n"), std::string::npos);
}

TEST_F(IdentityKeys, ExportsGoToStandardOutputWithTheirHeaders) {
    testing::internal::CaptureStderr();
    pkey_ptr gq = gen_gqkey("gqkey");
    ASSERT_NE(gq, nullptr);
    testing::internal::CaptureStdout();
    // The parameters go out without a password and the keys with one, which decides between the
    // plain and the encrypted PEM form checked below. The temporary key lives until the end of
    // this statement, long enough for the export.
    export_key("GQ", "parameters", "gqpar", gq_client_params(gq.get()).get(), nullptr);
    export_key("GQ", "keys", "gqkey", gq.get(), "export1");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Writing GQ parameters ntpkey_gqpar_beta.3600000000 to stdout\n"),
              std::string::npos);
    EXPECT_NE(err.find("Writing GQ keys ntpkey_gqkey_beta.3600000000 to stdout\n"),
              std::string::npos);
    // Both exports share one stream, so the second header is where the text is split. The first
    // header must stand at the very start.
    const auto second = out.find("# ntpkey_gqkey_beta.3600000000\n");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(out.rfind(ntpkey_header("ntpkey_gqpar_beta.3600000000", keygen.epoch), 0), 0U);
    const std::string params_text = out.substr(0, second), keys_text = out.substr(second);
    EXPECT_NE(params_text.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(keys_text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    // The password must not appear anywhere in the exported text.
    EXPECT_EQ(out.find("export1"), std::string::npos);

    auto read = [](const std::string& text, const char* pw) {
        key_file_read r = parse_key_file(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, pw, 99);
        EXPECT_EQ(r.status, key_read_status::ok) << r.error_text;
        // A failed status check does not end the lambda, so an empty list has to give null here;
        // front() would be undefined on it.
        return r.keys.empty() ? nullptr : std::move(r.keys.front());
    };
    pkey_ptr params = read(params_text, "");
    pkey_ptr keys = read(keys_text, "export1");
    ASSERT_NE(params, nullptr);
    ASSERT_NE(keys, nullptr);
    // The blanked parameters have 1 in this slot, while the full keys keep the real u. This tells
    // the two exports apart by content, not only by header.
    EXPECT_TRUE(BN_is_one(slot(params.get(), "rsa-factor1").get()));
    EXPECT_FALSE(BN_is_one(slot(keys.get(), "rsa-factor1").get()));
    EXPECT_EQ(BN_cmp(slot(keys.get(), "rsa-factor2").get(), slot(gq.get(), "rsa-factor2").get()),
              0);
}

} // namespace
