// Autokey certificates: parsing and installing the X.509 certificates of
// certificate and sign responses, walking an association's trail of
// issuers up to a trusted certificate, and signing the certificates other
// hosts send in sign requests.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "autokey.h"
#include "ntp_peer.h"
#include "quor/emalloc.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntpkey_read.h"
#include "quor/wire_bytes.h"

namespace {

using quor::ssl::bio_ptr;
using quor::ssl::x509_ptr;

// X509_NAME_oneline cuts a longer name to fit, terminating zero included, so at most 255
// characters of a subject or issuer take part in the comparisons below.
constexpr std::size_t NAME_TEXT_MAX = 256;
// 365 days of 86400 seconds. The type is long because ASN1_TIME_adj takes its offset in seconds as
// a long.
constexpr long SIGN_LIFETIME = 31536000; // a signed certificate's validity, seconds

// A certificate time as NTP seconds since 1900, without wrapping; none
// when it does not read as UTCTime or GeneralizedTime.
std::optional<int64_t> asn_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null time as the current time and
    // would succeed. On failure the error queue is emptied, so that a later message does not
    // report this error as its own.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // timegm reads the broken-down time as UTC whatever the local zone. The sum is kept in 64
    // bits, so a time after the 2036 rollover stays larger than one before it.
    const std::time_t unix_time = timegm(&tm);
    return static_cast<int64_t>(unix_time) + JAN_1970;
}

// The text after the first "CN=" of a name's one-line form; none without.
std::optional<std::string> common_name(const X509_NAME* name, std::string& oneline) {
    char text[NAME_TEXT_MAX];
    if (X509_NAME_oneline(name, text, sizeof text) == nullptr) {
        ERR_clear_error();
        text[0] = '\0';
    }
    // The whole text goes back through oneline even when no "CN=" is found, because the callers
    // log it when they refuse the name.
    oneline = text;
    const std::size_t at = oneline.find("CN=");
    if (at == std::string::npos) return std::nullopt;
    // Everything to the end is taken, later components included: "/CN=host/O=lab" gives
    // "host/O=lab".
    return oneline.substr(at + 3);
}

// The value of a field as received: vallen octets after the fixed words,
// within the field; none when the length does not fit.
std::optional<std::span<const uint8_t>> field_value(std::span<const uint8_t> field) {
    if (field.size() < FIELD_VALUE) return std::nullopt;
    const uint32_t vallen = get_be32(field, FIELD_VALLEN);
    // Written as a subtraction, which the size test above keeps from going below zero. Adding
    // FIELD_VALUE to a huge vallen could wrap in 32 bits. A field of 24 octets accepts at most 4
    // octets of value.
    if (vallen > field.size() - FIELD_VALUE) return std::nullopt;
    return field.subspan(FIELD_VALUE, vallen);
}

x509_ptr decode_cert(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    // d2i_X509 takes the length as a long, so a larger size must be refused before the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing octets are no certificate.
    if (cert && p != der.data() + der.size()) return nullptr;
    return cert;
}

// Gives an empty string until the host has its name, so that callers can compare it with a
// std::string or hand it to OpenSSL without a null test.
const char* host_name() {
    return sys_hostname != nullptr ? sys_hostname : "";
}

void print_cert(X509* cert) {
    // BIO_NOCLOSE leaves stdout open when the BIO is released at the end of the function.
    bio_ptr out(BIO_new_fp(stdout, BIO_NOCLOSE));
    if (out) X509_print(out.get(), cert);
}

