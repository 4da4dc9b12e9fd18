// The symmetric key of the fuzz targets that take signed datagrams: MD5
// with the secret "fuzz-secret", trusted. The MACs in their corpora are
// made with it, so it is written down once.
#pragma once

#include <openssl/obj_mac.h>

#include <cstdint>

#include "quor/authkeys.h"

inline void install_fuzz_key(keyid_t id) {
    static const std::uint8_t secret[] = "fuzz-secret";
    MD5auth_setkey(id, NID_md5, secret, sizeof(secret) - 1);
    authtrust(id, 1);
}
