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

#include "quor/ntpkey_read.h"
#include "quor/ssl_ptr.h"

namespace quorkeys {

// The reader the daemon shares.
using namespace quor::ntpkey;

inline constexpr std::size_t KEY_TABLE_SIZE = 100; // key table entries, the null one included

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
