// The ntpkey files: names, header, file stamps, creating and reading.
#include "ntpkey_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "key_objects.h"
#include "quor/globals.h"
#include "quorkeys_fixture.h"

namespace {

using keygen_test::InTempDir;
using testfs::read_file;
using testfs::write_file;
using namespace quorkeys;

// The span points into the string and copies nothing. A temporary argument lives until the end of
// the full expression, long enough for one parse call, but the span must not be stored beyond it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key is made on the first call and then shared by the tests of this program, which saves
// repeated generation. Tests must therefore leave it unchanged.
const quor::ssl::pkey_ptr& small_rsa() {
    static quor::ssl::pkey_ptr key = rsa_keygen(512, "RSA");
    return key;
}

TEST(NtpkeyNames, StampedNamesAndLinks) {
    // 3600000000 is above 2^31 - 1 = 2147483647, so a stamp kept in a signed 32-bit number would
    // come out negative here.
    EXPECT_EQ(ntpkey_file_name("RSAhost", "alpha", 3600000000U), "ntpkey_RSAhost_alpha.3600000000");
    EXPECT_EQ(ntpkey_link_name("host", "alpha"), "ntpkey_host_alpha");
    // Group files: the group in the file name, the host in the link.
    EXPECT_EQ(ntpkey_file_name("IFFkey", "beta", 3600000000U), "ntpkey_IFFkey_beta.3600000000");
    EXPECT_EQ(ntpkey_link_name("iffkey", "alpha"), "ntpkey_iffkey_alpha");
    EXPECT_EQ(ntpkey_file_name("RSA-MD5cert", "alpha", 0), "ntpkey_RSA-MD5cert_alpha.0");
}

TEST(NtpkeyNames, HeaderEndsWithCtimesOwnNewline) {
    // The time 1400000000 falls in the middle of May 2014, so the year holds in every time zone
    // while day and hour follow the local one. The pattern therefore fixes only the year. The
    // second newline at the end makes the blank line that closes the header.
    const std::string h = ntpkey_header("ntpkey_RSAhost_alpha.3600000000", 1400000000);
    const std::regex form("# ntpkey_RSAhost_alpha\\.3600000000\n"
                          "# [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                          "2014\n\n");
    EXPECT_TRUE(std::regex_match(h, form)) << h;
}

TEST(NtpkeyNames, OnlyPlainShortNamesAreMade) {
    // 255 is the longest name that common Linux file systems take, so 255 passes and 256 is the
    // first length refused.
    EXPECT_EQ(check_file_name(std::string(255, 'a')), name_check::ok);
    EXPECT_EQ(check_file_name(std::string(256, 'a')), name_check::too_long);
    EXPECT_EQ(check_file_name("ntpkey_host_../../etc"), name_check::not_plain);
    // Some digest names contain a slash themselves, and the file name would then point into
    // another directory.
    EXPECT_EQ(check_file_name("ntpkey_RSA-SHA512/256cert_alpha.1"), name_check::not_plain);
}

TEST(NtpkeyNames, FileStampIsTheNumberAfterTheLastDot) {
    struct Case {
        const char* line;
        stamp_status status;
        std::uint32_t stamp;
    };
    // Digits must follow the last dot directly: a space, a sign or a letter there is invalid,
    // while text after the number is ignored. 4294967295 is 2^32 - 1, the largest stamp; one more
    // is invalid and does not wrap to 0.
    const Case cases[] = {
        {"# ntpkey_RSAhost_alpha.3600000000", stamp_status::ok, 3600000000U},
        {"# ntpkey_RSAhost_alpha.example.com.42", stamp_status::ok, 42},
        {"# ntpkey_x.4294967295", stamp_status::ok, 4294967295U},
        {"# ntpkey_x.17 trailing", stamp_status::ok, 17},
        {"# no stamp here", stamp_status::no_dot, 0},
        {"", stamp_status::no_dot, 0},
        {"# ntpkey_x.", stamp_status::invalid, 0},
        {"# ntpkey_x.abc", stamp_status::invalid, 0},
        {"# ntpkey_x. 5", stamp_status::invalid, 0},
        {"# ntpkey_x.-5", stamp_status::invalid, 0},
        {"# ntpkey_x.4294967296", stamp_status::invalid, 0},
    };
    for (const Case& c : cases) {
        const stamp_result r = parse_filestamp(c.line);
        EXPECT_EQ(r.status, c.status) << c.line;
        // The stamp is compared for failures too: it is 0 whenever the status is not ok.
        EXPECT_EQ(r.stamp, c.stamp) << c.line;
    }
}

class KeyFileRead : public InTempDir {};

TEST_F(KeyFileRead, HeaderAndKeys) {
    const std::string header = "# ntpkey_RSAhost_alpha.3600000000\n# Tue May 13 16:53:20 2014\n\n";
    const std::string enc = pem_of(small_rsa().get(), keygen.cipher.get(), "secret1");
    const std::string plain = pem_of(small_rsa().get(), nullptr, "");

    key_file_read r = parse_key_file(bytes(header + enc), "secret1", 99);
    ASSERT_EQ(r.status, key_read_status::ok);
    EXPECT_EQ(r.stamp, 3600000000U);
    ASSERT_EQ(r.keys.size(), 1U);
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values when it
    // cannot compare, so only 1 may count as a match.
    EXPECT_EQ(EVP_PKEY_eq(r.keys[0].get(), small_rsa().get()), 1);

    // An unencrypted key reads with any password.
    EXPECT_EQ(parse_key_file(bytes(header + plain), "other", 99).status, key_read_status::ok);

    // The stamp line is fine here, so the failure comes from decryption. The password tried is the
    // word "wrong", which is why the error text must not contain that word.
    r = parse_key_file(bytes(header + enc), "wrong", 99);
    EXPECT_EQ(r.status, key_read_status::no_key);
    EXPECT_FALSE(r.error_text.empty());
    EXPECT_EQ(r.error_text.find("wrong"), std::string::npos);

    // The stamp is judged before the keys: an empty first line gives no_stamp and a dot without a
    // number gives bad_stamp, although a good key follows in both. A valid header with no key
    // after it gives no_key.
    EXPECT_EQ(parse_key_file(bytes(""), "secret1", 99).status, key_read_status::empty);
    EXPECT_EQ(parse_key_file(bytes("\n" + enc), "secret1", 99).status, key_read_status::no_stamp);
    EXPECT_EQ(parse_key_file(bytes("# ntpkey_x.y\n" + enc), "secret1", 99).status,
              key_read_status::bad_stamp);
    EXPECT_EQ(parse_key_file(bytes(header + "not a key\n"), "secret1", 99).status,
              key_read_status::no_key);
    EXPECT_EQ(parse_key_file(bytes(header), "secret1", 99).status, key_read_status::no_key);
    // Only the first 256 characters count as the first line.
    const std::string long_line = "# " + std::string(300, 'x') + ".5\n";
    // The dot is character 303 of the line, after "# " and 300 letters, so it is cut off and the 5
    // is not found.
    EXPECT_EQ(parse_key_file(bytes(long_line + plain), "", 99).status, key_read_status::no_stamp);
}

TEST_F(KeyFileRead, AtMostTheCountAsked) {
    const std::string plain = pem_of(small_rsa().get(), nullptr, "");
    std::string text = "# ntpkey_MVta_beta.7\n";
    for (int i = 0; i < 120; ++i)
        text += plain;
    // The file has 120 keys. Asking for 99 stops there without an error being needed, and asking
    // for 1000 gives all 120, so the limit comes from the argument and not from a fixed number in
    // the parser.
    EXPECT_EQ(parse_key_file(bytes(text), "", 99).keys.size(), 99U);
    EXPECT_EQ(parse_key_file(bytes(text), "", 1000).keys.size(), 120U);
}

// PKCS#8 lets the file choose how many rounds derive the key; a crafted
// file must not hold the program for hours.
std::string encrypted_pem_with(X509_ALGOR* alg) {
    // The structure is put together by hand: the algorithm carries the derivation's parameters and
    // the octets are plain filler. No key is derived here, so even a block asking for 2^30 rounds
    // is made at once.
    quor::ssl::x509_sig_ptr sig(X509_SIG_new());
    X509_ALGOR* slot = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // Both pointers lead into sig and stay owned by it, so they are filled in place and not freed
    // here.
    X509_SIG_getm(sig.get(), &slot, &digest);
    EXPECT_EQ(X509_ALGOR_copy(slot, alg), 1);
    // The function takes over alg: it has been copied into the slot, and callers pass a freshly
    // made object that they keep no pointer to.
    X509_ALGOR_free(alg);
    // Sixteen octets are two blocks of triple DES or one of AES, so the length suits both ciphers
    // used below.
    const unsigned char junk[16] = {1, 2, 3};
    ASN1_OCTET_STRING_set(digest, junk, sizeof(junk));
    quor::ssl::bio_ptr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8(mem.get(), sig.get());
    char* data = nullptr;
    // The data belongs to the memory BIO and goes away with it, so the text is copied into the
    // string before the return frees the BIO.
    const long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

TEST_F(KeyFileRead, CostlyKeyDerivationIsRefusedAtOnce) {
    const std::string header = "# ntpkey_host_alpha.5\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string costly = encrypted_pem_with(
        PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 1 << 30, nullptr, 0, nullptr, NID_hmacWithSHA256));
    key_file_read r = parse_key_file(bytes(header + costly), "secret1", 99);
    EXPECT_EQ(r.status, key_read_status::no_key);
    EXPECT_NE(r.error_text.find("rounds"), std::string::npos);
    // Refused from the parameters, without deriving anything: far below
    // the hours 2^30 rounds take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // The cost of scrypt grows with N * r * p. Here N = 16384 and r = 8 need about 128 * 16384 * 8
    // octets = 16 MiB, which is modest; it is p = 64 that multiplies the work, so a check of N
    // alone would let this pass.
    const std::string scrypt = encrypted_pem_with(
        PKCS5_pbe2_set_scrypt(EVP_aes_128_cbc(), nullptr, 0, nullptr, 1 << 14, 8, 64));
    EXPECT_EQ(parse_key_file(bytes(header + scrypt), "secret1", 99).error_text,
              "key derivation asks for too many rounds");

    // The usual costs pass the check (and then fail to decrypt the junk).
    const std::string usual = encrypted_pem_with(
        PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256));
    r = parse_key_file(bytes(header + usual), "secret1", 99);
    // The status is no_key for a refusal and for a failed decryption alike, so only the error text
    // tells which one happened.
    EXPECT_EQ(r.status, key_read_status::no_key);
    EXPECT_EQ(r.error_text.find("rounds"), std::string::npos);
}

