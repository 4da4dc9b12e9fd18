// The certificate: its fields and extensions, the names of schemes, and
// what an existing certificate hands on.
#include "cert_gen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "key_objects.h"
#include "ntpkey_files.h"
#include "quorkeys_fixture.h"

namespace {

using keygen_test::InTempDir;
using testfs::read_file;
using namespace quorkeys;
using quor::ssl::pkey_ptr;
using quor::ssl::x509_ptr;

// The view does not own its bytes. Passing a temporary string works only while the call that uses
// it is in the same full expression, as in the calls below.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Made on first use and then shared by the tests of this process, since key generation is slow;
// the small size helps as well. A failed generation would leave it null, which the first
// certificate test checks.
const pkey_ptr& rsa_key() {
    static pkey_ptr key = rsa_keygen(512, "RSA");
    return key;
}

const pkey_ptr& dsa_key() {
    // DSA needs two steps: domain parameters first, then a key drawn from them. The lambda runs
    // once, frees the parameters and the context on return, and hands over only the key. If
    // generation fails, k stays null and so does the result.
    static pkey_ptr key = [] {
        pkey_ptr params = dsa_paramgen(1024, "DSA");
        quor::ssl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        return pkey_ptr(k);
    }();
    return key;
}

// Gives null both for a file that cannot be opened and for one without a readable certificate. The
// PEM reader skips text ahead of the BEGIN line, so comment lines at the top do no harm.
x509_ptr read_cert(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "r");
    if (f == nullptr) return nullptr;
    x509_ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

std::string cn_of(const X509_NAME* name) {
    // Zeroed so that a name without a common name gives an empty string. Longer names are cut to
    // 255 characters.
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof(text));
    return text;
}

class Certificate : public InTempDir {};

TEST_F(Certificate, SelfSignedVersionThreeWithTheStartTimeAsSerial) {
    ASSERT_NE(rsa_key(), nullptr);
    testing::internal::CaptureStderr();
    // The two null arguments are the group key and the extended key usage, so the certificate gets
    // just its two basic extensions.
    ASSERT_EQ(x509(rsa_key().get(), EVP_get_digestbyname("RSA-MD5"), nullptr, nullptr, "alpha"), 1);
    // The whole text is compared, so the order of the messages counts. The number at the end of
    // the file name is the fixture's fstamp.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Generating new certificate alpha RSA-MD5\n"
              "X509v3 Basic Constraints: critical,CA:TRUE\n"
              "X509v3 Key Usage: digitalSignature,keyCertSign\n"
              "Generating new cert file and link\n"
              "ntpkey_cert_alpha->ntpkey_RSA-MD5cert_alpha.3600000000\n");
    struct stat st {};
    ASSERT_EQ(stat("ntpkey_RSA-MD5cert_alpha.3600000000", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);

    // Read through the link, which checks that the link leads to the new file.
    x509_ptr cert = read_cert("ntpkey_cert_alpha");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    std::uint64_t serial = 0;
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
    // The start time moved from the 1970 to the 1900 epoch: 3608988800. It differs from the
    // 3600000000 in the file name, so a serial taken from fstamp would fail.
    EXPECT_EQ(serial, 1400000000ULL + 2208988800ULL);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 1400000000), 0);
    // The lifetime is not set here, so this also fixes the default of 365 days.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), 1400000000 + 365 * 86400), 0);
    EXPECT_EQ(cn_of(X509_get_subject_name(cert.get())), "alpha");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_md5WithRSAEncryption);
    // Equal subject and issuer names alone do not prove a self-signature; the certificate must
    // also verify with its own key.
    EXPECT_EQ(X509_verify(cert.get(), rsa_key().get()), 1);
    ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 0))),
              NID_basic_constraints);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 0)), 1);
    // OpenSSL returns all bits set when the extension is absent, so the exact comparison also
    // proves that it is there.
    EXPECT_EQ(X509_get_key_usage(cert.get()), unsigned(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
}

TEST_F(Certificate, GroupKeyAndTrustInThatOrder) {
    // Thirty days are 30 * 86400 = 2592000 seconds, the difference expected further down.
    keygen.lifetime = 30;
    testing::internal::CaptureStderr();
    ASSERT_EQ(
        x509(rsa_key().get(), EVP_get_digestbyname("SHA1"), "0A0BFF", "trustRoot", "alpha@beta"),
        1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("X509v3 Key Usage: digitalSignature,keyCertSign\n"
                       "X509v3 Subject Key Identifier\n"
                       "X509v3 Extended Key Usage: trustRoot\n"),
              std::string::npos)
        << err;
    // The subject is alpha@beta, but the file is named after the host alone.
    x509_ptr cert = read_cert("ntpkey_RSA-SHA1cert_alpha.3600000000");
    ASSERT_NE(cert, nullptr);
    const int order[] = {NID_basic_constraints, NID_key_usage, NID_subject_key_identifier,
                         NID_ext_key_usage};
    ASSERT_EQ(X509_get_ext_count(cert.get()), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), i))), order[i]);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(ski, nullptr);
    // The group key is given as hex digits and stored as raw bytes: 0A0BFF becomes three bytes,
    // not six characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                          ASN1_STRING_length(ski)),
              "\x0a\x0b\xff");
    // OpenSSL splits the difference into days and leftover seconds, so the two are joined again
    // before comparing.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()),
                             X509_get0_notAfter(cert.get())),
              1);
    EXPECT_EQ(days * 86400 + secs, 2592000);
    EXPECT_EQ(cn_of(X509_get_subject_name(cert.get())), "alpha@beta");
}

