// Reading the "ntpkey" files; see include/quor/ntpkey_read.h.
#include "quor/ntpkey_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "quor/safe_files.h"

namespace quor {

// Reports the oldest queued error, usually the nearest to the cause, and empties the queue so that
// the rest do not turn up in a later report.
std::string ssl_error_text() {
    const unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

} // namespace quor

namespace quor::ntpkey {

using quor::ssl::bio_ptr;
using quor::ssl::bn_ptr;
using quor::ssl::pkey_ptr;

// The stamp is what follows the last dot, so dots in a host name do no harm: "key_a.b.3900000000"
// gives 3900000000, while "a.4294967296" is invalid for not fitting 32 bits.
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

// The view leaves out the newline, points into data and must not outlive it. A line without a
// newline is cut at FIRST_LINE_MAX.
std::string_view first_line(std::span<const std::uint8_t> data) {
    std::size_t line_end = 0;
    while (line_end < data.size() && line_end < FIRST_LINE_MAX && data[line_end] != '\n')
        ++line_end;
    return {reinterpret_cast<const char*>(data.data()), line_end};
}

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";

// The cost of one password-based encryption algorithm, as far as its
// parameters can be read; what cannot be read fails later, in decryption.
bool algorithm_cost_ok(const X509_ALGOR* alg, const kdf_limits& limits) {
    const int nid = OBJ_obj2nid(alg->algorithm);
    // Algorithms other than PBES2 are tried as the older form, which keeps its iteration count
    // directly in its parameters.
    if (nid != NID_pbes2) {
        quor::ssl::pbe_ptr pbe(static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
        if (!pbe) return true;
        const long iter = ASN1_INTEGER_get(pbe->iter);
        // ASN1_INTEGER_get gives -1 for a number too large for a long, so a negative count means a
        // huge one and is refused.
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
        // Bounding each factor first keeps the products small, and n * r is checked before par is
        // multiplied in; with max below 2^32 neither can wrap. N = 16384, r = 8, p = 1 costs
        // 131072.
        if (n > max || r > max || par > max) return false;
        return n * r <= max && n * r * par <= max;
    }
    default:
        return true;
    }
}

// Gives the library the password's length, since the view has no terminator; a password longer
// than the buffer is cut to fit.
int password_cb(char* buf, int size, int, void* u) {
    const auto* password = static_cast<const std::string_view*>(u);
    if (size <= 0) return 0;
    const std::size_t n = std::min(password->size(), static_cast<std::size_t>(size));
    std::memcpy(buf, password->data(), n);
    return static_cast<int>(n);
}

} // namespace

// Every block's key derivation must be affordable before any is tried, and
// every block must be well formed, since the library's reader skips a block it cannot read
// and would go on to the next one unchecked. Each block starts with a
// "-----BEGIN " that the blocks read must account for.
const char* pem_blocks_refused(std::span<const std::uint8_t> body, const kdf_limits& limits) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    std::size_t begins = 0;
    for (std::size_t at = text.find(PEM_BEGIN); at != std::string_view::npos;
         at = text.find(PEM_BEGIN, at + 1))
        ++begins;
    bio_ptr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (!bio) return "out of memory";
    std::size_t blocks = 0;
    // With two markers and a damaged second block, the read fails at blocks = 1 and the body is
    // refused. A body without markers passes here and fails later for having no key.
    for (; blocks < begins; ++blocks) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
        // Owned at once, so that the early return below frees them as well.
        quor::ssl::mem_ptr<char> n(name), h(header);
        quor::ssl::mem_ptr<unsigned char> d(der);
        if (!kdf_cost_ok(name, {der, static_cast<std::size_t>(len)}, limits))
            return "key derivation asks for too many rounds";
    }
    ERR_clear_error();
    return blocks == begins ? nullptr : "malformed PEM block";
}

bool kdf_cost_ok(std::string_view pem_name, std::span<const unsigned char> der,
                 const kdf_limits& limits) {
    // Only the "ENCRYPTED PRIVATE KEY" form carries its derivation parameters in the DER, so other
    // blocks have nothing to weigh here.
    if (pem_name != PEM_STRING_PKCS8) return true;
    // d2i_X509_SIG advances the pointer it is given, hence the separate variable.
    const unsigned char* p = der.data();
    quor::ssl::x509_sig_ptr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        ERR_clear_error();
        return true;
    }
    const X509_ALGOR* alg = nullptr;
    // alg is borrowed from sig and is valid only while sig lives.
    X509_SIG_get0(sig.get(), &alg, nullptr);
    const bool ok = alg == nullptr || algorithm_cost_ok(alg, limits);
    ERR_clear_error();
    return ok;
}

pkey_ptr read_pem_private_key(BIO* in, std::string_view password) {
    // Passing a callback keeps the library from asking for a pass phrase on the terminal. On
    // failure the errors stay queued for ssl_error_text.
    return pkey_ptr(PEM_read_bio_PrivateKey(in, nullptr, password_cb, &password));
}

// The checks run from cheap to costly: the stamp, the size, the cost of every block, and only then
// decoding, where the password is put to use.
key_file_read parse_key_file(std::span<const std::uint8_t> data, std::string_view password,
                             std::size_t max_keys, const key_reading& how) {
    key_file_read result;
    if (data.empty()) {
        result.status = key_read_status::empty;
        return result;
    }
    const std::string_view first = first_line(data);
    const std::size_t line_end = first.size();
    const stamp_result stamp = parse_filestamp(first);
    if (stamp.status != stamp_status::ok) {
        result.status = stamp.status == stamp_status::no_dot ? key_read_status::no_stamp
                                                             : key_read_status::bad_stamp;
        return result;
    }
    // Set before the body is examined, so a no_key result still carries the file's stamp.
    result.stamp = stamp.stamp;

    const auto body = data.subspan(line_end);
    // The library takes lengths as int; no key file comes near that.
    if (body.size() > KEY_FILE_MAX) {
        result.status = key_read_status::no_key;
        result.error_text = "file too large";
        return result;
    }
    if (const char* refused = pem_blocks_refused(body, how.limits)) {
        result.status = key_read_status::no_key;
        result.error_text = refused;
        return result;
    }
    bio_ptr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    // Stops at the first block that does not decode; keys read before it are kept and the result
    // is still ok.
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
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd_closer f{::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return slurp_status::missing;
    struct stat st {};
    // Checked on the open descriptor, not the name, so the file examined is the file that is read.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return slurp_status::not_regular;
    if (static_cast<std::uint64_t>(st.st_size) > KEY_FILE_MAX) return slurp_status::too_large;
    // The extra octet reveals a file over the limit. Sizing the buffer once also means no
    // reallocation leaves copies of key material behind.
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
        // The octets may hold a private key, and clear() alone would leave them in memory.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return slurp_status::too_large;
    }
    out.resize(got);
    return slurp_status::ok;
}

bn_ptr key_slot(const EVP_PKEY* pkey, const char* name) {
    // Must start null: the library then allocates the number, and the returned bn_ptr owns it. A
    // null result means no key or no such parameter.
    BIGNUM* bn = nullptr;
    if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return bn_ptr(bn);
}

std::string extension_text(X509_EXTENSION* ext) {
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || X509V3_EXT_print(mem.get(), ext, 0, 0) <= 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied into a string before mem is
    // released.
    const long len = BIO_get_mem_data(mem.get(), &data);
    std::string_view text(data, len > 0 ? static_cast<std::size_t>(len) : 0);
    // Keeps the first line only: "A, B\nC" gives "A, B", and text without a newline is kept whole.
    return std::string(text.substr(0, text.find('\n')));
}

} // namespace quor::ntpkey
