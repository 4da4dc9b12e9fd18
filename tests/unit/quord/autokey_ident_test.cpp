// The identity schemes: challenge, response and verification of IFF, GQ
// and MV on small keys made on the spot, the checks each step makes, the
// choice of scheme, bighash and the DER codec of the MV response.
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstdio>
#include <functional>

#include "autokey_der.h"
#include "autokey_test_support.h"
#include "key_objects.h"
#include "quor/wire_bytes.h"

namespace {

using namespace aktest;
using quor::ssl::bn_ptr;

// Runs the challenge and response identity schemes end to end on small keys built once for the
// suite. A table describes each scheme by its functions and its global server key slot, so the
// same tests loop over IFF, GQ and MV. In an exchange the client's step stores its challenge in
// the peer and emits it, the server's step answers with the key in its slot, and the client's
// verifier checks the answer against the stored challenge and uses it up. The order therefore
// matters: keys in place, challenge, response, then one verification. The last tests cover scheme
// choice, the digest helper and the integer codec on their own.
bn_ptr bn(unsigned long w) {
    bn_ptr r(BN_new());
    BN_set_word(r.get(), w);
    return r;
}

// The result is at least 0 and below m.
bn_ptr rand_below(const BIGNUM* m) {
    bn_ptr r(BN_new());
    BN_rand_range(r.get(), m);
    return r;
}

// Keys of the three schemes: the server's and a client's of one group.
struct scheme_keys {
    // A client key has 1 in the slots of values that the client must not hold, so the pairs differ
    // in content but not in type.
    pkey_ptr iff_server, iff_client;
    pkey_ptr gq_server, gq_client;
    bn_ptr gq_group; // v, as the server's certificate carries it
    pkey_ptr mv_server, mv_client;
};

// Builds one group for each scheme by putting its numbers into the slots of ordinary DSA and RSA
// keys. These are containers for the scheme values, not keys for signing.
scheme_keys make_keys() {
    scheme_keys k;
    bn_ptr one = bn(1);
    quor::ssl::bn_ctx_ptr ctx(BN_CTX_new());
    pkey_ptr params(EVP_PKEY_Q_keygen(nullptr, nullptr, "DSA", static_cast<size_t>(512)));
    if (!params) { // Some libraries make no DSA key in one call: parameters first.
        quor::ssl::pkey_ctx_ptr pc(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
        // Parameter generation hands back a new object through this pointer, and params takes
        // ownership of it.
        EVP_PKEY* out = nullptr;
        if (pc && EVP_PKEY_paramgen_init(pc.get()) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pc.get(), 512) == 1 &&
            EVP_PKEY_paramgen(pc.get(), &out) == 1)
            params.reset(out);
    }
    const bn_ptr p = quor::ntpkey::key_slot(params.get(), OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = quor::ntpkey::key_slot(params.get(), OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr g = quor::ntpkey::key_slot(params.get(), OSSL_PKEY_PARAM_FFC_G);

    // IFF: v = g^(q - b).
    const bn_ptr b = rand_below(q.get());
    bn_ptr qb(BN_new()), v(BN_new());
    BN_sub(qb.get(), q.get(), b.get());
    // As g has order q, g^(q - b) is the inverse of g^b. With p = 23, q = 11, g = 4 and b = 3: v =
    // 4^8 = 9, g^b = 18, and 9 * 18 = 162, which is 1 mod 23.
    BN_mod_exp(v.get(), g.get(), qb.get(), p.get(), ctx.get());
    k.iff_server = quorkeys::dsa_from_slots(p.get(), q.get(), g.get(), b.get(), v.get());
    // The client gets 1 where the server has b, so it can check an answer with v but cannot
    // produce one.
    k.iff_client = quorkeys::dsa_from_slots(p.get(), q.get(), g.get(), one.get(), v.get());

    // GQ: v = (u^-1)^b mod n.
    pkey_ptr rsa = rsa_key(512);
    // Only the modulus of the RSA key is used; its other numbers are replaced by the scheme's.
    const bn_ptr n = quor::ntpkey::key_slot(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    const bn_ptr gb = rand_below(n.get());
    const bn_ptr u = rand_below(n.get());
    bn_ptr ui(BN_new());
    BN_mod_inverse(ui.get(), u.get(), n.get(), ctx.get());
    k.gq_group.reset(BN_new());
    // So v * u^b = 1 mod n. With n = 15, u = 2 and b = 3: the inverse of u is 8, v = 8^3 = 512,
    // which is 2 mod 15, and 2 * 2^3 = 16, which is 1.
    BN_mod_exp(k.gq_group.get(), ui.get(), gb.get(), n.get(), ctx.get());
    k.gq_server = quorkeys::rsa_from_slots(n.get(), gb.get(), one.get(), u.get(), k.gq_group.get(),
                                           one.get(), one.get(), one.get());
    // The client has neither u nor v in its key. It gets v separately, as the peer's group key.
    k.gq_client = quorkeys::rsa_from_slots(n.get(), gb.get(), one.get(), one.get(), one.get(),
                                           one.get(), one.get(), one.get());

    // MV: B, E of order q, a client's xhat, xbar, and A = (B^xhat E^xbar)^-1.
    bn_ptr B(BN_new()), E(BN_new()), A(BN_new()), t1(BN_new()), t2(BN_new());
    // Powers of g stay in the subgroup of order q, which is why the exponents can be drawn below
    // q. The temporary number lives until the end of the statement, long enough for the call.
    BN_mod_exp(B.get(), g.get(), rand_below(q.get()).get(), p.get(), ctx.get());
    BN_mod_exp(E.get(), g.get(), rand_below(q.get()).get(), p.get(), ctx.get());
    const bn_ptr xhat = rand_below(q.get());
    const bn_ptr xbar = rand_below(q.get());
    BN_mod_exp(t1.get(), B.get(), xhat.get(), p.get(), ctx.get());
    BN_mod_exp(t2.get(), E.get(), xbar.get(), p.get(), ctx.get());
    BN_mod_mul(t1.get(), t1.get(), t2.get(), p.get(), ctx.get());
    // A is the inverse of the product, so A * B^xhat * E^xbar = 1 mod p. That cancellation is what
    // a client holding xhat and xbar relies on.
    BN_mod_inverse(A.get(), t1.get(), p.get(), ctx.get());
    k.mv_server = quorkeys::dsa_from_slots(p.get(), q.get(), A.get(), B.get(), E.get());
    // The last two slots take xbar and then xhat. The order has to match what the verifier reads,
    // since swapped exponents no longer cancel A.
    k.mv_client = quorkeys::dsa_from_slots(p.get(), one.get(), one.get(), xbar.get(), xhat.get());
    return k;
}

// A field of the value under the operation word (the value written as a
// sender writes it).
std::vector<uint8_t> field_of(uint32_t opcode, const autokey_value& v) {
    // The buffer starts at full packet room because the written size is known only after
    // crypto_send returns; it is then cut to that length.
    std::vector<uint8_t> buf(AUTOKEY_PKT_ROOM);
    put_be32(buf, 0, opcode);
    const std::size_t len = crypto_send(buf, 0, v);
    buf.resize(len);
    return buf;
}

// One scheme as the tests drive it: the client's challenge, the server's answer and the client's
// check. server_slot is the address of the global key pointer, so a test can install or remove the
// server's key.
struct scheme_row {
    const char* name;
    uint32_t code;
    int (*alice)(peer*, autokey_value*);
    int (*bob)(std::span<const uint8_t>, autokey_value*);
    int (*verify)(std::span<const uint8_t>, peer*);
    key_info** server_slot;
    const char* verify_who;
    bool newer_stamp_ok;
};

// A further scheme needs more than a row here: use() and several tests choose keys, slots or names
// by comparing the code.
const scheme_row SCHEMES[] = {
    {"iff", CRYPTO_IFF, crypto_alice, crypto_bob, crypto_iff, &iffkey_info, "crypto_iff", false},
    {"gq", CRYPTO_GQ, crypto_alice2, crypto_bob2, crypto_gq, &gqkey_info, "crypto_gq", true},
    {"mv", CRYPTO_MV, crypto_alice3, crypto_bob3, crypto_mv, &mvkey_info, "crypto_mv", false},
};

// Far enough below 2^32 that the stamps one earlier and one later in the refusal test do not wrap.
constexpr uint32_t CLIENT_FSTAMP = 3'900'000'000U;

class Ident : public AutokeyTest {
  public:
    // Generating keys is slow, so one set serves the whole suite and the tests only borrow from
    // it.
    static inline scheme_keys* keys = nullptr;
    static void SetUpTestSuite() {
        if (keys == nullptr) keys = new scheme_keys(make_keys());
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    // The members are public because the refusal rows reach them through an Ident reference, which
    // protected access from a derived test class would not allow.
    key_info server{}, client{};
    peer p{};
    pkey_ptr signer = rsa_key();

    void SetUp() override {
        AutokeyTest::SetUp();
        sign_with(signer.get());
        client.fstamp = CLIENT_FSTAMP;
        // Both sides start with equal file stamps, which all three schemes accept; a test that
        // wants a mismatch makes one.
        server.fstamp = CLIENT_FSTAMP;
    }
    void TearDown() override {
        // A challenge that was never verified is still held by the peer and is released here.
        BN_clear_free(p.iffval);
        p.iffval = nullptr;
        // The keys belong to the shared set. Releasing gives up the pointers without freeing,
        // since otherwise the key_info destructors would free keys that later tests use.
        server.private_key.release();
        client.private_key.release();
        AutokeyTest::TearDown();
    }

    // This scheme's keys in place: the server's, the client's parameters
    // and (GQ) the group key.
    void use(const scheme_row& s) {
        EVP_PKEY* sk = nullptr;
        EVP_PKEY* ck = nullptr;
        if (s.code == CRYPTO_IFF) sk = keys->iff_server.get(), ck = keys->iff_client.get();
        if (s.code == CRYPTO_GQ) sk = keys->gq_server.get(), ck = keys->gq_client.get();
        if (s.code == CRYPTO_MV) sk = keys->mv_server.get(), ck = keys->mv_client.get();
        // Release comes before reset, because reset frees what the pointer still holds, and that
        // is a borrowed key of the previous scheme.
        server.private_key.release();
        client.private_key.release();
        server.private_key.reset(sk);
        client.private_key.reset(ck);
        *s.server_slot = &server;
        p.ident_pkey = &client;
        // Set for all schemes, though the refusal rows show that only GQ fails without it.
        p.grpkey = keys->gq_group.get();
    }

    // One exchange: the challenge, the server's response field.
    std::vector<uint8_t> exchange(const scheme_row& s) {
        autokey_value challenge{}, response{};
        // Besides the message, this leaves the challenge in p.iffval for the verifier. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(s.alice(&p, &challenge), XEVNT_OK);
        const std::vector<uint8_t> request = field_of(s.code, challenge);
        value_free(&challenge);
        EXPECT_EQ(s.bob(request, &response), XEVNT_OK);
        std::vector<uint8_t> field = field_of(s.code | CRYPTO_RESP, response);
        value_free(&response);
        return field;
    }
};

TEST_F(Ident, EachSchemeProvesItsGroupOncePerChallenge) {
    for (const scheme_row& s : SCHEMES) {
        SCOPED_TRACE(s.name);
        use(s);
        // A capture for each scheme, so the line sought below cannot come from an earlier one.
        LogCapture log;
        const std::vector<uint8_t> field = exchange(s);
        ASSERT_FALSE(field.empty());
        EXPECT_EQ(get_be32(field, FIELD_FSTAMP), server.fstamp);
        // Views the received field as a value in order to check its signature, which follows the
        // padded value and a four-octet length. A value of 66 octets is padded to 68, so the
        // signature starts 72 octets after FIELD_VALUE. The casts are there because the struct has
        // non-const pointers; nothing is copied.
        EXPECT_TRUE(signature_ok({get_be32(field, FIELD_TSTAMP), get_be32(field, FIELD_FSTAMP),
                                  get_be32(field, FIELD_VALLEN),
                                  const_cast<uint8_t*>(field.data()) + FIELD_VALUE,
                                  static_cast<uint32_t>(EVP_PKEY_get_size(signer.get())),
                                  const_cast<uint8_t*>(field.data()) + FIELD_VALUE +
                                      ((get_be32(field, FIELD_VALLEN) + 3) & ~3U) + 4},
                                 signer.get(), EVP_md5()));
        EXPECT_EQ(s.verify(field, &p), XEVNT_OK);
        EXPECT_EQ(p.iffval, nullptr); // used once
        // The same response is refused the second time because the first verification consumed the
        // challenge.
        EXPECT_EQ(s.verify(field, &p), XEVNT_ID);
        EXPECT_TRUE(log.contains(std::string(s.verify_who) + ": missing challenge"));
    }
}

TEST_F(Ident, ChallengeFillsTheModulusWidthAndIsReadBack) {
    for (const scheme_row& s : SCHEMES) {
        SCOPED_TRACE(s.name);
        use(s);
        // The challenge is a number below a different modulus in each scheme: q for IFF, n for GQ
        // and p for MV.
        const char* slot = s.code == CRYPTO_IFF  ? OSSL_PKEY_PARAM_FFC_Q
                           : s.code == CRYPTO_GQ ? OSSL_PKEY_PARAM_RSA_N
                                                 : OSSL_PKEY_PARAM_FFC_P;
        const bn_ptr m = quor::ntpkey::key_slot(client.private_key.get(), slot);
        autokey_value v{};
        ASSERT_EQ(s.alice(&p, &v), XEVNT_OK);
        // The length is that of the modulus, whatever the random number, so a small challenge is
        // not sent shorter.
        EXPECT_EQ(v.vallen, static_cast<uint32_t>(BN_num_bytes(m.get())));
        EXPECT_EQ(v.fstamp, CLIENT_FSTAMP);
        EXPECT_EQ(v.tstamp, NOW_NTP);
        EXPECT_GT(v.siglen, 0U);
        value_free(&v);

        // A challenge with leading zero octets, as a server reads it.
        BN_clear_free(p.iffval);
        // Replaces the random challenge with a known small one. The peer's copy and the message
        // below must be the same number or the verification fails.
        p.iffval = BN_new();
        BN_set_word(p.iffval, 0x1235);
        v.tstamp = NOW_NTP;
        v.fstamp = CLIENT_FSTAMP;
        v.vallen = static_cast<uint32_t>(BN_num_bytes(m.get()));
        v.value = static_cast<uint8_t*>(std::calloc(v.vallen, 1));
        // Pads on the left to the full width. For the 512-bit GQ modulus that is 64 octets: 62
        // zeros, then 12 35. The server has to read it as the same number as the unpadded one.
        BN_bn2binpad(p.iffval, v.value, static_cast<int>(v.vallen));
        const std::vector<uint8_t> request = field_of(s.code, v);
        value_free(&v);
        autokey_value response{};
        ASSERT_EQ(s.bob(request, &response), XEVNT_OK);
        EXPECT_EQ(s.verify(field_of(s.code | CRYPTO_RESP, response), &p), XEVNT_OK);
        value_free(&response);
    }
}

TEST_F(Ident, UnsynchronizedChallengeIsUnsigned) {
    use(SCHEMES[0]);
    // A signing key is present from SetUp, so it is the lost synchronization that leaves the
    // challenge without stamp and signature. Making it still succeeds.
    sys_leap = LEAP_NOTINSYNC;
    autokey_value v{};
    ASSERT_EQ(crypto_alice(&p, &v), XEVNT_OK);
    EXPECT_EQ(v.tstamp, 0U);
    EXPECT_EQ(v.siglen, 0U);
    value_free(&v);
}

TEST_F(Ident, RefusalsGiveTheirCodeAndLine) {
    struct row {
        const char* what;
        // Changes the set-up or the response field before the verification.
        std::function<void(Ident&, const scheme_row&, std::vector<uint8_t>&)> spoil;
        int iff, gq, mv;  // results by scheme
        const char* line; // after the scheme's verifier name; "" for none
    };
    // Makes a spoiler that moves the response's file stamp. delta is captured by value because the
    // returned function outlives this call, and a delta of -1 subtracts one through unsigned
    // wrap-around.
    const auto stamp = [](int delta) {
        return [delta](Ident&, const scheme_row&, std::vector<uint8_t>& f) {
            put_be32(f, FIELD_FSTAMP, CLIENT_FSTAMP + static_cast<uint32_t>(delta));
        };
    };
    // IFF and MV need the response's file stamp to equal that of the client's parameters. GQ also
    // takes a later one and refuses an earlier one. The row that is not DER flips the sequence
    // tag, so 0x30 becomes 0xcf.
    const row rows[] = {
        {"file stamp one later", stamp(1), XEVNT_FSP, XEVNT_OK, XEVNT_FSP, ": invalid filestamp"},
        {"file stamp one earlier", stamp(-1), XEVNT_FSP, XEVNT_FSP, XEVNT_FSP,
         ": invalid filestamp"},
        {"no parameters", [](Ident& t, const scheme_row&, auto&) { t.p.ident_pkey = nullptr; },
         XEVNT_ID, XEVNT_ID, XEVNT_ID, ": scheme unavailable"},
        {"parameters of the other type",
         [](Ident& t, const scheme_row& s, auto&) {
             // GQ is given a DSA key and the other two an RSA key, so the type is wrong for each.
             // The borrowed key is released first so that reset does not free it.
             t.client.private_key.release();
             t.client.private_key.reset(s.code == CRYPTO_GQ ? keys->iff_client.get()
                                                            : keys->gq_client.get());
         },
         XEVNT_PUB, XEVNT_PUB, XEVNT_PUB, ": defective key"},
        {"response not DER",
         [](Ident&, const scheme_row&, std::vector<uint8_t>& f) { f[FIELD_VALUE] ^= 0xff; },
         XEVNT_ERR, XEVNT_ERR, XEVNT_ERR, ""},
        {"response answers another challenge",
         [](Ident& t, const scheme_row&, auto&) { BN_add_word(t.p.iffval, 2); }, XEVNT_ID, XEVNT_ID,
         XEVNT_ID, ": identity not verified"},
        {"no group key", [](Ident& t, const scheme_row&, auto&) { t.p.grpkey = nullptr; }, XEVNT_OK,
         XEVNT_ID, XEVNT_OK, ": missing group key"},
    };
    for (const row& r : rows) {
        for (const scheme_row& s : SCHEMES) {
            SCOPED_TRACE(std::string(r.what) + " " + s.name);
            use(s);
            // A fresh exchange for each case, because a verification can use up the challenge.
            std::vector<uint8_t> field = exchange(s);
            // Starts after the exchange, so the captured lines come from the spoiling and the
            // verifier alone.
            LogCapture log;
            r.spoil(*this, s, field);
            const int want = s.code == CRYPTO_IFF ? r.iff : s.code == CRYPTO_GQ ? r.gq : r.mv;
            EXPECT_EQ(s.verify(field, &p), want);
            // Some rows succeed for certain schemes, as a missing group key does for IFF and MV,
            // and then there is no line to look for.
            if (want != XEVNT_OK && *r.line != '\0') {
                EXPECT_TRUE(log.contains(std::string(s.verify_who) + r.line)) << log.text();
            }
            // A refused verification may leave the challenge in the peer. Freeing null is harmless
            // when it does not.
            BN_clear_free(p.iffval);
            p.iffval = nullptr;
        }
    }
}

TEST_F(Ident, ServerRefusesWhatItCannotAnswer) {
    for (const scheme_row& s : SCHEMES) {
        SCOPED_TRACE(s.name);
        use(s);
        autokey_value challenge{}, response{};
        ASSERT_EQ(s.alice(&p, &challenge), XEVNT_OK);
        std::vector<uint8_t> request = field_of(s.code, challenge);

        // A challenge longer than the modulus would size the server's work.
        autokey_value longer = challenge;
        // The challenge already has the width of the modulus, so one octet more is the shortest
        // length that must be refused.
        std::vector<uint8_t> octets(challenge.vallen + 1, 0x55);
        longer.value = octets.data();
        longer.vallen = static_cast<uint32_t>(octets.size());
        // The copied struct still refers to the original signature; a zero length keeps it out of
        // the field.
        longer.siglen = 0;
        EXPECT_EQ(s.bob(field_of(s.code, longer), &response), XEVNT_LEN);
        // A value running past the field.
        std::vector<uint8_t> cut(request.begin(), request.begin() + FIELD_VALUE + 4);
        // Four octets of the value remain while the length word still announces all of them.
        EXPECT_EQ(s.bob(cut, &response), XEVNT_LEN);
        // Eight octets end before the value length, so the server must check the field's size
        // before reading that word.
        EXPECT_EQ(s.bob(std::span(request).first(8), &response), XEVNT_LEN);

        LogCapture log;
        *s.server_slot = nullptr;
        // The request is the intact one, so the missing server key is the sole reason for this
        // refusal.
        EXPECT_EQ(s.bob(request, &response), XEVNT_ID);
        const std::string bob = s.code == CRYPTO_IFF  ? "crypto_bob"
                                : s.code == CRYPTO_GQ ? "crypto_bob2"
                                                      : "crypto_bob3";
        EXPECT_TRUE(log.contains(bob + ": scheme unavailable"));
        // No refusal allocated a response, so only the challenge has to be freed.
        EXPECT_EQ(response.value, nullptr);
        value_free(&challenge);
    }
}

TEST_F(Ident, ChallengeNeedsParametersOfTheScheme) {
    for (const scheme_row& s : SCHEMES) {
        SCOPED_TRACE(s.name);
        use(s);
        autokey_value v{};
        p.ident_pkey = nullptr;
        // Missing parameters and parameters of the wrong type give different codes: XEVNT_ID here,
        // XEVNT_PUB below.
        EXPECT_EQ(s.alice(&p, &v), XEVNT_ID);
        p.ident_pkey = &client;
        client.private_key.release();
        client.private_key.reset(s.code == CRYPTO_GQ ? keys->iff_client.get()
                                                     : keys->gq_client.get());
        LogCapture log;
        EXPECT_EQ(s.alice(&p, &v), XEVNT_PUB);
        const std::string alice = s.code == CRYPTO_IFF  ? "crypto_alice"
                                  : s.code == CRYPTO_GQ ? "crypto_alice2"
                                                        : "crypto_alice3";
        EXPECT_TRUE(log.contains(alice + ": defective key"));
        // A failed step leaves no challenge behind, so there is nothing a later response could be
        // checked against.
        EXPECT_EQ(p.iffval, nullptr);
    }
}

TEST_F(Ident, FirstSchemeOfferedOnlyWithItsParameterFile) {
    const std::string stamp = std::to_string(NOW_NTP);
    // The GQ parameters of group G only.
    FILE* f = std::fopen((dir / "ntpkey_gqpar_G").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The header line carries the file stamp, which the file's name on disk does not. The stamp is
    // read back from the loaded parameters below.
    std::fputs(header("ntpkey_GQpar_G." + stamp).c_str(), f);
    quorkeys::write_private_key(f, "ntpkey_gqpar_G", keys->gq_client.get(), nullptr, "",
                                quorkeys::key_form::pkcs8);
    std::fclose(f);
    struct row {
        const char* ident;
        uint32_t offered;
        uint32_t code;
    };
    // The first scheme offered, in the order IFF, GQ, MV, decides alone. When its file is missing
    // there is no fall back to the next, so offering IFF and GQ gives none although the GQ file
    // exists.
    const row rows[] = {
        {"G", AK_HOST_GQ, CRYPTO_GQ},
        {"G", AK_HOST_GQ | AK_HOST_MV, CRYPTO_GQ},
        {"G", AK_HOST_IFF | AK_HOST_GQ, CRYPTO_NULL}, // IFF first, and no IFF file
        {"G", 0, CRYPTO_NULL},
        {"H", AK_HOST_GQ, CRYPTO_NULL},
        {nullptr, AK_HOST_GQ, CRYPTO_NULL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.offered) + (r.ident ? r.ident : "-"));
        peer q{};
        q.ident = r.ident != nullptr ? strdup(r.ident) : nullptr;
        q.crypto = r.offered | AK_PEER_CERT;
        LogCapture log;
        EXPECT_EQ(crypto_ident(&q), r.code);
        if (r.code == CRYPTO_NULL) {
            // Offering no scheme, naming another group and naming no group all end in this same
            // line, with no parameters attached to the peer.
            EXPECT_TRUE(log.contains("crypto_ident: no identity parameters found for group"));
            EXPECT_EQ(q.ident_pkey, nullptr);
        } else {
            ASSERT_NE(q.ident_pkey, nullptr);
            EXPECT_EQ(q.ident_pkey->fstamp, NOW_NTP);
        }
        std::free(q.ident);
    }
}

TEST(Bighash, DigestOfTheMinimalOctets) {
    struct row {
        unsigned long x;
        const char* hex; // MD5 of the big-endian octets, leading zeros dropped
    };
    const row rows[] = {
        {0, "D41D8CD98F00B204E9800998ECF8427E"},        // no octets
        {0x61, "0CC175B9C0F1B6A831C399E269772661"},     // "a"
        {0x616263, "900150983CD24FB0D6963F7D28E17F72"}, // "abc"
    };
    for (const row& r : rows) {
        const bn_ptr h = bighash(bn(r.x).get());
        ASSERT_TRUE(h);
        // BN_bn2hex writes whole octets in upper case, so the second digest keeps the zero of its
        // leading 0C.
        quor::ssl::mem_ptr<char> hex(BN_bn2hex(h.get()));
        EXPECT_STREQ(hex.get(), r.hex) << r.x;
    }
}

TEST(DerIntegers, StrictDecodingOfTheThreeIntegers) {
    // 0x80 has its top bit set and needs a zero octet in front to stay positive, giving 02 02 00
    // 80. Zero still takes one octet, 02 01 00. With 02 02 12 34 the contents come to 4 + 3 + 4 =
    // 11 octets, the 0x0b in the header.
    const bn_ptr a = bn(0x80), b = bn(0), c = bn(0x1234);
    const BIGNUM* in[] = {a.get(), b.get(), c.get()};
    const std::vector<uint8_t> good = der_encode_integers(in);
    EXPECT_EQ(good, (std::vector<uint8_t>{0x30, 0x0b, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x00,
                                          0x02, 0x02, 0x12, 0x34}));
    std::vector<bn_ptr> out = der_decode_integers(good, 3);
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(BN_cmp(out[0].get(), a.get()), 0);
    EXPECT_EQ(BN_cmp(out[2].get(), c.get()), 0);

    struct row {
        const char* what;
        std::vector<uint8_t> der;
    };
    // The outer lengths are right except where the length is the point of the row, so each input
    // is refused for what its name says. In "negative", 0x81 has the top bit set without a zero
    // octet before it; in "not minimal", 00 01 carries a zero octet that 01 does not need.
    const row bad[] = {
        {"empty", {}},
        {"one octet", {0x30}},
        {"two integers", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}},
        {"four integers",
         {0x30, 0x0c, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x02, 0x01, 0x04}},
        {"trailing octet",
         {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x00}},
        {"length past the end", {0x30, 0x7f, 0x02, 0x01, 0x01}},
        {"negative", {0x30, 0x09, 0x02, 0x01, 0x81, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}},
        {"not minimal", {0x30, 0x0a, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}},
        {"long form for a short length",
         {0x30, 0x81, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}},
        {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}},
        {"empty integer", {0x30, 0x08, 0x02, 0x00, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}},
        {"octet string", {0x30, 0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}},
    };
    // An empty result means refusal. It cannot be mistaken for success, which returns the three
    // integers asked for.
    for (const row& r : bad)
        EXPECT_TRUE(der_decode_integers(r.der, 3).empty()) << r.what;
}

} // namespace
