// Receiving Autokey fields: the walk and its first failure, each field's
// action with its code, its statistics line and no change on failure, the
// checks of every signed response, and when a protocol error restarts an
// association.
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "autokey_test_support.h"
#include "ntp_proto.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"

namespace {

using namespace aktest;

// The association ID this host gives the peer; SetUp puts it in p.associd, and it is the 7 in the
// expected statistics lines.
constexpr uint16_t OWN_ID = 7;
constexpr uint16_t SERVER_ID = 9;
constexpr uint32_t FS = NOW_NTP - 1000; // the server's file stamp
// A status word holds the NID of the signature scheme in its upper 16 bits and flags in its lower
// 16. The NID here is 8, so this is 0x80000 with all flag bits free to be OR-ed in.
constexpr uint32_t SIG_MD5_RSA = static_cast<uint32_t>(NID_md5WithRSAEncryption) << 16;

std::vector<uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// Signs in one call with MD5 and the key. The length goes in as the capacity of the buffer, the
// key's largest signature, and comes back as the octets written, so the vector is cut to that at
// the end.
std::vector<uint8_t> sign_octets(EVP_PKEY* key, std::span<const uint8_t> data) {
    quor::ssl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    std::vector<uint8_t> sig(len);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_md5(), nullptr, key);
    EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size());
    sig.resize(len);
    return sig;
}

// A field as a sender writes it; signed by the key when one is given.
struct field_spec {
    // Only the upper half is given here: version, code, and the response and error bits.
    // make_field ORs the total length into the lower 16 bits, so these must be clear.
    uint32_t code;
    uint16_t associd = OWN_ID;
    uint32_t tstamp = NOW_NTP;
    // In the association exchange this slot carries the sender's status word instead of a file
    // stamp.
    uint32_t fstamp = FS;
    std::vector<uint8_t> value{};
    // Borrowed, not owned; the key must outlive the call of make_field. Null leaves the signature
    // length word at zero.
    EVP_PKEY* signer = nullptr;
};

// Lays out the fixed words, the value padded with zeros to a multiple of four, the signature
// length and the padded signature. An 8-octet value gives 24 + 8 = 32 octets with the signature
// length at offset 28; a 64-octet signature makes it 96.
std::vector<uint8_t> make_field(const field_spec& s) {
    std::vector<uint8_t> f(CRYPTO_ARGS_LEN + ((s.value.size() + 3) & ~std::size_t{3}));
    put_be32(f, FIELD_ASSOCID, s.associd);
    put_be32(f, FIELD_TSTAMP, s.tstamp);
    put_be32(f, FIELD_FSTAMP, s.fstamp);
    put_be32(f, FIELD_VALLEN, static_cast<uint32_t>(s.value.size()));
    std::copy(s.value.begin(), s.value.end(), f.begin() + FIELD_VALUE);
    if (s.signer != nullptr) {
        // The signature covers the time stamp, the file stamp and the value length, 12 octets, and
        // then the value without its padding. The code word and the association ID lie outside it,
        // so a test can change either and the signature still holds.
        const std::vector<uint8_t> sig =
            sign_octets(s.signer, std::span(f).subspan(FIELD_TSTAMP, 12 + s.value.size()));
        // The offset of the signature length, the last word so far. It must be taken before the
        // field grows, since it is counted from the end.
        const std::size_t at = f.size() - 4;
        put_be32(f, at, static_cast<uint32_t>(sig.size()));
        f.resize(f.size() + ((sig.size() + 3) & ~std::size_t{3}));
        std::copy(sig.begin(), sig.end(), f.begin() + static_cast<long>(at) + 4);
    }
    // Written last because the length in the lower half counts the signature too.
    put_be32(f, 0, s.code | static_cast<uint32_t>(f.size()));
    return f;
}

