// Big-endian fields of the wire formats, read from and written into byte
// spans at an offset. A field that would not lie wholly inside the span is
// a caller's fault: the caller checks a datagram's length before it reads
// the fields that length covers, so the check here only catches a mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "isc/assertions.h"
#include "quor/fixed_point.h"

constexpr bool wire_fits(std::span<const uint8_t> d, std::size_t off, std::size_t width) {
    return off <= d.size() && d.size() - off >= width;
}

constexpr uint16_t get_be16(std::span<const uint8_t> d, std::size_t off) {
    REQUIRE(wire_fits(d, off, 2));
    return static_cast<uint16_t>((d[off] << 8) | d[off + 1]);
}

constexpr uint32_t get_be32(std::span<const uint8_t> d, std::size_t off) {
    REQUIRE(wire_fits(d, off, 4));
    return (uint32_t{d[off]} << 24) | (uint32_t{d[off + 1]} << 16) | (uint32_t{d[off + 2]} << 8) |
           uint32_t{d[off + 3]};
}

constexpr void put_be16(std::span<uint8_t> d, std::size_t off, uint16_t v) {
    REQUIRE(wire_fits(d, off, 2));
    d[off] = static_cast<uint8_t>(v >> 8);
    d[off + 1] = static_cast<uint8_t>(v);
}

constexpr void put_be32(std::span<uint8_t> d, std::size_t off, uint32_t v) {
    REQUIRE(wire_fits(d, off, 4));
    d[off] = static_cast<uint8_t>(v >> 24);
    d[off + 1] = static_cast<uint8_t>(v >> 16);
    d[off + 2] = static_cast<uint8_t>(v >> 8);
    d[off + 3] = static_cast<uint8_t>(v);
}

// A time stamp on the wire: the seconds word, then the fraction word.
constexpr lfp get_lfp(std::span<const uint8_t> d, std::size_t off) {
    REQUIRE(wire_fits(d, off, 8));
    return lfp{get_be32(d, off), get_be32(d, off + 4)};
}

constexpr void put_lfp(std::span<uint8_t> d, std::size_t off, lfp v) {
    REQUIRE(wire_fits(d, off, 8));
    put_be32(d, off, v.seconds);
    put_be32(d, off + 4, v.fraction);
}
