// Stands in for Autokey until it exists: Autokey is never running
// (crypto_flags 0), nothing it would have to verify is accepted, and
// nothing is appended to packets.
#include "autokey.h"

#include <cstring>

uint32_t crypto_flags;
int crypto_nid;
char* sys_groupname;
uint32_t sys_private;
cert_info* cinfo;

uint32_t session_key(const sockaddr_u* /*srcadr*/, const sockaddr_u* /*dstadr*/, uint32_t /*keyno*/,
                     uint32_t /*private_value*/, unsigned long /*lifetime*/) {
    return 0;
}

void make_keylist(peer* /*p*/, interface* /*dstadr*/) {}

int crypto_recv(peer* /*p*/, recvbuf* /*rbufp*/) {
    return 0; // cannot be verified: dropped
}

int crypto_xmit(peer* /*p*/, std::span<uint8_t> /*xpkt*/, recvbuf* /*rbufp*/, int /*start*/,
                std::span<const uint8_t> /*ep*/, uint32_t /*cookie*/) {
    return 0;
}

std::vector<uint8_t> crypto_args(peer* /*p*/, uint32_t /*opcode*/, unsigned short /*associd*/,
                                 const char* str) {
    // A zeroed field.
    return std::vector<uint8_t>(CRYPTO_ARGS_LEN + (str != nullptr ? std::strlen(str) : 0));
}

uint32_t crypto_ident(peer* /*p*/) {
    return CRYPTO_NULL;
}

void crypto_update() {}
void value_free(autokey_value* /*vp*/) {}
void crypto_config(int /*item*/, const char* /*cp*/) {}
void crypto_setup() {}
