#include "isc/random.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The value is put together from bits 4 to 14 of two rand() calls and bits
// 4 to 13 of a third, so the same seed gives the same value.
TEST(Random, ValueIsBuiltFromThreeRandCalls) {
    isc_random_seed(12345);
    uint32_t got;
    isc_random_get(&got);
    srand(12345);
    uint32_t a = static_cast<uint32_t>(rand()), b = static_cast<uint32_t>(rand()),
             c = static_cast<uint32_t>(rand());
    uint32_t want = ((a >> 4) & 0x7ff) | ((b >> 4) & 0x7ff) << 11 | ((c >> 4) & 0x3ff) << 22;
    EXPECT_EQ(got, want);
}

TEST(Random, Jitter) {
    EXPECT_EQ(isc_random_jitter(100, 0), 100u);
    EXPECT_EQ(isc_random_jitter(0, 0), 0u);
    for (int i = 0; i < 200; i++) {
        uint32_t v = isc_random_jitter(100, 10);
        EXPECT_GT(v, 90u);
        EXPECT_LE(v, 100u);
    }
    EXPECT_DEATH(isc_random_jitter(10, 10), "REQUIRE");
}

} // namespace