// The extensions: trust and privacy from the extended key usage, the
// group key from the subject key identifier.
void read_extensions(X509* cert, cert_entry& ret) {
    const int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        switch (nid) {
        case NID_ext_key_usage: {
            // The usage is recognised by its printed text, which must match exactly; any other
            // usage sets no flag.
            const std::string text = quor::ntpkey::extension_text(ext);
            if (text == "Trust Root")
                ret.flags |= CE_TRUST;
            else if (text == "Private")
                ret.flags |= CE_PRIV;
            if (debug > 0) mprintf("cert_parse: %s: %s\n", OBJ_nid2ln(nid), text.c_str());
            break;
        }
        // The extension's data is itself an encoded OCTET STRING and has to be unwrapped before
        // its octets are read as a big-endian number. Data of 04 02 12 34 gives the group key
        // 0x1234, or 4660. If the inner decoding fails the key stays empty and the certificate is
        // still accepted.
        case NID_subject_key_identifier: {
            const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
            const unsigned char* p = ASN1_STRING_get0_data(data);
            quor::ssl::octet_string_ptr id(
                d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(data)));
            if (id)
                ret.group_key.reset(BN_bin2bn(ASN1_STRING_get0_data(id.get()),
                                              ASN1_STRING_length(id.get()), nullptr));
            ERR_clear_error();
            [[fallthrough]];
        }
        default:
            if (debug > 0) mprintf("cert_parse: %s\n", OBJ_nid2ln(nid));
            break;
        }
    }
}

// Validity within itself and not before the file stamp (taken in the era
// of the start, so times from 2036 on compare right); a stamp of 0 is none.
bool times_valid(int64_t first, int64_t last, uint32_t fstamp) {
    if (first > last) return false;
    if (fstamp == 0) return true;
    // The signed 32-bit difference places the stamp within 2^31 seconds of the start. For first =
    // 4294967300, whose low half is 4, and a stamp of 4294967290 the difference is -10, so fs is
    // 4294967290 and the test holds. Comparing the low halves alone would refuse it.
    const int64_t fs = first + static_cast<int32_t>(fstamp - static_cast<uint32_t>(first));
    return first >= fs;
}

// t within first .. last, serial arithmetic on NTP seconds.
bool within(uint32_t t, uint32_t first, uint32_t last) {
    // Both ends are included. With first = 4294967290, last = 100 and t = 4 the differences are 10
    // and 96, so t is inside although the counter wrapped. The distances must stay below 2^31
    // seconds, about 68 years.
    return static_cast<int32_t>(t - first) >= 0 && static_cast<int32_t>(last - t) >= 0;
}

// What still refers to an entry about to go: the associations' trails and
// group keys move to its replacement.
void repoint(const cert_entry* old_entry, cert_entry* new_entry) {
    for (peer* p = peer_list; p != nullptr; p = p->next) {
        if (p->xinfo == old_entry) p->xinfo = new_entry;
        // The associations only borrow these pointers. The old group key is tested first because a
        // null one would otherwise match each association that has no group key. If the
        // replacement has none, grpkey becomes null.
        if (old_entry->group_key && p->grpkey == old_entry->group_key.get())
            p->grpkey = new_entry->group_key.get();
    }
}

} // namespace

// Keeps the low 32 bits, so a time 5 seconds after the 2036 rollover gives 5. An unreadable time
// gives 0.
uint32_t asn2ntp(const ASN1_TIME* t) {
    const std::optional<int64_t> s = asn_seconds(t);
    return s ? static_cast<uint32_t>(*s) : 0;
}

// The entry must come from new, as those of cert_parse do, and must already be out of the cinfo
// list: nothing is unlinked here.
void cert_free(cert_entry* cinf) {
    delete cinf;
}

