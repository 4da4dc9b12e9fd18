// The Autokey services that the association and reception code use.
// Defined in autokey_placeholders.cpp until Autokey exists.
#pragma once

#include <cstdint>
#include <span>

#include "quor/authkeys.h"
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;

inline constexpr int XEVNT_OK = 256;  // crypto_recv succeeded
inline constexpr int XEVNT_ERR = 271; // crypto_recv found a protocol error

extern uint32_t crypto_flags;  // non-zero while Autokey runs
extern char *sys_groupname;    // Autokey group name, or none
extern keyid_t sys_private;    // server private value

keyid_t session_key(const sockaddr_u *srcadr, const sockaddr_u *dstadr, keyid_t keyno,
                    keyid_t private_value, unsigned long lifetime);
int crypto_recv(peer *p, recvbuf *rbufp);
// Appends at `start` of the packet buffer the response built from the
// extension field `ep`; returns the octets appended (0 when nothing fits).
int crypto_xmit(peer *p, std::span<uint8_t> xpkt, recvbuf *rbufp, int start, const uint8_t *ep,
                keyid_t cookie);
