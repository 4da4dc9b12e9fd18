// Autokey set-up from the key generator's files: the "crypto" settings,
// the key file reader (cache, stamps, refusals that never end the daemon),
// the certificate reader, set-up's steps with the host values they fix,
// its exits with status 255, and the random seed file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "autokey_test_support.h"

namespace {

using namespace aktest;

// Writes key, certificate and seed files into a temporary folder, runs Autokey set-up or its file
// readers on them, and checks the results. A test names the host and password through
// crypto_config, calls setup_status, then reads the globals, the captured log and the cryptostats
// lines. The settings and the loaded keys are global state, so a test that repeats set-up with
// other files calls init_autokey first and gives the settings again.
class Setup : public AutokeyTest {
  protected:
    LogCapture log;

    // Set-up's exit status, 0 when it returned.
    int setup_status() {
        // The fixture points autokey_exit at throw_exit, so a fatal set-up error arrives here as
        // an exception carrying the status and the test process lives on.
        try {
            crypto_setup();
        } catch (const exit_called& e) {
            return e.status;
        }
        return 0;
    }
};

TEST_F(Setup, ConfigKeepsTextsAndChecksTheDigest) {
    EXPECT_EQ(crypto_config(CRYPTO_CONF_HOST, "a"), CRYPTO_CONF_HOST);
    // A second host name replaces the first, as the "b" expected below shows.
    crypto_config(CRYPTO_CONF_HOST, "b");
    crypto_config(CRYPTO_CONF_IDENT, "grp");
    crypto_config(CRYPTO_CONF_RAND, "seed");
    crypto_config(CRYPTO_CONF_PW, "secret");
    EXPECT_STREQ(host_filename, "b");
    EXPECT_STREQ(ident_filename, "grp");
    EXPECT_STREQ(rand_file, "seed");
    EXPECT_STREQ(passwd, "secret");
    // An unknown digest name is logged and leaves the digest at MD5; the valid name that follows
    // does change it.
    crypto_config(CRYPTO_CONF_DIGEST, "NOSUCH");
    EXPECT_EQ(crypto_nid, NID_md5);
    EXPECT_TRUE(log.contains("crypto_config: invalid digest name NOSUCH"));
    crypto_config(CRYPTO_CONF_DIGEST, "SHA1");
    EXPECT_EQ(crypto_nid, NID_sha1);
    EXPECT_EQ(crypto_config(77, "x"), 77); // ignored
}

// The password never reaches the debug output.
TEST_F(Setup, ConfigDebugHidesThePassword) {
    debug = 2;
    testing::internal::CaptureStdout();
    crypto_config(CRYPTO_CONF_PW, "topsecret");
    // The host name is the control: it must be printed, which proves that debug output was on
    // while the password stayed out of it.
    crypto_config(CRYPTO_CONF_HOST, "visible");
    const std::string out = testing::internal::GetCapturedStdout();
    debug = 0;
    EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
    EXPECT_NE(out.find("crypto_config: item 1 visible"), std::string::npos) << out;
}

TEST_F(Setup, KeyFilesReadOnceOrRefusedWithOneLine) {
    write_key("good", "ntpkey_RSAhost_S.3900000000", host_key.get(), "X");
    // This header name has no dot, so no stamp can be found; the next one has a dot, but x1 after
    // it is not a number.
    write("nodot", "# ntpkey_RSAhost_S\n" + key_pem(host_key.get(), "X"));
    write("badstamp", "# ntpkey_RSAhost_S.x1\n" + key_pem(host_key.get(), "X"));
    write("empty", "");
    // Opening a FIFO for reading can block until a writer appears, so the reader has to refuse it
    // instead of waiting.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct row {
        const char* name;
        const char* password;
        const char* line; // null: read, "" nothing logged
    };
    // The rows keep a pointer into this string, so it must outlive them.
    const std::string long_name(300, 'n');
    const row rows[] = {
        {"good", "X", nullptr},
        {"missing", "X", ""},
        {"nodot", "X", "crypto_key: no filestamp"},
        {"badstamp", "X", "crypto_key: invalid filestamp"},
        {"empty", "X", "crypto_key: empty file"},
        {"fifo", "X", "is not a regular file"},
        {long_name.c_str(), "X", "too long"},
        {"good", "wrong", "crypto_key: "}, // cached under its name: no second read
    };
    key_info* first = nullptr;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The log grows over the rows; remembering its length lets a refusal be matched against
        // the text its own row added.
        const std::string before = log.text();
        key_info* k = crypto_key(r.name, r.password, nullptr);
        if (r.line == nullptr || std::strcmp(r.name, "good") == 0) {
            ASSERT_NE(k, nullptr) << log.text();
            if (first == nullptr) first = k;
            // Both rows named good must give the same pointer, so the wrong password in the last
            // row plays no part once the key is cached.
            EXPECT_EQ(k, first);
            EXPECT_EQ(k->fstamp, 3900000000U);
            continue;
        }
        EXPECT_EQ(k, nullptr);
        const std::string added = log.text().substr(before.size());
        // A missing file gives null without a log line; set-up itself reports the files it cannot
        // do without.
        if (*r.line == '\0') {
            EXPECT_TRUE(added.empty()) << added;
        } else {
            EXPECT_NE(added.find(r.line), std::string::npos) << added;
        }
    }
    // One statistics line for the one read.
    EXPECT_EQ(stats_lines(),
              std::vector<std::string>{"0.0.0.0 ntpkey_RSAhost_S.3900000000 mod 512"});
    // A wrong password under a new name: one error line, no key, no exit.
    write_key("other", "ntpkey_RSAhost_T.3900000000", host_key.get(), "X");
    // The new name keeps the cache from answering, so the password is really tried.
    EXPECT_EQ(crypto_key("other", "wrong", nullptr), nullptr);
    // The whole log is searched for the password's text, which also covers the table's last row.
    EXPECT_EQ(log.text().find("wrong"), std::string::npos);
}

