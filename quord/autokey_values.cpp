// Autokey's host values and the primitives every operation uses: the
// Autokey clock, values and their signatures, request fields, writing a
// value into a field and refreshing the host's signatures.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "autokey.h"
#include "ntp_leapsec.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_util.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_random.h"
#include "quor/ntpkey_read.h"
#include "quor/systime.h"
#include "quor/wire_bytes.h"

// Set-up, signing and sending share this state. The pkinfo and cinfo lists own their entries;
// iffkey_info, gqkey_info, mvkey_info, host_pkey, sign_pkey and cert_host point into them and must
// be cleared when the lists go, as init_autokey does.
uint32_t crypto_flags;
int crypto_nid = NID_md5;
autokey_value hostval;
autokey_value pubkey;
autokey_value tai_leap;
cert_entry* cinfo;
cert_entry* cert_host;
key_info* pkinfo;
key_info* iffkey_info;
key_info* gqkey_info;
key_info* mvkey_info;
EVP_PKEY* host_pkey;
EVP_PKEY* sign_pkey;
const EVP_MD* sign_digest;
uint32_t sign_siglen;
char* sys_hostname;
char* sys_groupname;
uint32_t sys_private;
char* host_filename;
char* ident_filename;
char* passwd;
char* rand_file;

namespace {

// A 32-bit value from the library's generator; the daemon's own generator
// only when that fails, which a seeded generator does not.
uint32_t rand_u32() {
    uint8_t r[4];
    if (RAND_bytes(r, sizeof r) != 1)
        return static_cast<uint32_t>(ntp_random()) << 16 ^ static_cast<uint32_t>(ntp_random());
    return get_be32(r, 0);
}

int rand_status() {
    return RAND_status();
}

void exit_daemon(int status) {
    std::exit(status);
}

void free_text(char*& text) {
    std::free(text);
    text = nullptr;
}

} // namespace

// Callers go through these three pointers, so the random source, the seeded check and the exit can
// be replaced.
uint32_t (*autokey_random)() = rand_u32;
int (*autokey_rand_status)() = rand_status;
void (*autokey_exit)(int status) = exit_daemon;

cert_entry::~cert_entry() {
    value_free(&cert_value);
}

void init_autokey() {
    // exchange moves the head to the next entry and returns the old one, so next is read before
    // its entry is released.
    while (cinfo != nullptr)
        cert_free(std::exchange(cinfo, cinfo->next));
    while (pkinfo != nullptr)
        delete std::exchange(pkinfo, pkinfo->next);
    cert_host = nullptr;
    iffkey_info = gqkey_info = mvkey_info = nullptr;
    host_pkey = sign_pkey = nullptr;
    sign_digest = nullptr;
    sign_siglen = 0;
    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);
    crypto_flags = 0;
    crypto_nid = NID_md5;
    sys_private = 0;
    for (char** text :
         {&sys_hostname, &sys_groupname, &host_filename, &ident_filename, &passwd, &rand_file})
        free_text(*text);
    autokey_fields_dropped = 0;
}

bool autokey_data_of(const autokey_value& v, autokey_data& out) {
    // When this fails out is left untouched, so callers must test the result. The key id is in
    // octets 0 to 3 and the signed sequence number in octets 4 to 7.
    if (v.value == nullptr || v.vallen < AUTOKEY_DATA_LEN) return false;
    const std::span<const uint8_t> d(v.value, v.vallen);
    out.key_id = get_be32(d, 0);
    out.seq = static_cast<int32_t>(get_be32(d, 4));
    return true;
}

void set_autokey_seq(autokey_value& v, int32_t seq) {
    if (v.value == nullptr || v.vallen < AUTOKEY_DATA_LEN) return;
    put_be32(std::span(v.value, v.vallen), 4, static_cast<uint32_t>(seq));
}

uint32_t crypto_time() {
    // Zero means "no valid time": crypto_sign refuses a zero stamp and crypto_update stops on it.
    if (sys_leap == LEAP_NOTINSYNC) return 0;
    lfp now{};
    get_systime(&now);
    return now.seconds;
}

void value_free(autokey_value* vp) {
    if (vp == nullptr) return;
    // The struct is reset after both buffers are freed, so freeing the same value twice does no
    // harm.
    std::free(vp->value);
    std::free(vp->sig);
    *vp = autokey_value{};
}

bool crypto_sign(autokey_value& vp) {
    // On these early failures vp is unchanged. A caller that re-signs must clear siglen first, as
    // crypto_update does, or the old length would stay.
    if (vp.tstamp == 0 || sign_pkey == nullptr || sign_siglen == 0) return false;
    if (vp.vallen > 0 && vp.value == nullptr) return false;
    // The signed octets: time stamp, file stamp and length in network
    // order, then the value.
    std::vector<uint8_t> data(12 + vp.vallen);
    // A 20-octet value gives 32 signed octets: 12 of header, then the value.
    put_be32(data, 0, vp.tstamp);
    put_be32(data, 4, vp.fstamp);
    put_be32(data, 8, vp.vallen);
    if (vp.vallen > 0) std::memcpy(data.data() + 12, vp.value, vp.vallen);
    // The buffer is allocated once and reused, so a sig that is already there must hold at least
    // sign_siglen octets.
    if (vp.sig == nullptr) vp.sig = static_cast<uint8_t*>(std::calloc(sign_siglen, 1));
    if (vp.sig == nullptr) return false;
    quor::ssl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    // len goes in as the room in the buffer and comes back as the length actually written, which
    // may be smaller.
    std::size_t len = sign_siglen;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sign_digest, nullptr, sign_pkey) != 1 ||
        EVP_DigestSign(ctx.get(), vp.sig, &len, data.data(), data.size()) != 1 ||
        len > sign_siglen) {
        msyslog(LOG_ERR, "crypto_sign: %s", quor::ssl_error_text().c_str());
        return false;
    }
    vp.siglen = static_cast<uint32_t>(len);
    return true;
}

