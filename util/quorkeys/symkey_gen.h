// The symmetric key file: ten MD5 keys of printable characters and ten
// SHA1 keys in hexadecimal, in the layout the key-file readers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorkeys {

inline constexpr std::size_t MD5_KEY_CHARS = 20;
inline constexpr std::size_t SHA1_KEY_OCTETS = 20;

// Fills the span with random octets (RAND_bytes in the program).
using random_source = void (*)(std::span<std::uint8_t>);

// 20 characters from 0x21 to 0x7e except "#" (which starts a comment in
// the key file), each drawn uniformly by rejecting the other octets.
std::string md5_key_text(random_source draw);
// The octets as lower-case hexadecimal digits, high half first.
std::string hex_key_text(std::span<const std::uint8_t> octets);

// "%2d <type> <key>  # <type> key\n": "MD5" or "SHA1".
std::string key_line(int keyid, std::string_view type, std::string_view key);

// Writes the key file (type "MD5key", owner the group name) under the link
// word; 1 when written.
int gen_md5(std::string_view link_word);

} // namespace quorkeys
