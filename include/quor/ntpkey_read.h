// Reading the "ntpkey" files that the key generator writes and the daemon
// loads: a first comment line naming the file, whose name ends in the file
// stamp, then PEM blocks. Shared by both, so both refuse the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor/ssl_ptr.h"

namespace quor::ntpkey {

inline constexpr std::size_t FILE_NAME_MAX = 255; // longest name a directory entry holds
inline constexpr std::size_t FIRST_LINE_MAX = 256;
inline constexpr std::size_t KEY_FILE_MAX = 1U << 20;      // larger files are no key files
inline constexpr long KDF_ITERATIONS_MAX = 1000000;        // PBKDF2 and PKCS#5 v1 rounds
inline constexpr std::uint64_t SCRYPT_COST_MAX = 1U << 22; // N x r x p

// The file stamp from a file's first line: the unsigned decimal number
// after its last ".".
enum class stamp_status { ok, no_dot, invalid };
struct stamp_result {
    stamp_status status = stamp_status::invalid;
    std::uint32_t stamp = 0;
};
stamp_result parse_filestamp(std::string_view first_line);

// The first line of a file (without its newline), at most FIRST_LINE_MAX
// characters.
std::string_view first_line(std::span<const std::uint8_t> data);

// Whether the key derivation a PEM block asks for is affordable: a crafted
// file could ask for billions of rounds and stall the program.
struct kdf_limits {
    long iterations = KDF_ITERATIONS_MAX;
    std::uint64_t scrypt_cost = SCRYPT_COST_MAX;
};
bool kdf_cost_ok(std::string_view pem_name, std::span<const unsigned char> der,
                 const kdf_limits& limits = {});

// Why the PEM blocks of a body may not be read, null when they may: every
// block well formed and every key derivation affordable.
const char* pem_blocks_refused(std::span<const std::uint8_t> body, const kdf_limits& limits);

// The next private key in PEM from the stream, opened with the password;
// null when none follows.
using key_decoder = quor::ssl::pkey_ptr (*)(BIO* in, std::string_view password);
quor::ssl::pkey_ptr read_pem_private_key(BIO* in, std::string_view password);

// How keys are read: the library's PEM reader and the limits above (a fuzz
// target keeps its decoder from key to key and allows fewer rounds).
struct key_reading {
    key_decoder decode = read_pem_private_key;
    kdf_limits limits;
};

// A key file's contents, read without printing anything: its stamp and up
// to max_keys keys, read with the password until a read fails. Every PEM
// block's key derivation must be affordable before any key is read.
enum class key_read_status { ok, empty, no_stamp, bad_stamp, no_key };
struct key_file_read {
    key_read_status status = key_read_status::no_key;
    std::uint32_t stamp = 0;
    std::vector<quor::ssl::pkey_ptr> keys;
    std::string error_text; // why no key could be read
};
key_file_read parse_key_file(std::span<const std::uint8_t> data, std::string_view password,
                             std::size_t max_keys, const key_reading& how = {});

// Reads a small regular file (following symbolic links: link names are
// what the programs read). FIFOs, devices and directories are refused
// without blocking, as are files over KEY_FILE_MAX octets.
enum class slurp_status { ok, missing, not_regular, too_large };
slurp_status read_small_file(const std::string& name, std::vector<std::uint8_t>& out);

// A slot of a key by its OpenSSL parameter name ("p", "rsa-factor1" ...);
// null when the key has none.
quor::ssl::bn_ptr key_slot(const EVP_PKEY* pkey, const char* name);

// The first line of an X.509 extension's text form ("Trust Root" for
// the trusted-root key usage); empty when it has none.
std::string extension_text(X509_EXTENSION* ext);

} // namespace quor::ntpkey

namespace quor {
// Text of the oldest error OpenSSL queued; the queue is emptied.
std::string ssl_error_text();
} // namespace quor