// Fixture that plays the server: tests build fields, receive() wraps them in a packet for
// crypto_recv, and the outcome is read from the return code, the peer p and the last statistics
// line.
class Recv : public AutokeyTest {
  public:
    pkey_ptr server_key = rsa_key();
    peer p{};
    recvbuf rb{};

    void SetUp() override {
        AutokeyTest::SetUp();
        sign_with(host_key.get());
        // The host's own status: Autokey enabled, MD5 with RSA, and no identity scheme or private
        // flag. Tests that need such a flag add it themselves.
        crypto_flags = AK_HOST_ENAB | SIG_MD5_RSA;
        p.associd = OWN_ID;
        p.hmode = MODE_CLIENT;
        p.srcadr.sa4.sin_family = AF_INET;
        p.srcadr.sa4.sin_addr.s_addr = htonl(0x7f000002);
        // A global counter that outlives a test, so it is cleared for tests that expect an exact
        // count.
        sys_badlength = 0;
    }
    // What p holds is released first, while the base fixture is still set up.
    void TearDown() override {
        release_autokey_state(p);
        AutokeyTest::TearDown();
    }
    // After the association exchange with the server: its key and digest.
    void associated(uint32_t bits = AK_PEER_CERT | AK_PEER_VRFY) {
        p.assoc = SERVER_ID;
        p.crypto = SIG_MD5_RSA | AK_HOST_ENAB | bits;
        // p gets a reference of its own, so freeing p.pkey leaves server_key usable for signing
        // later fields.
        EVP_PKEY_up_ref(server_key.get());
        p.pkey = server_key.get();
        p.digest = EVP_md5();
        // Allocated with strdup because the names of a peer are released with free; a literal here
        // would break the teardown.
        p.subject = strdup("S");
        p.issuer = strdup("S");
    }
    // A packet of the mode with the fields and a 20-octet MAC.
    int receive(const std::vector<std::vector<uint8_t>>& fields, int mode = MODE_SERVER,
                std::size_t mac = 20) {
        // The header stays zero apart from its first octet, which holds version 4 and the mode: 4
        // << 3 | 4 = 0x24 for a server's packet.
        std::vector<uint8_t> pkt(LEN_PKT_NOMAC);
        pkt[0] = static_cast<uint8_t>(4 << 3 | mode);
        for (const auto& f : fields)
            pkt.insert(pkt.end(), f.begin(), f.end());
        pkt.resize(pkt.size() + mac);
        // The MAC starts with the key ID, and its digest octets stay zero. The field walk has to
        // stop in front of these 20 octets and not take them for another field.
        if (mac > 0) put_be32(pkt, pkt.size() - mac, 0x10000);
        std::memcpy(rb.recv_buffer, pkt.data(), pkt.size());
        rb.recv_length = static_cast<int>(pkt.size());
        return crypto_recv(&p, &rb);
    }
    // The last statistics line without its address.
    std::string last_line() const {
        // Each line starts with the peer's address and a space, which are cut off. With no lines
        // the result is empty, so a comparison fails cleanly instead of reading back() of an empty
        // vector.
        const std::vector<std::string> lines = stats_lines();
        if (lines.empty()) return "";
        const std::size_t sp = lines.back().find(' ');
        return sp == std::string::npos ? lines.back() : lines.back().substr(sp + 1);
    }
};

