// The certificate; see cert_gen.h.
#include "cert_gen.h"

#include <cstdio>
#include <string_view>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "keygen_state.h"
#include "ntpkey_files.h"
#include "quor/globals.h"

namespace quorkeys {

using quor::ntpkey::extension_text;

using quor::ssl::bio_ptr;
using quor::ssl::x509_ptr;

namespace {

// Certificates are never encrypted: a PEM header asking for a password
// gets none instead of a prompt.
int no_password(char*, int, int, void*) {
    return 0;
}

bool printable_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The subject's first common name as UTF-8; refused when it is not
// printable ASCII (it is printed and written back as ASCII).
void take_common_name(X509* cert, cert_reuse& r) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // A subject without a common name is not a refusal: both common_name and common_name_refused
    // stay as they were.
    if (idx < 0) return;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) {
        // The failure is handled here, so its entry must not stay queued and turn up in a later
        // ssl_error_text.
        ERR_clear_error();
        r.common_name_refused = true;
        return;
    }
    quor::ssl::mem_ptr<unsigned char> owned(utf8);
    // Built with the explicit length, so a NUL octet inside the name stays in the string and
    // printable_ascii refuses it, instead of the name being cut short there.
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    if (!printable_ascii(name)) {
        r.common_name_refused = true;
        return;
    }
    r.common_name = std::move(name);
}

// Announces and adds one extension; false (after the message) when the
// library refuses it.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value, const char* label,
                   bool show_value) {
    if (show_value)
        std::fprintf(stderr, "%s: %s\n", label, value);
    else
        std::fprintf(stderr, "%s\n", label);
    // The value is parsed from its configuration-file syntax. X509_add_ext stores a copy at the
    // end of the list (-1), so ext still frees its own object.
    quor::ssl::x509_ext_ptr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) {
        std::fprintf(stderr, "Add extension field fails\n%s\n", ssl_error_text().c_str());
        return false;
    }
    return true;
}

} // namespace

cert_reuse parse_existing_cert(std::span<const std::uint8_t> data) {
    cert_reuse r;
    // Checked before the length is cast to int below. Data that is too long gives the same result
    // as no certificate: found stays false.
    if (data.size() > KEY_FILE_MAX) return r;
    bio_ptr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    x509_ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr) : nullptr);
    if (!cert) {
        ERR_clear_error();
        return r;
    }
    r.found = true;
    r.scheme = OBJ_nid2sn(X509_get_signature_nid(cert.get()));
    // The search resumes after the index it is given, so -1 starts at the first extension and each
    // hit is passed back to find the next.
    for (int idx = -1;;) {
        idx = X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, idx);
        if (idx < 0) break;
        // With several of these extensions the last recognised text wins; an unrecognised one
        // leaves the earlier choice in place.
        const std::string text = extension_text(X509_get_ext(cert.get(), idx));
        if (text == "Trust Root")
            r.extension = "trustRoot";
        else if (text == "Private")
            r.extension = "private";
        // The name is read once, at the first such extension. A certificate without one therefore
        // hands on its scheme but no common name.
        if (!r.has_key_usage_ext) take_common_name(cert.get(), r);
        r.has_key_usage_ext = true;
    }
    ERR_clear_error();
    return r;
}

// Tries the text as a digest name first, then as a signature algorithm's short or long name, which
// is split into its digest and key algorithms: "ecdsa-with-SHA256" leads to SHA256.
const EVP_MD* scheme_digest(const std::string& scheme) {
    if (const EVP_MD* md = EVP_get_digestbyname(scheme.c_str())) return md;
    int nid = OBJ_sn2nid(scheme.c_str());
    if (nid == NID_undef) nid = OBJ_ln2nid(scheme.c_str());
    int md_nid = NID_undef;
    int pkey_nid = NID_undef;
    const EVP_MD* md = nullptr;
    // Some signature algorithms, such as ED25519, have no separate digest; md_nid is then
    // undefined and the result stays null.
    if (nid != NID_undef && OBJ_find_sigid_algs(nid, &md_nid, &pkey_nid) && md_nid != NID_undef)
        md = EVP_get_digestbynid(md_nid);
    ERR_clear_error();
    return md;
}

