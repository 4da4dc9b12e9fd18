// Base-library objects start with a 32-bit magic word of four ASCII letters.
// An object is valid when it is non-null and carries its magic; destroying an
// object clears the magic before its memory is freed.
#pragma once

#include <cstdint>

constexpr uint32_t ISC_MAGIC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// Works for any record whose first member is `uint32_t magic`.
template <typename T> constexpr bool ISC_MAGIC_VALID(const T* p, uint32_t magic) {
    return p != nullptr && p->magic == magic;
}
