// Autokey set-up: the "crypto" settings, the readers of the key and
// certificate files the key generator writes, the random seed, and the
// host values fixed once the host's files are loaded.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "autokey.h"
#include "ntp_config.h"
#include "ntp_util.h"
#include "quor/authreadkeys.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntpkey_read.h"
#include "quor/safe_files.h"
#include "quor/systime.h"

namespace {

namespace nk = quor::ntpkey;

constexpr std::size_t HOSTNAME_MAX = 256;
constexpr int SEED_WRITE_LEN = 1024; // octets written back to the seed file

// The old string is freed before the new text is copied, so text must not point into slot. A null
// slot is fine, because free ignores null. The slot owns its string, and other code releases it
// with free.
void replace_text(char*& slot, const char* text) {
    std::free(slot);
    slot = estrdup(text);
}

// A file's path: the name itself when absolute, else under keysdir; none
// when longer than a file name may be.
std::optional<std::string> key_path(const char* cp, const char* who) {
    // With keysdir "/etc/ntp" and cp "ntpkey_host_a" the path is "/etc/ntp/ntpkey_host_a". cp must
    // not be null, since its first character is read; an empty name takes the keysdir branch.
    std::string path = cp[0] == '/' ? std::string(cp) : std::string(keysdir) + "/" + cp;
    if (path.size() > nk::FILE_NAME_MAX) {
        msyslog(LOG_ERR, "%s: file name %.*s... too long", who, 64, path.c_str());
        return std::nullopt;
    }
    return path;
}

// The file's contents; none, after one line unless it is just missing,
// when it is no small regular file.
std::optional<std::vector<uint8_t>> read_key_file(const std::string& path, const char* who) {
    std::vector<uint8_t> data;
    switch (nk::read_small_file(path, data)) {
    case nk::slurp_status::ok:
        return data;
    case nk::slurp_status::missing:
        // This case stays silent because sign and identity keys are optional. For the host key and
        // the certificate, load_host_files logs the failure itself.
        break;
    case nk::slurp_status::not_regular:
        msyslog(LOG_ERR, "%s: %s is not a regular file", who, path.c_str());
        break;
    case nk::slurp_status::too_large:
        msyslog(LOG_ERR, "%s: %s is larger than %zu octets", who, path.c_str(), nk::KEY_FILE_MAX);
        break;
    }
    return std::nullopt;
}

// The first line without its "# ", as statistics lines name a file.
std::string file_title(std::span<const uint8_t> data) {
    const std::string_view line = nk::first_line(data);
    // A line of two characters or fewer gives an empty title; substr would throw if its start lay
    // past the end of the line.
    return std::string(line.size() > 2 ? line.substr(2) : std::string_view{});
}

// The stamp of the first line, or one error line in the reader's words.
std::optional<uint32_t> file_stamp(std::span<const uint8_t> data, const std::string& path,
                                   const char* who) {
    if (data.empty()) {
        msyslog(LOG_ERR, "%s: empty file %s", who, path.c_str());
        return std::nullopt;
    }
    const nk::stamp_result stamp = nk::parse_filestamp(nk::first_line(data));
    switch (stamp.status) {
    case nk::stamp_status::ok:
        return stamp.stamp;
    case nk::stamp_status::no_dot:
        msyslog(LOG_ERR, "%s: no filestamp %s", who, path.c_str());
        break;
    case nk::stamp_status::invalid:
        msyslog(LOG_ERR, "%s: invalid filestamp %s", who, path.c_str());
        break;
    }
    return std::nullopt;
}

// Cleared before it is released: a key file's body is secret.
struct wiped {
    // This is a reference, not a copy, so the vector must outlive the guard. In crypto_key the
    // guard is declared after the data and so is destroyed first, on the error returns as well as
    // on success.
    std::vector<uint8_t>& data;
    ~wiped() { OPENSSL_cleanse(data.data(), data.size()); }
};

} // namespace

