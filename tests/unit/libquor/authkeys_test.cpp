/*
 * Checks the symmetric key table and the MACs computed from it. A key is stored with
 * MD5auth_setkey and marked with authtrust, and then authencrypt appends the key ID and digest
 * after the covered octets while authdecrypt recomputes and compares them. The table, the one-key
 * cache, the counters, the clock and the debug level are globals, so most tests run in a fixture
 * that starts them afresh. Much of the checking concerns that shared state: the cache must be
 * dropped whenever its key is changed, expired or removed. The last two tests work without the
 * fixture because they handle the start of the table themselves.
 */
#include "quor/authkeys.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quor/globals.h"
#include "quor/log_limit.h"

namespace {

// Turns each pair of hex digits into one octet. Writing the bound as i + 1 < size keeps an empty
// string from wrapping the unsigned size, and a single digit left at the end is ignored.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Passes the characters without a closing NUL, so an empty string becomes a key of length 0.
void set_text_key(keyid_t id, int type, const std::string& secret) {
    MD5auth_setkey(id, static_cast<unsigned>(type),
                   reinterpret_cast<const std::uint8_t*>(secret.data()),
                   static_cast<int>(secret.size()));
}

// Several tests compare counters with absolute values such as 1, which holds only because
// init_auth runs before each of them. The clock is set to 0 on both sides so that a test that
// moves it cannot change key lifetimes in the next one.
class AuthKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        init_auth();
        current_time = 0;
    }
    void TearDown() override { current_time = 0; }
};

// Published digests (RFC 1321, FIPS 180) cut into a key and the covered
// octets, since the MAC is the digest over the secret followed by the packet.
struct Vector {
    int type;
    std::string key;
    std::string covered; // length a multiple of 4
    std::string digest;  // full digest, hex
};