// The result belongs to the caller and is not yet in any list. Each refusal returns null, and the
// partly filled entry is released with its unique_ptr.
cert_entry* cert_parse(std::span<const uint8_t> der, uint32_t fstamp) {
    x509_ptr cert = decode_cert(der);
    if (!cert) {
        msyslog(LOG_ERR, "cert_parse: %s", quor::ssl_error_text().c_str());
        return nullptr;
    }
    if (debug > 1) print_cert(cert.get());
    auto ret = std::make_unique<cert_entry>();
    ret->public_key.reset(X509_get_pubkey(cert.get()));
    if (!ret->public_key) {
        msyslog(LOG_ERR, "cert_parse: %s", quor::ssl_error_text().c_str());
        return nullptr;
    }
    ret->version = static_cast<int>(X509_get_version(cert.get()));

    std::string oneline;
    std::optional<std::string> subject = common_name(X509_get_subject_name(cert.get()), oneline);
    if (!subject) {
        msyslog(LOG_NOTICE, "cert_parse: invalid subject %s", oneline.c_str());
        return nullptr;
    }
    ret->subject = std::move(*subject);
    ret->sig_nid = X509_get_signature_nid(cert.get());
    int md_nid = NID_undef;
    // The digest stays null when the signature algorithm names no separate digest or the library
    // does not offer it; that alone does not refuse the certificate.
    if (OBJ_find_sigid_algs(ret->sig_nid, &md_nid, nullptr) && md_nid != NID_undef)
        ret->digest = EVP_get_digestbynid(md_nid);
    uint64_t serial = 0;
    // A serial number that does not fit in 64 bits leaves serial at 0. The error queue is cleared
    // afterwards because these lookups may fail without being an error here.
    if (ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())) == 1)
        ret->serial = serial;
    ERR_clear_error();
    std::optional<std::string> issuer = common_name(X509_get_issuer_name(cert.get()), oneline);
    if (!issuer) {
        msyslog(LOG_NOTICE, "cert_parse: invalid issuer %s", oneline.c_str());
        return nullptr;
    }
    ret->issuer = std::move(*issuer);

    const std::optional<int64_t> first = asn_seconds(X509_get0_notBefore(cert.get()));
    const std::optional<int64_t> last = asn_seconds(X509_get0_notAfter(cert.get()));
    // The entry keeps wrapped 32-bit times, while the 64-bit ones go on to times_valid, which
    // needs their order across 2036.
    ret->not_before = first ? static_cast<uint32_t>(*first) : 0;
    ret->not_after = last ? static_cast<uint32_t>(*last) : 0;
    read_extensions(cert.get(), *ret);

    // Equal names mark a self-signed certificate, and its own key can check it right here. A
    // certificate from another issuer is checked later by cert_hike, once the issuer's key is at
    // hand.
    if (ret->subject == ret->issuer) {
        if (X509_verify(cert.get(), ret->public_key.get()) != 1) {
            ERR_clear_error();
            msyslog(LOG_NOTICE, "cert_parse: signature not verified %s", ret->subject.c_str());
            return nullptr;
        }
    } else if (ret->issuer == host_name()) {
        msyslog(LOG_NOTICE, "cert_parse: certificate trail loop %s", ret->subject.c_str());
        return nullptr;
    }
    if (!first || !last || !times_valid(*first, *last, fstamp)) {
        msyslog(LOG_NOTICE, "cert_parse: invalid times %s first %u last %u fstamp %u",
                ret->subject.c_str(), ret->not_before, ret->not_after, fstamp);
        return nullptr;
    }

    ret->cert_value.fstamp = fstamp;
    ret->cert_value.vallen = static_cast<uint32_t>(der.size());
    // Allocated with malloc because value_free releases it with free. A size of at least 1 keeps a
    // null result meaning only that memory ran out.
    ret->cert_value.value = static_cast<uint8_t*>(std::malloc(der.empty() ? 1 : der.size()));
    if (ret->cert_value.value == nullptr) return nullptr;
    std::memcpy(ret->cert_value.value, der.data(), der.size());
    return ret.release();
}