int crypto_config(int item, const char* cp) {
    // A null value changes nothing, yet the item is still returned. The result is the item number
    // in both returns and does not tell whether the setting was taken.
    if (cp == nullptr) return item;
    // The password never reaches the debug output.
    if (debug > 1) mprintf("crypto_config: item %d %s\n", item, item == CRYPTO_CONF_PW ? "*" : cp);
    switch (item) {
    case CRYPTO_CONF_HOST:
        replace_text(host_filename, cp);
        break;
    case CRYPTO_CONF_IDENT:
        replace_text(ident_filename, cp);
        break;
    case CRYPTO_CONF_RAND:
        replace_text(rand_file, cp);
        break;
    case CRYPTO_CONF_PW:
        // The old password is overwritten while its length can still be read and before
        // replace_text gives the memory back. OPENSSL_cleanse is used because a compiler may drop
        // a plain memset that comes just before a free.
        if (passwd != nullptr) OPENSSL_cleanse(passwd, std::strlen(passwd));
        replace_text(passwd, cp);
        break;
    case CRYPTO_CONF_DIGEST: {
        // OBJ_sn2nid matches OpenSSL short names such as "SHA256", case included. A name can be a
        // known object without being a digest, hence the second test. On failure crypto_nid keeps
        // its earlier value.
        const int nid = OBJ_sn2nid(cp);
        if (nid == NID_undef || EVP_get_digestbynid(nid) == nullptr)
            msyslog(LOG_ERR, "crypto_config: invalid digest name %s", cp);
        else
            crypto_nid = nid;
        break;
    }
    default:
        break;
    }
    return item;
}

key_info* crypto_key(const char* cp, const char* password, const sockaddr_u* addr) {
    // Loaded keys are found by the name as given, not by path. A second request for the same name
    // gets the same entry, without reading the file or trying the password again.
    for (key_info* pkp = pkinfo; pkp != nullptr; pkp = pkp->next)
        if (pkp->name == cp) return pkp;
    const std::optional<std::string> path = key_path(cp, "crypto_key");
    if (!path) return nullptr;
    std::optional<std::vector<uint8_t>> data = read_key_file(*path, "crypto_key");
    if (!data) return nullptr;
    const wiped wipe{*data};
    // The call is made for its error lines; the stamp that is kept comes from parse_key_file
    // below.
    if (!file_stamp(*data, *path, "crypto_key")) return nullptr;
    nk::key_file_read r = nk::parse_key_file(*data, password != nullptr ? password : "", 1);
    if (r.status != nk::key_read_status::ok) {
        msyslog(LOG_ERR, "crypto_key: %s", r.error_text.c_str());
        return nullptr;
    }
    // The pkinfo list owns the entry from here on and init_autokey deletes it. Callers borrow the
    // pointer, or the EVP_PKEY inside it, and must not free either.
    auto* pkp = new key_info;
    pkp->private_key = std::move(r.keys.front());
    pkp->name = cp;
    pkp->fstamp = r.stamp;
    pkp->next = pkinfo;
    pkinfo = pkp;

    char statstr[300];
    // snprintf cuts the text to the buffer, so a long first line in the file shortens the
    // statistics line instead of overrunning it.
    std::snprintf(statstr, sizeof statstr, "%s mod %d", file_title(*data).c_str(),
                  EVP_PKEY_get_bits(pkp->private_key.get()));
    record_crypto_stats(addr, statstr);
    if (debug > 0) mprintf("crypto_key: %s\n", statstr);
    if (debug > 1) {
        // The public part only: the debug output is no place for secrets.
        quor::ssl::bio_ptr out(BIO_new_fp(stdout, BIO_NOCLOSE));
        if (out) EVP_PKEY_print_public(out.get(), pkp->private_key.get(), 0, nullptr);
    }
    return pkp;
}

