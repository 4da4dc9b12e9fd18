// Stands in for Autokey until it exists: it never runs (crypto_flags 0), so
// no Autokey key identifier is ever accepted or sent.
#include "ntp_crypto.h"

uint32_t crypto_flags;
char *sys_groupname;
keyid_t sys_private;

keyid_t session_key(const sockaddr_u * /*srcadr*/, const sockaddr_u * /*dstadr*/,
                    keyid_t /*keyno*/, keyid_t /*private_value*/, unsigned long /*lifetime*/)
{
    return 0;
}

int crypto_recv(peer * /*p*/, recvbuf * /*rbufp*/)
{
    return 0; // anything but success or error: the packet is dropped
}

int crypto_xmit(peer * /*p*/, std::span<uint8_t> /*xpkt*/, recvbuf * /*rbufp*/, int /*start*/,
                const uint8_t * /*ep*/, keyid_t /*cookie*/)
{
    return 0;
}
