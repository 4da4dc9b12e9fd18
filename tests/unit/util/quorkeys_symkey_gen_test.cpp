// The symmetric key file: key texts, line layout, and the file as the
// suite's key-file reader takes it.
#include "symkey_gen.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ntpkey_files.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quorkeys_fixture.h"

namespace {

using keygen_test::InTempDir;
using testfs::read_file;
using namespace quorkeys;

// Octets 0x00 to 0xff in turn: every octet outside 0x21..0x7e and "#"
// must be skipped.
void counting_source(std::span<std::uint8_t> out) {
    // The counter goes on from call to call. If it began again at 0, a caller that fetches a few
    // octets at a time could get the same unusable ones without end. The cast to eight bits makes
    // it wrap after 0xff.
    static unsigned next = 0;
    for (auto& o : out)
        o = static_cast<std::uint8_t>(next++);
}

TEST(SymkeyText, Md5KeysAreTwentyPrintableCharactersWithoutHash) {
    const std::string key = md5_key_text(counting_source);
    ASSERT_EQ(key.size(), MD5_KEY_CHARS);
    for (char c : key) {
        EXPECT_GE(c, 0x21);
        EXPECT_LE(c, 0x7e);
        EXPECT_NE(c, '#');
    }
    // Many keys from the system's generator: never a space, "#" or DEL,
    // and every allowed character turns up.
    std::string seen;
    // 200 keys of 20 characters give 4000 draws from 93 allowed characters, about 43 of each, so a
    // missing one is practically impossible unless the generator leaves it out.
    for (int i = 0; i < 200; ++i)
        seen += md5_key_text([](std::span<std::uint8_t> out) { random_octets(out); });
    // One comparison covers both directions: "#" must be absent and the other characters must be
    // present.
    for (int c = 0x21; c <= 0x7e; ++c)
        EXPECT_EQ(seen.find(static_cast<char>(c)) != std::string::npos, c != '#') << c;
    EXPECT_EQ(seen.find_first_of(" #\x7f"), std::string::npos);
}

TEST(SymkeyText, LinesAndHexKeys) {
    const std::uint8_t octets[] = {0x00, 0x01, 0xab, 0xff};
    EXPECT_EQ(hex_key_text(octets), "0001abff");
    // The number is padded to two columns, so 1 gets a leading space and 10 does not.
    EXPECT_EQ(key_line(1, "MD5", "abcdefghijklmnopqrst"),
              " 1 MD5 abcdefghijklmnopqrst  # MD5 key\n");
    EXPECT_EQ(key_line(10, "MD5", "x"), "10 MD5 x  # MD5 key\n");
    EXPECT_EQ(key_line(11, "SHA1", "00ff"), "11 SHA1 00ff  # SHA1 key\n");
}

class SymkeyFile : public InTempDir {};

TEST_F(SymkeyFile, TwentyKeysThatTheKeyReaderInstalls) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_md5("md5"), 1);
    testing::internal::GetCapturedStderr();
    const std::string text = read_file("ntpkey_md5_alpha");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Three header lines and 20 keys make 23, so key 1 is at index 3 and key 20 at index 22, which
    // is the id + 2 used below.
    ASSERT_EQ(lines.size(), 23U);
    EXPECT_EQ(lines[0], "# ntpkey_MD5key_beta.3600000000");
    EXPECT_EQ(lines[2], "");
    // The two ranges leave out 0x23, the "#" that starts a comment in this file.
    const std::regex md5(R"(( [1-9]|10) MD5 ([\x21-\x22\x24-\x7e]{20})  # MD5 key)");
    const std::regex sha1(R"((1[1-9]|20) SHA1 ([0-9a-f]{40})  # SHA1 key)");
    std::vector<std::string> keys;
    for (int id = 1; id <= 20; ++id) {
        std::smatch m;
        const std::string& line = lines[static_cast<std::size_t>(id) + 2];
        ASSERT_TRUE(std::regex_match(line, m, id <= 10 ? md5 : sha1)) << line;
        EXPECT_EQ(std::stoi(m[1]), id);
        keys.push_back(m[2]);
    }

    init_auth();
    ASSERT_EQ(authreadkeys("ntpkey_md5_alpha"), 1);
    for (int id = 1; id <= 20; ++id) {
        const symkey* sk = auth_findkey(static_cast<keyid_t>(id));
        ASSERT_NE(sk, nullptr) << id;
        const std::string& key = keys[static_cast<std::size_t>(id) - 1];
        // The length is passed along because a binary secret may contain zero octets.
        const std::string secret(reinterpret_cast<const char*>(sk->secret), sk->secretsize);
        // The reader takes the 20 characters of an MD5 key as they stand but decodes the 40 hex
        // digits of a SHA1 key into 20 octets, so those are turned back into hex for the
        // comparison.
        if (id <= 10) {
            EXPECT_EQ(sk->type, NID_md5);
            EXPECT_EQ(secret, key);
        } else {
            EXPECT_EQ(sk->type, NID_sha1);
            ASSERT_EQ(secret.size(), 20U);
            EXPECT_EQ(hex_key_text({reinterpret_cast<const std::uint8_t*>(secret.data()), 20}),
                      key);
        }
    }
}

} // namespace
