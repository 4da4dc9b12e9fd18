// The symmetric key table: entries from a pool, a hash by key id, an age
// list in creation order, a one-entry cache of the last usable key; and the
// MACs computed over a key's secret followed by the covered octets.
#include "quor/authkeys.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <syslog.h>

#include "isc/assertions.h"
#include "quor/authreadkeys.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/wire_bytes.h"

// Moves key records between a free pool and the live table, and computes and checks packet MACs
// with them. allocsymkey_for links a record into its hash bucket and the circular age list;
// freesymkey undoes both and returns it to the pool. authencrypt and authdecrypt call authhavekey,
// which loads the cache_* globals, then pass those to the MD5auth functions. The cached secret
// pointer is borrowed from the record, so whatever wipes a secret must also drop that id from the
// cache.
symkey** key_hash;
std::size_t authhashbuckets;
// One less than the bucket count, which must stay a power of two for the masking in bucket_of to
// reach every bucket.
std::size_t authhashmask;
// Sentinel of the age list: rlink leads to the oldest key, llink to the newest. Null links mean
// that reset_tables has not run yet.
symkey key_listhead;
std::uint32_t authnumkeys;
std::uint32_t authnumfreekeys;

// 0 marks an empty cache, so a lookup must deal with key id 0 before it trusts a match.
keyid_t cache_keyid;
std::uint16_t cache_type;
std::uint16_t cache_flags;
std::uint8_t* cache_secret;
std::uint16_t cache_secretsize;

std::uint32_t authkeylookups;
std::uint32_t authkeyuncached;
std::uint32_t authkeynotfound;
// Counts keys that were found with a secret but are not trusted; authkeynotfound counts the other
// refusals of authhavekey.
std::uint32_t authnokey;
std::uint32_t authencryptions;
std::uint32_t authdecryptions;
std::uint32_t authkeyexpired;
std::uint32_t auth_timereset;