TEST_F(Setup, CertificateFileMustBeACertificate) {
    cert_spec s;
    s.key = host_key.get();
    write_cert("cert", "ntpkey_RSA-MD5cert_S.3900000000", make_cert(s));
    // Without a password the PEM type is plain PRIVATE KEY, the type named in the refusal below.
    write_key("key", "ntpkey_RSAhost_S.3900000000", host_key.get(), nullptr);
    cert_entry* e = crypto_cert("cert");
    ASSERT_NE(e, nullptr) << log.text();
    EXPECT_EQ(e->subject, "S");
    cert_free(e);
    EXPECT_EQ(crypto_cert("key"), nullptr);
    EXPECT_TRUE(log.contains("crypto_cert: wrong PEM type PRIVATE KEY"));
    ASSERT_EQ(stats_lines().size(), 1U);
    // Used as a prefix test, since the length at the end depends on the encoding. The flags are
    // 0x0 because this certificate has no extended key usage; a trustRoot one shows 0x1 in the
    // next test.
    EXPECT_EQ(stats_lines()[0].rfind("0.0.0.0 ntpkey_RSA-MD5cert_S.3900000000 0x0 len ", 0), 0U);
}

TEST_F(Setup, HostKeyAndCertificateGiveTheHostValues) {
    write_host_files("S@grp");
    crypto_config(CRYPTO_CONF_HOST, "S");
    crypto_config(CRYPTO_CONF_PW, "X");
    ASSERT_EQ(setup_status(), 0) << log.text();
    // The signature scheme's NID fills the upper 16 bits: md5WithRSAEncryption is 8, and 8 << 16
    // with the enable bit 1 gives 0x80001, as in the setup statistics line below.
    EXPECT_EQ(crypto_flags, (NID_md5WithRSAEncryption << 16) | AK_HOST_ENAB);
    // With no sign key file, the host key signs too; its 512 bits make signatures of 64 octets.
    EXPECT_EQ(sign_pkey, host_pkey);
    EXPECT_EQ(sign_digest, EVP_md5());
    EXPECT_EQ(sign_siglen, 64U);
    ASSERT_NE(cinfo, nullptr);
    EXPECT_EQ(cinfo, cert_host);
    EXPECT_EQ(cinfo->next, nullptr);
    EXPECT_STREQ(sys_hostname, "S@grp");
    EXPECT_STREQ(sys_groupname, "grp");
    // The value is the certificate's subject without a terminating zero, hence 5 octets.
    ASSERT_EQ(hostval.vallen, 5U);
    EXPECT_EQ(std::memcmp(hostval.value, "S@grp", 5), 0);
    EXPECT_EQ(hostval.fstamp, NOW_NTP);
    EXPECT_EQ(hostval.tstamp, 0U); // signed by the first refresh
    EXPECT_EQ(pubkey.fstamp, NOW_NTP);
    // The modulus alone takes 64 octets, and the encoding adds the exponent and lengths.
    EXPECT_GT(pubkey.vallen, 64U);
    EXPECT_NE(sys_private, 0U);
    const std::string stamp = std::to_string(NOW_NTP);
    EXPECT_EQ(stats_lines(), (std::vector<std::string>{
                                 "0.0.0.0 ntpkey_RSAhost_S." + stamp + " mod 512",
                                 "0.0.0.0 ntpkey_RSA-MD5cert_S." + stamp + " 0x1 len " +
                                     std::to_string(cinfo->cert_value.vallen),
                                 "0.0.0.0 setup 0x80001 host S md5WithRSAEncryption",
                             }));
    // Once only.
    EXPECT_EQ(setup_status(), 0);
    EXPECT_TRUE(log.contains("crypto_setup: spurious crypto command"));
}