std::vector<uint8_t> crypto_args(peer* /*p*/, uint32_t opcode, uint16_t associd, const char* str) {
    const std::size_t text_len = str != nullptr ? std::strlen(str) : 0;
    // The length half-word bounds the field; a longer text is no value.
    const std::size_t len = CRYPTO_ARGS_LEN + (text_len <= 0xffff - CRYPTO_ARGS_LEN ? text_len : 0);
    std::vector<uint8_t> field(len);
    if (opcode == 0) return field;
    // The opcode sits in the upper half-word and the length is added into the lower one. Because
    // len is at most 0xffff, the sum cannot carry into the opcode.
    put_be32(field, 0, opcode + static_cast<uint32_t>(len));
    put_be32(field, FIELD_ASSOCID, associd);
    put_be32(field, FIELD_TSTAMP, crypto_time());
    // The request's file stamp slot carries the time of the host's last signature refresh, not
    // hostval.fstamp.
    put_be32(field, FIELD_FSTAMP, hostval.tstamp);
    const std::size_t vallen = len - CRYPTO_ARGS_LEN;
    put_be32(field, FIELD_VALLEN, static_cast<uint32_t>(vallen));
    if (vallen > 0) std::memcpy(field.data() + FIELD_VALUE, str, vallen);
    return field;
}

namespace {

// Rounds up to whole 32-bit words: 5 gives 8, and 8 stays 8.
constexpr std::size_t round4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

} // namespace

std::size_t crypto_send(std::span<uint8_t> xpkt, std::size_t start, const autokey_value& vp) {
    const std::size_t vallen = vp.value != nullptr ? vp.vallen : 0;
    const std::size_t siglen = vp.sig != nullptr ? vp.siglen : 0;
    const std::size_t len = CRYPTO_ARGS_LEN + round4(vallen) + round4(siglen);
    // start is compared first so that the subtraction cannot wrap. A field that does not fit gives
    // 0 with nothing written.
    if (start > AUTOKEY_PKT_ROOM || len > AUTOKEY_PKT_ROOM - start || start + len > xpkt.size() ||
        len > 0xffff)
        return 0;
    const std::span<uint8_t> f = xpkt.subspan(start, len);
    put_be32(f, FIELD_TSTAMP, vp.tstamp);
    put_be32(f, FIELD_FSTAMP, vp.fstamp);
    put_be32(f, FIELD_VALLEN, static_cast<uint32_t>(vallen));
    std::size_t at = FIELD_VALUE;
    if (vallen > 0) {
        // Zeroing must come before the copy: for 5 octets it clears 4 to 7, then the copy fills 0
        // to 4, leaving 5 to 7 as zero padding.
        std::memset(f.data() + at + round4(vallen) - 4, 0, 4); // the last, partial word
        std::memcpy(f.data() + at, vp.value, vallen);
    }
    at += round4(vallen);
    put_be32(f, at, static_cast<uint32_t>(siglen));
    at += 4;
    if (siglen > 0) {
        std::memset(f.data() + at + round4(siglen) - 4, 0, 4);
        std::memcpy(f.data() + at, vp.sig, siglen);
    }
    // Only the length half-word is replaced. The caller must already have put the opcode in the
    // upper half, and the association id is not written here either.
    put_be32(f, 0, (get_be32(f, 0) & 0xffff0000U) | static_cast<uint32_t>(len));
    return len;
}

void crypto_update() {
    // hostval is stamped even when the clock is not synchronized; it then becomes 0 and the older
    // signatures are kept.
    hostval.tstamp = crypto_time();
    const uint32_t now = hostval.tstamp;
    if (now == 0) return;
    if (pubkey.vallen > 0) {
        pubkey.tstamp = now;
        // Clearing the length first means that a failed signing leaves no signature, and
        // crypto_send then sends a signature length of 0.
        pubkey.siglen = 0;
        crypto_sign(pubkey);
    }
    for (cert_entry* cp = cinfo; cp != nullptr; cp = cp->next) {
        cp->cert_value.tstamp = now;
        cp->cert_value.siglen = 0;
        crypto_sign(cp->cert_value);
    }
    leap_signature sig{};
    leapsec_getsig(&sig);
    tai_leap.tstamp = hostval.tstamp;
    tai_leap.fstamp = hostval.fstamp;
    if (tai_leap.value == nullptr) tai_leap.value = static_cast<uint8_t*>(std::calloc(12, 1));
    if (tai_leap.value != nullptr) {
        tai_leap.vallen = 12;
        const std::span<uint8_t> v(tai_leap.value, 12);
        // The offset is widened as a signed number before the cast, so a negative one keeps its
        // two's complement form in the field.
        put_be32(v, 0, static_cast<uint32_t>(static_cast<int32_t>(sig.taiof)));
        put_be32(v, 4, sig.ttime);
        put_be32(v, 8, sig.expire);
        crypto_sign(tai_leap);
    }
    if (sig.ttime != 0) crypto_flags |= AK_HOST_TAI;
    char statstr[64];
    std::snprintf(statstr, sizeof statstr, "signature update ts %u", now);
    record_crypto_stats(nullptr, statstr);
    if (debug > 0) mprintf("crypto_update: %s\n", statstr);
}

void crypto_new_private() {
    // autokey_reply derives its cookies from this value, so a new one changes the cookies of
    // clients already served.
    sys_private = autokey_random();
}