namespace {

constexpr std::size_t DEF_AUTHHASHSIZE = 64;
constexpr int MEMINC = 16; // pool records added when the pool runs dry

// One record per pool block, so that every block can be freed at exit.
struct symkey_alloc {
    symkey_alloc* link;
    // Start of the allocation, the address that free needs; the record itself sits behind the
    // keys.
    void* mem;
};

symkey* authfreekeys; // the free pool, chained through rlink
symkey_alloc* authallocs;
bool auth_atexit_registered;

struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// Only forgets the secret pointer; the memory belongs to the key record.
void clear_cache() {
    cache_keyid = 0;
    cache_type = 0;
    cache_flags = 0;
    cache_secret = nullptr;
    cache_secretsize = 0;
}

void drop_from_cache(keyid_t id) {
    if (cache_keyid == id) clear_cache();
}

void wipe_secret(symkey* sk) {
    if (sk->secret != nullptr) {
        // A plain memset just before free could be optimized away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(sk->secret, sk->secretsize);
        std::free(sk->secret);
    }
    // Cleared so that a second call finds nothing to free and authhavekey sees a key without a
    // secret.
    sk->secret = nullptr;
    sk->secretsize = 0;
}

std::uint8_t* copy_secret(const std::uint8_t* key, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(emalloc(len));
    // An empty secret may come with a null source, which memcpy must not be given.
    if (len > 0) std::memcpy(p, key, len);
    return p;
}

// Returns the head by reference so callers can relink it. With 64 buckets, ids 6 and 70 both land
// in bucket 6 and share a chain.
symkey*& bucket_of(keyid_t id) {
    return key_hash[id & authhashmask];
}

void auth_moremem(int keycount) {
    const int count = keycount > 0 ? keycount : MEMINC;
    const std::size_t octets = sizeof(symkey) * static_cast<std::size_t>(count);
    // One allocation holds the keys and, behind them, the block record. symkey contains pointers,
    // so the end of its array is suitably aligned for the record's two pointers.
    void* mem = ereallocz(nullptr, octets + sizeof(symkey_alloc), 0, 1);
    auto* keys = static_cast<symkey*>(mem);
    for (int i = 0; i < count; ++i) {
        symkey* sk = new (&keys[i]) symkey{};
        sk->rlink = authfreekeys;
        authfreekeys = sk;
    }
    authnumfreekeys += static_cast<std::uint32_t>(count);
    auto* block = new (static_cast<char*>(mem) + octets) symkey_alloc{authallocs, mem};
    authallocs = block;
}

symkey* allocsymkey() {
    if (authfreekeys == nullptr) auth_moremem(MEMINC);
    symkey* sk = authfreekeys;
    INSIST(sk != 0);
    // The pool link has to be read before the record is reset below, which clears rlink.
    authfreekeys = sk->rlink;
    --authnumfreekeys;
    *sk = symkey{};
    return sk;
}

void unlink_from_bucket(symkey* sk) {
    // Walks the link fields, not the records, so removing the first key of a chain needs no
    // special case. The record must still hold its key id, which selects the bucket.
    symkey** pp = &bucket_of(sk->keyid);
    while (*pp != nullptr && *pp != sk)
        pp = &(*pp)->hlink;
    symkey* unlinked = *pp;
    INSIST(sk == unlinked);
    *pp = sk->hlink;
}

void freesymkey(symkey* sk) {
    // The cache and bucket steps both use sk->keyid, so they come before the reset. Dropping the
    // cache entry first keeps it from pointing at a freed secret.
    drop_from_cache(sk->keyid);
    wipe_secret(sk);
    unlink_from_bucket(sk);
    sk->llink->rlink = sk->rlink;
    sk->rlink->llink = sk->llink;
    --authnumkeys;
    *sk = symkey{};
    sk->rlink = authfreekeys;
    authfreekeys = sk;
    ++authnumfreekeys;
}

// Takes ownership of secret, which freesymkey later wipes and frees. Callers look the id up first:
// a duplicate would hide the older record from auth_findkey, since new keys go to the front of the
// chain.
symkey* allocsymkey_for(keyid_t id, std::uint16_t flags, std::uint16_t type, std::uint32_t lifetime,
                        std::uint8_t* secret, std::uint16_t secretsize) {
    symkey* sk = allocsymkey();
    sk->keyid = id;
    sk->flags = flags;
    sk->type = type;
    sk->lifetime = lifetime;
    sk->secret = secret;
    sk->secretsize = secretsize;
    symkey*& head = bucket_of(id);
    sk->hlink = head;
    head = sk;
    // Newest at the tail of the age list.
    sk->llink = key_listhead.llink;
    sk->rlink = &key_listhead;
    // Must precede the update of key_listhead.llink, which still names the old tail here. On an
    // empty list that is the sentinel itself, so no separate case is needed.
    key_listhead.llink->rlink = sk;
    key_listhead.llink = sk;
    ++authnumkeys;
    return sk;
}

// bits = floor(log2(total / 4)) + 1 within 4..15; small tables get 16 buckets.
std::size_t hash_bits_for(std::uint32_t total) {
    const std::uint32_t quarter = total / 4;
    // 100 records give quarter 25 and 5 bits, so 32 buckets; 1000 give 250 and 8 bits, so 256.
    // Chains thus average below four keys until the cap of 32768 buckets.
    const int bits = quarter == 0 ? 4 : static_cast<int>(std::bit_width(quarter));
    return static_cast<std::size_t>(std::clamp(bits, 4, 15));
}

void auth_resize_hashtable() {
    // Free records count too, so a table sized after preallocation already suits the keys still to
    // come.
    const std::size_t bits = hash_bits_for(authnumkeys + authnumfreekeys);
    authhashbuckets = std::size_t{1} << bits;
    authhashmask = authhashbuckets - 1;
    // The old buckets can go before the new ones are filled, because the age list alone reaches
    // every live key. The walk overwrites each hlink.
    std::free(key_hash);
    key_hash = static_cast<symkey**>(ereallocz(nullptr, authhashbuckets * sizeof(symkey*), 0, 1));
    for (symkey* sk = key_listhead.rlink; sk != &key_listhead; sk = sk->rlink) {
        symkey*& head = bucket_of(sk->keyid);
        sk->hlink = head;
        head = sk;
    }
}

// Overwrites the table and pool pointers without freeing them, so free_auth_mem has to run first,
// as in init_auth.
void reset_tables() {
    authhashbuckets = DEF_AUTHHASHSIZE;
    authhashmask = DEF_AUTHHASHSIZE - 1;
    key_hash = static_cast<symkey**>(ereallocz(nullptr, authhashbuckets * sizeof(symkey*), 0, 1));
    key_listhead = symkey{};
    key_listhead.llink = key_listhead.rlink = &key_listhead;
    authnumkeys = authnumfreekeys = 0;
    authfreekeys = nullptr;
    clear_cache();
    authkeylookups = authkeyuncached = authkeynotfound = authnokey = 0;
    authencryptions = authdecryptions = authkeyexpired = 0;
}

const EVP_MD* digest_of(int type) {
    if (!ssl_init_done) ssl_init();
    const char* sn = OBJ_nid2sn(type);
    return sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
}

// Digest of the secret followed by the covered octets; its length, or 0
// when the digest cannot be computed.
unsigned int compute_mac(int type, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> covered,
                         std::span<std::uint8_t, EVP_MAX_MD_SIZE> out) {
    // A type without a digest leaves md null, which the check below turns into the 0 result.
    const EVP_MD* md = digest_of(type);
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    if (md == nullptr || !ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
        !EVP_DigestUpdate(ctx.get(), key.data(), key.size()) ||
        !EVP_DigestUpdate(ctx.get(), covered.data(), covered.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), out.data(), &len))
        return 0;
    return len;
}

} // namespace

