// Stands in for the Autokey exchange until it exists: nothing received in
// an extension field is accepted, nothing is appended to packets, and no
// identity scheme is offered.
#include "autokey.h"

int crypto_recv(peer* /*p*/, recvbuf* /*rbufp*/) {
    return 0; // cannot be verified: dropped
}

int crypto_xmit(peer* /*p*/, std::span<uint8_t> /*xpkt*/, recvbuf* /*rbufp*/, int /*start*/,
                std::span<const uint8_t> /*ep*/, uint32_t /*cookie*/) {
    return 0;
}

uint32_t crypto_ident(peer* /*p*/) {
    return CRYPTO_NULL;
}
