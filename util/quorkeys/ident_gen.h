// The identity schemes' keys: IFF (DSA slots), GQ (RSA slots) and MV (a
// table of DSA-slot keys), their client parameters and their exports.
#pragma once

#include <string_view>

#include <openssl/evp.h>

#include "ntpkey_files.h"
#include "quor/ssl_ptr.h"

namespace quorkeys {

// A new server key, written to the group's file under the link word; null
// when the library fails or a check does not hold (nothing written then).
quor::ssl::pkey_ptr gen_iffkey(std::string_view link_word);
quor::ssl::pkey_ptr gen_gqkey(std::string_view link_word);
// The MV table for keygen.nkeys clients (entry 0 the trusted authority,
// 1 the server, 2 to n + 1 the clients, then null); false when a check
// fails, nothing written then.
bool gen_mvkey(std::string_view link_word, key_table& table);

// The client parameters a server key hands out: GQ with both prime slots
// 1, IFF with the private slot 1. Null when the key lacks those slots.
quor::ssl::pkey_ptr gq_client_params(const EVP_PKEY* gqkey);
quor::ssl::pkey_ptr iff_client_params(const EVP_PKEY* iffkey);

// Writes a key to standard output as "ntpkey_<word>_<group>.<stamp>" with
// the header, after "Writing <scheme> <what> <name> to stdout" on standard
// error: unencrypted when password is null, else encrypted with the
// cipher and that password.
void export_key(const char* scheme, const char* what, const char* word, const EVP_PKEY* key,
                const char* password);

} // namespace quorkeys