void free_auth_mem() {
    // Keys go first, since freesymkey needs the buckets and the records inside the pool blocks;
    // the table and the blocks follow. The null test covers a call before the first reset_tables.
    while (key_listhead.rlink != nullptr && key_listhead.rlink != &key_listhead)
        freesymkey(key_listhead.rlink);
    std::free(key_hash);
    key_hash = nullptr;
    authhashbuckets = authhashmask = 0;
    clear_cache();
    while (authallocs != nullptr) {
        // Read before the free, which releases this record along with its block.
        symkey_alloc* next = authallocs->link;
        std::free(authallocs->mem); // the block record lives inside its block
        authallocs = next;
    }
    authfreekeys = nullptr;
    authnumfreekeys = 0;
}

void init_auth() {
    free_auth_mem(); // a repeated start (tests) begins from an empty table
    reset_tables();
    // The flag outlives free_auth_mem, so repeated starts register the exit handler only once.
    if (!auth_atexit_registered) {
        std::atexit(free_auth_mem);
        auth_atexit_registered = true;
    }
}

namespace {

// Programs that install keys before calling init_auth still get a table.
void ensure_table() {
    if (key_hash == nullptr) init_auth();
}

} // namespace

void auth_prealloc_symkeys(int keycount) {
    ensure_table();
    const long allocated = static_cast<long>(authnumkeys) + static_cast<long>(authnumfreekeys);
    // keycount is the total wanted, not an increment: with 20 keys in use and 10 free, asking for
    // 100 adds 70. Asking for fewer than exist adds none, but the table is still resized.
    const long additional = static_cast<long>(keycount) - allocated;
    if (additional > 0) auth_moremem(static_cast<int>(additional));
    auth_resize_hashtable();
}

symkey* auth_findkey(keyid_t keyno) {
    // Lookups are allowed before the table exists and simply find nothing.
    if (key_hash == nullptr) return nullptr;
    for (symkey* sk = bucket_of(keyno); sk != nullptr; sk = sk->hlink)
        if (sk->keyid == keyno) return sk;
    return nullptr;
}

