// The host key and the sign key: RSA, or DSA for the sign key.
#pragma once

#include <string_view>

#include "quor/ssl_ptr.h"

namespace quorkeys {

// A new key of that type ("RSA" or "DSA") written under the link word, or
// null: unknown type, or the library failed (reported).
quor::ssl::pkey_ptr genkey(const char* type, std::string_view link_word);
quor::ssl::pkey_ptr gen_rsa(std::string_view link_word);
quor::ssl::pkey_ptr gen_dsa(std::string_view link_word);

} // namespace quorkeys
