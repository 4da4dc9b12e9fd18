// Requests of an unknown client as a server answers them: the octets are
// the first extension field of a client's packet (its response bit set,
// as the reply routine does); crypto_xmit builds the answer without an
// association. The answer must fit the room, be a whole field, and never
// read beyond the request.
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
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"
#include "self_signed_cert.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A server with its host key, a trusted certificate, signed values, and
// the host key standing in as its GQ key (the slots are what matter).
struct host_state {
    FixedClock clock;
    quor::ssl::pkey_ptr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512})};
    quor::ssl::pkey_ptr gq{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512})};
    key_info gq_info;

    host_state() {
        ssl_init();
        set_clock_iface(&clock);
        sys_leap = 0;
        check(key && gq);
        sys_hostname = strdup("fuzzhost");
        host_pkey = sign_pkey = key.get();
        sign_digest = EVP_md5();
        sign_siglen = static_cast<uint32_t>(EVP_PKEY_get_size(key.get()));
        cert_host = cert_parse(self_signed_cert(key.get(), "fuzzhost"), 0);
        check(cert_host != nullptr);
        cert_host->flags |= CE_TRUST;
        cinfo = cert_host;
        hostval.value = static_cast<uint8_t*>(std::malloc(8));
        std::memcpy(hostval.value, "fuzzhost", 8);
        hostval.vallen = 8;
        unsigned char* der = nullptr;
        const int len = i2d_PublicKey(key.get(), &der);
        pubkey.value = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(len)));
        std::memcpy(pubkey.value, der, static_cast<std::size_t>(len));
        pubkey.vallen = static_cast<uint32_t>(len);
        OPENSSL_free(der);
        gq_info.private_key.reset(gq.release());
        gqkey_info = &gq_info;
        crypto_flags = AK_HOST_ENAB | AK_HOST_GQ | NID_md5WithRSAEncryption << 16;
        crypto_update();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static host_state host;
    if (size < 8 || size > AUTOKEY_PKT_ROOM) return 0;
    std::vector<uint8_t> field(data, data + size);
    // The field as its length word bounds it, as the reply routine hands it.
    const std::size_t len = ext_field_length(get_be32(field, 0));
    if (len < 8 || len > size) return 0;
    field.resize(len);
    put_be32(field, 0, get_be32(field, 0) | CRYPTO_RESP);

    ++current_time; // a new second each run: the cap on costly replies
    static recvbuf rb;
    std::vector<uint8_t> xpkt(AUTOKEY_PKT_ROOM);
    const int n = crypto_xmit(nullptr, xpkt, &rb, 48, field, 0x12345678);
    check(n >= 0 && n % 4 == 0 && static_cast<std::size_t>(n) <= AUTOKEY_PKT_ROOM - 48);
    if (n > 0) check(ext_field_length(get_be32(xpkt, 48)) == static_cast<std::size_t>(n));
    // Certificates re-issued for a sign request are not kept.
    check(cinfo == cert_host && cert_host->next == nullptr);
    return 0;
}