TEST_F(Certificate, DsaSignsWithShaOneAndMd5IsRefused) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(x509(dsa_key().get(), EVP_get_digestbyname("SHA1"), nullptr, nullptr, "alpha"), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ntpkey_cert_alpha->ntpkey_DSA-SHA1cert_alpha.3600000000\n"),
              std::string::npos);
    x509_ptr cert = read_cert("ntpkey_cert_alpha");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_dsaWithSHA1);

    testing::internal::CaptureStderr();
    // A new stamp gives the second attempt a file name of its own, so it could not overwrite the
    // certificate made above.
    keygen.fstamp = 1;
    EXPECT_EQ(x509(dsa_key().get(), EVP_get_digestbyname("MD5"), nullptr, nullptr, "alpha"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("certificate fails\n"),
              std::string::npos);
    EXPECT_EQ(read_cert("ntpkey_RSA-MD5cert_alpha.1"), nullptr);
    // The failed attempt must leave the link on the earlier certificate, so the host keeps a
    // usable one.
    EXPECT_EQ(followlink("ntpkey_cert_alpha"), "ntpkey_DSA-SHA1cert_alpha.3600000000");
}

TEST(CertificateNames, SchemesAndSignatures) {
    // Comparing pointers is enough here, because OpenSSL hands out the same digest object for the
    // same algorithm.
    EXPECT_EQ(scheme_digest("RSA-MD5"), EVP_get_digestbyname("MD5"));
    EXPECT_EQ(scheme_digest("SHA1"), EVP_get_digestbyname("SHA1"));
    // A signature name read back from a DSA certificate stands for its digest.
    EXPECT_EQ(scheme_digest("DSA-SHA1"), EVP_get_digestbyname("SHA1"));
    EXPECT_EQ(scheme_digest("RSA-SHA256"), EVP_get_digestbyname("SHA256"));
    EXPECT_EQ(scheme_digest("bogus"), nullptr);
    // UNDEF is the name OpenSSL itself gives to its undefined object, so a lookup by name can
    // succeed without there being a digest behind it.
    EXPECT_EQ(scheme_digest("UNDEF"), nullptr);
    EXPECT_EQ(scheme_digest(""), nullptr);

    EXPECT_EQ(signature_name(EVP_get_digestbyname("MD5"), rsa_key().get()), "RSA-MD5");
    // The name depends on the key as well as the digest: SHA1 gives RSA-SHA1 with this key and
    // DSA-SHA1 with the next.
    EXPECT_EQ(signature_name(EVP_get_digestbyname("SHA1"), rsa_key().get()), "RSA-SHA1");
    EXPECT_EQ(signature_name(EVP_get_digestbyname("SHA1"), dsa_key().get()), "DSA-SHA1");
}

