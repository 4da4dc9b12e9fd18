// Autokey fields as an association receives them: the first octet picks
// the association's state (fresh, associated with the server's key and
// digest, private host, symmetric, broadcast client), the rest is what
// follows the packet's header, before a MAC. crypto_recv walks it; nothing
// may crash, read past the fields, or leave the association inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "autokey.h"
#include "fixed_clock.h"
#include "ntp_leapsec.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "quor/authreadkeys.h"
#include "quor/clock_iface.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"

namespace {

constexpr std::size_t MAC_LEN = 20;

void check(bool ok) {
    if (!ok) std::abort();
}

struct host_state {
    FixedClock clock;
    quor::ssl::pkey_ptr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512})};
    quor::ssl::pkey_ptr server{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512})};

    host_state() {
        ssl_init();
        set_clock_iface(&clock);
        init_leapsec();
        sys_leap = 0;
        sys_hostname = strdup("fuzzhost");
        host_pkey = sign_pkey = key.get();
        sign_digest = EVP_md5();
        sign_siglen = static_cast<uint32_t>(EVP_PKEY_get_size(key.get()));
        check(key && server);
    }
};

void release(peer& p) {
    std::free(p.cmmd);
    std::free(p.subject);
    std::free(p.issuer);
    EVP_PKEY_free(p.pkey);
    BN_clear_free(p.iffval);
    value_free(&p.cookval);
    value_free(&p.recval);
    p = peer{};
    while (cinfo != nullptr) {
        cert_entry* e = cinfo;
        cinfo = e->next;
        cert_free(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static host_state host;
    if (size < 1 || size > RX_BUFF_SIZE - LEN_PKT_NOMAC - MAC_LEN) return 0;
    const uint8_t state = data[0];
    const std::span<const uint8_t> trailer(data + 1, size - 1);

    crypto_flags = AK_HOST_ENAB | static_cast<uint32_t>(NID_md5WithRSAEncryption) << 16 |
                   ((state & 0x20) ? AK_HOST_PRIV : 0) | ((state & 0x40) ? AK_HOST_IFF : 0);
    peer p{};
    p.associd = 7;
    p.hmode = (state & 0x08) ? MODE_ACTIVE : MODE_CLIENT;
    if (state & 0x10) {
        p.cast_flags = MDF_BCLNT;
        p.pmode = MODE_BROADCAST;
    }
    if (state & 0x01) { // associated: the server's key and digest
        p.assoc = 9;
        p.crypto = crypto_flags | ((state & 0x02) ? AK_PEER_CERT | AK_PEER_VRFY : 0);
        EVP_PKEY_up_ref(host.server.get());
        p.pkey = host.server.get();
        p.digest = EVP_md5();
        p.subject = strdup("server");
        p.issuer = strdup("server");
    }
    if (state & 0x04) { // an earlier autokey value to compare with
        p.recval.tstamp = 0xe0000000U;
        p.recval.fstamp = 0xd0000000U;
    }

    static recvbuf rb;
    const uint8_t mode = (state & 0x08) ? MODE_ACTIVE : (state & 0x10) ? MODE_BROADCAST : 4;
    std::memset(rb.recv_buffer, 0, LEN_PKT_NOMAC);
    rb.recv_buffer[0] = static_cast<uint8_t>(4 << 3 | mode);
    std::memcpy(rb.recv_buffer + LEN_PKT_NOMAC, trailer.data(), trailer.size());
    std::memset(rb.recv_buffer + LEN_PKT_NOMAC + trailer.size(), 0, MAC_LEN);
    rb.recv_buffer[LEN_PKT_NOMAC + trailer.size() + 1] = 1; // key ID 65536
    rb.recv_length = static_cast<int>(LEN_PKT_NOMAC + trailer.size() + MAC_LEN);

    const int rval = crypto_recv(&p, &rb);
    check(rval >= XEVNT_OK && rval <= XEVNT_ERR);
    if (p.subject != nullptr) check(p.issuer != nullptr);
    if (p.crypto & AK_PEER_COOK) check(p.crypto & AK_PEER_CERT || p.crypto & AK_HOST_PRIV);
    if (p.recval.value != nullptr) check(p.recval.vallen == AUTOKEY_DATA_LEN);
    release(p);
    init_leapsec();
    return 0;
}