void MD5auth_setkey(keyid_t keyno, unsigned int keytype, const std::uint8_t* key, int len) {
    REQUIRE(keytype <= 65535);
    // Keeps the length within the 16-bit secretsize.
    REQUIRE(len < 4 * 1024);
    // A negative length or a null key installs an empty secret.
    if (len < 0 || key == nullptr) len = 0;
    const auto size = static_cast<std::uint16_t>(len);
    ensure_table();
    if (debug >= 4)
        mprintf("auth_setkey: key %d type %d len %d \n", static_cast<int>(keyno),
                static_cast<int>(keytype), len);

    if (symkey* sk = auth_findkey(keyno)) {
        // Replacing keeps the flags and lifetime, so a trust mark survives and becomes usable. The
        // old secret is wiped before the new one is copied, so key must not point into it.
        wipe_secret(sk);
        sk->type = static_cast<std::uint16_t>(keytype);
        sk->secret = copy_secret(key, size);
        sk->secretsize = size;
        // The cache may still hold the old type and the freed secret.
        drop_from_cache(keyno);
        return;
    }
    // A new key starts with no flags and is therefore refused by authhavekey until authtrust marks
    // it.
    allocsymkey_for(keyno, 0, static_cast<std::uint16_t>(keytype), 0, copy_secret(key, size), size);
}

int authusekey(keyid_t keyno, int keytype, const char* str) {
    const std::size_t len = str != nullptr ? std::strlen(str) : 0;
    if (len == 0) return 0;
    // Longer strings are cut to 4095 octets to meet the limit MD5auth_setkey requires.
    MD5auth_setkey(keyno, static_cast<unsigned int>(keytype),
                   reinterpret_cast<const std::uint8_t*>(str),
                   static_cast<int>(std::min<std::size_t>(len, 4 * 1024 - 1)));
    return 1;
}

// A trust of 0 deletes the key, 1 trusts it without expiry, and a larger value is a lifetime in
// seconds: at current_time 1000, 3600 expires the key after 4600.
void authtrust(keyid_t keyno, unsigned long trust) {
    ensure_table();
    symkey* sk = auth_findkey(keyno);
    // The cache holds a copy of the flags and perhaps the secret of a key about to be freed, so
    // the entry goes in every case.
    drop_from_cache(keyno);
    if (trust == 0) {
        if (sk != nullptr) freesymkey(sk);
        return;
    }
    const auto lifetime =
        trust > 1 ? static_cast<std::uint32_t>(current_time + trust) : std::uint32_t{0};
    if (sk == nullptr) {
        // An unknown id becomes a trust mark, which MD5auth_setkey can later fill with a type and
        // secret.
        allocsymkey_for(keyno, KEY_TRUSTED, 0, lifetime, nullptr, 0);
        return;
    }
    sk->flags |= KEY_TRUSTED;
    sk->lifetime = lifetime;
}

// Before a key file is read: untrusted symmetric keys go; trusted ones stay
// as trust marks without key (no secret, no type) until the file refills them.
void auth_delkeys() {
    symkey* next = nullptr;
    for (symkey* sk = key_listhead.rlink; sk != &key_listhead; sk = next) {
        // Saved before freesymkey, which reuses rlink to chain the record into the pool.
        next = sk->rlink;
        // The key file reader refuses ids above NTP_MAXKEY and could not restore such keys.
        if (sk->keyid > NTP_MAXKEY) continue;
        if (sk->flags & KEY_TRUSTED) {
            drop_from_cache(sk->keyid);
            wipe_secret(sk);
            sk->type = 0;
            // Zero means no expiry, so auth_agekeys leaves the mark in place.
            sk->lifetime = 0;
        } else {
            freesymkey(sk);
        }
    }
}

void auth_agekeys() {
    symkey* next = nullptr;
    for (symkey* sk = key_listhead.rlink; sk != &key_listhead; sk = next) {
        next = sk->rlink;
        // The comparison is strict: a key with lifetime 4600 survives at 4600 and goes at 4601.
        if (sk->lifetime != 0 && sk->lifetime < current_time) {
            freesymkey(sk);
            ++authkeyexpired;
        }
    }
    if (debug >= 1)
        mprintf("auth_agekeys: at %lu keys %lu expired %lu\n",
                static_cast<unsigned long>(current_time), static_cast<unsigned long>(authnumkeys),
                static_cast<unsigned long>(authkeyexpired));
}