// The library's reader skips a block it cannot read and goes on to the
// next: a malformed block must not hide a costly one from the check, so a
// file with one is refused before any key is tried.
TEST_F(KeyFileRead, MalformedBlockIsRefusedAtOnce) {
    const std::string header = "# ntpkey_host_alpha.5\n";
    // Dropping the last 12 characters removes "TE KEY-----" and the newline, so the END line is
    // broken while the BEGIN line and the body stay whole. The newline put back lets the next
    // block start on a line of its own.
    const auto cut = [](std::string pem) { return pem.substr(0, pem.size() - 12) + "\n"; };
    const std::string costly = encrypted_pem_with(
        PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 4000000, nullptr, 0, nullptr, NID_hmacWithSHA256));
    const std::string usual = encrypted_pem_with(
        PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256));
    const std::string plain = pem_of(small_rsa().get(), nullptr, "");
    // Blocks are checked in file order and the first bad one sets the message: a costly block
    // before a cut one reports the rounds, a cut one before a costly one reports the malformed
    // block. A BEGIN line without its closing dashes counts as malformed too.
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {cut(usual) + costly, "malformed PEM block"},
        {cut(costly) + costly, "malformed PEM block"},
        {cut(plain) + plain, "malformed PEM block"},
        {plain + cut(plain), "malformed PEM block"},
        {plain + "-----BEGIN junk\n", "malformed PEM block"},
        {cut(usual) + "no more blocks\n", "malformed PEM block"},
        {costly + cut(usual), "key derivation asks for too many rounds"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const key_file_read r = parse_key_file(bytes(header + c.body), "secret1", 99);
        EXPECT_EQ(r.status, key_read_status::no_key) << c.body;
        EXPECT_EQ(r.error_text, c.error) << c.body;
        // Even a good key in front of the bad block is not handed out, as in the case of a plain
        // key followed by a cut one.
        EXPECT_TRUE(r.keys.empty());
        // Refused from the text alone: 4,000,000 rounds take seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    // Well-formed blocks of other kinds and text around them are fine.
    const key_file_read r =
        parse_key_file(bytes(header + "text\n" + plain + "more text\n" + plain), "", 99);
    EXPECT_EQ(r.status, key_read_status::ok);
    // The two blocks hold the same key and both are returned: duplicates are not merged.
    EXPECT_EQ(r.keys.size(), 2U);
}

