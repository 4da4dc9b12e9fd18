// The "ntpkey" files; see ntpkey_files.h.
#include "ntpkey_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "keygen_state.h"
#include "quor/globals.h"
#include "quor/safe_files.h"

namespace quorkeys {

using quor::ssl::bio_ptr;
using quor::ssl::pkey_ptr;

// Names, creates, finishes and reads key files. fheader opens a randomly named temporary file and
// writes the header; key_file::close later syncs it, renames it to its final name and repoints the
// link. A key_file destroyed before close deletes its temporary file, so an exit thrown by
// keygen_exit leaves no partial key behind. The names come from keygen.fstamp and keygen.hostname,
// which must be set before fheader runs. Both readkey forms go through read_keys, which returns
// false for a missing or malformed file but ends the program when no key can be read.
std::string ntpkey_file_name(std::string_view type, std::string_view owner, std::uint32_t stamp) {
    std::string name = "ntpkey_";
    name.append(type).append("_").append(owner).append(".").append(std::to_string(stamp));
    return name;
}

std::string ntpkey_link_name(std::string_view link_word, std::string_view host) {
    std::string name = "ntpkey_";
    name.append(link_word).append("_").append(host);
    return name;
}

std::string ntpkey_header(std::string_view file_name, std::time_t start) {
    char when[64];
    if (ctime_r(&start, when) == nullptr)
        std::snprintf(when, sizeof(when), "%lld\n", (long long)start);
    std::string header = "# ";
    // The text from ctime_r already ends in a newline, so the last append leaves a blank line
    // between the header and the key.
    header.append(file_name).append("\n# ").append(when).append("\n");
    return header;
}

name_check check_file_name(std::string_view name) {
    if (name.size() > FILE_NAME_MAX) return name_check::too_long;
    if (name.find('/') != std::string_view::npos) return name_check::not_plain;
    return name_check::ok;
}

namespace {

// A name in the current directory that nothing has: ".quorkeys-" and
// random hexadecimal digits.
std::string temp_name() {
    std::uint8_t r[8];
    random_octets(r);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".quorkeys-";
    for (unsigned char c : r) {
        // Each octet gives two digits, high half first: 0x3f becomes "3f". Eight octets make a
        // name of 26 characters with the prefix.
        name.push_back(hex[c >> 4]);
        name.push_back(hex[c & 15]);
    }
    return name;
}

void refuse_bad_name(const std::string& name) {
    switch (check_file_name(name)) {
    case name_check::ok:
        return;
    case name_check::too_long:
        std::fprintf(stderr, "File name %s is longer than %zu characters\n", name.c_str(),
                     FILE_NAME_MAX);
        break;
    case name_check::not_plain:
        std::fprintf(stderr, "File name %s is not a name in the current directory\n", name.c_str());
        break;
    }
    keygen_exit(255);
}

// Replaces the link atomically: a new link under a temporary name is
// renamed over the old one, which is never followed.
bool replace_link(const std::string& target, const std::string& link) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = temp_name();
        if (::symlink(target.c_str(), temp.c_str()) != 0) {
            // Another file already has this random name, so try a new one; other errors would only
            // repeat.
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(temp.c_str(), link.c_str()) != 0) {
            // unlink may change errno, and the caller prints the reason for the failed rename with
            // perror.
            const int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

key_file::key_file(std::string final_name, std::string link_name, std::string type,
                   std::string temp, FILE* stream)
    : final_name_(std::move(final_name)), link_name_(std::move(link_name)), type_(std::move(type)),
      temp_(std::move(temp)), stream_(stream) {}

// Taking the stream leaves null in the source, whose destructor then does not delete the temporary
// file that now belongs to the new object.
key_file::key_file(key_file&& other) noexcept
    : final_name_(std::move(other.final_name_)), link_name_(std::move(other.link_name_)),
      type_(std::move(other.type_)), temp_(std::move(other.temp_)),
      stream_(std::exchange(other.stream_, nullptr)) {}

key_file::~key_file() {
    // A null stream means close has run or the object was moved from, so there is nothing to undo.
    if (stream_ == nullptr) return;
    std::fclose(stream_);
    ::unlink(temp_.c_str());
}

void key_file::close() {
    // Cleared first, so a second close does nothing and the destructor does not close the stream
    // again when keygen_exit throws.
    FILE* f = std::exchange(stream_, nullptr);
    if (f == nullptr) return;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool written = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    const int saved = errno;
    if (std::fclose(f) != 0 || !written || ::rename(temp_.c_str(), final_name_.c_str()) != 0) {
        if (written) errno = saved;
        std::perror("Write");
        ::unlink(temp_.c_str());
        keygen_exit(255);
    }
    // A failed link is only reported, since the key file is already in place under its final name.
    if (!replace_link(final_name_, link_name_)) std::perror(type_.c_str());
}

key_file fheader(std::string_view type, std::string_view link_word, std::string_view owner,
                 file_access access) {
    std::string name = ntpkey_file_name(type, owner, keygen.fstamp);
    std::string link = ntpkey_link_name(link_word, keygen.hostname);
    refuse_bad_name(name);
    refuse_bad_name(link);
    // Set only after both names pass the check, so a refused name is not recorded.
    keygen.filename = name;

    const mode_t mode = access == file_access::owner_only ? 0600 : 0644;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_name();
        // O_EXCL makes open fail if the name exists, so an existing file or link is never opened;
        // the loop then draws another name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    // The mode exactly, whatever the umask.
    if (fd < 0 || ::fchmod(fd, mode) != 0) {
        std::perror("Write");
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
        }
        keygen_exit(255);
    }
    FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        std::perror("Write");
        ::close(fd);
        ::unlink(temp.c_str());
        keygen_exit(255);
    }
    // From here the object owns the stream and the temporary file, so a failed header write cleans
    // up as the exception passes.
    key_file file(name, link, std::string(type), temp, stream);
    std::fprintf(stderr, "Generating new %.*s file and link\n", static_cast<int>(link_word.size()),
                 link_word.data());
    std::fprintf(stderr, "%s->%s\n", link.c_str(), name.c_str());
    write_text(stream, ntpkey_header(name, keygen.epoch));
    return file;
}

void write_text(FILE* stream, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        std::perror("Write");
        keygen_exit(255);
    }
}

