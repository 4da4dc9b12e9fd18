// What the Autokey tests share: a standing clock, a keys folder with the
// cryptostats file, keys and X.509 certificates made on the spot, key and
// certificate files as the key generator writes them, and set-up's exit
// caught as an exception.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "autokey.h"
#include "ntp_config.h"
#include "ntp_filegen.h"
#include "ntp_leapsec.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_util.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/clock_iface.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/ssl_ptr.h"
#include "quor/systime.h"
#include "refusing_clock.h"
#include "temp_dir.h"

namespace aktest {

using quor::ssl::pkey_ptr;

constexpr int64_t NOW_UNIX = 1798761600; // 2027-01-01 00:00:00 UTC
constexpr uint32_t NOW_NTP = static_cast<uint32_t>(NOW_UNIX + JAN_1970);
constexpr int64_t YEAR = 365 * 86400;

class standing_clock final : public refusing_clock {
  public:
    timespec at{NOW_UNIX, 0};
    int clock_gettime(clockid_t, timespec* ts) override {
        *ts = at;
        return 0;
    }
};

// How set-up ends the daemon, caught.
struct exit_called {
    int status;
};
inline void throw_exit(int status) {
    throw exit_called{status};
}

inline pkey_ptr rsa_key(int bits = 512) {
    return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

inline pkey_ptr ec_key() {
    return pkey_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

struct cert_spec {
    std::string subject = "S";
    std::string issuer = "S";
    EVP_PKEY* key = nullptr;    // the subject's
    EVP_PKEY* signer = nullptr; // the issuer's; the subject's own when null
    const EVP_MD* md = EVP_md5();
    int64_t not_before = NOW_UNIX;
    int64_t lifetime = YEAR;
    const char* eku = nullptr; // "trustRoot", "private"
    std::vector<uint8_t> ski;  // subject key identifier
    bool alt_name = false;     // a subject alternative name too
    bool no_cn = false;        // an organization instead of a common name
};

inline void add_name(X509_NAME* name, const std::string& cn, bool no_cn) {
    X509_NAME_add_entry_by_txt(name, no_cn ? "O" : "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

inline std::vector<uint8_t> make_cert(const cert_spec& s) {
    quor::ssl::x509_ptr c(X509_new());
    X509_set_version(c.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 42);
    ASN1_TIME_set(X509_getm_notBefore(c.get()), s.not_before);
    ASN1_TIME_set(X509_getm_notAfter(c.get()), s.not_before + s.lifetime);
    X509_set_pubkey(c.get(), s.key);
    add_name(X509_get_subject_name(c.get()), s.subject, s.no_cn);
    add_name(X509_get_issuer_name(c.get()), s.issuer, false);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        quor::ssl::x509_ext_ptr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
        if (ext) X509_add_ext(c.get(), ext.get(), -1);
    };
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "digitalSignature,keyCertSign");
    if (s.eku != nullptr) add(NID_ext_key_usage, s.eku);
    if (s.alt_name) add(NID_subject_alt_name, "DNS:elsewhere.example");
    if (!s.ski.empty()) {
        quor::ssl::octet_string_ptr os(ASN1_OCTET_STRING_new());
        ASN1_OCTET_STRING_set(os.get(), s.ski.data(), static_cast<int>(s.ski.size()));
        X509_add1_ext_i2d(c.get(), NID_subject_key_identifier, os.get(), 0, 0);
    }
    X509_sign(c.get(), s.signer != nullptr ? s.signer : s.key, s.md);
    unsigned char* der = nullptr;
    const int len = i2d_X509(c.get(), &der);
    std::vector<uint8_t> out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

inline quor::ssl::x509_ptr decode(const uint8_t* der, std::size_t len) {
    const unsigned char* p = der;
    return quor::ssl::x509_ptr(d2i_X509(nullptr, &p, static_cast<long>(len)));
}

// The key generator's header: the file's name (ending in its stamp) and a
// date line, then an empty line.
inline std::string header(const std::string& file_name) {
    return "# " + file_name + "\n# Fri Jan  1 00:00:00 2027\n\n";
}

inline std::string key_pem(EVP_PKEY* key, const char* password) {
    quor::ssl::bio_ptr mem(BIO_new(BIO_s_mem()));
    const EVP_CIPHER* cipher = password != nullptr ? EVP_aes_128_cbc() : nullptr;
    PEM_write_bio_PKCS8PrivateKey(mem.get(), key, cipher, password,
                                  password != nullptr ? static_cast<int>(strlen(password)) : 0,
                                  nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

inline std::string cert_pem(const std::vector<uint8_t>& der) {
    quor::ssl::x509_ptr c = decode(der.data(), der.size());
    quor::ssl::bio_ptr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(mem.get(), c.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Verifies a value's signature as a receiver does: over time stamp, file
// stamp, length and value.
inline bool signature_ok(const autokey_value& v, EVP_PKEY* key, const EVP_MD* md) {
    std::vector<uint8_t> data(12 + v.vallen);
    const uint32_t words[3] = {v.tstamp, v.fstamp, v.vallen};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b)
            data[static_cast<std::size_t>(i * 4 + b)] =
                static_cast<uint8_t>(words[i] >> (24 - 8 * b));
    if (v.vallen > 0) std::copy(v.value, v.value + v.vallen, data.begin() + 12);
    quor::ssl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    return v.sig != nullptr && v.siglen > 0 &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), v.sig, v.siglen, data.data(), data.size()) == 1;
}

// Releases what Autokey hung from a test's association.
inline void release_autokey_state(peer& p) {
    EVP_PKEY_free(p.pkey);
    std::free(p.subject);
    std::free(p.issuer);
    std::free(p.cmmd);
    value_free(&p.cookval);
    value_free(&p.recval);
    value_free(&p.sndval);
    BN_clear_free(p.iffval);
    p.pkey = nullptr;
    p.subject = p.issuer = nullptr;
    p.cmmd = nullptr;
    p.iffval = nullptr;
}

// The PKCS#1 DER of a key's public part, as cookie requests carry it.
inline std::string public_key_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PublicKey(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(len, 0)));
    OPENSSL_free(der);
    return out;
}

// Its members are open: table rows prepare files through them.
class AutokeyTest : public ::testing::Test {
  public:
    standing_clock clk;
    clock_iface* previous_clock = nullptr;
    testfs::temp_dir dir{"quor-autokey"};
    int saved_stats_control = 0;

    void SetUp() override {
        ssl_init();
        previous_clock = set_clock_iface(&clk);
        init_systime();
        init_autokey();
        init_auth();
        init_leapsec();
        init_filegen();
        saved_stats_control = stats_control;
        stats_control = 1;
        stats_config(STATS_STATSDIR, (dir.path() + "/").c_str());
        filegen_config(&cryptostats, statsdir, "cryptostats", FILEGEN_NONE, FILEGEN_FLAG_ENABLED);
        keysdir = dir.c_str();
        autokey_exit = throw_exit;
        sys_leap = 0;
        debug = 0;
        ERR_clear_error();
    }
    void TearDown() override {
        init_autokey();
        init_auth();
        init_filegen();
        init_leapsec();
        stats_control = saved_stats_control;
        keysdir = default_keysdir;
        autokey_exit = [](int status) { std::exit(status); };
        autokey_random = saved_random;
        autokey_rand_status = saved_rand_status;
        sys_leap = LEAP_NOTINSYNC;
        set_clock_iface(previous_clock);
    }

    // The cryptostats lines written so far from their address on.
    std::vector<std::string> stats_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(dir / "cryptostats");
        for (std::string line; std::getline(in, line);) {
            // "MJD seconds address text".
            std::size_t at = 0;
            for (int field = 0; field < 2 && at != std::string::npos; ++field)
                at = line.find(' ', at + 1);
            lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
        }
        return lines;
    }

    void write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(testfs::write_file(dir / name, text));
    }
    // A key file under its link name, with the generator's header.
    void write_key(const std::string& link, const std::string& file, EVP_PKEY* key,
                   const char* password) {
        write(link, header(file) + key_pem(key, password));
    }
    void write_cert(const std::string& link, const std::string& file,
                    const std::vector<uint8_t>& der) {
        write(link, header(file) + cert_pem(der));
    }

    // Host S: a host key and its self-signed trusted certificate, with
    // the password X.
    pkey_ptr host_key = rsa_key();
    void write_host_files(const char* subject = "S", const char* eku = "trustRoot") {
        const std::string stamp = std::to_string(NOW_NTP);
        write_key("ntpkey_host_S", "ntpkey_RSAhost_S." + stamp, host_key.get(), "X");
        cert_spec c;
        c.subject = c.issuer = subject;
        c.key = host_key.get();
        c.eku = eku;
        write_cert("ntpkey_cert_S", "ntpkey_RSA-MD5cert_S." + stamp, make_cert(c));
    }

    // Host S set up from its files, its values signed.
    void set_up_host_s() {
        write_host_files();
        crypto_config(CRYPTO_CONF_HOST, "S");
        crypto_config(CRYPTO_CONF_PW, "X");
        crypto_setup();
        ASSERT_NE(cert_host, nullptr);
        crypto_update();
    }

    // The host's signing state without set-up: the host key signs with MD5.
    void sign_with(EVP_PKEY* key) {
        host_pkey = sign_pkey = key;
        sign_digest = EVP_md5();
        sign_siglen = static_cast<uint32_t>(EVP_PKEY_get_size(key));
    }

    uint32_t (*saved_random)() = autokey_random;
    int (*saved_rand_status)() = autokey_rand_status;
};

} // namespace aktest
