// The symmetric key file: lines of key id, digest name and key, read into
// the key table.
#include "quor/authreadkeys.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <syslog.h>

#include "quor/authkeys.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "quor/safe_files.h"
#include "quor/textconv.h"

int ssl_init_done;

namespace {

constexpr std::size_t KEY_LINE_MAX = 511; // characters of one key-file line
constexpr std::size_t MAX_TEXT_KEY = 20;  // longer keys are hexadecimal
constexpr std::size_t MAX_HEX_DIGITS = 2 * MAX_MDG_LEN;
constexpr std::size_t TYPE_NAME_MAX = 128;

struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// Up to three tokens, separated by spaces and tabs; '#' ends the line.
struct key_tokens {
    std::string_view tok[3];
    int count = 0;
};

key_tokens split_tokens(std::string_view line) {
    key_tokens t;
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    std::size_t pos = 0;
    while (t.count < 3) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", pos), line.size());
        t.tok[t.count++] = line.substr(pos, end - pos);
        pos = end;
    }
    return t;
}

// atoi of a token: optional sign, digits up to the first non-digit. Values
// beyond int saturate, so they stay out of the valid key range.
long token_to_id(std::string_view tok) {
    std::size_t i = 0;
    bool neg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    long value = 0;
    for (; i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; ++i) {
        value = value * 10 + (tok[i] - '0');
        if (value > INT_MAX) {
            value = static_cast<long>(INT_MAX) + 1;
            break;
        }
    }
    return neg ? -value : value;
}

// A key longer than MAX_TEXT_KEY: its first 40 characters as hex digit
// pairs; an odd last digit is dropped. False on a non-hex character.
bool hex_key(std::string_view tok, std::uint8_t (&out)[MAX_MDG_LEN], std::size_t& len) {
    tok = tok.substr(0, MAX_HEX_DIGITS);
    len = 0;
    for (char c : tok)
        if (hex_val(c) < 0) return false;
    for (std::size_t i = 0; i + 1 < tok.size(); i += 2)
        out[len++] = static_cast<std::uint8_t>(hex_val(tok[i]) << 4 | hex_val(tok[i + 1]));
    return true;
}

const EVP_MD* digest_for_nid(int nid) {
    const char* sn = OBJ_nid2sn(nid);
    return sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
}

// The checks of one line, in order; a line that installs nothing is reported.
void load_key_line(std::string_view line) {
    const key_tokens t = split_tokens(line);
    if (t.count == 0) return;
    const std::string id_text(t.tok[0]);
    const long id = token_to_id(t.tok[0]);
    if (id == 0) {
        msyslog(LOG_ERR, "authreadkeys: cannot change key %s", id_text.c_str());
        return;
    }
    if (id < 0 || id > static_cast<long>(NTP_MAXKEY)) {
        msyslog(LOG_ERR, "authreadkeys: key %s > %d reserved for Autokey", id_text.c_str(),
                static_cast<int>(NTP_MAXKEY));
        return;
    }
    const auto keyno = static_cast<keyid_t>(id);
    const int ikey = static_cast<int>(id);
    if (t.count < 2) {
        msyslog(LOG_ERR, "authreadkeys: no key type for key %d", ikey);
        return;
    }
    const int keytype = keytype_from_text(std::string(t.tok[1]).c_str(), nullptr);
    if (keytype == 0) {
        msyslog(LOG_ERR, "authreadkeys: invalid type for key %d", ikey);
        return;
    }
    if (digest_for_nid(keytype) == nullptr) {
        msyslog(LOG_ERR, "authreadkeys: no algorithm for key %d", ikey);
        return;
    }
    if (t.count < 3) {
        msyslog(LOG_ERR, "authreadkeys: no key for key %d", ikey);
        return;
    }
    const std::string_view key = t.tok[2];
    if (key.size() <= MAX_TEXT_KEY) {
        MD5auth_setkey(keyno, static_cast<unsigned int>(keytype),
                       reinterpret_cast<const std::uint8_t*>(key.data()),
                       static_cast<int>(key.size()));
        return;
    }
    std::uint8_t octets[MAX_MDG_LEN];
    std::size_t len = 0;
    if (!hex_key(key, octets, len)) {
        msyslog(LOG_ERR, "authreadkeys: invalid hex digit for key %d", ikey);
        return;
    }
    MD5auth_setkey(keyno, static_cast<unsigned int>(keytype), octets, static_cast<int>(len));
    OPENSSL_cleanse(octets, sizeof(octets));
}

} // namespace

