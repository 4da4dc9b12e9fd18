// Autokey as the rest of the daemon calls it: session keys, the extension
// fields received and sent, key lists, the host's values, certificates,
// identity schemes and the settings the configuration makes; and the
// vocabulary the protocol code shares with it (operation codes, result
// codes, status bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "quor/ntp_packet.h"
#include "quor/sockaddr.h"
#include "quor/ssl_ptr.h"

struct peer;
struct recvbuf;
struct interface;

// ---- extension fields ----

// An extension field's first word: flags, protocol version 2, operation
// code, length (quor/ntp_packet.h has the framing).
inline constexpr uint32_t CRYPTO_NULL = 0x02000000; // no identity scheme could be chosen
inline constexpr uint32_t CRYPTO_ASSOC = 0x02010000;
inline constexpr uint32_t CRYPTO_CERT = 0x02020000;
inline constexpr uint32_t CRYPTO_COOK = 0x02030000;
inline constexpr uint32_t CRYPTO_AUTO = 0x02040000;
inline constexpr uint32_t CRYPTO_LEAP = 0x02050000;
inline constexpr uint32_t CRYPTO_SIGN = 0x02060000;
inline constexpr uint32_t CRYPTO_IFF = 0x02070000;
inline constexpr uint32_t CRYPTO_GQ = 0x02080000;
inline constexpr uint32_t CRYPTO_MV = 0x02090000;
inline constexpr uint32_t CRYPTO_RESP = EXT_FLAG_RESPONSE;
inline constexpr uint32_t CRYPTO_ERROR = EXT_FLAG_ERROR;
inline constexpr uint32_t CRYPTO_ASSOC_RESP = CRYPTO_ASSOC | CRYPTO_RESP;
// Offsets of a field's words: first word, association ID, time stamp,
// file stamp, value length, then the value.
inline constexpr std::size_t FIELD_ASSOCID = 4;
inline constexpr std::size_t FIELD_TSTAMP = 8;
inline constexpr std::size_t FIELD_FSTAMP = 12;
inline constexpr std::size_t FIELD_VALLEN = 16;
inline constexpr std::size_t FIELD_VALUE = 20;
// A request field as crypto_args builds it, without its value.
inline constexpr std::size_t CRYPTO_ARGS_LEN = 24;
// Octets of a packet buffer that the header and the extension fields may
// fill; the MAC follows.
inline constexpr std::size_t AUTOKEY_PKT_ROOM = 2096;

// Results of an Autokey operation.
inline constexpr int XEVNT_OK = 256;  // success
inline constexpr int XEVNT_LEN = 257; // bad field format or length
inline constexpr int XEVNT_TSP = 258; // bad time stamp
inline constexpr int XEVNT_FSP = 259; // bad file stamp
inline constexpr int XEVNT_PUB = 260; // bad or missing public key
inline constexpr int XEVNT_MD = 261;  // unsupported digest type
inline constexpr int XEVNT_KEY = 262; // unsupported identity type
inline constexpr int XEVNT_SGL = 263; // bad signature length
inline constexpr int XEVNT_SIG = 264; // signature not verified
inline constexpr int XEVNT_VFY = 265; // certificate not verified
inline constexpr int XEVNT_PER = 266; // host certificate expired
inline constexpr int XEVNT_CKY = 267; // bad or missing cookie
inline constexpr int XEVNT_DAT = 268; // bad or missing leap seconds
inline constexpr int XEVNT_CRT = 269; // bad or missing certificate
inline constexpr int XEVNT_ID = 270;  // bad or missing group key
inline constexpr int XEVNT_ERR = 271; // protocol error: the association restarts

// The host's flags (crypto_flags): the signature's object number in the
// high half.
inline constexpr uint32_t AK_HOST_ENAB = 0x01;
inline constexpr uint32_t AK_HOST_TAI = 0x02;
inline constexpr uint32_t AK_HOST_PRIV = 0x10;
inline constexpr uint32_t AK_HOST_IFF = 0x20;
inline constexpr uint32_t AK_HOST_GQ = 0x40;
inline constexpr uint32_t AK_HOST_MV = 0x80;
inline constexpr uint32_t AK_HOST_SCHEMES = 0xf0; // identity schemes offered

// An association's Autokey status (its `crypto` field).
inline constexpr uint32_t AK_PEER_CERT = 0x0100;  // certificate trail trusted
inline constexpr uint32_t AK_PEER_VRFY = 0x0200;  // identity verified
inline constexpr uint32_t AK_PEER_PROV = 0x0400;  // proventic
inline constexpr uint32_t AK_PEER_COOK = 0x0800;  // cookie received
inline constexpr uint32_t AK_PEER_AUTO = 0x1000;  // autokey values received
inline constexpr uint32_t AK_PEER_SIGN = 0x2000;  // our certificate signed
inline constexpr uint32_t AK_PEER_LEAP = 0x4000;  // leap-second values received
inline constexpr uint32_t AK_PEER_FLAGS = 0x7f00; // all of the above

