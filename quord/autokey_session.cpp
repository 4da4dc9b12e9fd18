// Session keys and the key lists of Autokey associations: each key is the
// digest of the addresses, its key ID and a cookie, and the next key ID is
// the digest's first word, so a list used backwards lets the receiver check
// every key against the one before it.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autokey.h"
#include "ntp_config.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "ntp_proto_xmit.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntpkey_read.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"

namespace {

// The digest input: both addresses, the key ID and the cookie; empty for
// an address family other than IPv4 and IPv6 or mixed families.
std::size_t session_input(const sockaddr_u* src, const sockaddr_u* dst, uint32_t keyno,
                          uint32_t cookie, std::array<uint8_t, 40>& in) {
    std::size_t alen = 0;
    const void* s = nullptr;
    const void* d = nullptr;
    if (src->sa.sa_family != dst->sa.sa_family) return 0;
    if (src->sa.sa_family == AF_INET) {
        alen = 4;
        s = &src->sa4.sin_addr;
        d = &dst->sa4.sin_addr;
    } else if (src->sa.sa_family == AF_INET6) {
        alen = 16;
        s = &src->sa6.sin6_addr;
        d = &dst->sa6.sin6_addr;
    } else {
        return 0;
    }
    std::memcpy(in.data(), s, alen);
    std::memcpy(in.data() + alen, d, alen);
    put_be32(in, 2 * alen, keyno);
    put_be32(in, 2 * alen + 4, cookie);
    return 2 * alen + 8;
}

} // namespace

uint32_t session_key(const sockaddr_u* srcadr, const sockaddr_u* dstadr, uint32_t keyno,
                     uint32_t private_value, unsigned long lifetime) {
    if (dstadr == nullptr || srcadr == nullptr) return 0;
    std::array<uint8_t, 40> in{};
    const std::size_t len = session_input(srcadr, dstadr, keyno, private_value, in);
    const EVP_MD* md = EVP_get_digestbynid(crypto_nid);
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (md == nullptr || EVP_Digest(in.data(), len, dgst, &dlen, md, nullptr) != 1 || dlen < 4) {
        msyslog(LOG_ERR, "session_key: %s", quor::ssl_error_text().c_str());
        return 0;
    }
    const uint32_t hash = get_be32(std::span<const uint8_t>(dgst, dlen), 0);
    if (lifetime != 0) {
        MD5auth_setkey(keyno, static_cast<unsigned int>(crypto_nid), dgst, static_cast<int>(dlen));
        authtrust(keyno, lifetime);
    }
    if (debug > 1)
        mprintf("session_key: %s > %s %08x %08x hash %08x life %lu\n", socktoa(srcadr),
                socktoa(dstadr), keyno, private_value, hash, lifetime);
    return hash;
}

namespace {

// A first key ID no key of the table has: a predictable one would make the
// list forgeable for cookie 0.
uint32_t first_key_id() {
    for (;;) {
        const uint32_t k = autokey_random();
        if (k > NTP_MAXKEY && !authhavekey(k)) return k;
    }
}

} // namespace

int make_keylist(peer* p, interface* dstadr) {
    if (dstadr == nullptr) return XEVNT_ERR;
    const uint32_t t = crypto_time();
    if (p->keylist == nullptr)
        p->keylist = static_cast<keyid_t*>(std::calloc(NTP_MAXSESSION, sizeof(keyid_t)));
    if (p->keylist == nullptr) return XEVNT_ERR;

    keyid_t keyid = first_key_id();
    // Exponents from packets and the configuration, kept to sane shifts.
    const long mpoll = 1L << std::min<int>(std::min(p->ppoll, p->hpoll), NTP_MAXPOLL);
    long lifetime = std::min(1L << std::clamp(sys_automax, 0, 31), NTP_MAXSESSION * mpoll);
    const uint32_t cookie = p->hmode == MODE_BROADCAST ? 0 : p->pcookie;
    keyid_t next = 0;
    for (int i = 0; i < NTP_MAXSESSION; ++i) {
        p->keylist[i] = keyid;
        p->keynumber = i;
        next = session_key(&dstadr->sin, &p->srcadr, keyid, cookie,
                           static_cast<unsigned long>(lifetime + mpoll));
        lifetime -= mpoll;
        if (auth_havekey(next) || next <= NTP_MAXKEY || lifetime < 0 || t == 0) break;
        keyid = next;
    }

    autokey_value& vp = p->sndval;
    if (vp.value == nullptr) vp.value = static_cast<uint8_t*>(std::calloc(AUTOKEY_DATA_LEN, 1));
    if (vp.value == nullptr) return XEVNT_ERR;
    const std::span<uint8_t> v(vp.value, AUTOKEY_DATA_LEN);
    put_be32(v, 0, next);
    put_be32(v, 4, static_cast<uint32_t>(p->keynumber));
    vp.tstamp = t;
    vp.fstamp = hostval.tstamp;
    vp.vallen = AUTOKEY_DATA_LEN;
    vp.siglen = 0;
    if (t != 0 && crypto_sign(vp)) p->assoc_flags |= FLAG_ASSOC;
    if (debug > 0)
        mprintf("make_keys: %d %08x %08x ts %u fs %u poll %d\n", p->keynumber, next, cookie,
                vp.tstamp, vp.fstamp, p->hpoll);
    return XEVNT_OK;
}