bool authhavekey(keyid_t keyno) {
    ++authkeylookups;
    // Key id 0 succeeds without loading the cache, so callers must handle it before using the
    // cached values. A nonzero match has already passed the checks below.
    if (keyno == 0 || keyno == cache_keyid) return true;
    ++authkeyuncached;
    symkey* sk = auth_findkey(keyno);
    // A trust mark has no type and no secret: nothing to compute a MAC with.
    if (sk == nullptr || sk->type == 0 || sk->secret == nullptr) {
        ++authkeynotfound;
        return false;
    }
    if (!(sk->flags & KEY_TRUSTED)) {
        ++authnokey;
        return false;
    }
    // The five values are set together and only on success; a refused key leaves the previous
    // entry in place.
    cache_keyid = sk->keyid;
    cache_type = sk->type;
    cache_flags = sk->flags;
    cache_secret = sk->secret;
    cache_secretsize = sk->secretsize;
    return true;
}

// Asks only whether a record exists: untrusted keys and bare trust marks count, unlike in
// authhavekey, and no statistics change.
bool auth_havekey(keyid_t keyno) {
    return keyno == 0 || keyno == cache_keyid || auth_findkey(keyno) != nullptr;
}

bool authistrusted(keyid_t keyno) {
    // With an empty cache, id 0 matches here but has no flags, so it is not trusted.
    if (keyno == cache_keyid) return (cache_flags & KEY_TRUSTED) != 0;
    ++authkeyuncached;
    symkey* sk = auth_findkey(keyno);
    // A trust mark without a secret passes here although authhavekey would refuse it.
    if (sk == nullptr || !(sk->flags & KEY_TRUSTED)) {
        ++authkeynotfound;
        return false;
    }
    return true;
}

// mac_digest hands its fixed-size span straight to compute_mac, so the two extents have to agree.
static_assert(MAC_DIGEST_ROOM == EVP_MAX_MD_SIZE);

unsigned int mac_digest(int type, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> covered,
                        std::span<std::uint8_t, MAC_DIGEST_ROOM> out) {
    return compute_mac(type, key, covered, out);
}

// Appends the digest after a gap of KEY_MAC_LEN octets, which authencrypt has already filled with
// the key id. Returns the length of the whole trailer, or 0 on failure.
std::size_t MD5authencrypt(int type, std::span<const std::uint8_t> key, std::span<std::uint8_t> buf,
                           std::size_t length) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    // Also keeps buf.size() - length below from wrapping around.
    if (length > buf.size()) return 0; // nothing to cover: the caller's length is past its buffer
    const unsigned int len = compute_mac(type, key, buf.first(length), digest);
    if (len == 0) {
        msyslog(LOG_ERR, "MAC encrypt: digest init failed");
        return 0;
    }
    // Digests longer than MAX_MDG_LEN are cut to their leading octets; MD5authdecrypt applies the
    // same cut, so both ends agree.
    const std::size_t wire = std::min<std::size_t>(len, MAX_MDG_LEN);
    if (buf.size() - length < KEY_MAC_LEN + wire)
        return 0; // the caller's buffer has no room for the trailer
    std::memcpy(buf.data() + length + KEY_MAC_LEN, digest, wire);
    OPENSSL_cleanse(digest, sizeof(digest));
    return wire + KEY_MAC_LEN;
}

// A packet from the network reaches these lines: they are rate-limited so
// that a sender cannot fill the log with them.
namespace {
log_limit mac_length_error{"MAC decrypt: MAC length error"};
log_limit mac_init_failed{"MAC decrypt: digest init failed"};
} // namespace