// ---- values ----

// A value as kept and sent: time stamp (0: none, never signed), file
// stamp, the value and its signature. Both buffers are owned (malloc) and
// released by value_free; a zeroed record is an empty value.
struct autokey_value {
    uint32_t tstamp;
    uint32_t fstamp;
    uint32_t vallen;
    uint8_t* value;
    uint32_t siglen;
    uint8_t* sig;
};

// The value of an autokey response: the key ID after the last key of the
// sender's list and that key's index. Kept in network order in the value.
struct autokey_data {
    uint32_t key_id;
    int32_t seq;
};
inline constexpr std::size_t AUTOKEY_DATA_LEN = 8;
// The autokey data of a value; none (zeros, false) when it holds fewer
// octets.
bool autokey_data_of(const autokey_value& v, autokey_data& out);
void set_autokey_seq(autokey_value& v, int32_t seq);

// ---- certificates ----

inline constexpr uint32_t CE_TRUST = 0x01; // trusted root
inline constexpr uint32_t CE_SIGN = 0x02;  // signature verified along a trail
inline constexpr uint32_t CE_VALID = 0x04; // installed
inline constexpr uint32_t CE_PRIV = 0x08;  // private
inline constexpr uint32_t CE_ERROR = 0x80; // failed a trail check

struct cert_entry {
    cert_entry* next = nullptr;
    uint32_t flags = 0;
    quor::ssl::pkey_ptr public_key;
    int version = 0;
    int sig_nid = 0;
    const EVP_MD* digest = nullptr;
    uint64_t serial = 0;
    uint32_t not_before = 0; // NTP seconds
    uint32_t not_after = 0;
    std::string subject; // common names
    std::string issuer;
    quor::ssl::bn_ptr group_key;
    autokey_value cert_value{}; // the DER certificate, signed by this host

    cert_entry() = default;
    cert_entry(const cert_entry&) = delete;
    cert_entry& operator=(const cert_entry&) = delete;
    ~cert_entry();
};

// ---- loaded key files ----

struct key_info {
    key_info* next = nullptr;
    quor::ssl::pkey_ptr private_key;
    std::string name; // as asked for
    uint32_t fstamp = 0;
};

// ---- the host's state ----

extern uint32_t crypto_flags; // 0 until Autokey is set up
extern int crypto_nid;        // session-key digest
extern autokey_value hostval; // value: the host's subject name
extern autokey_value pubkey;  // the host's public key (DER)
extern autokey_value tai_leap;
extern cert_entry* cinfo;     // certificates, newest first
extern cert_entry* cert_host; // the host's own
extern key_info* pkinfo;
extern key_info* iffkey_info;
extern key_info* gqkey_info;
extern key_info* mvkey_info;
extern EVP_PKEY* host_pkey; // the host key (in pkinfo)
extern EVP_PKEY* sign_pkey; // the sign key, else the host key
extern const EVP_MD* sign_digest;
extern uint32_t sign_siglen;
extern char* sys_hostname; // the host's subject name, null before set-up
extern char* sys_groupname;
extern uint32_t sys_private; // server private value
extern char* host_filename;
extern char* ident_filename;
extern char* passwd;
extern char* rand_file;

// Back to the initial state, everything released (start-up and tests).
void init_autokey();

// Seams: the random 32-bit values (key list IDs, server private value),
// whether the random generator is seeded, and how set-up ends the daemon.
extern uint32_t (*autokey_random)();
extern int (*autokey_rand_status)();
extern void (*autokey_exit)(int status);

// ---- values, fields, signatures ----

// Autokey's clock: whole NTP seconds, 0 while the clock is unsynchronized.
uint32_t crypto_time();
void value_free(autokey_value* vp);
// Signs the value (time stamp, file stamp, length, value) with the sign
// key; false leaves siglen as it was.
bool crypto_sign(autokey_value& vp);
// A request field: first word opcode + length, association ID, time stamp,
// the host value's time stamp, then the text as value; all zeros for
// opcode 0.
std::vector<uint8_t> crypto_args(peer* p, uint32_t opcode, uint16_t associd, const char* str);
// Writes the value into the field at start of the packet buffer, keeping
// its first half-word and association ID; its length, 0 when the field
// would end beyond AUTOKEY_PKT_ROOM or the buffer.
std::size_t crypto_send(std::span<uint8_t> xpkt, std::size_t start, const autokey_value& vp);
// The value of a received field: vallen octets after the fixed words,
// within the field; none when the length does not fit.
std::optional<std::span<const uint8_t>> field_value(std::span<const uint8_t> field);
// Refreshes the host's time stamps and signatures.
void crypto_update();
// Draws a new server private value.
void crypto_new_private();