// The caller owns the result and must release it with cert_free or put it on the cinfo list.
// Unlike crypto_key, this neither links nor remembers the entry, so a second call parses the file
// again.
cert_entry* crypto_cert(const char* cp) {
    const std::optional<std::string> path = key_path(cp, "crypto_cert");
    if (!path) return nullptr;
    const std::optional<std::vector<uint8_t>> data = read_key_file(*path, "crypto_cert");
    if (!data) return nullptr;
    const std::optional<uint32_t> fstamp = file_stamp(*data, *path, "crypto_cert");
    if (!fstamp) return nullptr;
    // PEM parsing starts after the stamp line. The memory BIO reads the octets in place, so data
    // has to stay alive for as long as bio is used.
    const std::size_t body = nk::first_line(*data).size();
    quor::ssl::bio_ptr bio(
        BIO_new_mem_buf(data->data() + body, static_cast<int>(data->size() - body)));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
        msyslog(LOG_ERR, "crypto_cert: %s", quor::ssl_error_text().c_str());
        return nullptr;
    }
    // PEM_read_bio allocates the three buffers with OpenSSL's allocator; these owners release them
    // on the returns below.
    quor::ssl::mem_ptr<char> n(name), h(header);
    quor::ssl::mem_ptr<unsigned char> d(der);
    // PEM_STRING_X509 is "CERTIFICATE". A private key stored under a certificate's name is also
    // PEM but has another type, and is turned away before cert_parse sees it.
    if (std::strcmp(name, PEM_STRING_X509) != 0) {
        msyslog(LOG_NOTICE, "crypto_cert: wrong PEM type %s", name);
        return nullptr;
    }
    cert_entry* ret = cert_parse({der, static_cast<std::size_t>(len)}, *fstamp);
    if (ret == nullptr) return nullptr;
    char statstr[300];
    std::snprintf(statstr, sizeof statstr, "%s 0x%x len %lu", file_title(*data).c_str(),
                  static_cast<unsigned>(ret->flags), static_cast<unsigned long>(len));
    record_crypto_stats(nullptr, statstr);
    if (debug > 0) mprintf("crypto_cert: %s\n", statstr);
    return ret;
}