TEST_F(Recv, WalkStopsAtTheFirstFailure) {
    associated();
    EXPECT_EQ(receive({}), XEVNT_OK);
    EXPECT_TRUE(stats_lines().empty());

    // Version 1: malformed, counted, a protocol error.
    std::vector<uint8_t> v1 = make_field({CRYPTO_AUTO | CRYPTO_RESP});
    // Keeps the response and error bits at the top and sets the version in the low six bits to 1:
    // 0x82 becomes 0x81, which is the 81 of the expected line.
    v1[0] = (v1[0] & 0xc0) | 1;
    EXPECT_EQ(receive({v1}), XEVNT_ERR);
    EXPECT_EQ(sys_badlength, 1U);
    // A failure line gives the upper half of the code word in hex, the association ID from the
    // field, the event code in hex and its text.
    EXPECT_EQ(last_line(), "8104 7 10f protocol_error");

    // A field longer than the octets before the MAC.
    std::vector<uint8_t> past = make_field({CRYPTO_COOK, OWN_ID});
    // The code stays and the length becomes 0x400, 1024 octets, though only 24 stand before the
    // MAC.
    put_be32(past, 0, (get_be32(past, 0) & 0xffff0000U) | 0x400);
    EXPECT_EQ(receive({past}), XEVNT_LEN);

    // A failing first field leaves the second unexamined.
    const std::vector<uint8_t> bad = make_field({CRYPTO_AUTO | CRYPTO_RESP | CRYPTO_ERROR});
    const std::vector<uint8_t> request = make_field({CRYPTO_COOK});
    EXPECT_EQ(receive({bad, request}), XEVNT_ERR);
    // p.cmmd holds a request kept for the answer. Null here shows that the walk did not reach the
    // valid request behind the failing field; the reversed order below shows that a later failure
    // does not undo an earlier field.
    EXPECT_EQ(p.cmmd, nullptr);
    EXPECT_EQ(receive({request, bad}), XEVNT_ERR);
    EXPECT_NE(p.cmmd, nullptr); // the first one was kept
}

TEST_F(Recv, ShortFields) {
    associated();
    // Twenty octets end after the value length, one word short of the smallest full field. A
    // response of this size is passed over without an error, while a certificate request is
    // refused because it must name a subject.
    std::vector<uint8_t> cert_resp(20), cert_req(20);
    put_be32(cert_resp, 0, CRYPTO_CERT | CRYPTO_RESP | 20);
    put_be32(cert_req, 0, CRYPTO_CERT | 20);
    put_be32(cert_resp, FIELD_ASSOCID, OWN_ID);
    EXPECT_EQ(receive({cert_resp}), XEVNT_OK);
    EXPECT_EQ(receive({cert_req}), XEVNT_LEN);
    // The ID is 0 because cert_req is left without one, and 0202 lacks the response bit of 8202.
    EXPECT_EQ(last_line(), "0202 0 101 bad_field_format_or_length");
    // Requests without a value are kept for the answer.
    std::vector<uint8_t> auto_req(8);
    put_be32(auto_req, 0, CRYPTO_AUTO | 8);
    EXPECT_EQ(receive({auto_req}), XEVNT_OK);
    ASSERT_NE(p.cmmd, nullptr);
    // The kept copy still starts with its code word and length. Only 8 octets may be read, since
    // that is the whole request.
    EXPECT_EQ(get_be32(std::span(p.cmmd, 8), 0), CRYPTO_AUTO | 8);
}