std::optional<key_file_line> read_key_file_line(FILE* fp, std::size_t max) {
    key_file_line line;
    int c = 0;
    bool any = false;
    while ((c = std::getc(fp)) != EOF) {
        any = true;
        if (c == '\n') return line;
        if (line.text.size() < max)
            line.text.push_back(static_cast<char>(c));
        else
            line.too_long = true;
    }
    if (!any) return std::nullopt;
    return line;
}

int authreadkeys(const char* file) {
    // A directory would read as an empty file and a device or FIFO might
    // never end: only a regular file is read, and the keys stay otherwise.
    file_ptr fp(fopen_input_file(file, MAX_KEY_FILE_SIZE, "key file"));
    if (!fp) {
        msyslog(LOG_ERR, "authreadkeys: file %s: %m", file);
        return 0;
    }
    authreadkeys_from(fp.get(), file);
    return 1;
}

void authreadkeys_from(FILE* fp, const char* file) {
    if (!ssl_init_done) ssl_init();
    auth_delkeys();

    unsigned long lineno = 0;
    while (auto line = read_key_file_line(fp, KEY_LINE_MAX)) {
        ++lineno;
        // The tail of an over-long line is no line of its own: drop it all.
        if (line->too_long)
            msyslog(LOG_ERR, "authreadkeys: file %s line %lu: longer than %zu characters, ignored",
                    file, lineno, KEY_LINE_MAX);
        else
            load_key_line(line->text);
        OPENSSL_cleanse(line->text.data(), line->text.size());
    }
}

void ssl_init() {
    if (ssl_init_done) return;
    init_lib();
    // The library's strings and algorithm tables, without its configuration.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    std::atexit(atexit_ssl_cleanup);
    ssl_init_done = 1;
}

// OpenSSL 3 frees its own tables when the process ends; cleaning them here
// would break any later use in the same process.
void atexit_ssl_cleanup() {
    if (!ssl_init_done) return;
    ssl_init_done = 0;
}

void ssl_check_version() {
    const unsigned long built = OPENSSL_VERSION_NUMBER;
    const unsigned long running = OpenSSL_version_num();
    if ((built ^ running) & ~0xff0UL) {
        msyslog(LOG_WARNING, "OpenSSL version mismatch. Built against %lx, you have %lx", built,
                running);
        std::fprintf(stderr, "OpenSSL version mismatch. Built against %lx, you have %lx\n", built,
                     running);
    }
    ssl_init();
}

int keytype_from_text(const char* text, std::size_t* pdigest_len) {
    if (!ssl_init_done) ssl_init();
    if (text == nullptr) return 0;
    char name[TYPE_NAME_MAX] = {};
    char upcased[TYPE_NAME_MAX] = {};
    for (std::size_t i = 0; i + 1 < sizeof(upcased) && text[i] != '\0'; ++i) {
        name[i] = text[i];
        upcased[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }

    int key_type = OBJ_sn2nid(upcased);
    // Some digests' short names are not all capitals (BLAKE2b512): ask
    // OpenSSL, whose digest names ignore case, before taking a name as
    // unknown.
    if (key_type == NID_undef) {
        if (const EVP_MD* md = EVP_get_digestbyname(name)) key_type = EVP_MD_get_type(md);
        ERR_clear_error();
    }
    if (key_type == NID_undef && (text[0] == 'm' || text[0] == 'M')) key_type = NID_md5;
    if (key_type == NID_undef) return 0;

    if (pdigest_len != nullptr) {
        const EVP_MD* md = digest_for_nid(key_type);
        md_ctx_ptr ctx(EVP_MD_CTX_new());
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        if (md == nullptr || !ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
            !EVP_DigestFinal_ex(ctx.get(), digest, &digest_len))
            return 0;
        if (digest_len > MAX_MDG_LEN) {
            std::fprintf(stderr, "key type %s %u octet digests are too big, max %lu\n",
                         keytype_name(key_type), digest_len,
                         static_cast<unsigned long>(MAX_MDG_LEN));
            msyslog(LOG_ERR, "key type %s %u octet digests are too big, max %lu",
                    keytype_name(key_type), digest_len, static_cast<unsigned long>(MAX_MDG_LEN));
            return 0;
        }
        *pdigest_len = digest_len;
    }
    return key_type;
}

const char* keytype_name(int nid) {
    if (!ssl_init_done) ssl_init();
    const char* name = OBJ_nid2sn(nid);
    if (name == nullptr) {
        ERR_clear_error();
        return "(unknown key type)";
    }
    return name;
}

const char* getpass_keytype(int keytype) {
    char prompt[64 + sizeof(" Password: ")];
    std::snprintf(prompt, sizeof(prompt), "%.64s Password: ", keytype_name(keytype));
    return getpassphrase(prompt);
}
