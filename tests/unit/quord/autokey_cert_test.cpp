// Autokey certificates: parsing in its order of checks, certificate times
// in both forms and across the era change, installation and replacement
// (nothing left pointing at a released entry), the trail walk that checks
// each link before it trusts, and signing other hosts' certificates.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstring>
#include <memory>
#include <vector>

#include "autokey_test_support.h"
#include "quor/wire_bytes.h"

namespace {

using namespace aktest;

// Builds certificates from a cert_spec, passes their DER to the parse, install, trail and signing
// functions, and checks the entries, event codes, peer status bits and log text that come back.
// The functions work on process-wide state, so the tests set up the host name, certificate list,
// host entry, peer list, leap state or clock before the call that depends on it. Entries taken
// straight from cert_parse belong to the test, which frees them or places them in the list itself.
// The install and signing tests first wrap the DER in a response field, because those functions
// read a network field and not a bare certificate.
class Certs : public AutokeyTest {
  protected:
    LogCapture log;
};

TEST_F(Certs, ParseChecksInOrder) {
    const pkey_ptr other = rsa_key();
    // The host name must equal the issuer in the "issued by this host" row, since that match is
    // what makes the certificate a trail loop.
    sys_hostname = strdup("H");
    struct row {
        const char* name;
        cert_spec spec;
        uint32_t fstamp;
        const char* refusal; // null: parsed
        uint32_t flags;
    };
    // Starts from a default spec with the host key and lets the row change what it is about. The
    // spec borrows the key pointer, so host_key has to outlive the rows.
    auto spec = [&](auto&& f) {
        cert_spec s;
        s.key = host_key.get();
        f(s);
        return s;
    };
    // The file stamp rows fix the boundary against a start of NOW_NTP: a stamp 100 seconds before
    // it or equal to it parses, and one second after it is refused.
    const row rows[] = {
        {"trusted root", spec([](cert_spec& s) { s.eku = "trustRoot"; }), NOW_NTP, nullptr,
         CE_TRUST},
        {"private", spec([](cert_spec& s) { s.eku = "private"; }), NOW_NTP, nullptr, CE_PRIV},
        {"plain, file stamp before", spec([](cert_spec&) {}), NOW_NTP - 100, nullptr, 0},
        {"no common name", spec([](cert_spec& s) { s.no_cn = true; }), NOW_NTP,
         "cert_parse: invalid subject /O=S", 0},
        {"self-signed by another key", spec([&](cert_spec& s) { s.signer = other.get(); }), NOW_NTP,
         "cert_parse: signature not verified S", 0},
        {"issued by this host", spec([&](cert_spec& s) {
             // Subject S and issuer H differ, so this is not a self-signed certificate and the
             // foreign signature is not what gets reported; the loop is.
             s.issuer = "H";
             s.signer = other.get();
         }),
         NOW_NTP, "cert_parse: certificate trail loop S", 0},
        {"ends before it starts", spec([](cert_spec& s) { s.lifetime = -10; }), NOW_NTP,
         "cert_parse: invalid times S", 0},
        {"starts before its file", spec([](cert_spec&) {}), NOW_NTP + 1,
         "cert_parse: invalid times S", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> der = make_cert(r.spec);
        cert_entry* e = cert_parse(der, r.fstamp);
        // A refused row yields a null entry, so it must leave the loop here before the field
        // checks dereference it.
        if (r.refusal != nullptr) {
            EXPECT_EQ(e, nullptr);
            EXPECT_TRUE(log.contains(r.refusal)) << log.text();
            continue;
        }
        ASSERT_NE(e, nullptr) << log.text();
        EXPECT_EQ(e->subject, "S");
        EXPECT_EQ(e->issuer, "S");
        EXPECT_EQ(e->flags, r.flags);
        EXPECT_EQ(e->serial, 42U);
        EXPECT_EQ(e->sig_nid, NID_md5WithRSAEncryption);
        // EVP_md5() returns a pointer to a static object, so comparing pointers is enough to
        // compare the algorithms.
        EXPECT_EQ(e->digest, EVP_md5());
        EXPECT_EQ(e->not_before, NOW_NTP);
        EXPECT_EQ(e->not_after, NOW_NTP + YEAR);
        EXPECT_EQ(e->cert_value.fstamp, r.fstamp);
        // Parsing does not sign. The time stamp stays 0 until an installed entry is signed by the
        // refresh.
        EXPECT_EQ(e->cert_value.tstamp, 0U);
        // The length is asserted first because memcmp reads der.size() octets from the stored
        // value.
        ASSERT_EQ(e->cert_value.vallen, der.size());
        EXPECT_EQ(std::memcmp(e->cert_value.value, der.data(), der.size()), 0);
        cert_free(e);
    }
}

// Octets that are no certificate, or a certificate with more after it.
TEST_F(Certs, ParseRefusesWhatIsNoCertificate) {
    cert_spec s;
    s.key = host_key.get();
    std::vector<uint8_t> der = make_cert(s);
    // Nothing at all, a lone sequence tag, a certificate short of its last octet, and a whole
    // certificate followed by one zero octet. The last one decodes, so it is refused only if the
    // parser checks that the input was used up.
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {0x30}, std::vector<uint8_t>(der.begin(), der.end() - 1), [&] {
            auto d = der;
            d.push_back(0);
            return d;
        }()};
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.size());
        EXPECT_EQ(cert_parse(in, 0), nullptr);
    }
    // One log line for each of the four inputs, so no refusal is silent or reported twice.
    EXPECT_EQ(log.count("cert_parse: "), 4);
}