TEST_F(Recv, AssociationExchangeOncePerLife) {
    struct row {
        const char* what;
        uint32_t host_flags; // this host's, besides ENAB and the digest
        // Sent in the file stamp slot of the response.
        uint32_t server;     // the server's status word
        int mode;
        std::string name;
        int want;
        uint32_t crypto; // afterwards
    };
    const uint32_t srv = SIG_MD5_RSA | AK_HOST_ENAB;
    // The expected words show the rules. A client of a server has AK_PEER_AUTO set at once, a
    // symmetric peer does not. AK_PEER_LEAP is set in advance unless the server offers leap values
    // with AK_HOST_TAI, as there is then nothing to ask for. Progress bits claimed by the server
    // are dropped, so that row ends like the plain client. A refused exchange leaves the word at
    // 0.
    const row rows[] = {
        {"client of a server", 0, srv, MODE_SERVER, "S", XEVNT_OK,
         srv | AK_PEER_AUTO | AK_PEER_LEAP},
        {"server with leap values", 0, srv | AK_HOST_TAI, MODE_SERVER, "S", XEVNT_OK,
         srv | AK_HOST_TAI | AK_PEER_AUTO},
        {"symmetric", 0, srv, MODE_ACTIVE, "S", XEVNT_OK, srv | AK_PEER_LEAP},
        {"600-octet name", 0, srv, MODE_SERVER, std::string(600, 'a'), XEVNT_LEN, 0},
        {"name with a newline", 0, srv, MODE_SERVER, "S\nX", XEVNT_LEN, 0},
        {"private host, public server", AK_HOST_PRIV, srv, MODE_SERVER, "S", XEVNT_KEY, 0},
        {"two private hosts", AK_HOST_PRIV, srv | AK_HOST_PRIV, MODE_SERVER, "S", XEVNT_OK,
         srv | AK_HOST_PRIV | 0x2300 | AK_PEER_AUTO | AK_PEER_LEAP},
        {"symmetric, only the peer has a scheme", 0, srv | AK_HOST_IFF, MODE_PASSIVE, "S",
         XEVNT_KEY, 0},
        {"client, only the server has a scheme", 0, srv | AK_HOST_IFF, MODE_SERVER, "S", XEVNT_OK,
         srv | AK_HOST_IFF | AK_PEER_AUTO | AK_PEER_LEAP},
        {"server claims progress bits", 0, srv | AK_PEER_FLAGS, MODE_SERVER, "S", XEVNT_OK,
         srv | AK_PEER_AUTO | AK_PEER_LEAP},
        {"unknown digest", 0, (4000U << 16) | AK_HOST_ENAB, MODE_SERVER, "S", XEVNT_MD, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        peer fresh{};
        fresh.associd = OWN_ID;
        fresh.srcadr = p.srcadr;
        // Overwrites the pointers in p without freeing them, which is why each round ends by
        // freeing the names and the kept request.
        p = fresh;
        crypto_flags = AK_HOST_ENAB | SIG_MD5_RSA | r.host_flags;
        EXPECT_EQ(
            receive({make_field({CRYPTO_ASSOC_RESP, SERVER_ID, NOW_NTP, r.server, text(r.name)})},
                    r.mode),
            r.want);
        EXPECT_EQ(p.crypto, r.crypto);
        if (r.want == XEVNT_OK) {
            EXPECT_EQ(p.assoc, SERVER_ID);
            EXPECT_STREQ(p.subject, "S");
            EXPECT_STREQ(p.issuer, "S");
            EXPECT_EQ(last_line(), "assoc 7 9 host S md5WithRSAEncryption");
            // Once per life: the same ID changes nothing, another resets.
            const uint32_t before = p.crypto;
            // The same ID with a status word of 0 and another name is accepted but ignored. If it
            // were taken, a later packet could replace the name and digest already agreed on.
            EXPECT_EQ(receive({make_field({CRYPTO_ASSOC_RESP, SERVER_ID, NOW_NTP, 0, text("T")})},
                              r.mode),
                      XEVNT_OK);
            EXPECT_EQ(p.crypto, before);
            EXPECT_STREQ(p.subject, "S");
            // ID 10 is not the 9 recorded in p.assoc, so this counts as a protocol error.
            EXPECT_EQ(receive({make_field({CRYPTO_ASSOC_RESP, 10, NOW_NTP, 0, text("T")})}, r.mode),
                      XEVNT_ERR);
        } else {
            EXPECT_EQ(p.subject, nullptr);
            EXPECT_EQ(p.assoc, 0);
        }
        std::free(p.subject);
        std::free(p.issuer);
        std::free(p.cmmd);
        // Cleared so that neither the next round nor TearDown frees them a second time.
        p.subject = p.issuer = nullptr;
        p.cmmd = nullptr;
    }
}

TEST_F(Recv, AssociationRequestIsKeptForTheAnswer) {
    EXPECT_EQ(receive({make_field({CRYPTO_ASSOC, SERVER_ID, NOW_NTP, SIG_MD5_RSA, text("P")})},
                      MODE_ACTIVE),
              XEVNT_OK);
    ASSERT_NE(p.cmmd, nullptr);
    // The field arrived with SERVER_ID. The kept copy has this host's own ID in its place, and the
    // sender's ID goes to p.assoc.
    EXPECT_EQ(get_be32(std::span(p.cmmd, 8), FIELD_ASSOCID), OWN_ID);
    EXPECT_EQ(p.assoc, SERVER_ID);
    // With the trail done, another association request is a protocol error.
    p.crypto |= AK_PEER_CERT;
    EXPECT_EQ(receive({make_field({CRYPTO_ASSOC, SERVER_ID, NOW_NTP, SIG_MD5_RSA, text("P")})},
                      MODE_ACTIVE),
              XEVNT_ERR);
}

TEST_F(Recv, SignedResponseChecks) {
    struct row {
        const char* what;
        // A function rather than a finished field, so that it is built when its row runs and can
        // sign with the fixture's server key.
        std::function<std::vector<uint8_t>(Recv&)> field;
        int want;
    };
    // Builds a signed autokey response whose value is two words, key ID 0x1234 and sequence number
    // 5. With the earlier value set in the loop, NOW_NTP - 10 lies before the stored NOW_NTP - 5
    // and FS - 1 before the stored FS, so each row fails on one stamp. ID 8 is outside the
    // signature, so that row fails as a protocol error and not as a bad signature.
    const auto autokey = [](uint32_t ts, uint32_t fs, uint16_t id = OWN_ID) {
        return [=](Recv& t) {
            return make_field({CRYPTO_AUTO | CRYPTO_RESP,
                               id,
                               ts,
                               fs,
                               {0, 0, 0x12, 0x34, 0, 0, 0, 5},
                               t.server_key.get()});
        };
    };
    const row rows[] = {
        {"good", autokey(NOW_NTP, FS), XEVNT_OK},
        {"time stamp back", autokey(NOW_NTP - 10, FS), XEVNT_TSP},
        {"file stamp back", autokey(NOW_NTP, FS - 1), XEVNT_FSP},
        {"time stamp zero", autokey(0, 0), XEVNT_TSP},
        {"time stamp before file stamp", autokey(NOW_NTP, NOW_NTP + 5), XEVNT_TSP},
        {"another association", autokey(NOW_NTP, FS, 8), XEVNT_ERR},
        {"forged",
         [](Recv&) {
             pkey_ptr other = rsa_key();
             return make_field({CRYPTO_AUTO | CRYPTO_RESP,
                                OWN_ID,
                                NOW_NTP,
                                FS,
                                {0, 0, 0x12, 0x34, 0, 0, 0, 5},
                                other.get()});
         },
         XEVNT_SIG},
        {"value changed after signing",
         [&](Recv& t) {
             std::vector<uint8_t> f = autokey(NOW_NTP, FS)(t);
             // Turns the key ID 0x1234 into 0x1235 after signing; the length and layout stay
             // valid, so only the signature check can catch it.
             f[FIELD_VALUE + 3] ^= 1;
             return f;
         },
         XEVNT_SIG},
        {"unsigned",
         [](Recv&) {
             return make_field(
                 {CRYPTO_AUTO | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, {0, 0, 0x12, 0x34, 0, 0, 0, 5}});
         },
         XEVNT_ERR},
        {"signature of another size",
         [](Recv&) {
             // A 1024-bit key signs with 128 octets, which does not match the size of the server's
             // key. This is told apart from a forged signature of the right size by its own code.
             pkey_ptr big = rsa_key(1024);
             return make_field({CRYPTO_AUTO | CRYPTO_RESP,
                                OWN_ID,
                                NOW_NTP,
                                FS,
                                {0, 0, 0x12, 0x34, 0, 0, 0, 5},
                                big.get()});
         },
         XEVNT_SGL},
        {"signature length past the field",
         [&](Recv& t) {
             std::vector<uint8_t> f = autokey(NOW_NTP, FS)(t);
             // The signature length follows the 8-octet value. So near 2^32, adding an offset of
             // 16 or more in 32 bits wraps to a small number, and the field must still be refused.
             put_be32(f, FIELD_VALUE + 8, 0xfffffff0U);
             return f;
         },
         XEVNT_LEN},
        {"value length past the field",
         [&](Recv& t) {
             std::vector<uint8_t> f = autokey(NOW_NTP, FS)(t);
             // Rounding this up to a multiple of four in 32 bits gives 0xfffffffd + 3 = 0, which
             // would look like an empty value; the length has to be refused before that.
             put_be32(f, FIELD_VALLEN, 0xfffffffdU);
             return f;
         },
         XEVNT_LEN},
        {"no value",
         [](Recv& t) {
             return make_field(
                 {CRYPTO_AUTO | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, {}, t.server_key.get()});
         },
         XEVNT_LEN},
        {"error bit", [](Recv&) { return make_field({CRYPTO_AUTO | CRYPTO_RESP | CRYPTO_ERROR}); },
         XEVNT_ERR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        associated();
        // An earlier value: time stamp NOW_NTP - 5, file stamp FS.
        p.recval.tstamp = NOW_NTP - 5;
        p.recval.fstamp = FS;
        const std::vector<uint8_t> f = r.field(*this);
        EXPECT_EQ(receive({f}), r.want);
        if (r.want == XEVNT_OK) {
            EXPECT_EQ(p.crypto & AK_PEER_AUTO, AK_PEER_AUTO);
            EXPECT_EQ(p.crypto & AK_PEER_PROV, AK_PEER_PROV);
            EXPECT_EQ(p.pkeyid, 0x1234U);
            EXPECT_EQ(last_line(), "auto seq 5 key 1234 ts " + std::to_string(NOW_NTP) + " fs " +
                                       std::to_string(FS));
        } else {
            EXPECT_EQ(p.crypto & (AK_PEER_AUTO | AK_PEER_PROV), 0U);
            EXPECT_EQ(p.recval.tstamp, NOW_NTP - 5);
            char code[8];
            // The spaces around the code make it match the event column and not digits inside
            // another number.
            std::snprintf(code, sizeof code, " %02x ", r.want);
            EXPECT_NE(last_line().find(code), std::string::npos) << last_line();
        }
        // Every row needs a clean peer and statistics file, so the fixture is cycled by hand.
        // TearDown must come before p is overwritten, or what p owns is lost. The framework's own
        // TearDown later pairs with the last SetUp here.
        TearDown();
        SetUp();
        p = peer{};
        p.associd = OWN_ID;
        p.hmode = MODE_CLIENT;
    }
}

TEST_F(Recv, CookieDecryptedToFourOctets) {
    struct row {
        const char* what;
        std::size_t plain; // octets encrypted
        bool other_key;    // encrypted for another host
        int mode;
        int want;
    };
    const row rows[] = {
        {"client", 4, false, MODE_SERVER, XEVNT_OK},
        {"symmetric", 4, false, MODE_ACTIVE, XEVNT_OK},
        {"five octets", 5, false, MODE_SERVER, XEVNT_CKY},
        {"another host's key", 4, true, MODE_SERVER, XEVNT_CKY},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        associated();
        // Set in all rows, but it only counts in symmetric mode, where both cookies are combined
        // by XOR: 0x11223344 ^ 0x0f0f0f0f = 0x1e2d3c4b. A client takes the server's cookie as it
        // is.
        p.hcookie = 0x0f0f0f0f;
        pkey_ptr other = rsa_key();
        EVP_PKEY* to = r.other_key ? other.get() : host_key.get();
        quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(to, nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        // The padding must be the one the receiver decrypts with; otherwise even the good rows
        // would fail.
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
        // One octet more than a cookie, so that r.plain picks 4 for a valid one or 5 for one that
        // decrypts well but has the wrong length.
        const uint8_t cookie[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
        std::vector<uint8_t> enc(static_cast<std::size_t>(EVP_PKEY_get_size(to)));
        std::size_t len = enc.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), enc.data(), &len, cookie, r.plain), 1);
        enc.resize(len);
        // Signed by the right server in every row, so the signature passes and the cookie alone
        // decides the result.
        EXPECT_EQ(receive({make_field({CRYPTO_COOK | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, enc,
                                       server_key.get()})},
                          r.mode),
                  r.want);
        if (r.want == XEVNT_OK) {
            const uint32_t want_cookie = r.mode == MODE_SERVER ? 0x11223344U : 0x1e2d3c4bU;
            EXPECT_EQ(p.pcookie, want_cookie);
            EXPECT_EQ(p.crypto & AK_PEER_COOK, AK_PEER_COOK);
            EXPECT_EQ(p.cookval.tstamp, NOW_NTP);
            char line[80];
            std::snprintf(line, sizeof line, "cook %x ts %u fs %u", want_cookie, NOW_NTP, FS);
            EXPECT_EQ(last_line(), line);
        } else {
            EXPECT_EQ(p.crypto & AK_PEER_COOK, 0U);
            EXPECT_EQ(p.pcookie, 0U);
            EXPECT_NE(last_line().find(" 10b bad_or_missing_cookie"), std::string::npos);
        }
        TearDown();
        SetUp();
        p = peer{};
        p.associd = OWN_ID;
        p.hmode = MODE_CLIENT;
    }
}

TEST_F(Recv, LeapValuesAcceptedOnceAndLineAlways) {
    associated();
    const uint32_t ttime = NOW_NTP; // the first of a month
    const uint32_t expire = NOW_NTP + 100 * 86400;
    // Three words: the TAI offset in seconds, the time it takes effect and the time the table
    // expires, here 100 days later.
    std::vector<uint8_t> v(12);
    put_be32(v, 0, 37);
    put_be32(v, 4, ttime);
    put_be32(v, 8, expire);
    const std::string line = "leap TAI offset 37 at " + std::to_string(ttime) + " expire " +
                             std::to_string(expire) + " fs " + std::to_string(FS);
    EXPECT_EQ(receive({make_field(
                  {CRYPTO_LEAP | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, v, server_key.get()})}),
              XEVNT_OK);
    EXPECT_EQ(p.crypto & AK_PEER_LEAP, AK_PEER_LEAP);
    EXPECT_EQ(last_line(), line);
    leap_signature sig{};
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 37);
    EXPECT_EQ(tai_leap.tstamp, NOW_NTP);
    // Clearing the bit makes the peer look as if it had no leap values yet. The same values are
    // then no news to this host, but the response must still succeed and set the bit, or the
    // client would go on asking.
    p.crypto &= ~AK_PEER_LEAP;
    EXPECT_EQ(receive({make_field(
                  {CRYPTO_LEAP | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, v, server_key.get()})}),
              XEVNT_OK);
    EXPECT_EQ(p.crypto & AK_PEER_LEAP, AK_PEER_LEAP);
    EXPECT_EQ(last_line(), line);
    // Fewer than three words.
    v.resize(8);
    EXPECT_EQ(receive({make_field(
                  {CRYPTO_LEAP | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, v, server_key.get()})}),
              XEVNT_LEN);
}

