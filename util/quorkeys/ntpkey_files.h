// The "ntpkey" files: stamped names reached through fixed link names, the
// two-line header, and the routines that create and read them.
//
// Every file is written to a temporary file in the current directory
// (created exclusively, never through a symbolic link) and renamed into
// place when complete; its link is replaced the same way. A failed run thus
// leaves every earlier file and link as it was.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor/ssl_ptr.h"

namespace quorkeys {

inline constexpr std::size_t FILE_NAME_MAX = 255; // longest name a directory entry holds
inline constexpr std::size_t FIRST_LINE_MAX = 256;
inline constexpr std::size_t KEY_TABLE_SIZE = 100;    // key table entries, the null one included
inline constexpr std::size_t KEY_FILE_MAX = 1U << 20; // larger files are no key files
inline constexpr long KDF_ITERATIONS_MAX = 1000000;   // PBKDF2 and PKCS#5 v1 rounds
inline constexpr std::uint64_t SCRYPT_COST_MAX = 1U << 22; // N x r x p

// "ntpkey_<type>_<owner>.<stamp>" and "ntpkey_<word>_<host>".
std::string ntpkey_file_name(std::string_view type, std::string_view owner, std::uint32_t stamp);
std::string ntpkey_link_name(std::string_view link_word, std::string_view host);
// The header: "# " and the file name, "# " and ctime of the start time
// (which ends with its own newline, so an empty line follows).
std::string ntpkey_header(std::string_view file_name, std::time_t start);

// A name this program may create: one directory entry in the current
// directory (no "/"), at most FILE_NAME_MAX characters.
enum class name_check { ok, too_long, not_plain };
name_check check_file_name(std::string_view name);

// The file stamp from a file's first line: the unsigned decimal number
// after its last ".".
enum class stamp_status { ok, no_dot, invalid };
struct stamp_result {
    stamp_status status = stamp_status::invalid;
    std::uint32_t stamp = 0;
};
stamp_result parse_filestamp(std::string_view first_line);

// Whether the key derivation a PEM block asks for is affordable: a crafted
// file could ask for billions of rounds and stall the program.
struct kdf_limits {
    long iterations = KDF_ITERATIONS_MAX;
    std::uint64_t scrypt_cost = SCRYPT_COST_MAX;
};
bool kdf_cost_ok(std::string_view pem_name, std::span<const unsigned char> der,
                 const kdf_limits& limits = {});

// The next private key in PEM from the stream, opened with the password;
// null when none follows.
using key_decoder = quor::ssl::pkey_ptr (*)(BIO* in, std::string_view password);
quor::ssl::pkey_ptr read_pem_private_key(BIO* in, std::string_view password);

// How keys are read: the program's way is the library's PEM reader and the
// limits above (a fuzz target keeps its decoder from key to key and allows
// fewer rounds).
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
// what the generator reads). FIFOs, devices and directories are refused
// without blocking, as are files over KEY_FILE_MAX octets.
enum class slurp_status { ok, missing, not_regular, too_large };
slurp_status read_small_file(const std::string& name, std::vector<std::uint8_t>& out);

// A file being written: fheader creates it and writes its header; close
// puts it in place and links it. Destroyed unclosed, it leaves nothing.
enum class file_access { owner_only, world_readable };
class key_file {
  public:
    key_file(std::string final_name, std::string link_name, std::string type, std::string temp,
             FILE* stream);
    key_file(key_file&& other) noexcept;
    key_file& operator=(key_file&&) = delete;
    ~key_file();

    FILE* stream() const { return stream_; }
    const std::string& name() const { return final_name_; }
    // Flushes and renames into place, then replaces the link; a failure to
    // write ends the program (status 255), a failed link is reported.
    void close();

  private:
    std::string final_name_, link_name_, type_, temp_;
    FILE* stream_ = nullptr;
};

key_file fheader(std::string_view type, std::string_view link_word, std::string_view owner,
                 file_access access);

// Writes "text" into a stream or ends the program (status 255) like a
// failed file creation.
void write_text(FILE* stream, std::string_view text);

// readkey: the first key of the file, null when the file is missing or is
// no key file; ends the program (status 255) when it holds no key that the
// password opens. The file stamp is set from the file's first line.
quor::ssl::pkey_ptr readkey(const std::string& name, std::string_view password,
                            std::uint32_t* fstamp);
// The same into a key table: at most KEY_TABLE_SIZE - 1 keys, the entry
// after the last one null. False when the file is missing or no key file.
using key_table = std::array<quor::ssl::pkey_ptr, KEY_TABLE_SIZE>;
bool readkey(const std::string& name, std::string_view password, std::uint32_t* fstamp,
             key_table& table);

// The target of the symbolic link, empty when the name is no link.
std::string followlink(const std::string& name);

} // namespace quorkeys