// Validity that spans the NTP era change, or starts in 2050 (written as
// GeneralizedTime), reads and compares right.
TEST_F(Certs, ParseAcrossTheEraAndFrom2050) {
    // The first start lies 2085978496 - 2064268800 = 21709696 seconds, about 251 days, before era
    // 1. A two-year lifetime therefore ends in the next era, and not_after is a smaller number
    // than not_before although it is later.
    for (const int64_t start : {int64_t{2064268800}, int64_t{2537654400}}) {
        SCOPED_TRACE(start);
        cert_spec s;
        s.key = host_key.get();
        s.not_before = start;
        s.lifetime = 2 * YEAR;
        // The cast keeps the seconds within the era. For the second start, 2537654400 + 2208988800
        // = 4746643200, which becomes 451675904.
        const auto first = static_cast<uint32_t>(start + JAN_1970);
        cert_entry* e = cert_parse(make_cert(s), first - 1);
        ASSERT_NE(e, nullptr) << log.text();
        EXPECT_EQ(e->not_before, first);
        EXPECT_EQ(e->not_after, static_cast<uint32_t>(first + 2 * YEAR));
        cert_free(e);
        EXPECT_EQ(cert_parse(make_cert(s), first + 1), nullptr); // a file younger than it
    }
}

TEST_F(Certs, GroupKeyFromTheSubjectKeyIdentifier) {
    cert_spec s;
    s.key = host_key.get();
    s.ski = {0x01, 0x02, 0x03, 0x04, 0x05};
    cert_entry* e = cert_parse(make_cert(s), NOW_NTP);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->group_key);
    // The identifier octets form one big-endian number. Five of them need more than 32 bits, so a
    // key cut to 32 bits would not match.
    EXPECT_EQ(BN_get_word(e->group_key.get()), 0x0102030405U);
    cert_free(e);
}

using time_ptr = std::unique_ptr<ASN1_TIME, quor::ssl::deleter<ASN1_TIME_free>>;

