// Certificates as Autokey receives them: arbitrary octets parsed as a DER
// certificate, installed from a certificate response field (both with the
// octets as the value and as the whole field), walked as a trail link
// below a trusted root, and signed as a sign request. Nothing may crash,
// leak into the list beyond one entry, or leave an association pointing
// at a released entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "autokey.h"
#include "fixed_clock.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "quor/authreadkeys.h"
#include "quor/clock_iface.h"
#include "quor/wire_bytes.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The host: a key that signs, a self-signed certificate as its own, and a
// trusted root of another host's key for trail walks.
struct host_state {
    FixedClock clock;
    quor::ssl::pkey_ptr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512})};
    cert_entry* own = nullptr;

    static std::vector<uint8_t> self_signed(EVP_PKEY* key, const char* name) {
        quor::ssl::x509_ptr c(X509_new());
        X509_set_version(c.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(c.get()), -86400);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 365 * 30);
        X509_set_pubkey(c.get(), key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
        X509_sign(c.get(), key, EVP_md5());
        unsigned char* der = nullptr;
        const int len = i2d_X509(c.get(), &der);
        std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
        OPENSSL_free(der);
        return out;
    }

    host_state() {
        ssl_init();
        set_clock_iface(&clock);
        sys_leap = 0;
        sys_hostname = strdup("fuzzhost");
        host_pkey = sign_pkey = key.get();
        sign_digest = EVP_md5();
        sign_siglen = static_cast<uint32_t>(EVP_PKEY_get_size(key.get()));
        own = cert_parse(self_signed(key.get(), "fuzzhost"), 0);
        check(own != nullptr);
        own->flags |= CE_TRUST;
        cinfo = cert_host = own;
    }
};

std::vector<uint8_t> response_field(std::span<const uint8_t> value) {
    std::vector<uint8_t> f(24 + ((value.size() + 3) & ~std::size_t{3}));
    put_be32(f, 0, 0x82020000U | static_cast<uint32_t>(f.size() & 0xffff));
    put_be32(f, 16, static_cast<uint32_t>(value.size()));
    if (!value.empty()) std::memcpy(f.data() + 20, value.data(), value.size());
    return f;
}

// Everything installed goes again, the host's own certificate stays.
void drop_installed(peer& p) {
    while (cinfo != nullptr && cinfo != cert_host) {
        cert_entry* e = cinfo;
        cinfo = e->next;
        cert_free(e);
    }
    check(cinfo == cert_host && cert_host->next == nullptr);
    std::free(p.issuer);
    p = peer{};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static host_state host;
    const std::span<const uint8_t> bytes(data, size);

    if (cert_entry* e = cert_parse(bytes, 0)) {
        check(e->cert_value.vallen == size && std::memcmp(e->cert_value.value, data, size) == 0);
        check(e->subject != e->issuer || e->public_key);
        cert_free(e);
    }

    peer p{};
    peer_list = &p;
    const std::vector<uint8_t> field = response_field(bytes);
    cert_entry* x = cert_install(field, &p);
    if (x != nullptr) {
        check(x->flags & CE_VALID);
        p.xinfo = nullptr;
        cert_hike(&p, x);
        check(p.xinfo == x);
        // A second install of the same certificate, one second newer,
        // replaces the first (unless it is the host's own): the trail
        // must follow it.
        std::vector<uint8_t> newer = field;
        put_be32(newer, 12, 1);
        cert_entry* y = cert_install(newer, &p);
        check(y == nullptr || p.xinfo == y || p.xinfo == x);
        check(cert_host == host.own);
        cert_hike(&p, cert_host); // the link below the trusted root
    }
    cert_install(bytes, &p); // the octets as a whole field
    drop_installed(p);
    peer_list = nullptr;

    autokey_value v{};
    if (cert_sign(field, &v) == XEVNT_OK) check(v.vallen > 0 && v.value != nullptr);
    value_free(&v);
    return 0;
}