TEST_F(KeyFileRead, OnlySmallRegularFiles) {
    std::vector<std::uint8_t> data;
    EXPECT_EQ(read_small_file("missing", data), slurp_status::missing);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_EQ(read_small_file("fifo", data), slurp_status::not_regular);
    ASSERT_EQ(mkdir("dir", 0700), 0);
    EXPECT_EQ(read_small_file("dir", data), slurp_status::not_regular);
    // This is one octet over the limit, the smallest size that must be refused.
    write_file("big", std::string(KEY_FILE_MAX + 1, 'x'));
    EXPECT_EQ(read_small_file("big", data), slurp_status::too_large);
    write_file("small", "# ntpkey_x.1\n");
    // A link to a regular file is accepted, because the keys are normally opened through links
    // such as ntpkey_host_alpha. What counts is the type of the target.
    ASSERT_EQ(symlink("small", "link"), 0);
    ASSERT_EQ(read_small_file("link", data), slurp_status::ok);
    EXPECT_EQ(std::string(data.begin(), data.end()), "# ntpkey_x.1\n");
}

TEST_F(KeyFileRead, ReadkeyReportsAndTakesTheStamp) {
    write_file("ntpkey_RSAhost_alpha.77",
               "# ntpkey_RSAhost_alpha.77\n# x\n\n" +
                   pem_of(small_rsa().get(), keygen.cipher.get(), "secret1"));
    ASSERT_EQ(symlink("ntpkey_RSAhost_alpha.77", "ntpkey_host_alpha"), 0);
    // The start value differs from the 77 in the file, so the later check shows that readkey
    // really stored the stamp.
    std::uint32_t stamp = 1;
    testing::internal::CaptureStderr();
    // A missing file is no error: the result is null and nothing is printed, which the empty
    // capture below confirms.
    EXPECT_EQ(readkey("ntpkey_nothing_alpha", "secret1", &stamp), nullptr);
    quor::ssl::pkey_ptr key = readkey("ntpkey_host_alpha", "secret1", &stamp);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(stamp, 77U);
    EXPECT_EQ(followlink("ntpkey_host_alpha"), "ntpkey_RSAhost_alpha.77");
    // An empty text stands both for a regular file and for a missing one, so followlink alone
    // cannot tell them apart.
    EXPECT_EQ(followlink("ntpkey_RSAhost_alpha.77"), "");
    EXPECT_EQ(followlink("missing"), "");

    write_file("nostamp", "# no stamp\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(readkey("nostamp", "secret1", &stamp), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No filestamp found in nostamp\n");
    // The failed read leaves the caller's stamp alone, so it still has the 77 of the read before.
    EXPECT_EQ(stamp, 77U);

    // A wrong password ends the program, and the message never shows it.
    testing::internal::CaptureStderr();
    // The exit arrives here as an exception, so the test can look at the status. Reaching
    // ADD_FAILURE means that readkey returned.
    try {
        readkey("ntpkey_host_alpha", "hunter2", &stamp);
        ADD_FAILURE() << "no exit";
    } catch (const exit_request& e) {
        EXPECT_EQ(e.status, 255);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 matches only at the start, so further lines with details
    // may follow the message.
    EXPECT_EQ(err.rfind("Corrupt file ntpkey_host_alpha or wrong key\n", 0), 0U) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
}

TEST_F(KeyFileRead, TableEndsWithANullEntry) {
    const std::string plain = pem_of(small_rsa().get(), nullptr, "");
    std::string text = "# ntpkey_MVta_beta.9\n";
    // 99 keys fill the entries 0 to 98, which leaves entry 99 for the null that marks the end. A
    // loop over the table can thus stop at null even when the file has the largest number of keys.
    for (int i = 0; i < 99; ++i)
        text += plain;
    write_file("ntpkey_mvta_alpha", text);
    key_table table;
    std::uint32_t stamp = 0;
    ASSERT_TRUE(readkey("ntpkey_mvta_alpha", "", &stamp, table));
    for (std::size_t i = 0; i < 99; ++i)
        EXPECT_NE(table[i], nullptr) << i;
    EXPECT_EQ(table[99], nullptr);
    EXPECT_EQ(stamp, 9U);
}

class KeyFileWrite : public InTempDir {
  protected:
    // lstat looks at the name itself and not at a link's target. The mask keeps the permission
    // bits and drops the file type.
    static mode_t mode_of(const char* name) {
        struct stat st {};
        EXPECT_EQ(lstat(name, &st), 0) << name;
        return st.st_mode & 07777;
    }
    static std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("."))
            names.push_back(e.path().filename().string());
        // The directory iterator gives names in no fixed order, so they are sorted to compare with
        // a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(KeyFileWrite, FileLinkHeaderAndModes) {
    // This umask would turn a requested 0644 into 0600, so the world-readable certificate below
    // shows that the mode does not depend on the caller's umask. It applies to the whole process
    // and is put back after the files are made.
    const mode_t old_umask = umask(077);
    testing::internal::CaptureStderr();
    {
        key_file f = fheader("RSAhost", "host", "alpha", file_access::owner_only);
        write_text(f.stream(), "body\n");
        f.close();
        key_file c = fheader("RSA-MD5cert", "cert", "alpha", file_access::world_readable);
        c.close();
    }
    umask(old_umask);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Generating new host file and link\n"
              "ntpkey_host_alpha->ntpkey_RSAhost_alpha.3600000000\n"
              "Generating new cert file and link\n"
              "ntpkey_cert_alpha->ntpkey_RSA-MD5cert_alpha.3600000000\n");
    // The name kept in keygen is that of the file made last, the certificate.
    EXPECT_EQ(keygen.filename, "ntpkey_RSA-MD5cert_alpha.3600000000");
    EXPECT_EQ(mode_of("ntpkey_RSAhost_alpha.3600000000"), 0600U);
    EXPECT_EQ(mode_of("ntpkey_RSA-MD5cert_alpha.3600000000"), 0644U);
    EXPECT_EQ(followlink("ntpkey_host_alpha"), "ntpkey_RSAhost_alpha.3600000000");
    EXPECT_EQ(read_file("ntpkey_host_alpha"),
              ntpkey_header("ntpkey_RSAhost_alpha.3600000000", keygen.epoch) + "body\n");
    // The list must match exactly, so a temporary file left in the directory would fail here.
    EXPECT_EQ(entries(), (std::vector<std::string>{"ntpkey_RSA-MD5cert_alpha.3600000000",
                                                   "ntpkey_RSAhost_alpha.3600000000",
                                                   "ntpkey_cert_alpha", "ntpkey_host_alpha"}));
}