namespace {

bool read_keys(const std::string& name, std::string_view password, std::uint32_t* fstamp,
               std::size_t max_keys, std::vector<pkey_ptr>& keys) {
    std::vector<std::uint8_t> data;
    switch (read_small_file(name, data)) {
    case slurp_status::ok:
        break;
    case slurp_status::missing:
        return false;
    case slurp_status::not_regular:
        std::fprintf(stderr, "Key file %s is not a regular file\n", name.c_str());
        return false;
    case slurp_status::too_large:
        std::fprintf(stderr, "Key file %s is larger than %zu octets\n", name.c_str(), KEY_FILE_MAX);
        return false;
    }
    key_file_read r = parse_key_file(data, password, max_keys);
    // The raw file may hold unencrypted keys, so the buffer is wiped before any of the exits
    // below.
    OPENSSL_cleanse(data.data(), data.size());
    switch (r.status) {
    case key_read_status::ok:
        break;
    case key_read_status::empty:
        std::fprintf(stderr, "Empty key file %s\n", name.c_str());
        return false;
    case key_read_status::no_stamp:
        std::fprintf(stderr, "No filestamp found in %s\n", name.c_str());
        return false;
    case key_read_status::bad_stamp:
        std::fprintf(stderr, "Invalid filestamp found in %s\n", name.c_str());
        return false;
    // Unlike the cases above, this one, which includes a wrong password, does not return to the
    // caller.
    case key_read_status::no_key:
        std::fprintf(stderr, "Corrupt file %s or wrong key\n%s\n", name.c_str(),
                     r.error_text.c_str());
        keygen_exit(255);
    }
    if (debug > 0)
        for (const auto& key : r.keys)
            print_key(key.get());
    // The caller's stamp and keys change only on success.
    if (fstamp != nullptr) *fstamp = r.stamp;
    keys = std::move(r.keys);
    return true;
}

} // namespace

pkey_ptr readkey(const std::string& name, std::string_view password, std::uint32_t* fstamp) {
    std::vector<pkey_ptr> keys;
    if (!read_keys(name, password, fstamp, std::numeric_limits<std::size_t>::max(), keys))
        return nullptr;
    // Needs at least one key in an ok result; further keys in the file are freed with the vector.
    return std::move(keys.front());
}

bool readkey(const std::string& name, std::string_view password, std::uint32_t* fstamp,
             key_table& table) {
    std::vector<pkey_ptr> keys;
    // One entry fewer than the table holds, so a null always follows the last key: three keys fill
    // entries 0 to 2 and entry 3 stays null. A failed read returns before the old entries are
    // cleared.
    if (!read_keys(name, password, fstamp, KEY_TABLE_SIZE - 1, keys)) return false;
    for (auto& entry : table)
        entry.reset();
    for (std::size_t i = 0; i < keys.size(); ++i)
        table[i] = std::move(keys[i]);
    return true;
}

std::string followlink(const std::string& name) {
    char target[FILE_NAME_MAX + 2];
    // Room for one character more than FILE_NAME_MAX, so an overlong target comes back too long
    // for check_file_name instead of being cut to a valid length. readlink adds no terminator,
    // hence the explicit length below.
    const ssize_t n = ::readlink(name.c_str(), target, sizeof(target) - 1);
    // A missing file, a name that is not a link and an unreadable link all give the empty string.
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

} // namespace quorkeys
