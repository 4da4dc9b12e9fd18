// The key generator's run: start-up in order, then the host and sign
// keys, the identity keys and their exports, and the certificate.
#include "quorkeys_main.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include "cert_gen.h"
#include "hostkey_gen.h"
#include "ident_gen.h"
#include "key_objects.h"
#include "keygen_options.h"
#include "keygen_state.h"
#include "ntpkey_files.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/opts_glue.h"
#include "quorkeys-opts.h"
#include "symkey_gen.h"

namespace quorkeys {

using quor::ssl::pkey_ptr;

namespace {

// One run generates or reuses this host's keys, exports what was asked for and makes the
// certificate. start() resets the shared keygen state and fills in names and time; the option
// library then parses, apply_options() copies the values into that state, and the key steps read
// names and passwords from it. The order matters because the link names are built from
// keygen.hostname, which an option may still change. Host and sign keys come before the
// certificate they sign, and gq_keys() also yields a value that goes into it.
constexpr std::size_t HOSTBUF_MAX = 512;

// The buffer is one byte longer than the size passed, since gethostname may leave a truncated name
// unterminated: at most 512 bytes are filled and byte 512 is set to zero. A failing call gives an
// empty name.
std::string system_host_name() {
    char buf[HOSTBUF_MAX + 1] = {};
    if (gethostname(buf, HOSTBUF_MAX) != 0) buf[0] = '\0';
    buf[HOSTBUF_MAX] = '\0';
    return buf;
}

// A value that lies in the argument vector came from the command line,
// which every user of the system can read; the option library copies
// values from the rc file and the environment.
bool on_command_line(const char* value, int argc, char** argv) {
    // The addresses are compared as integers because the order of pointers into unrelated objects
    // is unspecified in C++.
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    for (int i = 0; i < argc; ++i) {
        const auto arg = reinterpret_cast<std::uintptr_t>(argv[i]);
        // The range covers a value attached to its letter: for "-pabc" at address 1000 the value
        // starts at 1002, within 1000 to 1005. The end is included, so an empty value pointing at
        // the terminator counts too.
        if (at >= arg && at <= arg + std::strlen(argv[i])) return true;
    }
    return false;
}

// The scheme, extension and common name the existing certificate hands on.
void reuse_existing_cert(std::string& scheme, const char*& exten) {
    const std::string name = ntpkey_link_name("cert", keygen.hostname);
    std::vector<std::uint8_t> data;
    // When the file can't be read or parsed, scheme, extension and common name stay as the caller
    // had them.
    if (read_small_file(name, data) != slurp_status::ok) return;
    const cert_reuse r = parse_existing_cert(data);
    if (!r.found) return;
    if (!HAVE_OPT(CERTIFICATE)) scheme = r.scheme;
    // An extension option ends the reuse here, so the old common name isn't taken over either and
    // certname stays as apply_options() built it.
    if (HAVE_OPT(PVT_CERT) || HAVE_OPT(TRUSTED_CERT)) return;
    // exten is pointed at a literal, not into r, which is gone when this function returns.
    if (r.extension) exten = *r.extension == "trustRoot" ? "trustRoot" : "private";
    if (r.common_name_refused)
        std::fprintf(stderr, "Common name of %s is not printable; not used\n", name.c_str());
    if (r.has_key_usage_ext && r.common_name) keygen.certname = *r.common_name;
}

// The key behind this host's link for the word, with "Using <what>
// <file>" when there is one.
pkey_ptr existing_key(const char* link_word, const char* what) {
    const std::string name = ntpkey_link_name(link_word, keygen.hostname);
    // Null means only that the file is missing or no key file; a password that opens no key ends
    // the run inside readkey. Reading also replaces keygen.fstamp, set from the clock in start(),
    // with the stamp of the file.
    pkey_ptr key = readkey(name, keygen.passwd1, &keygen.fstamp);
    if (key) std::fprintf(stderr, "Using %s %s\n", what, followlink(name).c_str());
    return key;
}

// A host key is required, so there are three attempts: a new key if asked for, the existing one,
// then a new one. A requested generation that fails therefore falls back to the existing file
// before trying again.
pkey_ptr choose_host_key() {
    pkey_ptr host;
    if (HAVE_OPT(HOST_KEY)) host = genkey("RSA", "host");
    if (!host) host = existing_key("host", "host key");
    if (!host) host = genkey("RSA", "host");
    if (!host) {
        std::fprintf(stderr, "Generating host key fails\n");
        keygen_exit(255);
    }
    return host;
}

// Null when the host key signs.
pkey_ptr choose_sign_key() {
    pkey_ptr sign;
    if (HAVE_OPT(SIGN_KEY)) sign = genkey(OPT_ARG(SIGN_KEY), "sign");
    if (!sign) sign = existing_key("sign", "sign key");
    // A missing sign key is no error: run() then signs with the host key.
    if (!sign) std::fprintf(stderr, "Using host key as sign key\n");
    return sign;
}

// An existing identity key of the group, found under this host's link;
// one of another key type is no key of the scheme.
pkey_ptr existing_identity_key(const char* link_word, const char* what, const char* type) {
    pkey_ptr key = existing_key(link_word, what);
    if (key && !EVP_PKEY_is_a(key.get(), type)) {
        std::fprintf(stderr, "The %s are not %s keys; not used\n", what, type);
        return nullptr;
    }
    return key;
}

// Takes over the derived key and frees it on return. Null means the derivation failed and ends the
// run. The parameters are exported with a null last argument, where the key exports pass the
// export password.
void export_params(const char* scheme, const char* word, pkey_ptr params) {
    if (!params) {
        std::fprintf(stderr, "Deriving %s parameters fails\n%s\n", scheme,
                     ssl_error_text().c_str());
        keygen_exit(255);
    }
    export_key(scheme, "parameters", word, params.get(), nullptr);
}

// Doubles as the switch for exporting the secret keys: null means no export password was given.
// The pointer belongs to keygen.passwd2 and is valid only while that string is unchanged.
const char* export_password() {
    return keygen.passwd2 ? keygen.passwd2->c_str() : nullptr;
}

// GQ: the key, its exports, and the group key for the certificate.
std::string gq_keys() {
    pkey_ptr gq;
    if (HAVE_OPT(GQ_PARAMS)) gq = gen_gqkey("gqkey");
    if (!gq) gq = existing_identity_key("gqkey", "GQ parameters", "RSA");
    if (!gq) return {};
    std::string group_key;
    // The group key is the number in the RSA key's second factor slot, as hexadecimal text.
    // BN_bn2hex allocates the string, so mem_ptr has to free it. If either step gives nothing the
    // result stays empty, which run() passes on as null.
    if (const auto v = key_slot(gq.get(), "rsa-factor2")) {
        quor::ssl::mem_ptr<char> hex(BN_bn2hex(v.get()));
        if (hex) group_key = hex.get();
    }
    if (HAVE_OPT(ID_KEY)) export_params("GQ", "gqpar", gq_client_params(gq.get()));
    if (export_password()) export_key("GQ", "keys", "gqkey", gq.get(), export_password());
    return group_key;
}

// Follows the same order as gq_keys(), new key first and then the existing one, but returns
// nothing for the certificate. Without an IFF key both exports are skipped.
void iff_keys() {
    pkey_ptr iff;
    if (HAVE_OPT(IFFKEY)) iff = gen_iffkey("iffkey");
    if (!iff) iff = existing_identity_key("iffkey", "IFF keys", "DSA");
    if (!iff) return;
    if (HAVE_OPT(ID_KEY)) export_params("IFF", "iffpar", iff_client_params(iff.get()));
    if (export_password()) export_key("IFF", "keys", "iffkey", iff.get(), export_password());
}

void mv_keys() {
    key_table table;
    bool have = false;
    if (HAVE_OPT(MV_PARAMS)) {
        // The two sources exclude each other: when generation was requested, the existing file
        // isn't read even if generation yields nothing.
        have = gen_mvkey("mv", table);
    } else {
        const std::string name = ntpkey_link_name("mvta", keygen.hostname);
        have = readkey(name, keygen.passwd1, &keygen.fstamp, table);
        if (have) std::fprintf(stderr, "Using MV keys %s\n", followlink(name).c_str());
    }
    if (!have) return;
    // Lends a key from the table, which keeps ownership. Entry 1 serves as the server key and
    // entry 2 as the client key; a missing one is reported and only its export is skipped.
    auto entry = [&](std::size_t i, const char* what) -> const EVP_PKEY* {
        if (!table[i]) std::fprintf(stderr, "MV key file holds no %s key; nothing written\n", what);
        return table[i].get();
    };
    if (HAVE_OPT(ID_KEY))
        if (const EVP_PKEY* client = entry(2, "client"))
            export_key("MV", "parameters", "mvpar", client, nullptr);
    if (export_password())
        if (const EVP_PKEY* server = entry(1, "server"))
            export_key("MV", "keys", "mvkey", server, export_password());
}

// Steps 1 to 3: the program's name, OpenSSL, the host name and the time.
void start(char** argv) {
    // Starting from fresh state lets the whole run be called more than once in a process.
    init_keygen();
    if (argv[0] != nullptr) progname = argv[0];
    ssl_check_version();
    keygen.hostbuf = system_host_name();
    // The host name is the default for all three, which is why private keys are encrypted with it
    // when no password is given.
    keygen.hostname = keygen.groupname = keygen.passwd1 = keygen.hostbuf;
    timeval now{};
    gettimeofday(&now, nullptr);
    keygen.epoch = now.tv_sec;
    // Moves Unix time to the NTP era; the cast keeps the low 32 bits, so the stamp wraps as NTP
    // seconds do.
    keygen.fstamp = static_cast<std::uint32_t>(keygen.epoch + NTP_UNIX_OFFSET);
}

void print_openssl_version() {
    if (OpenSSL_version_num() == OPENSSL_VERSION_NUMBER)
        std::fprintf(stderr, "Using OpenSSL version %s\n", OpenSSL_version(OPENSSL_VERSION));
    else
        std::fprintf(stderr, "Built against OpenSSL %s, using version %s\n", OPENSSL_VERSION_TEXT,
                     OpenSSL_version(OPENSSL_VERSION));
}

// Steps 5 to 7, and the requests refused before anything is generated.
void apply_options(int argc, char** argv) {
    debug = OPT_VALUE_SET_DEBUG_LEVEL;
    auto warn_if_seen = [&](const char* value, char letter, const char* variable) {
        if (on_command_line(value, argc, argv))
            std::fprintf(stderr,
                         "Warning: the password given with -%c on the command line can be seen by "
                         "other users; %s or the rc file keeps it hidden\n",
                         letter, variable);
    };
    if (HAVE_OPT(PASSWORD)) {
        keygen.passwd1 = OPT_ARG(PASSWORD);
        warn_if_seen(OPT_ARG(PASSWORD), 'p', "QUORKEYS_PASSWORD");
    } else if (!HAVE_OPT(MD5KEY)) {
        std::fprintf(stderr,
                     "Warning: no password given; private keys are encrypted with the host name\n");
    }
    if (HAVE_OPT(EXPORT_PASSWD)) {
        keygen.passwd2 = OPT_ARG(EXPORT_PASSWD);
        warn_if_seen(OPT_ARG(EXPORT_PASSWD), 'q', "QUORKEYS_EXPORT_PASSWD");
    }
    if (HAVE_OPT(MV_PARAMS)) keygen.nkeys = OPT_VALUE_MV_PARAMS;
    // Applied after the MV parameter option, so this count wins when both are given.
    if (HAVE_OPT(MV_KEYS)) keygen.nkeys = OPT_VALUE_MV_KEYS;
    if (HAVE_OPT(IMBITS)) keygen.modulus2 = OPT_VALUE_IMBITS;
    if (HAVE_OPT(MODULUS)) keygen.modulus = OPT_VALUE_MODULUS;
    if (HAVE_OPT(LIFETIME)) keygen.lifetime = OPT_VALUE_LIFETIME;

    bool group_given = false;
    if (HAVE_OPT(SUBJECT_NAME)) {
        // The host part replaces keygen.hostname and so selects which link names are read later;
        // hostbuf keeps the system's name.
        subject_name s = split_subject_name(OPT_ARG(SUBJECT_NAME), keygen.hostbuf);
        keygen.hostname = s.hostname;
        if (s.groupname) {
            keygen.groupname = *s.groupname;
            group_given = true;
        }
    }
    if (HAVE_OPT(IDENT)) {
        // The subject's group part, when there is one, is applied after it.
        if (!group_given) keygen.groupname = OPT_ARG(IDENT);
        group_given = true;
    }
    // Must follow both options above, as it needs the final host and group. reuse_existing_cert()
    // may still replace the result.
    keygen.certname = make_certname(keygen.hostname, group_given, keygen.groupname);

    std::optional<std::string> refusal;
    if (HAVE_OPT(SIGN_KEY)) refusal = check_sign_key_request(OPT_ARG(SIGN_KEY), keygen.modulus);
    // Checked only if the first test passed, so one refusal is printed. It needs the nkeys and
    // modulus2 values stored above.
    if (!refusal && HAVE_OPT(MV_PARAMS)) refusal = check_mv_request(keygen.nkeys, keygen.modulus2);
    if (refusal) {
        std::fprintf(stderr, "%s: %s\n", progname, refusal->c_str());
        keygen_exit(1);
    }
}

// Step 8: OpenSSL seeds itself from the system; a seed file only when it
// could not.
void seed_random() {
    if (RAND_status() == 1) return;
    char file[1024];
    if (RAND_file_name(file, sizeof(file)) == nullptr) {
        std::fprintf(stderr, "RAND_file_name %s\n", ssl_error_text().c_str());
        keygen_exit(255);
    }
    // The -1 asks for the whole file; an empty file counts as a failure like a missing one.
    const int got = RAND_load_file(file, -1);
    if (got <= 0) {
        std::fprintf(stderr, "RAND_load_file %s not found or empty\n", file);
        keygen_exit(255);
    }
    std::fprintf(stderr, "Random seed file %s %u bytes\n", file, static_cast<unsigned>(got));
    const auto epoch = static_cast<std::uint32_t>(keygen.epoch);
    RAND_add(&epoch, sizeof(epoch), 4.0);
}

int run(int argc, char** argv) {
    start(argv);
    // The option library refuses operands itself.
    ntpOptionProcess(&quorkeysOptions, argc, argv);
    print_openssl_version();
    apply_options(argc, argv);
    seed_random();

    // Symmetric keys need neither cipher nor certificate, so the run ends here, after the random
    // generator is known to be seeded.
    if (HAVE_OPT(MD5KEY)) {
        gen_md5("md5");
        return 0;
    }

    std::string scheme = HAVE_OPT(CERTIFICATE) ? OPT_ARG(CERTIFICATE) : "";
    const char* exten = nullptr;
    // Fills in only what the options leave open. The extension options are applied afterwards, the
    // trusted one last so that it wins over the private one, and RSA-MD5 is used only if neither
    // option nor old certificate named a scheme.
    reuse_existing_cert(scheme, exten);
    if (HAVE_OPT(PVT_CERT)) exten = "private";
    if (HAVE_OPT(TRUSTED_CERT)) exten = "trustRoot";
    if (scheme.empty()) scheme = "RSA-MD5";
    const char* cipher_name = HAVE_OPT(CIPHER) ? OPT_ARG(CIPHER) : "des-ede3-cbc";
    // Fetched before the key steps, so an unknown name ends the run before any key is generated.
    keygen.cipher.reset(EVP_CIPHER_fetch(nullptr, cipher_name, nullptr));
    if (!keygen.cipher) {
        std::fprintf(stderr, "Unknown cipher %s\n", cipher_name);
        return 255;
    }
    std::fprintf(stderr, "Using host %s group %s\n", keygen.hostname.c_str(),
                 keygen.groupname.c_str());

    pkey_ptr host = choose_host_key();
    pkey_ptr sign = choose_sign_key();
    const std::string group_key = gq_keys();
    iff_keys();
    mv_keys();

    // The scheme may come from the old certificate as well as from the option, so it is checked
    // whatever its source.
    const EVP_MD* md = scheme_digest(scheme);
    if (md == nullptr) {
        std::fprintf(stderr, "Invalid digest/signature combination %s\n", scheme.c_str());
        return 255;
    }
    // Only borrowed: host and sign own the keys and must outlive the x509() call.
    EVP_PKEY* signer = sign ? sign.get() : host.get();
    if (!x509(signer, md, group_key.empty() ? nullptr : group_key.c_str(), exten, keygen.certname))
        return 255;
    return 0;
}

} // namespace

int quorkeys_main(int argc, char** argv) {
    int status = 0;
    // An exit_request ends the run from any depth. Unwinding destroys an open key_file, so a
    // half-written file leaves nothing behind. Other exceptions pass through.
    try {
        status = run(argc, argv);
    } catch (const exit_request& e) {
        status = e.status;
    }
    std::fflush(stdout);
    // The cipher goes back to OpenSSL now: the state's destructor runs
    // only after OpenSSL has cleaned up at exit.
    init_keygen();
    return status;
}

} // namespace quorkeys