// The returned entry is owned by the cinfo list, and the caller must not free it. It may be an
// older entry than the one received.
cert_entry* cert_install(std::span<const uint8_t> field, peer* /*p*/) {
    const std::optional<std::span<const uint8_t>> der = field_value(field);
    if (!der) return nullptr;
    // The file stamp may be read here because field_value has already made sure that the fixed
    // words are present.
    cert_entry* newp = cert_parse(*der, get_be32(field, FIELD_FSTAMP));
    if (newp == nullptr) return nullptr;

    // link points at the pointer that leads to the match, so the first entry is unlinked in the
    // same way as any other. Subject and issuer must both be equal.
    cert_entry** link = &cinfo;
    while (*link != nullptr &&
           ((*link)->subject != newp->subject || (*link)->issuer != newp->issuer))
        link = &(*link)->next;
    cert_entry* used = newp;
    if (cert_entry* old = *link) {
        // The host's own certificate is never replaced from the network:
        // anyone can make a self-signed one under this host's name.
        if (newp->cert_value.fstamp > old->cert_value.fstamp && old != cert_host) {
            *link = old->next;
            // Must run before cert_free: associations may still point at the old entry or at the
            // group key it owns.
            repoint(old, newp);
            cert_free(old);
            newp->next = cinfo;
            cinfo = newp;
        } else {
            // An equal file stamp counts as not newer, so receiving the same certificate again
            // keeps the installed entry and the flags it has gained.
            cert_free(newp);
            used = old;
        }
    } else {
        newp->next = cinfo;
        cinfo = newp;
    }
    used->flags |= CE_VALID;
    // Called once the list is settled, since a freshly parsed entry has a zero time stamp and no
    // signature yet.
    crypto_update();
    return used;
}

// Climbs one link per call. The entry of the last call, kept in xinfo, is checked against its
// issuer yp, which then takes its place. For a host signed by A, and A by a trusted root, the
// calls with the host, A and the root check nothing, the host and A in turn, and the last sets
// AK_PEER_CERT.
int cert_hike(peer* p, cert_entry* yp) {
    std::free(p->issuer);
    // Copied, because the association's issuer name must outlive an entry that may be replaced.
    p->issuer = estrdup(yp->issuer.c_str());
    cert_entry* xp = p->xinfo;
    p->xinfo = yp;
    const bool self_signed = yp->subject == yp->issuer;
    // The trail ends at a root that is not trusted. The result is still XEVNT_OK, but AK_PEER_CERT
    // stays unset and the link below is not marked as signed.
    if (self_signed && !(yp->flags & CE_TRUST)) return XEVNT_OK;

    // The link below Y first: a trusted Y vouches only for what it signed.
    if (xp != nullptr) {
        x509_ptr cert = decode_cert({xp->cert_value.value, xp->cert_value.vallen});
        if (!cert) {
            xp->flags |= CE_ERROR;
            return XEVNT_CRT;
        }
        if (X509_verify(cert.get(), yp->public_key.get()) != 1) {
            ERR_clear_error();
            xp->flags |= CE_ERROR;
            return XEVNT_VFY;
        }
        // The lower certificate must have begun while its issuer was valid; its own end is not
        // compared with the issuer's.
        if (!within(xp->not_before, yp->not_before, yp->not_after)) {
            xp->flags |= CE_ERROR;
            return XEVNT_PER;
        }
        xp->flags |= CE_SIGN;
    }
    if (self_signed) {
        p->crypto |= AK_PEER_CERT;
        // Borrowed from the entry, not copied; repoint moves it when the entry is replaced.
        p->grpkey = yp->group_key.get();
        // With no identity file named, or no scheme bit in the association's status, there is no
        // identity exchange to wait for, so the identity counts as verified at once.
        if (p->ident == nullptr || !(p->crypto & AK_HOST_SCHEMES)) p->crypto |= AK_PEER_VRFY;
    }
    return XEVNT_OK;
}

namespace {

// The extensions a signed certificate keeps from the request: only what
// says what the key is for, never what would widen it (alternative names,
// policies, authority information).
constexpr int COPIED_EXTENSIONS[] = {NID_basic_constraints, NID_key_usage,
                                     NID_subject_key_identifier, NID_ext_key_usage};

// An extension missing from the request is skipped, and only the first of a kind is taken.
// X509_add_ext appends a copy, so the request keeps its own.
bool copy_extensions(X509* from, X509* to) {
    for (const int nid : COPIED_EXTENSIONS) {
        const int idx = X509_get_ext_by_NID(from, nid, -1);
        if (idx < 0) continue;
        if (X509_add_ext(to, X509_get_ext(from, idx), -1) != 1) return false;
    }
    return true;
}

uint64_t random_serial() {
    // Two 32-bit draws fill the high and the low half: 1 and 2 would give 4294967298.
    return static_cast<uint64_t>(autokey_random()) << 32 | autokey_random();
}

} // namespace

