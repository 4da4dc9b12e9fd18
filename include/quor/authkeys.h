// The symmetric key table and the message authentication codes that follow
// NTP packets, control messages and private requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quor/sockaddr.h"

using keyid_t = std::uint32_t;

inline constexpr keyid_t NTP_MAXKEY = 65535; // above: Autokey session keys
inline constexpr std::uint16_t KEY_TRUSTED = 0x0001;

// The MAC trailer: key id, then at most MAX_MDG_LEN octets of digest. A
// digest that is longer is cut to MAX_MDG_LEN on the wire.
inline constexpr std::size_t KEY_MAC_LEN = 4;
inline constexpr std::size_t MAX_MDG_LEN = 20;
inline constexpr std::size_t MAX_MAC_LEN = KEY_MAC_LEN + MAX_MDG_LEN;

struct symkey {
    symkey* hlink;          // next in the same hash bucket
    symkey* llink;          // age list, towards older entries
    symkey* rlink;          // age list, towards newer entries; also the free pool
    std::uint8_t* secret;   // owned; null for a trust mark without key
    std::uint32_t lifetime; // expiry in current_time seconds; 0 never
    keyid_t keyid;
    std::uint16_t type; // digest NID; 0 unknown
    std::uint16_t secretsize;
    std::uint16_t flags; // KEY_TRUSTED
};

// Module state, published and reset by the management servers.
extern symkey** key_hash;
extern std::size_t authhashbuckets;
extern std::size_t authhashmask;
extern symkey key_listhead;
extern std::uint32_t authnumkeys;
extern std::uint32_t authnumfreekeys;

extern keyid_t cache_keyid;
extern std::uint16_t cache_type;
extern std::uint16_t cache_flags;
extern std::uint8_t* cache_secret;
extern std::uint16_t cache_secretsize;

extern std::uint32_t authkeylookups;
extern std::uint32_t authkeyuncached;
extern std::uint32_t authkeynotfound;
extern std::uint32_t authnokey;
extern std::uint32_t authencryptions;
extern std::uint32_t authdecryptions;
extern std::uint32_t authkeyexpired;
extern std::uint32_t auth_timereset;

// Table management.
void init_auth();
void free_auth_mem();
void auth_prealloc_symkeys(int count);
void MD5auth_setkey(keyid_t keyno, unsigned int keytype, const std::uint8_t* key, int len);
int authusekey(keyid_t keyno, int keytype, const char* str);
void authtrust(keyid_t keyno, unsigned long trust);
void auth_delkeys();
void auth_agekeys();
symkey* auth_findkey(keyid_t keyno);

// Queries.
bool authhavekey(keyid_t keyno);
bool auth_havekey(keyid_t keyno);
bool authistrusted(keyid_t keyno);

// MACs. `buf` is the whole writable packet buffer; the covered octets are its
// first `length` octets and the trailer goes right after them. Nothing is
// written beyond buf; a trailer that does not fit gives no MAC (0).
std::size_t authencrypt(keyid_t keyno, std::span<std::uint8_t> buf, std::size_t length);
bool authdecrypt(keyid_t keyno, std::span<const std::uint8_t> buf, std::size_t length,
                 std::size_t size);
// Word-buffer forms: the buffer must hold length + MAX_MAC_LEN octets
// (encrypt) or length + size octets (decrypt).
std::size_t authencrypt(keyid_t keyno, std::uint32_t* pkt, std::size_t length);
bool authdecrypt(keyid_t keyno, const std::uint32_t* pkt, std::size_t length, std::size_t size);

// Room for any digest the cryptographic library makes.
inline constexpr std::size_t MAC_DIGEST_ROOM = 64;
// Digest of the key followed by the covered octets, into out; its length,
// or 0 when the digest type is unknown or the digest cannot be made.
unsigned int mac_digest(int type, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> covered,
                        std::span<std::uint8_t, MAC_DIGEST_ROOM> out);

std::size_t MD5authencrypt(int type, std::span<const std::uint8_t> key, std::span<std::uint8_t> buf,
                           std::size_t length);
bool MD5authdecrypt(int type, std::span<const std::uint8_t> key, std::span<const std::uint8_t> buf,
                    std::size_t length, std::size_t size);

// Reference identifier of an address: IPv4 as it stands (network order),
// IPv6 the first four octets of the MD5 digest of its 16 octets.
std::uint32_t addr2refid(const sockaddr_u* addr);