TEST_F(Recv, CertificateAndSignResponses) {
    associated(0);
    p.crypto = SIG_MD5_RSA | AK_HOST_ENAB; // nothing proven yet
    // Drops the reference taken by associated(). The pointer is cleared so that a key found in p
    // afterwards must come from the certificate.
    EVP_PKEY_free(p.pkey);
    p.pkey = nullptr;
    cert_spec c;
    c.key = server_key.get();
    c.eku = "trustRoot";
    const std::vector<uint8_t> der = make_cert(c);
    // No signer is given: the key that would verify the field is only learned from this
    // certificate.
    EXPECT_EQ(receive({make_field({CRYPTO_CERT | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, der})}),
              XEVNT_OK);
    EXPECT_EQ(p.crypto & (AK_PEER_CERT | AK_PEER_VRFY), AK_PEER_CERT | AK_PEER_VRFY);
    ASSERT_NE(p.pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(p.pkey, server_key.get()), 1);
    EXPECT_EQ(last_line(), "cert S S 0x5 md5WithRSAEncryption (8) fs " + std::to_string(FS));

    // A certificate that is none.
    std::vector<uint8_t> junk(der.begin(), der.begin() + 40);
    EXPECT_EQ(receive({make_field({CRYPTO_CERT | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, junk})}),
              XEVNT_CRT);

    // This host's certificate signed by the server.
    cert_spec mine;
    mine.subject = "C";
    mine.issuer = "S";
    mine.key = host_key.get();
    mine.signer = server_key.get();
    EXPECT_EQ(receive({make_field({CRYPTO_SIGN | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, make_cert(mine),
                                   server_key.get()})}),
              XEVNT_OK);
    EXPECT_EQ(p.crypto & AK_PEER_SIGN, AK_PEER_SIGN);
    // rfind with position 0 tests for a prefix, so the rest of the line is left open.
    EXPECT_EQ(last_line().rfind("sign C S ", 0), 0U) << last_line();
}

