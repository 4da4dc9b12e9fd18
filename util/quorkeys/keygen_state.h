// The key generator's module state and the way its steps end the program.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "quor/ntpkey_read.h"
#include "quor/ssl_ptr.h"

namespace quorkeys {

using quor::ssl_error_text;

inline constexpr std::uint32_t NTP_UNIX_OFFSET = 2208988800U; // 1900 to 1970 in seconds
inline constexpr int MV_MAX_KEYS = 97;                        // clients the MV table holds
inline constexpr int MV_MIN_PRIME_BITS = 16;                  // smallest MV prime
inline constexpr int DSA_MIN_MODULUS = 1024;                  // DSA keys below fail in OpenSSL

struct keygen_state {
    std::string hostbuf;   // the system's host name
    std::string hostname;  // host name in file and link names
    std::string groupname; // group name in group file names
    bool group_given = false;
    std::string passwd1;                // encrypts and decrypts the private key files
    std::optional<std::string> passwd2; // export password
    int modulus = 512;                  // bits of host and sign keys
    int modulus2 = 512;                 // bits of identity moduli
    int lifetime = 365;                 // certificate lifetime in days
    int nkeys = 0;                      // MV clients
    std::string certname;               // common name of the new certificate
    quor::ssl::cipher_ptr cipher;       // encrypts private keys
    std::time_t epoch = 0;              // start time, Unix seconds
    std::uint32_t fstamp = 0;           // file stamp of the next file, NTP seconds
    std::string filename;               // the last file built
    unsigned long stage_calls[4] = {};  // progress callback calls per stage
};

extern keygen_state keygen;

// Back to the initial values (tests; the program starts this way).
void init_keygen();

// What ends the program from deep inside a step: main catches it, so the
// objects on the way out free themselves and unfinished files go.
struct exit_request {
    int status;
};
[[noreturn]] inline void keygen_exit(int status) {
    throw exit_request{status};
}

// Fills the span from OpenSSL's random generator or ends the program
// (status 255).
void random_octets(std::span<std::uint8_t> out);

// Prints a key's slots on standard error (the debug output).
void print_key(const EVP_PKEY* pkey);

} // namespace quorkeys
