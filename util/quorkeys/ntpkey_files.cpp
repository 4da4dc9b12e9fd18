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
    header.append(file_name).append("\n# ").append(when).append("\n");
    return header;
}

name_check check_file_name(std::string_view name) {
    if (name.size() > FILE_NAME_MAX) return name_check::too_long;
    if (name.find('/') != std::string_view::npos) return name_check::not_plain;
    return name_check::ok;
}

stamp_result parse_filestamp(std::string_view first_line) {
    const auto dot = first_line.rfind('.');
    if (dot == std::string_view::npos) return {stamp_status::no_dot, 0};
    const std::string_view rest = first_line.substr(dot + 1);
    std::uint32_t stamp = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), stamp);
    // Digits right after the dot, fitting 32 bits; what follows them (the
    // newline) does not matter.
    if (ec != std::errc{} || end == rest.data()) return {stamp_status::invalid, 0};
    return {stamp_status::ok, stamp};
}

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";

// The cost of one password-based encryption algorithm, as far as its
// parameters can be read; what cannot be read fails later, in decryption.
bool algorithm_cost_ok(const X509_ALGOR* alg, const kdf_limits& limits) {
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid != NID_pbes2) {
        quor::ssl::pbe_ptr pbe(static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
        if (!pbe) return true;
        const long iter = ASN1_INTEGER_get(pbe->iter);
        return iter >= 0 && iter <= limits.iterations;
    }
    quor::ssl::pbe2_ptr pbe2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    if (!pbe2 || pbe2->keyfunc == nullptr) return true;
    const X509_ALGOR* kdf = pbe2->keyfunc;
    switch (OBJ_obj2nid(kdf->algorithm)) {
    case NID_id_pbkdf2: {
        quor::ssl::pbkdf2_ptr p(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter)));
        if (!p) return true;
        const long iter = ASN1_INTEGER_get(p->iter);
        return iter >= 0 && iter <= limits.iterations;
    }
    case NID_id_scrypt: {
        quor::ssl::scrypt_ptr p(static_cast<SCRYPT_PARAMS*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter)));
        if (!p) return true;
        std::uint64_t n = 0, r = 0, par = 0;
        if (!ASN1_INTEGER_get_uint64(&n, p->costParameter) ||
            !ASN1_INTEGER_get_uint64(&r, p->blockSize) ||
            !ASN1_INTEGER_get_uint64(&par, p->parallelizationParameter))
            return false;
        // N x r x p without overflow.
        const std::uint64_t max = limits.scrypt_cost;
        if (n > max || r > max || par > max) return false;
        return n * r <= max && n * r * par <= max;
    }
    default:
        return true;
    }
}

int password_cb(char* buf, int size, int, void* u) {
    const auto* password = static_cast<const std::string_view*>(u);
    if (size <= 0) return 0;
    const std::size_t n = std::min(password->size(), static_cast<std::size_t>(size));
    std::memcpy(buf, password->data(), n);
    return static_cast<int>(n);
}

// Why the PEM blocks may not be read, null when they may: every block's key
// derivation must be affordable before any is tried, and every block must
// be well formed, since the library's reader skips a block it cannot read
// and would go on to the next one unchecked. Each block starts with a
// "-----BEGIN " that the blocks read must account for.
const char* blocks_refused(std::span<const std::uint8_t> body, const kdf_limits& limits) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    std::size_t begins = 0;
    for (std::size_t at = text.find(PEM_BEGIN); at != std::string_view::npos;
         at = text.find(PEM_BEGIN, at + 1))
        ++begins;
    bio_ptr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (!bio) return "out of memory";
    std::size_t blocks = 0;
    for (; blocks < begins; ++blocks) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
        quor::ssl::mem_ptr<char> n(name), h(header);
        quor::ssl::mem_ptr<unsigned char> d(der);
        if (!kdf_cost_ok(name, {der, static_cast<std::size_t>(len)}, limits))
            return "key derivation asks for too many rounds";
    }
    ERR_clear_error();
    return blocks == begins ? nullptr : "malformed PEM block";
}