// ---- session keys ----

// The next key ID after keyno; a non-zero lifetime installs the key.
uint32_t session_key(const sockaddr_u* srcadr, const sockaddr_u* dstadr, uint32_t keyno,
                     uint32_t private_value, unsigned long lifetime);
int make_keylist(peer* p, interface* dstadr);

// ---- certificates ----

uint32_t asn2ntp(const ASN1_TIME* t);
cert_entry* cert_parse(std::span<const uint8_t> der, uint32_t fstamp);
// From a certificate or sign response field.
cert_entry* cert_install(std::span<const uint8_t> field, peer* p);
int cert_hike(peer* p, cert_entry* yp);
// The answer to a sign request field.
int cert_sign(std::span<const uint8_t> field, autokey_value* vp);
void cert_free(cert_entry* cinf);

// ---- set-up and configuration ----

inline constexpr int CRYPTO_CONF_HOST = 1;  // host name of the key files
inline constexpr int CRYPTO_CONF_IDENT = 2; // identity-scheme file
inline constexpr int CRYPTO_CONF_RAND = 4;  // random-seed file
inline constexpr int CRYPTO_CONF_PW = 8;    // private-key password
inline constexpr int CRYPTO_CONF_DIGEST = 9;
int crypto_config(int item, const char* cp);
void crypto_setup();
key_info* crypto_key(const char* cp, const char* password, const sockaddr_u* addr);
cert_entry* crypto_cert(const char* cp);

// ---- identity schemes ----

// The MD5 digest of the number's octets, read back as a number.
quor::ssl::bn_ptr bighash(const BIGNUM* x);
// The challenges (IFF, GQ, MV) of the association into vp.
int crypto_alice(peer* p, autokey_value* vp);
int crypto_alice2(peer* p, autokey_value* vp);
int crypto_alice3(peer* p, autokey_value* vp);
// The server's responses to the challenge of a request field.
int crypto_bob(std::span<const uint8_t> field, autokey_value* vp);
int crypto_bob2(std::span<const uint8_t> field, autokey_value* vp);
int crypto_bob3(std::span<const uint8_t> field, autokey_value* vp);
// The verifications of a response field against the pending challenge.
int crypto_iff(std::span<const uint8_t> field, peer* p);
int crypto_gq(std::span<const uint8_t> field, peer* p);
int crypto_mv(std::span<const uint8_t> field, peer* p);

// ---- the exchange ----

// Extension fields: the received ones processed (XEVNT_OK, XEVNT_ERR, or
// anything else to drop the packet); one appended to xpkt at start from a
// request field (returns the octets appended; xpkt ends at
// AUTOKEY_PKT_ROOM); the identity request to send.
int crypto_recv(peer* p, recvbuf* rbufp);
// The checks of a signed response field against the previous value (or
// none): association ID, lengths, time and file stamps, signature.
int crypto_verify(std::span<const uint8_t> field, const autokey_value* vp, peer* p);
// Whether a protocol error in a packet of that mode restarts the
// association: only a packet that answers our last one (its origin is
// ours), and a broadcast association at most once a minute from its
// mobilization or its last restart. Anyone can send an error field; it
// must not keep an association from completing.
bool autokey_error_resets(peer* p, int mode, uint32_t now);
int crypto_xmit(peer* p, std::span<uint8_t> xpkt, recvbuf* rbufp, int start,
                std::span<const uint8_t> ep, uint32_t cookie);
uint32_t crypto_ident(peer* p);
// The cookie encrypted with the requester's public key of a cookie
// request, signed.
int crypto_encrypt(std::span<const uint8_t> ep, autokey_value* vp, uint32_t cookie);
// Signed replies refused for want of the second's share.
extern unsigned long autokey_replies_refused;
inline constexpr unsigned SIGNED_REPLIES_PER_SECOND = 16;
void autokey_reply_budget_reset();

// ---- the transmit side of the protocol ----

// The message an association sends with its next packet.
struct autokey_msg {
    uint32_t code = 0;
    uint16_t associd = 0;
    const char* data = nullptr;
};
autokey_msg choose_autokey_msg(const peer* p);
// The next session key of the association's list; false when none is
// usable.
bool next_session_key(peer* p, uint32_t& key);
// Appends one field built from a request field at len of the packet
// buffer; a field that does not fit is left out and counted.
void append_field(peer* p, std::span<uint8_t> xpkt, std::size_t& len,
                  std::span<const uint8_t> field);
// A server's reply: its session key and, for a request with extension
// fields, the response to the first.
void autokey_reply(recvbuf* rbufp, std::span<uint8_t> request, const sockaddr_u* local,
                   uint32_t keyid, std::span<uint8_t> xpkt, std::size_t& len);
extern unsigned long autokey_fields_dropped; // fields left out for want of room