int cert_sign(std::span<const uint8_t> field, autokey_value* vp) {
    const uint32_t t = crypto_time();
    // A time of 0 means the clock is not synchronized, and the validity period could not be given
    // a true start.
    if (t == 0) return XEVNT_TSP;
    const std::optional<std::span<const uint8_t>> der = field_value(field);
    x509_ptr req = der ? decode_cert(*der) : nullptr;
    if (!req) {
        msyslog(LOG_ERR, "cert_sign: %s", quor::ssl_error_text().c_str());
        return XEVNT_CRT;
    }
    quor::ssl::pkey_ptr pkey(X509_get_pubkey(req.get()));
    if (!pkey) {
        msyslog(LOG_ERR, "cert_sign: %s", quor::ssl_error_text().c_str());
        return XEVNT_PUB;
    }
    // The host signs only while its own certificate is valid, since the trail of the new one leads
    // through it.
    if (cert_host == nullptr || !within(t, cert_host->not_before, cert_host->not_after))
        return XEVNT_PER;

    x509_ptr cert(X509_new());
    // NTP seconds below JAN_1970 can only belong to the era that starts in 2036, so 2^32 is added
    // for them: t = 100 gives 2085978596 in Unix time.
    const std::time_t now = static_cast<std::time_t>(t) - static_cast<std::time_t>(JAN_1970) +
                            (t < JAN_1970 ? std::time_t{1} << 32 : 0);
    X509_NAME* issuer = cert ? X509_get_issuer_name(cert.get()) : nullptr;
    // The steps run in order and stop at the first failure. The null test comes before any use of
    // cert, and signing comes after all fields are set because the signature covers them. The
    // issuer name is edited in place inside the certificate, so it needs no setting afterwards.
    if (!cert || X509_set_version(cert.get(), X509_get_version(req.get())) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), random_serial()) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
        ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 0, SIGN_LIFETIME) == nullptr ||
        X509_NAME_add_entry_by_txt(issuer, "commonName", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(host_name()), -1, -1,
                                   0) != 1 ||
        X509_set_subject_name(cert.get(), X509_get_subject_name(req.get())) != 1 ||
        X509_set_pubkey(cert.get(), pkey.get()) != 1 || !copy_extensions(req.get(), cert.get()) ||
        X509_sign(cert.get(), sign_pkey, sign_digest) <= 0 ||
        X509_verify(cert.get(), sign_pkey) != 1) {
        msyslog(LOG_ERR, "cert_sign: %s", quor::ssl_error_text().c_str());
        return XEVNT_VFY;
    }

    unsigned char* out = nullptr;
    const int len = i2d_X509(cert.get(), &out);
    if (len <= 0) {
        msyslog(LOG_ERR, "cert_sign: %s", quor::ssl_error_text().c_str());
        return XEVNT_VFY;
    }
    quor::ssl::mem_ptr<unsigned char> owned(out);
    // The old value is released only once the new certificate is encoded, so a failure before this
    // point leaves vp untouched.
    value_free(vp);
    vp->tstamp = t;
    vp->fstamp = get_be32(field, FIELD_FSTAMP);
    vp->vallen = static_cast<uint32_t>(len);
    // Copied out of OpenSSL's buffer because value_free releases with free, while owned gives the
    // original back to OpenSSL.
    vp->value = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(len)));
    if (vp->value == nullptr) {
        vp->vallen = 0;
        return XEVNT_VFY;
    }
    std::memcpy(vp->value, out, static_cast<std::size_t>(len));
    // Comes last because the signature covers both stamps, the length and the value.
    crypto_sign(*vp);
    if (debug > 1) print_cert(cert.get());
    return XEVNT_OK;
}