// A name in the current directory that nothing has: ".quorkeys-" and
// random hexadecimal digits.
std::string temp_name() {
    std::uint8_t r[8];
    random_octets(r);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".quorkeys-";
    for (unsigned char c : r) {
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
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(temp.c_str(), link.c_str()) != 0) {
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

bool kdf_cost_ok(std::string_view pem_name, std::span<const unsigned char> der,
                 const kdf_limits& limits) {
    if (pem_name != PEM_STRING_PKCS8) return true;
    const unsigned char* p = der.data();
    quor::ssl::x509_sig_ptr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        ERR_clear_error();
        return true;
    }
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    const bool ok = alg == nullptr || algorithm_cost_ok(alg, limits);
    ERR_clear_error();
    return ok;
}

pkey_ptr read_pem_private_key(BIO* in, std::string_view password) {
    return pkey_ptr(PEM_read_bio_PrivateKey(in, nullptr, password_cb, &password));
}

key_file_read parse_key_file(std::span<const std::uint8_t> data, std::string_view password,
                             std::size_t max_keys, const key_reading& how) {
    key_file_read result;
    if (data.empty()) {
        result.status = key_read_status::empty;
        return result;
    }
    std::size_t line_end = 0;
    while (line_end < data.size() && line_end < FIRST_LINE_MAX && data[line_end] != '\n')
        ++line_end;
    const std::string_view first(reinterpret_cast<const char*>(data.data()), line_end);
    const stamp_result stamp = parse_filestamp(first);
    if (stamp.status != stamp_status::ok) {
        result.status = stamp.status == stamp_status::no_dot ? key_read_status::no_stamp
                                                             : key_read_status::bad_stamp;
        return result;
    }
    result.stamp = stamp.stamp;

    const auto body = data.subspan(line_end);
    // The library takes lengths as int; no key file comes near that.
    if (body.size() > KEY_FILE_MAX) {
        result.status = key_read_status::no_key;
        result.error_text = "file too large";
        return result;
    }
    if (const char* refused = blocks_refused(body, how.limits)) {
        result.status = key_read_status::no_key;
        result.error_text = refused;
        return result;
    }
    bio_ptr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    while (bio && result.keys.size() < max_keys) {
        pkey_ptr key = how.decode(bio.get(), password);
        if (!key) break;
        result.keys.push_back(std::move(key));
    }
    if (result.keys.empty()) {
        result.status = key_read_status::no_key;
        result.error_text = ssl_error_text();
        return result;
    }
    ERR_clear_error(); // the read that found no further key
    result.status = key_read_status::ok;
    return result;
}

slurp_status read_small_file(const std::string& name, std::vector<std::uint8_t>& out) {
    out.clear();
    fd_closer f{::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return slurp_status::missing;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return slurp_status::not_regular;
    if (static_cast<std::uint64_t>(st.st_size) > KEY_FILE_MAX) return slurp_status::too_large;
    out.resize(KEY_FILE_MAX + 1);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that grew while it was read is no smaller for it.
    if (got > KEY_FILE_MAX) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return slurp_status::too_large;
    }
    out.resize(got);
    return slurp_status::ok;
}

key_file::key_file(std::string final_name, std::string link_name, std::string type,
                   std::string temp, FILE* stream)
    : final_name_(std::move(final_name)), link_name_(std::move(link_name)), type_(std::move(type)),
      temp_(std::move(temp)), stream_(stream) {}

key_file::key_file(key_file&& other) noexcept
    : final_name_(std::move(other.final_name_)), link_name_(std::move(other.link_name_)),
      type_(std::move(other.type_)), temp_(std::move(other.temp_)),
      stream_(std::exchange(other.stream_, nullptr)) {}

key_file::~key_file() {
    if (stream_ == nullptr) return;
    std::fclose(stream_);
    ::unlink(temp_.c_str());
}

void key_file::close() {
    FILE* f = std::exchange(stream_, nullptr);
    if (f == nullptr) return;
    const bool written = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    const int saved = errno;
    if (std::fclose(f) != 0 || !written || ::rename(temp_.c_str(), final_name_.c_str()) != 0) {
        if (written) errno = saved;
        std::perror("Write");
        ::unlink(temp_.c_str());
        keygen_exit(255);
    }
    if (!replace_link(final_name_, link_name_)) std::perror(type_.c_str());
}

key_file fheader(std::string_view type, std::string_view link_word, std::string_view owner,
                 file_access access) {
    std::string name = ntpkey_file_name(type, owner, keygen.fstamp);
    std::string link = ntpkey_link_name(link_word, keygen.hostname);
    refuse_bad_name(name);
    refuse_bad_name(link);
    keygen.filename = name;

    const mode_t mode = access == file_access::owner_only ? 0600 : 0644;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_name();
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
    case key_read_status::no_key:
        std::fprintf(stderr, "Corrupt file %s or wrong key\n%s\n", name.c_str(),
                     r.error_text.c_str());
        keygen_exit(255);
    }
    if (debug > 0)
        for (const auto& key : r.keys)
            print_key(key.get());
    if (fstamp != nullptr) *fstamp = r.stamp;
    keys = std::move(r.keys);
    return true;
}

} // namespace

pkey_ptr readkey(const std::string& name, std::string_view password, std::uint32_t* fstamp) {
    std::vector<pkey_ptr> keys;
    if (!read_keys(name, password, fstamp, std::numeric_limits<std::size_t>::max(), keys))
        return nullptr;
    return std::move(keys.front());
}

bool readkey(const std::string& name, std::string_view password, std::uint32_t* fstamp,
             key_table& table) {
    std::vector<pkey_ptr> keys;
    if (!read_keys(name, password, fstamp, KEY_TABLE_SIZE - 1, keys)) return false;
    for (auto& entry : table)
        entry.reset();
    for (std::size_t i = 0; i < keys.size(); ++i)
        table[i] = std::move(keys[i]);
    return true;
}

std::string followlink(const std::string& name) {
    char target[FILE_NAME_MAX + 2];
    const ssize_t n = ::readlink(name.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

} // namespace quorkeys