TEST_F(KeyFileWrite, SymbolicLinksAreReplacedNeverFollowed) {
    write_file("victim", "keep me");
    write_file("other", "keep me too");
    // A link where the file goes, and a regular file where the link goes.
    ASSERT_EQ(symlink("victim", "ntpkey_MD5key_beta.3600000000"), 0);
    ASSERT_EQ(symlink("other", "ntpkey_md5_alpha"), 0);
    testing::internal::CaptureStderr();
    {
        // The argument "beta" goes into the file name only; the link still carries the host name
        // alpha.
        key_file f = fheader("MD5key", "md5", "beta", file_access::owner_only);
        write_text(f.stream(), "first\n");
        f.close();
    }
    testing::internal::GetCapturedStderr();
    // Opening either name for writing in place would have gone through the link and overwritten
    // these two files.
    EXPECT_EQ(read_file("victim"), "keep me");
    EXPECT_EQ(read_file("other"), "keep me too");
    // The empty result shows that the name is now a regular file and no longer a link.
    EXPECT_EQ(followlink("ntpkey_MD5key_beta.3600000000"), "");
    EXPECT_EQ(followlink("ntpkey_md5_alpha"), "ntpkey_MD5key_beta.3600000000");

    // The same stamp again replaces the file.
    testing::internal::CaptureStderr();
    {
        key_file f = fheader("MD5key", "md5", "beta", file_access::owner_only);
        write_text(f.stream(), "second\n");
        f.close();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_NE(read_file("ntpkey_md5_alpha").find("second\n"), std::string::npos);
    EXPECT_EQ(read_file("ntpkey_md5_alpha").find("first\n"), std::string::npos);
}

TEST_F(KeyFileWrite, AnUnfinishedFileLeavesNothing) {
    testing::internal::CaptureStderr();
    {
        // The scope ends without close(), so the destructor has to throw the half-written file
        // away. Code that returns early or throws while writing a key relies on this: neither the
        // file nor its link may appear.
        key_file f = fheader("RSAhost", "host", "alpha", file_access::owner_only);
        write_text(f.stream(), "half a key");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(entries().empty());
}

TEST_F(KeyFileWrite, BadNamesEndTheProgram) {
    for (const std::string& host : {std::string(250, 'h'), std::string("a/b")}) {
        // The link name is built from this host name, so it is set along with the argument. With
        // 250 letters the file name has 15 + 250 + 11 = 276 characters, over the limit of 255;
        // "a/b" fails because of its slash.
        keygen.hostname = host;
        testing::internal::CaptureStderr();
        try {
            fheader("RSAhost", "host", host, file_access::owner_only);
            ADD_FAILURE() << "no exit for " << host;
        } catch (const exit_request& e) {
            EXPECT_EQ(e.status, 255);
        }
        EXPECT_NE(testing::internal::GetCapturedStderr().find("File name"), std::string::npos);
        // The names are checked before anything is created, so the refusal leaves the directory
        // empty.
        EXPECT_TRUE(entries().empty());
    }
}

} // namespace
