// The symmetric key file; see symkey_gen.h.
#include "symkey_gen.h"

#include <cstdio>

#include <openssl/crypto.h>

#include "keygen_state.h"
#include "ntpkey_files.h"

namespace quorkeys {

namespace {

// Builds the text of twenty symmetric keys and writes it through one key_file. gen_md5() draws
// each key, turns it into text with md5_key_text() or hex_key_text(), and wraps it with
// key_line(). Octets, keys and lines are cleansed once used, and the file appears under its name
// only when close() is reached.
constexpr bool md5_key_char(std::uint8_t c) {
    return c >= 0x21 && c <= 0x7e && c != '#';
}

} // namespace

std::string md5_key_text(random_source draw) {
    std::string key;
    std::uint8_t pool[32];
    // 93 of the 256 octet values pass, so a pool of 32 gives about 12 characters and a key usually
    // takes two draws.
    while (key.size() < MD5_KEY_CHARS) {
        draw(std::span<std::uint8_t>(pool));
        for (std::uint8_t c : pool)
            if (md5_key_char(c) && key.size() < MD5_KEY_CHARS) key.push_back(static_cast<char>(c));
    }
    OPENSSL_cleanse(pool, sizeof(pool));
    return key;
}

std::string hex_key_text(std::span<const std::uint8_t> octets) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t c : octets) {
        // The octet 0xa5 becomes "a5".
        text.push_back(hex[c >> 4]);
        text.push_back(hex[c & 15]);
    }
    return text;
}

std::string key_line(int keyid, std::string_view type, std::string_view key) {
    char id[16];
    // Pads to two columns: 1 gives " 1", 11 gives "11".
    std::snprintf(id, sizeof(id), "%2d", keyid);
    std::string line = id;
    line.append(" ").append(type).append(" ").append(key).append("  # ").append(type).append(
        " key\n");
    return line;
}

int gen_md5(std::string_view link_word) {
    key_file file = fheader("MD5key", link_word, keygen.groupname, file_access::owner_only);
    for (int id = 1; id <= 10; ++id) {
        std::string key = md5_key_text(random_octets);
        std::string line = key_line(id, "MD5", key);
        write_text(file.stream(), line);
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(line.data(), line.size());
    }
    for (int id = 11; id <= 20; ++id) {
        std::uint8_t octets[SHA1_KEY_OCTETS];
        random_octets(octets);
        std::string key = hex_key_text(octets);
        std::string line = key_line(id, "SHA1", key);
        write_text(file.stream(), line);
        OPENSSL_cleanse(octets, sizeof(octets));
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(line.data(), line.size());
    }
    // Without this call the destructor would discard the file.
    file.close();
    return 1;
}

} // namespace quorkeys