namespace {

// Writes fresh random octets over the seed file: a new file beside it,
// owner-only, renamed into place, so a link there is replaced, never
// followed.
void write_seed_file(const std::string& path) {
    uint8_t seed[SEED_WRITE_LEN];
    // If the generator fails, the old seed file is left as it is.
    if (RAND_bytes(seed, sizeof seed) != 1) return;
    const std::string temp = path + ".quord-new";
    ::unlink(temp.c_str()); // one a failed run left
    fd_closer f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    // The umask can take bits off the mode given to open; fchmod sets exactly 0600.
    bool ok = f.fd >= 0 && ::fchmod(f.fd, 0600) == 0;
    // write may take fewer octets than offered, so the loop goes on from done: if the first call
    // writes 400 of 1024, the next offers the remaining 624. An interrupted call is repeated; zero
    // or another error ends the loop with ok false.
    for (std::size_t done = 0; ok && done < sizeof seed;) {
        const ssize_t n = ::write(f.fd, seed + done, sizeof seed - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    OPENSSL_cleanse(seed, sizeof seed);
    // The order matters: fsync puts the new octets on disk before rename shows them under the real
    // name, so a crash does not leave a half-written seed file there. A failed fsync skips the
    // rename.
    ok = ok && ::fsync(f.fd) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        msyslog(LOG_ERR, "crypto_setup: random seed file %s not written: %m", path.c_str());
        // When open failed there is no file of this run to remove.
        if (f.fd >= 0) ::unlink(temp.c_str());
    }
}

// Seeds the generator from the seed file when it is not seeded; false
// when the file gives nothing.
bool seed_random() {
    // An already seeded generator means that the seed file is neither read nor rewritten.
    if (autokey_rand_status() == 1) return true;
    std::string path;
    if (rand_file != nullptr) {
        path = rand_file[0] == '/' ? rand_file : std::string(keysdir) + "/" + rand_file;
    } else {
        char name[1024];
        // With no file configured OpenSSL picks the name, from RANDFILE or the home directory. If
        // it has none, path stays empty and the next test fails.
        if (RAND_file_name(name, sizeof name) != nullptr) path = name;
    }
    std::vector<uint8_t> data;
    if (path.empty() || nk::read_small_file(path, data) != nk::slurp_status::ok || data.empty()) {
        msyslog(LOG_ERR, "crypto_setup: random seed file %s missing", path.c_str());
        return false;
    }
    RAND_seed(data.data(), static_cast<int>(data.size()));
    // The octets are wiped but the vector keeps its size, so the debug line can still report how
    // many were read.
    OPENSSL_cleanse(data.data(), data.size());
    lfp now{};
    get_systime(&now);
    // The clock is mixed in, credited with 4 octets of entropy, so that two starts from the same
    // seed file still differ.
    RAND_add(&now, sizeof now, 4.0);
    // Replacing the file at once keeps the next start from reusing the seed just consumed. A
    // failed write does not make the seeding fail.
    write_seed_file(path);
    if (debug > 0)
        mprintf("crypto_setup: OpenSSL version %lx random seed file %s bytes read %d\n",
                OpenSSL_version_num(), path.c_str(), static_cast<int>(data.size()));
    return true;
}

std::string host_name_setting() {
    if (host_filename != nullptr) return host_filename;
    // gethostname need not terminate a name it cuts short. The array is zeroed and one octet
    // longer than the size passed, so name stays a valid string.
    char name[HOSTNAME_MAX + 1] = {};
    if (gethostname(name, HOSTNAME_MAX) != 0) name[0] = '\0';
    return name;
}

// With what "host" and owner "alpha" the result is "ntpkey_host_alpha".
std::string ntpkey_name(const char* what, const std::string& owner) {
    return std::string("ntpkey_") + what + "_" + owner;
}

// The host's public key as PKCS#1 DER.
bool set_public_value(EVP_PKEY* key, uint32_t fstamp) {
    unsigned char* der = nullptr;
    // With der null OpenSSL allocates the output. The PKCS#1 form holds for RSA keys, a type
    // load_host_files checks before it calls here.
    const int len = i2d_PublicKey(key, &der);
    if (len <= 0) return false;
    quor::ssl::mem_ptr<unsigned char> owned(der);
    // The copy is needed because value_free releases the value with free, which does not match
    // OpenSSL's allocator. The old pointer is overwritten, so crypto_setup frees pubkey
    // beforehand.
    pubkey.value = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(len)));
    if (pubkey.value == nullptr) return false;
    std::memcpy(pubkey.value, der, static_cast<std::size_t>(len));
    pubkey.vallen = static_cast<uint32_t>(len);
    pubkey.fstamp = fstamp;
    return true;
}

void set_host_value(const std::string& subject) {
    hostval.value = static_cast<uint8_t*>(std::malloc(subject.size() + 1));
    std::memcpy(hostval.value, subject.c_str(), subject.size() + 1);
    // The terminator is stored but not counted: "alpha" takes six octets and vallen is 5.
    hostval.vallen = static_cast<uint32_t>(subject.size());
    replace_text(sys_hostname, subject.c_str());
    std::free(sys_groupname);
    sys_groupname = nullptr;
    // The group is what follows the first "@": "alpha@lab" gives "lab". Without an "@" the group
    // stays null.
    if (const std::size_t at = subject.find('@'); at != std::string::npos)
        sys_groupname = estrdup(subject.c_str() + at + 1);
}

// The identity keys of the three schemes that are there.
void load_identity_keys(const std::string& ident, const char* password) {
    struct scheme {
        const char* word;
        key_info** slot;
        uint32_t flag;
    };
    const scheme schemes[] = {{"iffkey", &iffkey_info, AK_HOST_IFF},
                              {"gqkey", &gqkey_info, AK_HOST_GQ},
                              {"mvkey", &mvkey_info, AK_HOST_MV}};
    for (const scheme& s : schemes) {
        // A null key leaves the scheme's pointer and flag as they were. A loaded one stays owned
        // by the pkinfo list.
        key_info* k = crypto_key(ntpkey_name(s.word, ident).c_str(), password, nullptr);
        if (k == nullptr) continue;
        *s.slot = k;
        crypto_flags |= s.flag;
    }
}

