// The client's key file reader and its MACs.
#include "client_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "temp_dir.h"

namespace {

class KeyFile : public ::testing::Test {
  protected:
    // The key table is a global, so it is reset on both sides of each test.
    void SetUp() override { init_client_keys(); }
    void TearDown() override { init_client_keys(); }
    // Replaces the file's text and reads it into the global table; returns the number of keys
    // read, or -1 when the file as a whole is refused.
    int load(const std::string& text) {
        testfs::write_file(path_, text);
        return auth_init(path_.c_str(), &keys);
    }
    // Must stay declared before path_, which is initialised from it; members are built in
    // declaration order.
    testfs::temp_file file_{"quorlite-keys"};
    const std::string path_ = file_.path();
};

// The digest of key then data, made by the cryptographic library directly.
std::vector<uint8_t> digest(const EVP_MD* md, std::string_view key, std::span<const uint8_t> data) {
    // Sized for the largest digest, because the real length is known only after the final step;
    // then cut to it.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    out.resize(len);
    return out;
}

TEST_F(KeyFile, AcceptedAndRefusedLines) {
    const std::string hex40(40, 'a');
    const std::string hex22 = "0123456789abcdefABCDEF";
    struct Row {
        std::string line;
        bool accepted;
        int key_len;
    };
    // Up to 20 characters a key is taken literally; above that it must be pairs of hex digits,
    // each pair giving one octet, so 40 digits give 20 and 128 give 64. key_len is compared only
    // for accepted rows.
    const std::vector<Row> rows = {
        {"1 MD5 abcdefghijklmnopqrst", true, 20},           // 20 letters: the letters
        {"1 MD5 " + hex22, true, 11},                       // 22 hex digits: 11 octets
        {"1 MD5 abcdefghijklmnopqrstu", false, 0},          // 21 characters: odd above 20
        {"1 MD5 " + std::string(20, 'z') + "zz", false, 0}, // even but not hex
        {"2 SHA1 " + hex40, true, 20},
        {"3 SHA1 " + std::string(128, 'b'), true, 64},
        {"3 SHA1 " + std::string(130, 'b'), false, 0}, // over 128: refused, not cut
        {"-7 M x", true, 1},                           // identifier as written
        {"4 MD5", false, 0},
        {"# comment", false, 0},
        {"", false, 0},
        {"5 MD5 key # trailing comment", true, 3},
        {"x MD5 key", false, 0},
        {"6x MD5 key", false, 0},
        {"99999999999 MD5 key", false, 0},
        {"7 VERYLONGNAME key", false, 0}, // digest name over 9 characters
        {"8 SHA256 key", false, 0},       // 32-octet digests do not fit a MAC
        {"9 " + std::string(200, 'Q'), false, 0},
    };
    for (const Row& r : rows) {
        // A new capture for each row, so that "skipping" logged for an earlier row cannot satisfy
        // this one.
        LogCapture log;
        // The added newline makes the empty row a file with one blank line, which counts 0 keys; a
        // file with no octets gives -1 instead.
        const int n = load(r.line + "\n");
        EXPECT_EQ(n, r.accepted ? 1 : 0) << r.line;
        if (r.accepted && n == 1) {
            EXPECT_EQ(keys[0].key_len, r.key_len) << r.line;
        }
        if (!r.accepted) {
            EXPECT_TRUE(log.contains("skipping")) << r.line << log.text();
        }
    }
    // Upper and lower case digits decode alike: the last six, ABCDEF, give the octets ab, cd and
    // ef.
    load("1 MD5 " + hex22 + "\n");
    const uint8_t want[11] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef};
    EXPECT_EQ(std::memcmp(keys[0].key_seq, want, sizeof want), 0);
    load("1 MD5 abcdefghijklmnopqrst\n");
    EXPECT_EQ(std::memcmp(keys[0].key_seq, "abcdefghijklmnopqrst", 20), 0);
    EXPECT_STREQ(keys[0].typen, "MD5");
}

