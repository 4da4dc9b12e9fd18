/*
 * Checks the reading of key files and the lookup of digest types by name. Each file test writes a
 * temporary file, runs authreadkeys on it and then inspects the key table and the captured log. A
 * bad line is logged and skipped while the rest is still installed, and the return value tells
 * only whether the file could be read. Keys arrive untrusted, so tests that compute MACs call
 * authtrust first. Reading a second file replaces secrets but keeps the trust given before.
 */
#include "quor/authreadkeys.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "quor/authkeys.h"
#include "quor/lib_strbuf.h"
#include "temp_dir.h"

namespace {

// Each test starts with an empty key table. file_ must stay declared before path_, because members
// are initialised in declaration order and path_ takes its value from file_.
class KeyFile : public ::testing::Test {
  protected:
    void SetUp() override { init_auth(); }

    void write(const std::string& text) { testfs::write_file(path_, text); }
    int read() { return authreadkeys(path_.c_str()); }

    testfs::temp_file file_{"quor-keys"};
    const std::string path_ = file_.path();
};

std::string secret_of(keyid_t id) {
    const symkey* sk = auth_findkey(id);
    if (sk == nullptr || sk->secret == nullptr) return "<none>";
    return std::string(reinterpret_cast<const char*>(sk->secret), sk->secretsize);
}

// Fills up with spaces to an exact width. A string longer than the width would be cut, so callers
// pass shorter ones.
std::string padded(const std::string& s, std::size_t width) {
    std::string out = s;
    out.resize(width, ' ');
    return out;
}

// One line of the file and what must come of it. A type of 0 means that no entry may exist for the
// ID afterwards.
struct Line {
    std::string text;
    keyid_t id;          // key the line is about (0: none)
    int type;            // expected digest NID, 0 when refused
    std::string secret;  // expected secret octets when installed
    std::string message; // expected log text when refused ("" none)
};

TEST_F(KeyFile, GoodAndBadLines) {
    const std::string hex40 = "000102030405060708090a0b0c0d0e0f10111213";
    // Key text of up to 20 characters is taken as it stands, and longer text is read as hex. So 20
    // hex digits stay 20 characters, 22 digits give 11 octets, and 21 give 10 because the odd last
    // digit is dropped. A # ends the line even inside a word, and a type beginning with M in
    // either case means MD5. The 511-character row is the longest line accepted.
    const std::vector<Line> lines = {
        {"5 MD5 abc # three characters", 5, NID_md5, "abc", ""},
        {"6 M 0123456789abcdef012345", 6, NID_md5,
         std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45", 11), ""},
        {"7 m 0123456789ABCDEF01234", 7, NID_md5,
         std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23", 10), ""},
        {"8 MD5 0123456789abcdef0123", 8, NID_md5, "0123456789abcdef0123", ""},
        {"9 SHA1 " + hex40 + "f", 9, NID_sha1,
         std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                     "\x12\x13",
                     20),
         ""},
        {"10 MD5 0123456789abcdef01234g567", 10, 0, "",
         "authreadkeys: invalid hex digit for key 10"},
        {"0 MD5 abc", 0, 0, "", "authreadkeys: cannot change key 0"},
        {"abc MD5 abc", 0, 0, "", "authreadkeys: cannot change key abc"},
        {"65536 MD5 abc", 65536, 0, "", "authreadkeys: key 65536 > 65535 reserved for Autokey"},
        {"-3 MD5 abc", 0, 0, "", "authreadkeys: key -3 > 65535 reserved for Autokey"},
        {"99999999999 MD5 abc", 0, 0, "", "authreadkeys: key 99999999999 > 65535 reserved"},
        {"65535 MD5 top", 65535, NID_md5, "top", ""},
        {"11 MD5", 11, 0, "", "authreadkeys: no key for key 11"},
        {"12", 12, 0, "", "authreadkeys: no key type for key 12"},
        {"13 NOSUCH abc", 13, 0, "", "authreadkeys: invalid type for key 13"},
        {"14 mystery abc", 14, NID_md5, "abc", ""},
        {"# 30 MD5 commented", 30, 0, "", ""},
        {"15#MD5 abc", 15, 0, "", "authreadkeys: no key type for key 15"},
        {"16\tsha1\txyz more tokens", 16, NID_sha1, "xyz", ""},
        {"   17  MD5   lead", 17, NID_md5, "lead", ""},
        {"", 0, 0, "", ""},
        {" \t ", 0, 0, "", ""},
        {"18 RSA abc", 18, 0, "", "authreadkeys: no algorithm for key 18"},
        {"19 SHA256 abc", 19, NID_sha256, "abc", ""},
        {"25 BLAKE2s256 abc", 25, NID_blake2s256, "abc", ""},
        {"26 sha3-256 abc", 26, NID_sha3_256, "abc", ""},
        {"22 MD5 ends#here", 22, NID_md5, "ends", ""},
        {padded("23 MD5 fits", 511), 23, NID_md5, "fits", ""},
    };
    std::string text;
    for (const auto& l : lines)
        text += l.text + "\n";
    text += "24 MD5 last"; // no newline at the end of the file

    LogCapture log;
    write(text);
    ASSERT_EQ(read(), 1);
    for (const auto& l : lines) {
        // Names the failing line in the output, cut because one of them is 511 characters long.
        SCOPED_TRACE(l.text.substr(0, 40));
        if (!l.message.empty()) {
            EXPECT_TRUE(log.contains(l.message)) << log.text();
        }
        // These lines have no entry to look up; their log text has already been checked.
        if (l.id == 0) continue;
        const symkey* sk = auth_findkey(l.id);
        if (l.type == 0) {
            EXPECT_EQ(sk, nullptr);
            continue;
        }
        ASSERT_NE(sk, nullptr);
        EXPECT_EQ(sk->type, l.type);
        EXPECT_EQ(secret_of(l.id), l.secret);
        EXPECT_FALSE(authistrusted(l.id)); // installed untrusted
    }
    EXPECT_EQ(secret_of(24), "last");
    // A digest found by its OpenSSL name computes MACs, cut to the trailer.
    authtrust(25, 1);
    std::uint32_t pkt[18] = {};
    // The 32-octet digest is cut to 20, and the key ID makes it 24.
    EXPECT_EQ(authencrypt(25, pkt, 48), 24u);
    EXPECT_TRUE(authdecrypt(25, pkt, 48, 24));
    // Fourteen lines of the table install a key, and key 24 from the unfinished last line makes
    // fifteen.
    EXPECT_EQ(authnumkeys, 15u);
}

TEST_F(KeyFile, OverLongLineIsDroppedWhole) {
    // Its tail would be a valid line if it were read as one.
    const std::string tail = "21 MD5 tail";
    // The break falls exactly at 511 characters. A reader that took the line in pieces of that
    // size would find "21 MD5 tail" as a line of its own and install key 21.
    std::string longline = padded("20 MD5 head", 511) + tail;
    LogCapture log;
    write("1 MD5 one\n" + longline + "\n2 MD5 two\n");
    ASSERT_EQ(read(), 1);
    EXPECT_EQ(auth_findkey(20), nullptr);
    EXPECT_EQ(auth_findkey(21), nullptr);
    EXPECT_EQ(secret_of(1), "one");
    EXPECT_EQ(secret_of(2), "two");
    // The long line counts as one line, and key 2 after it shows that reading picks up again at
    // the next newline.
    EXPECT_TRUE(log.contains("authreadkeys: file " + path_ + " line 2: longer than 511"))
        << log.text();
}

// The old secrets may be cleared only once the file has proved readable. Otherwise a wrong path
// would leave the trusted key 5 without a secret.
TEST_F(KeyFile, MissingFileLeavesKeysAlone) {
    write("5 MD5 abc\n");
    ASSERT_EQ(read(), 1);
    authtrust(5, 1);
    LogCapture log;
    EXPECT_EQ(authreadkeys("/nonexistent/quor.keys"), 0);
    EXPECT_TRUE(log.contains("authreadkeys: file /nonexistent/quor.keys: "));
    EXPECT_TRUE(authhavekey(5));
    EXPECT_EQ(secret_of(5), "abc");
    // A directory opens but holds no lines: it must not clear the table.
    EXPECT_EQ(authreadkeys("/tmp"), 0);
    EXPECT_TRUE(log.contains("authreadkeys: file /tmp: "));
    EXPECT_TRUE(authhavekey(5));
}

// Covers the three fates of a key on a second reading: 5 is in the new file and gets its new
// secret, 6 is trusted but absent and keeps its entry without a secret, and 7 is neither and goes.
TEST_F(KeyFile, RereadKeepsTrustAndRefillsSecrets) {
    write("5 MD5 old\n6 MD5 six\n7 MD5 seven\n");
    ASSERT_EQ(read(), 1);
    authtrust(5, 1);
    authtrust(6, 1);
    std::uint32_t a[18] = {}, b[18] = {};
    ASSERT_EQ(authencrypt(5, a, 48), 20u); // key 5 is now cached
    write("5 MD5 new\n");
    ASSERT_EQ(read(), 1);
    ASSERT_EQ(authencrypt(5, b, 48), 20u);
    // Skips the 12 covered words and the key ID, then compares the 16 octets of the MD5 digest.
    EXPECT_NE(std::memcmp(a + 13, b + 13, 16), 0); // the new secret is used
    EXPECT_TRUE(authistrusted(6));                 // no longer in the file
    EXPECT_FALSE(authhavekey(6));
    EXPECT_EQ(auth_findkey(7), nullptr); // untrusted keys are dropped
}

// The length pointer may be null when the caller does not need the digest size. An unknown name
// gives 0, and so does one of 300 characters, which must not overrun anything on the way.
TEST(KeyType, Names) {
    std::size_t len = 0;
    EXPECT_EQ(keytype_from_text("sha1", &len), NID_sha1);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(keytype_from_text("md5", &len), NID_md5);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(keytype_from_text("M", nullptr), NID_md5);
    EXPECT_EQ(keytype_from_text("mumble", nullptr), NID_md5);
    EXPECT_EQ(keytype_from_text("nosuch", nullptr), 0);
    EXPECT_EQ(keytype_from_text("sha256", nullptr), NID_sha256);
    // Names whose short form is not in capitals, in any case.
    EXPECT_EQ(keytype_from_text("BLAKE2b512", nullptr), NID_blake2b512);
    EXPECT_EQ(keytype_from_text("blake2s256", nullptr), NID_blake2s256);
    EXPECT_EQ(keytype_from_text(std::string(300, 'x').c_str(), nullptr), 0);
    EXPECT_STREQ(keytype_name(NID_sha1), "SHA1");
    EXPECT_STREQ(keytype_name(NID_md5), "MD5");
    EXPECT_STREQ(keytype_name(99999), "(unknown key type)");
}

// Asking for the length also applies the limit of 20 octets: SHA256 is refused here but accepted
// above with a null pointer. On refusal the caller's length keeps its old value, and the message
// goes to both standard error and the log.
TEST(KeyType, DigestTooBigForTheTrailer) {
    LogCapture log;
    std::size_t len = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(keytype_from_text("SHA256", &len), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(len, 7u);
    EXPECT_NE(err.find("key type SHA256 32 octet digests are too big, max 20\n"), std::string::npos)
        << err;
    EXPECT_TRUE(log.contains("key type SHA256 32 octet digests are too big, max 20"));
}

// With no mismatch to report, ssl_check_version must leave standard error empty, and after it
// returns both set-up flags must read 1.
TEST(KeyType, VersionCheckOnSameLibraryIsQuiet) {
    testing::internal::CaptureStderr();
    ssl_check_version();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ssl_init_done, 1);
    EXPECT_EQ(lib_inited, 1); // the digest set-up starts the library first
}

} // namespace