class CertificateReuse : public InTempDir {
  protected:
    // Writes a certificate and parses it back through the link. The capture only keeps the
    // progress messages out of the test output. EXPECT is used because ASSERT cannot return from a
    // function that yields a value.
    cert_reuse reuse_of(const char* exten, const std::string& name) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(x509(rsa_key().get(), EVP_get_digestbyname("SHA1"), nullptr, exten, name), 1);
        testing::internal::GetCapturedStderr();
        return parse_existing_cert(bytes(read_file("ntpkey_cert_alpha")));
    }
};

// Two answers are kept apart: whether the old extension can be selected again, and whether the old
// name is taken over. For "trustRoot,private" the first is no and the second yes, while without an
// extended key usage neither is handed on.
TEST_F(CertificateReuse, SchemeExtensionAndCommonName) {
    struct Case {
        const char* exten;
        const char* name;
        const char* selects; // null: no extension
        bool takes_name;
    };
    const Case cases[] = {
        {nullptr, "alpha", nullptr, false},
        {"trustRoot", "alpha@beta", "trustRoot", true},
        {"private", "gamma", "private", true},
        // Any extended key usage hands on the name, even one that selects
        // nothing.
        {"trustRoot,private", "delta", nullptr, true},
        {"serverAuth", "epsilon", nullptr, true},
    };
    for (const Case& c : cases) {
        const cert_reuse r = reuse_of(c.exten, c.name);
        ASSERT_TRUE(r.found) << c.name;
        EXPECT_EQ(r.scheme, "RSA-SHA1");
        EXPECT_EQ(r.has_key_usage_ext, c.exten != nullptr) << c.name;
        EXPECT_EQ(r.extension.has_value(), c.selects != nullptr) << c.name;
        // The check above does not stop the test, so the optional is tested again before it is
        // read. The common name below is treated the same way.
        if (c.selects != nullptr && r.extension) {
            EXPECT_EQ(*r.extension, c.selects);
        }
        EXPECT_EQ(r.common_name.has_value(), c.takes_name) << c.name;
        if (c.takes_name && r.common_name) {
            EXPECT_EQ(*r.common_name, c.name);
        }
    }
}

TEST_F(CertificateReuse, UnprintableNamesAndNonCertificates) {
    // The hex escape ends at the bracket, so the name holds a real escape character. The
    // certificate still counts as found; only its name is refused, and a flag reports that.
    cert_reuse r = reuse_of("trustRoot", std::string("evil\x1b[2Jname"));
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.common_name_refused);
    EXPECT_FALSE(r.common_name);

    EXPECT_FALSE(parse_existing_cert(bytes("")).found);
    // The PEM frame is complete and its base64 decodes, but to three zero bytes, which are no
    // certificate.
    EXPECT_FALSE(parse_existing_cert(bytes("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                           "-----END CERTIFICATE-----\n"))
                     .found);
    // A PEM header asking for a password gets no prompt.
    EXPECT_FALSE(parse_existing_cert(bytes("-----BEGIN CERTIFICATE-----\n"
                                           "Proc-Type: 4,ENCRYPTED\n"
                                           "DEK-Info: DES-EDE3-CBC,0001020304050607\n\n"
                                           "AAAAAAAAAAAAAAAAAAAAAA==\n"
                                           "-----END CERTIFICATE-----\n"))
                     .found);
}

} // namespace