TEST_F(Certs, TimesInBothFormsAndEras) {
    struct row {
        const char* text;
        int type;
        int64_t unix_time;
    };
    // Two-digit years from 50 on belong to the 1900s, those below to the 2000s. The fourth row
    // adds up to 2085978496 + 2208988800 = 2^32, which the cast turns into 0; the next second
    // gives 1.
    const row rows[] = {
        {"490101000000Z", V_ASN1_UTCTIME, 2493072000}, // 2049
        {"500101000000Z", V_ASN1_UTCTIME, -631152000}, // 1950
        {"20500101000000Z", V_ASN1_GENERALIZEDTIME, 2524608000},
        {"20360207062816Z", V_ASN1_GENERALIZEDTIME, 2085978496}, // NTP seconds 0 of era 1
        {"20360207062817Z", V_ASN1_GENERALIZEDTIME, 2085978497},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        time_ptr t(ASN1_TIME_new());
        ASSERT_EQ(ASN1_STRING_set(t.get(), r.text, static_cast<int>(std::strlen(r.text))), 1);
        // Setting the string fills in the text but does not choose the form. The type does, and it
        // decides whether two or four digits are read as the year.
        t->type = r.type;
        EXPECT_EQ(asn2ntp(t.get()), static_cast<uint32_t>(r.unix_time + JAN_1970));
    }
    time_ptr bad(ASN1_TIME_new());
    // The text has the right length and shape, but month 13 and day 99 do not exist.
    ASN1_STRING_set(bad.get(), "991399999999Z", 13);
    bad->type = V_ASN1_UTCTIME;
    EXPECT_EQ(asn2ntp(bad.get()), 0U);
}

// A certificate response field around a certificate.
std::vector<uint8_t> cert_field(const std::vector<uint8_t>& der, uint32_t fstamp) {
    // Twenty octets come before the value, which is padded to a multiple of four, and a last zero
    // word stands for an empty signature. A value of 601 octets takes 604, so the field has 628.
    std::vector<uint8_t> f(24 + ((der.size() + 3) & ~std::size_t{3}));
    // The low 16 bits hold the length of the whole field, so it must stay below 65536 octets or it
    // would spill into the operation bits.
    put_be32(f, 0, 0x82020000U | static_cast<uint32_t>(f.size()));
    put_be32(f, 12, fstamp);
    put_be32(f, 16, static_cast<uint32_t>(der.size()));
    std::memcpy(f.data() + 20, der.data(), der.size());
    return f;
}

TEST_F(Certs, InstallKeepsOrReplacesBySubjectIssuerAndStamp) {
    // Installing refreshes the signatures, so a signing key must be in place before the first
    // install for the stamp and signature checks below to hold.
    sign_with(host_key.get());
    const pkey_ptr server = rsa_key();
    cert_spec s;
    s.subject = s.issuer = "srv";
    s.key = server.get();
    s.eku = "trustRoot";
    const std::vector<uint8_t> der = make_cert(s);
    peer p{};
    cert_entry* first = cert_install(cert_field(der, NOW_NTP - 5), &p);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cinfo, first);
    EXPECT_TRUE(first->flags & CE_VALID);
    EXPECT_EQ(first->cert_value.tstamp, NOW_NTP); // signed by the refresh
    EXPECT_TRUE(signature_ok(first->cert_value, host_key.get(), EVP_md5()));

    // The same file stamp again: the first entry stays.
    EXPECT_EQ(cert_install(cert_field(der, NOW_NTP - 5), &p), first);
    // The repeated certificate was not linked as a second entry.
    EXPECT_EQ(first->next, nullptr);

    // A greater file stamp replaces it; what pointed at it moves along.
    s.ski = {9, 9};
    // The added key identifier makes this a different certificate, yet names and file stamp alone
    // decide, so its content does not replace the entry.
    cert_entry* grouped = cert_install(cert_field(make_cert(s), NOW_NTP - 5), &p);
    ASSERT_EQ(grouped, first); // same stamp: kept, no group key taken
    // The host's own entry is never replaced from the network.
    cert_host = first;
    // The stamp is newer and would replace the entry, as the same call does below once cert_host
    // is cleared.
    EXPECT_EQ(cert_install(cert_field(make_cert(s), NOW_NTP - 1), &p), first);
    cert_host = nullptr;
    // Replacement finds the pointers it has to move by way of the peer list, so p must be on it
    // while xinfo refers to the old entry.
    peer_list = &p;
    p.xinfo = first;
    cert_entry* second = cert_install(cert_field(make_cert(s), NOW_NTP - 1), &p);
    // p is a local variable, so the global list must not keep its address.
    peer_list = nullptr;
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    EXPECT_EQ(cinfo, second);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(p.xinfo, second);
    EXPECT_TRUE(second->group_key);

    // A field whose value length runs past it installs nothing.
    std::vector<uint8_t> bad = cert_field(der, NOW_NTP);
    // The value starts at octet 20, so a length equal to the whole field reaches 20 octets past
    // its end.
    put_be32(bad, 16, static_cast<uint32_t>(bad.size()));
    EXPECT_EQ(cert_install(bad, &p), nullptr);
    // Twelve octets end before the file stamp and the value length, so there is no length to read.
    EXPECT_EQ(cert_install(std::vector<uint8_t>(12), &p), nullptr);
}

