// Stands in for the sending side of the Autokey exchange until it exists:
// nothing is appended to packets.
#include "autokey.h"

int crypto_xmit(peer* /*p*/, std::span<uint8_t> /*xpkt*/, recvbuf* /*rbufp*/, int /*start*/,
                std::span<const uint8_t> /*ep*/, uint32_t /*cookie*/) {
    return 0;
}