TEST_F(Recv, IdentityResponseWithoutParameters) {
    associated(AK_PEER_CERT);
    // The value is an empty DER SEQUENCE. The signature is good, so the failure comes from the
    // group parameters this host does not have, and AK_PEER_VRFY stays clear.
    EXPECT_EQ(receive({make_field(
                  {CRYPTO_IFF | CRYPTO_RESP, OWN_ID, NOW_NTP, FS, {0x30, 0}, server_key.get()})}),
              XEVNT_ID);
    EXPECT_EQ(last_line(), "8207 7 10e bad_or_missing_group key");
    EXPECT_EQ(p.crypto & AK_PEER_VRFY, 0U);
}

TEST_F(Recv, ProtocolErrorRestartsOnlyAnAnswer) {
    struct row {
        const char* what;
        int mode;
        uint8_t cast;
        uint32_t flash;
        uint32_t last_reset;
        uint32_t now;
        bool resets;
    };
    // In server mode a packet whose origin is not ours must not restart the association, as anyone
    // could send one. A broadcast answers nothing, so the origin test is not used for it; the time
    // since the last restart limits it instead: 1000 - 990 = 10 seconds is too soon, 1000 - 900 =
    // 100 is enough.
    const row rows[] = {
        {"answer to our packet", MODE_SERVER, 0, 0, 0, 1000, true},
        {"origin not ours", MODE_SERVER, 0, PKT_TEST_BOGUS, 0, 1000, false},
        {"symmetric answer", MODE_ACTIVE, 0, 0, 0, 1000, true},
        {"broadcast, first", MODE_BROADCAST, MDF_BCLNT, PKT_TEST_BOGUS, 0, 1000, true},
        {"broadcast, within a minute", MODE_BROADCAST, MDF_BCLNT, 0, 990, 1000, false},
        {"broadcast, after a minute", MODE_BROADCAST, MDF_BCLNT, 0, 900, 1000, true},
    };
    for (const row& r : rows) {
        // The decision depends on these three members, the mode and the time, so a bare peer is
        // enough and no packet is sent.
        peer q{};
        q.cast_flags = r.cast;
        q.flash = r.flash;
        q.crypto_reset = r.last_reset;
        EXPECT_EQ(autokey_error_resets(&q, r.mode, r.now), r.resets) << r.what;
    }
}

} // namespace
