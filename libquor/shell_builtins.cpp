// Built-in commands shared by the interactive query programs.
#include <quor/authreadkeys.h>
#include <quor/globals.h>
#include <quor/shell_builtins.h>

#include <cstring>

namespace {

// 1 ms as a 32-bit fraction of a second.
constexpr std::uint32_t FRAC_PER_MS = 4294967;

} // namespace

// Without a word it only reports the level; an unknown word returns before the closing line, so
// the level stays as it was.
void debug_command(const char* word, FILE* fp) {
    if (word == nullptr) {
        std::fprintf(fp, "debug level is %d\n", debug);
        return;
    }
    if (std::strcmp(word, "no") == 0) {
        debug = 0;
    } else if (std::strcmp(word, "more") == 0) {
        ++debug;
    } else if (std::strcmp(word, "less") == 0) {
        --debug;
    } else {
        std::fprintf(fp, "What?\n");
        return;
    }
    std::fprintf(fp, "debug level set to %d\n", debug);
}

// The new type and length go into locals first and are stored together at the end, so a word that
// is not recognised leaves the caller's old pair intact.
void keytype_command(const char* word, FILE* fp, int* keytype, std::size_t* hashlen) {
    if (word == nullptr) {
        std::fprintf(fp, "keytype is %s with %lu octet digests\n", keytype_name(*keytype),
                     static_cast<unsigned long>(*hashlen));
        return;
    }
    std::size_t digest_len = 0;
    const int key_type = keytype_from_text(word, &digest_len);
    if (key_type == 0) {
        std::fprintf(fp, "keytype must be 'md5'%s\n", " or a digest type provided by OpenSSL");
        return;
    }
    *keytype = key_type;
    *hashlen = digest_len;
}

lfp delay_from_ms(long ms) {
    // Negating in unsigned arithmetic keeps the most negative long from overflowing.
    const unsigned long mag =
        ms < 0 ? 0UL - static_cast<unsigned long>(ms) : static_cast<unsigned long>(ms);
    // 1500 ms becomes 1 second and 500 * 4294967 = 2147483500; the largest remainder, 999, gives
    // 4290672033, which still fits 32 bits.
    lfp d{static_cast<std::uint32_t>(mag / 1000),
          static_cast<std::uint32_t>((mag % 1000) * FRAC_PER_MS)};
    if (ms < 0) lfp_neg(d);
    return d;
}

// Dividing by the same constant undoes delay_from_ms exactly for non-negative delays.
unsigned long delay_ms(const lfp& delay) {
    return static_cast<unsigned long>(delay.seconds) * 1000 + delay.fraction / FRAC_PER_MS;
}