// Makes a two-link trail, a leaf issued by a root, for cert_hike to walk. The entries are never
// put in the list, so each test frees its own.
class Trail : public Certs {
  protected:
    pkey_ptr root_key = rsa_key();
    pkey_ptr leaf_key = rsa_key();
    peer p{};

    // The file stamp lies ten seconds before the default start, so parsing accepts it and what a
    // test sees comes from the walk.
    cert_entry* entry(cert_spec s) { return cert_parse(make_cert(s), NOW_NTP - 10); }
    cert_entry* root(bool trusted = true) {
        cert_spec s;
        s.subject = s.issuer = "root";
        s.key = root_key.get();
        s.eku = trusted ? "trustRoot" : nullptr;
        return entry(s);
    }
    // The signer is independent of the issuer name, so a leaf can name root as its issuer and
    // still carry another key's signature.
    cert_entry* leaf(EVP_PKEY* signer, int64_t start = NOW_UNIX) {
        cert_spec s;
        s.subject = "leaf";
        s.issuer = "root";
        s.key = leaf_key.get();
        s.signer = signer;
        s.not_before = start;
        return entry(s);
    }
    void TearDown() override {
        std::free(p.issuer);
        Certs::TearDown();
    }
};

TEST_F(Trail, TrustedRootAfterAVerifiedLink) {
    struct row {
        const char* name;
        bool signed_by_root;
        int64_t leaf_start;
        bool root_trusted;
        int result;
        uint32_t crypto; // status bits gained
        uint32_t leaf_flags;
    };
    // The root ends at NOW_UNIX + YEAR, so the third leaf, starting a year after that, is outside
    // its issuer's lifetime. A bad link marks the leaf with CE_ERROR and gains the peer no status
    // bits.
    const row rows[] = {
        {"verified link, trusted root", true, NOW_UNIX, true, XEVNT_OK, AK_PEER_CERT | AK_PEER_VRFY,
         CE_SIGN},
        {"link signed by another key", false, NOW_UNIX, true, XEVNT_VFY, 0, CE_ERROR},
        {"leaf starts after the root ends", true, NOW_UNIX + 2 * YEAR, true, XEVNT_PER, 0,
         CE_ERROR},
        {"untrusted root: the trail goes on", true, NOW_UNIX, false, XEVNT_OK, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cert_entry* x = leaf(r.signed_by_root ? root_key.get() : leaf_key.get(), r.leaf_start);
        cert_entry* y = root(r.root_trusted);
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        p.crypto = 0;
        // After a row, xinfo still points at the root just freed, so it is cleared before the next
        // walk begins.
        p.xinfo = nullptr;
        EXPECT_EQ(cert_hike(&p, x), XEVNT_OK); // the server's own: not self-signed
        EXPECT_STREQ(p.issuer, "root");
        // The second step uses the entry remembered in xinfo: the root's key checks the leaf, and
        // only then does the root's own trust count.
        EXPECT_EQ(cert_hike(&p, y), r.result);
        EXPECT_EQ(p.crypto, r.crypto);
        EXPECT_EQ(p.xinfo, y);
        EXPECT_EQ(x->flags, r.leaf_flags);
        cert_free(x);
        cert_free(y);
    }
}

// Identity is proven by the trusted certificate alone only without a
// group to check and without a scheme offered.
TEST_F(Trail, IdentitySchemeLeavesVerificationOpen) {
    cert_entry* y = root();
    ASSERT_NE(y, nullptr);
    p.crypto = AK_HOST_IFF;
    char group[] = "grp";
    p.ident = group;
    EXPECT_EQ(cert_hike(&p, y), XEVNT_OK);
    // Compared with the trusted row above, AK_PEER_VRFY is missing: the certificate is accepted,
    // but identity is left to the scheme.
    EXPECT_EQ(p.crypto, AK_HOST_IFF | AK_PEER_CERT);
    p.ident = nullptr;
    cert_free(y);
}

class Signing : public Certs {
  protected:
    pkey_ptr client_key = rsa_key();

    void SetUp() override {
        Certs::SetUp();
        sign_with(host_key.get());
        sys_hostname = strdup("H");
        cert_spec s;
        s.subject = s.issuer = "H";
        s.key = host_key.get();
        // The host's entry is also the head of the list. Its file stamp equals its start, the
        // latest stamp that parsing accepts.
        cert_host = cinfo = cert_parse(make_cert(s), NOW_NTP);
        ASSERT_NE(cert_host, nullptr);
    }
    std::vector<uint8_t> request() {
        cert_spec s;
        s.subject = s.issuer = "client";
        s.key = client_key.get();
        s.eku = "trustRoot";
        s.alt_name = true;
        s.ski = {1, 2, 3};
        // The file stamp is unlike any clock value here, so finding it in the reply shows that it
        // was carried over from the request.
        return cert_field(make_cert(s), 4242);
    }
};

TEST_F(Signing, SignsTheRequestAsThisHost) {
    autokey_value v{};
    ASSERT_EQ(cert_sign(request(), &v), XEVNT_OK);
    EXPECT_EQ(v.tstamp, NOW_NTP);
    EXPECT_EQ(v.fstamp, 4242U);
    EXPECT_TRUE(signature_ok(v, host_key.get(), EVP_md5()));
    quor::ssl::x509_ptr c = decode(v.value, v.vallen);
    ASSERT_TRUE(c);
    // The request was signed with the client's key; the reply must verify with the host's.
    EXPECT_EQ(X509_verify(c.get(), host_key.get()), 1);
    char name[64];
    X509_NAME_oneline(X509_get_issuer_name(c.get()), name, sizeof name);
    EXPECT_STREQ(name, "/CN=H");
    X509_NAME_oneline(X509_get_subject_name(c.get()), name, sizeof name);
    EXPECT_STREQ(name, "/CN=client");
    EXPECT_EQ(asn2ntp(X509_get0_notBefore(c.get())), NOW_NTP);
    EXPECT_EQ(asn2ntp(X509_get0_notAfter(c.get())), NOW_NTP + 31536000U);
    uint64_t serial = 0;
    ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(c.get()));
    EXPECT_NE(serial, NOW_NTP); // random, not the time
    // What the key is for is kept; the alternative name is not.
    EXPECT_GE(X509_get_ext_by_NID(c.get(), NID_ext_key_usage, -1), 0);
    EXPECT_GE(X509_get_ext_by_NID(c.get(), NID_subject_key_identifier, -1), 0);
    EXPECT_GE(X509_get_ext_by_NID(c.get(), NID_basic_constraints, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(c.get(), NID_subject_alt_name, -1), 0);
    value_free(&v);
}

TEST_F(Signing, Refusals) {
    autokey_value v{};
    sys_leap = LEAP_NOTINSYNC;
    EXPECT_EQ(cert_sign(request(), &v), XEVNT_TSP);
    sys_leap = 0;
    std::vector<uint8_t> junk = request();
    // The value starts at octet 20, so this damages the fifth octet of the DER while the field's
    // own lengths stay right.
    junk[24] ^= 0xff;
    EXPECT_EQ(cert_sign(junk, &v), XEVNT_CRT);
    EXPECT_TRUE(log.contains("cert_sign: "));
    // The host's certificate ends one year after NOW_NTP. The clock is moved last because the
    // earlier cases need that certificate still current.
    clk.at.tv_sec = NOW_UNIX + 2 * YEAR; // the host's certificate has expired
    EXPECT_EQ(cert_sign(request(), &v), XEVNT_PER);
    // None of the refusals left a value behind, so there is nothing to free.
    EXPECT_EQ(v.value, nullptr);
}

} // namespace