// The program's log is shown on the terminal: the refusal of a digest too
// long for a MAC is there once, and in the log.
TEST_F(KeyFile, TooLongDigestRefusedOnce) {
    const int saved_term = msyslog_term;
    msyslog_term = 1;
    LogCapture log;
    ::testing::internal::CaptureStderr();
    const int n = load("8 SHA256 key\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Restored before the checks, since a failing ASSERT leaves the test at once and would skip
    // it.
    msyslog_term = saved_term;
    EXPECT_EQ(n, 0);
    const std::string text = "key type SHA256 32 octet digests are too big, max 20";
    const auto first = err.find(text);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching on from one past the first match finds a second printing, if there is one.
    EXPECT_EQ(err.find(text, first + 1), std::string::npos) << err;
    EXPECT_EQ(log.count(text), 1) << log.text();
}

TEST_F(KeyFile, CountsLinesAndFindsTheFirstKey) {
    LogCapture log;
    EXPECT_EQ(load("# keys\n\n1 MD5 first\n2 SHA1 other\n1 SHA1 second\n"), 3);
    EXPECT_TRUE(log.contains("auth_init: scanf 0 items, skipping line 0."));
    EXPECT_TRUE(log.contains("auth_init: scanf 0 items, skipping line 1."));
    ASSERT_NE(get_key(1), nullptr);
    EXPECT_STREQ(get_key(1)->typen, "MD5");
    EXPECT_EQ(get_key(3), nullptr);
    // A line too long for the reader is refused whole, not split.
    EXPECT_EQ(load("1 MD5 key" + std::string(300, ' ') + "\n2 MD5 next\n"), 1);
    // Identifier 2 in the first slot shows that the long line left no key behind and that reading
    // resumed at the next line.
    EXPECT_EQ(keys[0].key_id, 2);
}

TEST_F(KeyFile, MissingEmptyOrOddFiles) {
    EXPECT_EQ(load(""), -1);
    EXPECT_EQ(auth_init("/nonexistent/keys", &keys), -1);
    const testfs::temp_dir dir("quorlite-keys-dir");
    EXPECT_EQ(auth_init(dir.c_str(), &keys), -1);
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open would hang the test
    // rather than fail it.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(auth_init(fifo.c_str(), &keys), -1) << "a FIFO never blocks the reader";
    EXPECT_EQ(auth_init("/dev/zero", &keys), -1) << "a device that never ends is not read";
}

// Fills a key directly, without the file reader. Any type other than SHA1 gets the MD5 digest, and
// the secret must fit in key_seq because it is copied at full length.
client_key make_key(const char* type, std::string_view secret) {
    client_key k{};
    k.key_id = 1;
    std::snprintf(k.typen, sizeof k.typen, "%s", type);
    k.key_type =
        std::strcmp(type, "SHA1") == 0 ? EVP_MD_get_type(EVP_sha1()) : EVP_MD_get_type(EVP_md5());
    std::memcpy(k.key_seq, secret.data(), secret.size());
    k.key_len = int(secret.size());
    return k;
}

TEST(Mac, DigestOfKeyThenPacket) {
    std::vector<uint8_t> pkt(48);
    // Neighbouring octets differ, so a skipped or misplaced octet would change the digest.
    for (size_t i = 0; i < pkt.size(); ++i)
        pkt[i] = uint8_t(i * 7);
    const client_key md5 = make_key("MD5", "secret");
    const client_key sha1 = make_key("SHA1", "secret");
    uint8_t out[64];
    // The result is the digest's length, 16 for MD5 and 20 for SHA1; 0 means that no MAC was made.
    EXPECT_EQ(make_mac(pkt, md5, out), 16);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), digest(EVP_md5(), "secret", pkt));
    EXPECT_EQ(make_mac(pkt, sha1, out), 20);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 20), digest(EVP_sha1(), "secret", pkt));
    EXPECT_EQ(make_mac(std::span(pkt).first(47), md5, out), 0) << "not a multiple of 4";
    client_key unknown = make_key("MD5", "secret");
    // The name still says MD5, so the refusal shows that key_type, not typen, selects the digest.
    unknown.key_type = 0;
    EXPECT_EQ(make_mac(pkt, unknown, out), 0);
    uint8_t small[8];
    EXPECT_EQ(make_mac(pkt, md5, small), 0) << "digest does not fit";
}

TEST(Mac, VerifiesOnlyTheWholeDigest) {
    std::vector<uint8_t> pkt(48, 0x42);
    const client_key sha1 = make_key("SHA1", "k");
    const std::vector<uint8_t> d = digest(EVP_sha1(), "k", pkt);
    std::vector<uint8_t> reply = pkt;
    // The reply is 48 octets of packet, 4 of key identifier and 20 of digest, 72 in all. The two
    // numbers given to auth_md5 are the packet length and the digest length.
    reply.insert(reply.end(), {0, 0, 0, 1});
    reply.insert(reply.end(), d.begin(), d.end());
    EXPECT_EQ(auth_md5(reply, 48, 20, sha1), 1);
    std::vector<uint8_t> forged = reply;
    // One flipped bit in the last octet is enough to be refused, so the comparison reaches the
    // digest's end.
    forged.back() ^= 1;
    EXPECT_EQ(auth_md5(forged, 48, 20, sha1), 0);
    // 16 octets of a 20-octet digest prove nothing.
    std::vector<uint8_t> cut(reply.begin(), reply.end() - 4);
    EXPECT_EQ(auth_md5(cut, 48, 16, sha1), 0);
    EXPECT_EQ(auth_md5(reply, 48, 24, sha1), 0) << "MAC size above 20";
    // A packet length of 60 would need 60 + 4 + 20 = 84 octets, but the reply has 72.
    EXPECT_EQ(auth_md5(reply, 60, 20, sha1), 0) << "past the end";
}

} // namespace
