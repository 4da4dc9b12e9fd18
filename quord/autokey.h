// Autokey as the rest of the daemon calls it: session keys, the extension
// fields received and sent, key lists, the host's values and the settings
// the configuration makes; and the vocabulary the protocol code shares
// with it (operation codes, result codes, association status bits). Until
// Autokey is built, autokey_stub.cpp stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quor/ntp_packet.h"
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct interface;
struct autokey_value;
struct cert_info;

// An extension field's first word: flags, protocol version 2, operation
// code, length (quor/ntp_packet.h has the framing).
inline constexpr uint32_t CRYPTO_NULL = 0x02000000; // no identity scheme could be chosen
inline constexpr uint32_t CRYPTO_ASSOC = 0x02010000;
inline constexpr uint32_t CRYPTO_CERT = 0x02020000;
inline constexpr uint32_t CRYPTO_COOK = 0x02030000;
inline constexpr uint32_t CRYPTO_AUTO = 0x02040000;
inline constexpr uint32_t CRYPTO_LEAP = 0x02050000;
inline constexpr uint32_t CRYPTO_SIGN = 0x02060000;
inline constexpr uint32_t CRYPTO_RESP = EXT_FLAG_RESPONSE;
inline constexpr uint32_t CRYPTO_ASSOC_RESP = CRYPTO_ASSOC | CRYPTO_RESP;
// A request field as crypto_args builds it: first word, association ID,
// time stamp, file stamp, value length, then the value.
inline constexpr std::size_t CRYPTO_ARGS_LEN = 24;

// Results of an Autokey operation.
inline constexpr int XEVNT_OK = 256;  // success
inline constexpr int XEVNT_ERR = 271; // protocol error: the association restarts

// An association's Autokey status (its `crypto` field).
inline constexpr uint32_t AK_PEER_CERT = 0x0100;  // certificate trail trusted
inline constexpr uint32_t AK_PEER_VRFY = 0x0200;  // identity verified
inline constexpr uint32_t AK_PEER_PROV = 0x0400;  // proventic
inline constexpr uint32_t AK_PEER_COOK = 0x0800;  // cookie received
inline constexpr uint32_t AK_PEER_AUTO = 0x1000;  // autokey values received
inline constexpr uint32_t AK_PEER_SIGN = 0x2000;  // our certificate signed
inline constexpr uint32_t AK_PEER_LEAP = 0x4000;  // leap-second values received
inline constexpr uint32_t AK_PEER_FLAGS = 0x7f00; // all of the above

// The host's state.
extern uint32_t crypto_flags; // 0 until Autokey is set up
extern int crypto_nid;
extern char* sys_groupname;
extern uint32_t sys_private; // server private value
extern cert_info* cinfo;

// Session keys; a non-zero lifetime installs the key in the key table.
uint32_t session_key(const sockaddr_u* srcadr, const sockaddr_u* dstadr, uint32_t keyno,
                     uint32_t private_value, unsigned long lifetime);
void make_keylist(peer* p, interface* dstadr);

// Extension fields: the received ones processed (XEVNT_OK, XEVNT_ERR, or
// anything else to drop the packet); one appended to xpkt at start from a
// request field (returns the octets appended); a request field built.
int crypto_recv(peer* p, recvbuf* rbufp);
int crypto_xmit(peer* p, std::span<uint8_t> xpkt, recvbuf* rbufp, int start,
                std::span<const uint8_t> ep, uint32_t cookie);
std::vector<uint8_t> crypto_args(peer* p, uint32_t opcode, unsigned short associd, const char* str);
uint32_t crypto_ident(peer* p);

void crypto_update();
void value_free(autokey_value* vp);
// crypto_config items.
inline constexpr int CRYPTO_CONF_HOST = 1;  // host name of the key files
inline constexpr int CRYPTO_CONF_IDENT = 2; // identity-scheme file
inline constexpr int CRYPTO_CONF_RAND = 4;  // random-seed file
inline constexpr int CRYPTO_CONF_PW = 8;    // private-key password
inline constexpr int CRYPTO_CONF_DIGEST = 9;
void crypto_config(int item, const char* cp);
void crypto_setup();