// Without a password each file is read with the name it was looked up
// by; one warning says so, and the name is never logged.
TEST_F(Setup, NoPasswordReadsWithTheHostName) {
    const std::string stamp = std::to_string(NOW_NTP);
    write_key("ntpkey_host_S", "ntpkey_RSAhost_S." + stamp, host_key.get(), "S");
    cert_spec c;
    c.key = host_key.get();
    c.eku = "private";
    write_cert("ntpkey_cert_S", "ntpkey_RSA-MD5cert_S." + stamp, make_cert(c));
    // A sign key file of its own must take the host key's place for signing.
    const pkey_ptr sign = rsa_key();
    write_key("ntpkey_sign_S", "ntpkey_RSAsign_S." + stamp, sign.get(), "S");
    write_key("ntpkey_iffkey_S", "ntpkey_IFFkey_S." + stamp, sign.get(), "S");
    crypto_config(CRYPTO_CONF_HOST, "S");
    ASSERT_EQ(setup_status(), 0) << log.text();
    EXPECT_EQ(log.count("crypto_setup: no password given"), 1);
    EXPECT_EQ(crypto_flags,
              (NID_md5WithRSAEncryption << 16) | AK_HOST_ENAB | AK_HOST_PRIV | AK_HOST_IFF);
    EXPECT_NE(sign_pkey, host_pkey);
    ASSERT_NE(iffkey_info, nullptr);
    EXPECT_EQ(gqkey_info, nullptr);
}

TEST_F(Setup, RequiredFilesEndTheDaemon) {
    struct row {
        const char* name;
        // Spoils one thing in an otherwise good set-up; the fixture is passed in because a plain
        // function pointer cannot capture it.
        void (*prepare)(Setup&);
        const char* line;
    };
    const row rows[] = {
        {"no host key", [](Setup& t) { std::remove((t.dir / "ntpkey_host_S").c_str()); },
         "crypto_setup: host key file ntpkey_host_S not found or corrupt"},
        {"wrong password", [](Setup&) { crypto_config(CRYPTO_CONF_PW, "Y"); },
         "crypto_setup: host key file ntpkey_host_S not found or corrupt"},
        {"host key not RSA",
         [](Setup& t) {
             const pkey_ptr ec = ec_key();
             t.write_key("ntpkey_host_S", "ntpkey_ECHOST_S.1", ec.get(), "X");
         },
         "crypto_setup: host key is not RSA key type"},
        {"no certificate", [](Setup& t) { std::remove((t.dir / "ntpkey_cert_S").c_str()); },
         "crypto_setup: certificate file ntpkey_cert_S not found or corrupt"},
        {"certificate not self-signed",
         [](Setup& t) {
             const pkey_ptr other = rsa_key();
             cert_spec c;
             c.issuer = "T";
             c.key = t.host_key.get();
             // Signed by a foreign key and issued by T for subject S, so the certificate itself is
             // readable but not self-signed.
             c.signer = other.get();
             t.write_cert("ntpkey_cert_S", "ntpkey_RSA-MD5cert_S." + std::to_string(NOW_NTP),
                          make_cert(c));
         },
         "crypto_setup: certificate ntpkey_cert_S is not self-signed"},
        {"host key a FIFO",
         [](Setup& t) {
             // mkfifo fails on an existing path, so the good key file has to go first.
             std::remove((t.dir / "ntpkey_host_S").c_str());
             mkfifo((t.dir / "ntpkey_host_S").c_str(), 0600);
         },
         "crypto_setup: host key file ntpkey_host_S not found or corrupt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row starts from reset state and good files, so nothing loaded or spoiled by the
        // row before decides its outcome.
        init_autokey();
        write_host_files();
        crypto_config(CRYPTO_CONF_HOST, "S");
        crypto_config(CRYPTO_CONF_PW, "X");
        // Runs after the good settings, so that a row can override them, as the password Y does.
        r.prepare(*this);
        const std::string before = log.text();
        EXPECT_EQ(setup_status(), 255);
        EXPECT_NE(log.text().find(r.line, before.size()), std::string::npos) << log.text();
        EXPECT_FALSE(crypto_flags & AK_HOST_ENAB);
    }
}

// Not seeded, the generator takes the seed file, which is then written
// anew: owner-only, by rename, so a link in its place is replaced and its
// target left alone.
TEST_F(Setup, SeedFileReadAndWrittenBack) {
    write_host_files();
    crypto_config(CRYPTO_CONF_HOST, "S");
    crypto_config(CRYPTO_CONF_PW, "X");
    // Reports the generator as not seeded, which makes the seed file necessary; the first run has
    // none and must exit.
    autokey_rand_status = [] { return 0; };
    crypto_config(CRYPTO_CONF_RAND, "seed");
    EXPECT_EQ(setup_status(), 255);
    EXPECT_TRUE(log.contains("crypto_setup: random seed file " + (dir / "seed") + " missing"));

    init_autokey();
    crypto_config(CRYPTO_CONF_HOST, "S");
    crypto_config(CRYPTO_CONF_PW, "X");
    crypto_config(CRYPTO_CONF_RAND, "seed");
    const std::string target = dir / "target";
    write("target", std::string(64, 's'));
    ASSERT_EQ(symlink(target.c_str(), (dir / "seed").c_str()), 0);
    ASSERT_EQ(setup_status(), 0) << log.text();
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link left in place and report its
    // target as a regular file.
    ASSERT_EQ(lstat((dir / "seed").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(st.st_size, 1024);
    // Writing through the link would have changed these 64 octets.
    EXPECT_EQ(testfs::read_file(target), std::string(64, 's'));
}

} // namespace