std::string signature_name(const EVP_MD* md, const EVP_PKEY* pkey) {
    int sig_nid = NID_undef;
    if (!OBJ_find_sigid_by_algs(&sig_nid, EVP_MD_get_type(md), EVP_PKEY_get_base_id(pkey)))
        sig_nid = EVP_MD_get_pkey_type(md);
    const char* name = OBJ_nid2sn(sig_nid);
    return name != nullptr ? name : EVP_MD_get0_name(md);
}

// Fills in the certificate, signs it, checks the signature and only then opens the file, so a step
// that fails before that leaves no file behind. A null gqpub or exten leaves out its extension.
int x509(EVP_PKEY* pkey, const EVP_MD* md, const char* gqpub, const char* exten,
         const std::string& name) {
    const std::string sig = signature_name(md, pkey);
    std::fprintf(stderr, "Generating new certificate %s %s\n", name.c_str(), sig.c_str());

    x509_ptr cert(X509_new());
    // The epoch serves twice: shifted by NTP_UNIX_OFFSET it is the serial number, unshifted it is
    // the start of validity. The end lies keygen.lifetime days later; the last argument of
    // ASN1_TIME_adj would add seconds.
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
        !ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                                 static_cast<std::uint64_t>(keygen.epoch) + NTP_UNIX_OFFSET) ||
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), keygen.epoch) == nullptr ||
        ASN1_TIME_adj(X509_getm_notAfter(cert.get()), keygen.epoch, keygen.lifetime, 0) ==
            nullptr) {
        std::fprintf(stderr, "Certificate lifetime %d days fails\n%s\n", keygen.lifetime,
                     ssl_error_text().c_str());
        return 0;
    }
    if (!X509_set_pubkey(cert.get(), pkey)) {
        std::fprintf(stderr, "Assign certificate signing key fails\n%s\n",
                     ssl_error_text().c_str());
        return 0;
    }
    // This points into the certificate, so adding the entry changes the subject in place. The
    // issuer is set from it afterwards, because a self-signed certificate names itself as issuer
    // and the copy must include the common name.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(subject, "commonName", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                    0) ||
        !X509_set_issuer_name(cert.get(), subject)) {
        std::fprintf(stderr, "Certificate common name %s fails\n%s\n", name.c_str(),
                     ssl_error_text().c_str());
        return 0;
    }

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate here, again because it is self-signed.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The extensions go in before signing, since the signature covers them. The chain stops at the
    // first one refused, and add_extension has then already printed the message.
    if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE",
                       "X509v3 Basic Constraints", true) ||
        !add_extension(cert.get(), &ctx, NID_key_usage, "digitalSignature,keyCertSign",
                       "X509v3 Key Usage", true) ||
        (gqpub != nullptr && !add_extension(cert.get(), &ctx, NID_subject_key_identifier, gqpub,
                                            "X509v3 Subject Key Identifier", false)) ||
        (exten != nullptr && !add_extension(cert.get(), &ctx, NID_ext_key_usage, exten,
                                            "X509v3 Extended Key Usage", true)))
        return 0;

    // X509_verify checks just the signature against the key, not the validity dates or a chain. It
    // can return 0 or a negative value on failure, hence the comparison with 1.
    if (X509_sign(cert.get(), pkey, md) <= 0 || X509_verify(cert.get(), pkey) != 1) {
        std::fprintf(stderr, "Verify %s certificate fails\n%s\n", sig.c_str(),
                     ssl_error_text().c_str());
        return 0;
    }

    // The signature name becomes part of the file type, for example "RSA-SHA1cert". The file holds
    // no private key, so it may be world readable.
    key_file file = fheader(sig + "cert", "cert", keygen.hostname, file_access::world_readable);
    if (!PEM_write_X509(file.stream(), cert.get())) {
        std::fprintf(stderr, "Writing the certificate to %s fails\n%s\n", file.name().c_str(),
                     ssl_error_text().c_str());
        // Unlike the failures above, a failed write ends the run instead of returning 0, as the
        // file has already been started.
        keygen_exit(255);
    }
    file.close();
    if (debug > 0) X509_print_fp(stderr, cert.get());
    return 1;
}

} // namespace quorkeys