// The steps that may end the daemon; false when they did.
bool load_host_files(const std::string& name, const char* password) {
    const std::string host_file = ntpkey_name("host", name);
    key_info* host = crypto_key(host_file.c_str(), password, nullptr);
    if (host == nullptr) {
        msyslog(LOG_ERR, "crypto_setup: host key file %s not found or corrupt", host_file.c_str());
        return false;
    }
    if (EVP_PKEY_get_base_id(host->private_key.get()) != EVP_PKEY_RSA) {
        msyslog(LOG_ERR, "crypto_setup: host key is not RSA key type");
        return false;
    }
    // The host key also signs unless a separate sign key is found below.
    host_pkey = sign_pkey = host->private_key.get();
    hostval.fstamp = host->fstamp;
    if (!set_public_value(host_pkey, host->fstamp)) {
        msyslog(LOG_ERR, "crypto_setup: host key file %s not found or corrupt", host_file.c_str());
        return false;
    }
    if (key_info* sign = crypto_key(ntpkey_name("sign", name).c_str(), password, nullptr))
        sign_pkey = sign->private_key.get();

    const std::string cert_file = ntpkey_name("cert", name);
    cert_entry* cert = crypto_cert(cert_file.c_str());
    if (cert == nullptr) {
        msyslog(LOG_ERR, "crypto_setup: certificate file %s not found or corrupt",
                cert_file.c_str());
        return false;
    }
    if (cert->subject != cert->issuer) {
        msyslog(LOG_ERR, "crypto_setup: certificate %s is not self-signed", cert_file.c_str());
        // The certificate is on no list yet, so it has to be released here.
        cert_free(cert);
        return false;
    }
    // The cinfo list now owns the certificate; cert_host is a second pointer to the same entry.
    cinfo = cert_host = cert;
    sign_digest = cert->digest;
    // This has to follow the choice of sign key, because crypto_sign sizes its signature buffers
    // by it. A 2048-bit RSA key gives 256.
    sign_siglen = static_cast<uint32_t>(EVP_PKEY_get_size(sign_pkey));
    if (cert->flags & CE_PRIV) crypto_flags |= AK_HOST_PRIV;
    set_host_value(cert->subject);
    return true;
}

} // namespace

void crypto_setup() {
    if (crypto_flags & AK_HOST_ENAB) {
        msyslog(LOG_NOTICE, "crypto_setup: spurious crypto command");
        return;
    }
    ssl_check_version();
    if (!seed_random()) {
        // The exit goes through a replaceable pointer, so the return after it is needed to stop
        // set-up if the call comes back.
        autokey_exit(255);
        return;
    }
    const std::string name = host_name_setting();
    if (passwd == nullptr)
        msyslog(LOG_WARNING, "crypto_setup: no password given; key files are read with their "
                             "host or identity name as password");
    // Set-up overwrites the value pointers, so old values go first. crypto_sign also reuses an
    // existing signature buffer, and one sized for an earlier key must not remain.
    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);
    if (!load_host_files(name, passwd != nullptr ? passwd : name.c_str())) {
        autokey_exit(255);
        return;
    }
    const std::string ident = ident_filename != nullptr ? ident_filename : name;
    // Without a password the fallback here is ident, which differs from the host name when
    // ident_filename is set.
    load_identity_keys(ident, passwd != nullptr ? passwd : ident.c_str());
    // The signature NID goes into the upper 16 bits: sha256WithRSAEncryption, 668 or 0x29c, adds
    // 0x029c0000. cert_host is not null here because load_host_files succeeded.
    crypto_flags |= static_cast<uint32_t>(cert_host->sig_nid) << 16 | AK_HOST_ENAB;
    // This must follow seed_random, as the value is drawn from the generator.
    crypto_new_private();

    char statstr[300];
    const char* sig_name = OBJ_nid2ln(cert_host->sig_nid);
    std::snprintf(statstr, sizeof statstr, "setup 0x%x host %s %s", crypto_flags, ident.c_str(),
                  sig_name != nullptr ? sig_name : "unknown");
    record_crypto_stats(nullptr, statstr);
    if (debug > 0) mprintf("crypto_setup: %s\n", statstr);
}