// Splitting a published message between key and packet gives a known answer for the whole path:
// "me" as the key and "ssage digest" as the packet must give the MD5 of "message digest".
TEST_F(AuthKeys, MacsMatchPublishedDigests) {
    const Vector vectors[] = {
        {NID_md5, "", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {NID_md5, "abc", "", "900150983cd24fb0d6963f7d28e17f72"},
        {NID_md5, "me", "ssage digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {NID_md5, "ab", "cdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {NID_md5, "1234",
         "5678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {NID_sha1, "", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {NID_sha1, "abc", "", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {NID_sha1, "abcd", "bcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // 32-octet digest: only its first 20 octets go on the wire.
        {NID_sha256, "abc", "", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    // The nine vectors use IDs 101 to 109. They fit in one octet, so the expected ID on the wire
    // is three zero octets and the ID.
    keyid_t id = 100;
    for (const auto& v : vectors) {
        ++id;
        set_text_key(id, v.type, v.key);
        authtrust(id, 1);
        std::vector<std::uint8_t> buf(v.covered.begin(), v.covered.end());
        const std::size_t length = buf.size();
        // The filler marks the room for the largest trailer, so the loop further down can tell
        // whether a shorter MAC wrote past its own end.
        buf.resize(length + MAX_MAC_LEN, 0xEE);
        const auto digest = from_hex(v.digest);
        // The trailer is the 4-octet key ID plus at most MAX_MDG_LEN digest octets: 20 for MD5, 24
        // for SHA-1, and 24 for SHA-256 after its 32 octets are cut to 20.
        const std::size_t wire = std::min<std::size_t>(digest.size(), MAX_MDG_LEN);

        const std::size_t maclen = authencrypt(id, std::span(buf), length);
        ASSERT_EQ(maclen, wire + 4) << v.digest;
        const std::uint8_t want_id[4] = {0, 0, 0, static_cast<std::uint8_t>(id)};
        EXPECT_EQ(0, std::memcmp(buf.data() + length, want_id, 4));
        EXPECT_EQ(0, std::memcmp(buf.data() + length + 4, digest.data(), wire)) << v.digest;
        for (std::size_t i = length + maclen; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 0xEE) << "octet written past the MAC";

        // A view of buf, not a copy, so the bit flipped below is seen by the second check.
        // Changing the last octet shows that the comparison runs over the full digest.
        const std::span<const std::uint8_t> rx(buf.data(), length + maclen);
        EXPECT_TRUE(authdecrypt(id, rx, length, maclen));
        buf[length + maclen - 1] ^= 0x01; // differs in the last octet only
        EXPECT_FALSE(authdecrypt(id, rx, length, maclen));
    }
}

// A key whose type names no digest OpenSSL can compute gives no MAC and
// passes no check, and the log says which side failed.
TEST_F(AuthKeys, DigestSetUpFailureIsReported) {
    const int types[] = {NID_rsaEncryption, 60000}; // no digest; no name at all
    keyid_t id = 40;
    for (const int type : types) {
        init_log_limits(); // the decrypt line is rate-limited: each type starts afresh
        ++id;
        set_text_key(id, type, "abc");
        authtrust(id, 1);
        std::array<std::uint32_t, 18> pkt{};
        LogCapture log;
        // Must run before authdecrypt, since the check that no decrypt line is in the log looks at
        // the same capture.
        EXPECT_EQ(authencrypt(id, pkt.data(), 48), 0u) << type;
        EXPECT_TRUE(log.contains("MAC encrypt: digest init failed")) << type << log.text();
        EXPECT_FALSE(log.contains("MAC decrypt")) << type;
        // The 48 covered octets are words 0 to 11 and word 12 is the place of the key ID, so the
        // digest would start at word 13.
        for (std::size_t i = 13; i < pkt.size(); ++i)
            EXPECT_EQ(pkt[i], 0u) << type << ": no digest written";
        EXPECT_FALSE(authdecrypt(id, pkt.data(), 48, 20)) << type;
        EXPECT_TRUE(log.contains("MAC decrypt: digest init failed")) << type << log.text();
    }
}

// The table's traces: which debug level shows what, and never a secret.
TEST_F(AuthKeys, TracesByDebugLevelNeverShowTheSecret) {
    struct Case {
        int level;
        bool setkey_trace;
        bool agekeys_trace;
    };
    // The ageing trace appears from level 1 on, and the set-key trace is still absent at level 3
    // and present at 4.
    const Case cases[] = {{0, false, false}, {1, false, true}, {3, false, true}, {4, true, true}};
    for (const Case& c : cases) {
        init_auth();
        current_time = 50;
        debug = c.level;
        // These traces go to standard output and not to the log, so LogCapture would not see them.
        testing::internal::CaptureStdout();
        set_text_key(7, NID_md5, "hushhush");
        authtrust(7, 10); // expires at 60
        current_time = 61;
        auth_agekeys();
        const std::string out = testing::internal::GetCapturedStdout();
        // debug is global, so it is put back before the checks and does not affect later tests.
        debug = 0;
        EXPECT_EQ(out.find("auth_setkey: key 7 type 4 len 8 \n") != std::string::npos,
                  c.setkey_trace)
            << c.level << ": " << out;
        EXPECT_EQ(out.find("auth_agekeys: at 61 keys 0 expired 1\n") != std::string::npos,
                  c.agekeys_trace)
            << c.level << ": " << out;
        EXPECT_EQ(out.find("hushhush"), std::string::npos) << c.level;
    }
}

// Key 0 asks for a trailer with no digest: four zero octets in word 12. It needs no key lookup but
// still counts as an encryption. Such a trailer never passes authdecrypt, though the attempt is
// counted.
TEST_F(AuthKeys, CryptoNakIsTheKeyIdAlone) {
    std::array<std::uint32_t, 18> pkt;
    // All bits are set beforehand so that the zero written to word 12 shows, and so does a stray
    // write to word 13.
    pkt.fill(0xffffffffu);
    EXPECT_EQ(authencrypt(0, pkt.data(), 48), 4u);
    EXPECT_EQ(pkt[12], 0u);
    EXPECT_EQ(pkt[13], 0xffffffffu);
    EXPECT_EQ(authkeylookups, 0u);
    EXPECT_EQ(authencryptions, 1u);
    EXPECT_FALSE(authdecrypt(0, pkt.data(), 48, 4));
    EXPECT_EQ(authdecryptions, 1u);
}

TEST_F(AuthKeys, Md5MacLengthAndWrongSize) {
    set_text_key(1, NID_md5, "secret");
    authtrust(1, 1);
    std::array<std::uint32_t, 18> pkt{};
    // Every octet of word i has the value i, so the covered octets are the same whatever the
    // machine's byte order.
    for (std::size_t i = 0; i < 12; ++i)
        pkt[i] = static_cast<std::uint32_t>(i * 0x01010101u);
    EXPECT_EQ(authencrypt(1, pkt.data(), 48), 20u);
    EXPECT_EQ(pkt[12], htonl(1));
    // The MD5 digest fills words 13 to 16, and word 17 must stay zero because the trailer ends at
    // 20 octets.
    EXPECT_NE(pkt[13] | pkt[14] | pkt[15] | pkt[16], 0u);
    EXPECT_EQ(pkt[17], 0u);
    EXPECT_TRUE(authdecrypt(1, pkt.data(), 48, 20));
    LogCapture log;
    // 24 octets would mean a 20-octet digest, which MD5 does not give. The length 3 below is too
    // short even for the key ID.
    EXPECT_FALSE(authdecrypt(1, pkt.data(), 48, 24));
    EXPECT_TRUE(log.contains("MAC decrypt: MAC length error"));
    EXPECT_FALSE(authdecrypt(1, pkt.data(), 48, 3));
}

TEST_F(AuthKeys, NoWriteBeyondTheBuffer) {
    set_text_key(2, NID_sha512, "long digest key");
    set_text_key(3, NID_md5, "k");
    authtrust(2, 1);
    authtrust(3, 1);
    // A 64-octet digest still gives a 24-octet trailer.
    std::vector<std::uint8_t> exact(48 + MAX_MAC_LEN, 0);
    EXPECT_EQ(authencrypt(2, std::span(exact), 48), MAX_MAC_LEN);
    EXPECT_TRUE(authdecrypt(2, std::span<const std::uint8_t>(exact), 48, MAX_MAC_LEN));
    // Too little room for the trailer: no MAC, nothing written past the end.
    std::vector<std::uint8_t> guard(48 + 40, 0x5A);
    // Leaves 10 octets after the covered 48 where an MD5 trailer needs 20. The vector goes on
    // behind the span, so the loop can read the octets that must not change.
    const std::span<std::uint8_t> short_buf(guard.data(), 48 + 10);
    EXPECT_EQ(authencrypt(3, short_buf, 48), 0u);
    for (std::size_t i = 48 + 10; i < guard.size(); ++i)
        EXPECT_EQ(guard[i], 0x5A);
    // Here the buffer is shorter than the covered length itself. A room computed as unsigned size
    // minus length would wrap to a huge number and let the write through.
    EXPECT_EQ(authencrypt(3, std::span(guard.data(), 2), 48), 0u);
    // A 50-octet span cannot hold 48 covered octets and a 20-octet MAC, so the check must refuse
    // without reading past it.
    EXPECT_FALSE(authdecrypt(3, std::span<const std::uint8_t>(guard.data(), 50), 48, 20));
}

TEST_F(AuthKeys, HashTableSize) {
    // The bucket count is the smallest power of two above count / 4, held between 16 and 32768. So
    // 63 / 4 = 15 gives 16, 64 / 4 = 16 gives 32, and 200000 stops at the upper limit.
    const std::pair<int, std::size_t> cases[] = {
        {0, 16},   {1, 16},        {63, 16},       {64, 32},        {127, 32},
        {128, 64}, {65535, 16384}, {65536, 32768}, {200000, 32768},
    };
    for (const auto& [count, buckets] : cases) {
        init_auth();
        auth_prealloc_symkeys(count);
        EXPECT_EQ(authhashbuckets, buckets) << count;
        // A mask of buckets - 1 selects every bucket only when the count is a power of two.
        EXPECT_EQ(authhashmask, buckets - 1);
        EXPECT_EQ(authnumfreekeys, static_cast<std::uint32_t>(count));
    }
}

TEST_F(AuthKeys, ResizeKeepsEveryKeyFindable) {
    for (keyid_t id = 1; id <= 300; ++id)
        set_text_key(id, NID_md5, "k" + std::to_string(id));
    // 1000 / 4 = 250 gives 256 buckets. The keys already stored must move to their new chains, or
    // the lookups below miss them.
    auth_prealloc_symkeys(1000);
    EXPECT_EQ(authhashbuckets, 256u);
    EXPECT_EQ(authnumkeys, 300u);
    for (keyid_t id = 1; id <= 300; ++id) {
        symkey* sk = auth_findkey(id);
        ASSERT_NE(sk, nullptr) << id;
        EXPECT_EQ(sk->keyid, id);
    }
    // The age list stays in creation order.
    keyid_t expect = 1;
    // The list is circular and key_listhead is its fixed head, not a key, so coming back to it
    // ends the walk.
    for (symkey* sk = key_listhead.rlink; sk != &key_listhead; sk = sk->rlink)
        EXPECT_EQ(sk->keyid, expect++);
}

// authtrust on an unknown ID creates an entry that has trust but no secret. auth_havekey accepts
// such an entry, while authhavekey also wants a secret and counts the miss in authkeynotfound.
TEST_F(AuthKeys, TrustMarkWithoutKey) {
    authtrust(5, 1);
    ASSERT_NE(auth_findkey(5), nullptr);
    EXPECT_TRUE(authistrusted(5));
    EXPECT_TRUE(auth_havekey(5));
    const auto notfound = authkeynotfound;
    EXPECT_FALSE(authhavekey(5));
    EXPECT_EQ(authkeynotfound, notfound + 1);
    set_text_key(5, NID_md5, "abc");
    EXPECT_TRUE(authhavekey(5));
    // A successful authhavekey loads the key into the cache, and authistrusted can then answer
    // from there.
    EXPECT_EQ(cache_keyid, 5u);
    EXPECT_TRUE(authistrusted(5)); // from the cache
}

// Two counters tell the failures apart: a key that exists without trust adds to authnokey, an
// unknown one to authkeynotfound. authistrusted counts unknown keys as well, hence the 2. Key 0 is
// reported as present by auth_havekey although it was never set.
TEST_F(AuthKeys, UntrustedAndUnknownKeys) {
    set_text_key(6, NID_md5, "abc");
    EXPECT_FALSE(authhavekey(6));
    EXPECT_EQ(authnokey, 1u);
    EXPECT_FALSE(authhavekey(7));
    EXPECT_EQ(authkeynotfound, 1u);
    EXPECT_FALSE(authistrusted(7));
    EXPECT_EQ(authkeynotfound, 2u);
    std::array<std::uint32_t, 18> pkt{};
    EXPECT_EQ(authencrypt(6, pkt.data(), 48), 0u);
    EXPECT_FALSE(authdecrypt(6, pkt.data(), 48, 20));
    EXPECT_FALSE(auth_havekey(7));
    EXPECT_TRUE(auth_havekey(0));
}

TEST_F(AuthKeys, TrustZeroRemovesAndDropsCache) {
    set_text_key(8, NID_md5, "abc");
    authtrust(8, 1);
    // Puts key 8 into the cache, without which the cache check below would pass trivially.
    ASSERT_TRUE(authhavekey(8));
    authtrust(8, 0);
    EXPECT_EQ(auth_findkey(8), nullptr);
    EXPECT_EQ(cache_keyid, 0u);
    EXPECT_FALSE(authhavekey(8));
    EXPECT_EQ(authnumkeys, 0u);
    authtrust(9, 0); // unknown: nothing happens
    EXPECT_EQ(authnumkeys, 0u);
}

// A trust value above 1 is a number of seconds added to the clock: 100 + 600 = 700. The value 1
// means trust without an end and is stored as lifetime 0.
TEST_F(AuthKeys, KeyAgeing) {
    current_time = 100;
    set_text_key(5, NID_md5, "abc");
    authtrust(5, 600);
    EXPECT_EQ(auth_findkey(5)->lifetime, 700u);
    authtrust(6, 1);
    EXPECT_EQ(auth_findkey(6)->lifetime, 0u);
    ASSERT_TRUE(authhavekey(5));
    // The lifetime is inclusive: the key is still there at 700 and goes at 701. It is in the cache
    // by then, so ageing has to clear that too.
    current_time = 700;
    auth_agekeys();
    EXPECT_NE(auth_findkey(5), nullptr);
    current_time = 701;
    auth_agekeys();
    EXPECT_EQ(auth_findkey(5), nullptr);
    EXPECT_EQ(cache_keyid, 0u);
    EXPECT_EQ(authkeyexpired, 1u);
    EXPECT_NE(auth_findkey(6), nullptr); // no lifetime: never expires
}

// The first authencrypt caches the old secret. If replacing the key left the cache alone, the
// second MAC would still be computed with it. Trust and the lifetime 10 + 100 = 110 belong to the
// entry and outlast the change.
TEST_F(AuthKeys, ReplacingASecretKeepsTrustAndClearsCache) {
    current_time = 10;
    set_text_key(5, NID_md5, "old");
    authtrust(5, 100);
    std::array<std::uint32_t, 18> a{}, b{};
    ASSERT_EQ(authencrypt(5, a.data(), 48), 20u);
    set_text_key(5, NID_md5, "new");
    EXPECT_EQ(cache_keyid, 0u);
    EXPECT_TRUE(authistrusted(5));
    EXPECT_EQ(auth_findkey(5)->lifetime, 110u);
    ASSERT_EQ(authencrypt(5, b.data(), 48), 20u);
    EXPECT_NE(a[13], b[13]); // the new secret is used
    EXPECT_EQ(authnumkeys, 1u);
}

// auth_delkeys prepares for reading the key file again. A trusted key loses its secret but keeps
// its entry and trust, an untrusted one is removed, and key 70000 stays because IDs above 65535 do
// not come from the file.
TEST_F(AuthKeys, DeleteBeforeReread) {
    set_text_key(1, NID_md5, "trusted");
    authtrust(1, 1);
    set_text_key(2, NID_md5, "untrusted");
    set_text_key(70000, NID_md5, "autokey");
    // Caches key 1 first, so the failing authencrypt at the end also shows that no cached secret
    // outlives the call.
    ASSERT_TRUE(authhavekey(1));
    auth_delkeys();
    symkey* sk = auth_findkey(1);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->secret, nullptr);
    EXPECT_EQ(sk->secretsize, 0u);
    EXPECT_TRUE(authistrusted(1));
    EXPECT_FALSE(authhavekey(1)); // no secret left to compute a MAC with
    EXPECT_EQ(auth_findkey(2), nullptr);
    EXPECT_NE(auth_findkey(70000), nullptr);
    std::array<std::uint32_t, 18> pkt{};
    EXPECT_EQ(authencrypt(1, pkt.data(), 48), 0u);
}

// Empty text is refused with 0 and leaves no entry behind. The stored size of "typed" is 5, so no
// closing NUL becomes part of the secret.
TEST_F(AuthKeys, UseKeyFromText) {
    EXPECT_EQ(authusekey(3, NID_md5, ""), 0);
    EXPECT_EQ(auth_findkey(3), nullptr);
    EXPECT_EQ(authusekey(3, NID_md5, "typed"), 1);
    ASSERT_NE(auth_findkey(3), nullptr);
    EXPECT_EQ(auth_findkey(3)->secretsize, 5u);
    EXPECT_EQ(0, std::memcmp(auth_findkey(3)->secret, "typed", 5));
}

// Entries come in blocks of 16, so 20 keys need two blocks. Used plus free must stay at 32 through
// removal and refilling; a third block would make it 48.
TEST_F(AuthKeys, PoolReusesFreedEntries) {
    for (keyid_t id = 1; id <= 20; ++id)
        set_text_key(id, NID_md5, "x");
    EXPECT_EQ(authnumkeys + authnumfreekeys, 32u); // two blocks of 16
    for (keyid_t id = 1; id <= 20; ++id)
        authtrust(id, 0);
    EXPECT_EQ(authnumkeys, 0u);
    EXPECT_EQ(authnumfreekeys, 32u);
    for (keyid_t id = 1; id <= 20; ++id)
        set_text_key(id, NID_md5, "y");
    EXPECT_EQ(authnumkeys + authnumfreekeys, 32u);
}

// For IPv4 the refid is the address itself in network order. For IPv6 it is the first four octets
// of the MD5 of the 16 address octets, compared as memory so that the machine's byte order does
// not matter.
TEST_F(AuthKeys, RefidOfAddresses) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_addr.s_addr = htonl(0xC0000201);
    EXPECT_EQ(addr2refid(&a), htonl(0xC0000201));

    sockaddr_u b{};
    b.sa6.sin6_family = AF_INET6; // ::, MD5 of 16 zero octets 4ae71336...
    const std::uint8_t zero_digest[4] = {0x4a, 0xe7, 0x13, 0x36};
    std::uint32_t refid = addr2refid(&b);
    EXPECT_EQ(0, std::memcmp(&refid, zero_digest, 4));
    b.sa6.sin6_addr.s6_addr[15] = 1; // ::1, cf404dc8...
    const std::uint8_t one_digest[4] = {0xcf, 0x40, 0x4d, 0xc8};
    refid = addr2refid(&b);
    EXPECT_EQ(0, std::memcmp(&refid, one_digest, 4));
}

// Runs without the fixture, whose init_auth would create the table first. Each free_auth_mem
// returns to the state without a table, and then setting a key, trusting a key and preallocating
// each have to create one on their own.
TEST(AuthKeysStart, KeysBeforeInitGetATable) {
    free_auth_mem();
    set_text_key(4, NID_md5, "early");
    authtrust(4, 1);
    EXPECT_TRUE(authhavekey(4));
    EXPECT_EQ(authhashbuckets, 64u);
    free_auth_mem();
    authtrust(5, 1);
    EXPECT_TRUE(authistrusted(5));
    free_auth_mem();
    auth_prealloc_symkeys(10);
    EXPECT_EQ(authnumfreekeys, 10u);
}

TEST(AuthKeysDeath, SetKeyLimits) {
    init_auth();
    const std::uint8_t k[1] = {1};
    EXPECT_DEATH(MD5auth_setkey(1, 65536, k, 1), "keytype <= 65535");
    // The expected text is a regular expression, so the star of the assertion's own wording has to
    // be escaped.
    EXPECT_DEATH(MD5auth_setkey(1, NID_md5, k, 4096), "len < 4 \\* 1024");
    MD5auth_setkey(1, NID_md5, k, -5); // a negative length counts as 0
    ASSERT_NE(auth_findkey(1), nullptr);
    EXPECT_EQ(auth_findkey(1)->secretsize, 0u);
}

} // namespace
