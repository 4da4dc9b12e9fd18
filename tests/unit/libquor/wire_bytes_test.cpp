#include "quor/wire_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(WireBytes, BigEndianAtAnOffset) {
    const std::array<uint8_t, 11> in = {0xff, 0x83, 0xaa, 0x7e, 0x80, 0x80,
                                        0x00, 0x00, 0x01, 0x12, 0x34};
    EXPECT_EQ(get_be16(in, 9), 0x1234);
    EXPECT_EQ(get_be32(in, 1), 0x83aa7e80U);
    EXPECT_EQ(get_lfp(in, 1), (lfp{0x83aa7e80, 0x80000001}));

    std::array<uint8_t, 11> out{};
    out[0] = 0xff;
    put_lfp(out, 1, lfp{0x83aa7e80, 0x80000001});
    put_be16(out, 9, 0x1234);
    EXPECT_EQ(out, in);
    put_be32(out, 5, 0x01020304);
    EXPECT_EQ(get_be32(out, 5), 0x01020304U);
    EXPECT_EQ(out[4], 0x80); // the octets around a field stay
    EXPECT_EQ(out[9], 0x12);
}

// A field reaching past the span is a caller's mistake: it ends the program
// instead of reading or writing what lies beyond.
TEST(WireBytes, FieldPastTheSpanIsRefused) {
    std::array<uint8_t, 8> b{};
    EXPECT_TRUE(wire_fits(b, 4, 4));
    EXPECT_TRUE(wire_fits(b, 8, 0));
    EXPECT_FALSE(wire_fits(b, 5, 4));
    EXPECT_FALSE(wire_fits(b, 9, 0));
    EXPECT_FALSE(wire_fits(b, SIZE_MAX, 4)); // no wrap-around
    EXPECT_DEATH(get_be32(b, 5), "wire_fits");
    EXPECT_DEATH(put_be16(b, 7, 1), "wire_fits");
    EXPECT_DEATH(get_lfp(b, 1), "wire_fits");
}

} // namespace