bool MD5authdecrypt(int type, std::span<const std::uint8_t> key, std::span<const std::uint8_t> buf,
                    std::size_t length, std::size_t size) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    if (length > buf.size()) {
        msyslog_limited(mac_length_error, LOG_ERR, "MAC decrypt: MAC length error");
        return false;
    }
    const unsigned int len = compute_mac(type, key, buf.first(length), digest);
    if (len == 0) {
        msyslog_limited(mac_init_failed, LOG_ERR, "MAC decrypt: digest init failed");
        return false;
    }
    const std::size_t wire = std::min<std::size_t>(len, MAX_MDG_LEN);
    // size is the received trailer length and must match exactly; a shorter or longer MAC is
    // refused before any octet is compared.
    if (size != wire + KEY_MAC_LEN || buf.size() - length < size) {
        msyslog_limited(mac_length_error, LOG_ERR, "MAC decrypt: MAC length error");
        return false;
    }
    // Takes the same time wherever the octets differ, so timing does not reveal how much of a MAC
    // matched. The key id in front is not compared.
    const bool same = CRYPTO_memcmp(digest, buf.data() + length + KEY_MAC_LEN, wire) == 0;
    OPENSSL_cleanse(digest, sizeof(digest));
    return same;
}

std::size_t authencrypt(keyid_t keyno, std::span<std::uint8_t> buf, std::size_t length) {
    ++authencryptions;
    if (length > buf.size() || buf.size() - length < KEY_MAC_LEN) return 0;
    // Placed after the covered octets, so the MAC does not cover it. It is written before the key
    // lookup and remains in the buffer even if 0 is returned.
    put_be32(buf, length, keyno);
    // Id 0 produces a trailer of just the id, with no digest.
    if (keyno == 0) return KEY_MAC_LEN;
    if (!authhavekey(keyno)) return 0;
    // authhavekey has just accepted this nonzero id, so the cache describes exactly this key.
    return MD5authencrypt(cache_type, {cache_secret, cache_secretsize}, buf, length);
}

bool authdecrypt(keyid_t keyno, std::span<const std::uint8_t> buf, std::size_t length,
                 std::size_t size) {
    ++authdecryptions;
    // Id 0 carries no digest to verify, so it is refused here, although authhavekey would accept
    // it.
    if (keyno == 0 || !authhavekey(keyno) || size < KEY_MAC_LEN) return false;
    return MD5authdecrypt(cache_type, {cache_secret, cache_secretsize}, buf, length, size);
}

std::size_t authencrypt(keyid_t keyno, std::uint32_t* pkt, std::size_t length) {
    // The pointer carries no size: the caller must provide MAX_MAC_LEN writable octets beyond
    // length.
    return authencrypt(keyno, {reinterpret_cast<std::uint8_t*>(pkt), length + MAX_MAC_LEN}, length);
}

bool authdecrypt(keyid_t keyno, const std::uint32_t* pkt, std::size_t length, std::size_t size) {
    // The span assumes that length + size octets are readable behind pkt.
    return authdecrypt(keyno, {reinterpret_cast<const std::uint8_t*>(pkt), length + size}, length,
                       size);
}

std::uint32_t addr2refid(const sockaddr_u* addr) {
    // The IPv4 address is returned as stored, in network byte order; every other family is treated
    // as IPv6.
    if (addr->sa.sa_family == AF_INET) return addr->sa4.sin_addr.s_addr;

    // MD5 alone, without OpenSSL's configuration file (as ssl_init), and
    // without every digest, cipher and error text: every IPv6 endpoint
    // needs it, and the full set-up would cost a daemon without keys
    // megabytes.
    static const bool light_init = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)light_init;
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    // MD5 only shortens an address to an identifier here, so it is requested even where a FIPS
    // setup would refuse it.
    if (ctx) EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr)) {
        msyslog(LOG_ERR, "MD5 init failed");
        std::exit(1);
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestUpdate(ctx.get(), addr->sa6.sin6_addr.s6_addr, sizeof(addr->sa6.sin6_addr.s6_addr));
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::uint32_t refid = 0;
    // Copies the first four digest octets in memory order, so they go out unchanged if the value
    // is stored without byte swapping.
    std::memcpy(&refid, digest, sizeof(refid));
    return refid;
}
