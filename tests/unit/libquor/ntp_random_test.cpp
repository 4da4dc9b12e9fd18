/*
 * Compares the seeded generator with a plain second implementation and checks how its seeding
 * touches the C library's rand. Reference fills a table of 31 words from the seed, discards 310
 * draws and then yields the values ntp_random must repeat. The state of both generators is global
 * to the process, so the tests that draw from one seed or reset it first.
 */
#include "quor/ntp_random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

// The generator written out plainly: x * 16807 mod (2^31-1) in 64 bits,
// then the lagged-Fibonacci rounds over an explicit table.
struct Reference {
    explicit Reference(uint32_t seed) {
        w[0] = seed;
        for (int i = 1; i < 31; ++i) {
            // The remainder takes the sign of the dividend: -5 gives -84035, which is lifted to
            // 2147399612. Zero becomes 2147483647, so a seed of 0 does not fill the table with
            // zeros.
            int64_t x = int64_t(int32_t(w[i - 1])) * 16807 % 2147483647;
            if (x <= 0) x += 2147483647;
            w[i] = uint32_t(x);
        }
        for (int i = 0; i < 310; ++i)
            last = next();
    }
    long next() {
        // The words are unsigned, so the sum wraps modulo 2^32. f stays three places ahead of r
        // all round the table.
        w[f] += w[r];
        // Drops the lowest bit and keeps the other 31, so a draw is never negative.
        const long out = long((w[f] >> 1) & 0x7fffffff);
        f = (f + 1) % 31;
        r = (r + 1) % 31;
        return out;
    }
    std::array<uint32_t, 31> w{};
    int f = 3, r = 0;
    long last = 0;
};

TEST(GoodRand, Values) {
    EXPECT_EQ(good_rand(0), 2147483647);
    EXPECT_EQ(good_rand(1), 16807);
    EXPECT_EQ(good_rand(16807), 282475249);
    EXPECT_EQ(good_rand(2147483646), 2147466840); // -16807 mod (2^31-1)
    for (int32_t x : {12345, 127773, 127774, 1000000007, -5}) {
        int64_t want = int64_t(x) * 16807 % 2147483647;
        if (want <= 0) want += 2147483647;
        EXPECT_EQ(good_rand(x), want) << x;
    }
}

TEST(NtpRandom, SeededSequenceIsFixed) {
    for (unsigned long seed : {1UL, 2UL, 0xDEADBEEFUL, 0UL}) {
        Reference ref{uint32_t(seed)};
        ntp_srandom(seed);
        for (int i = 0; i < 100; ++i) {
            const long v = ntp_random();
            ASSERT_EQ(v, ref.next()) << "seed " << seed << " draw " << i;
            ASSERT_GE(v, 0);
            ASSERT_LE(v, 0x7fffffffL);
        }
    }
}

TEST(NtpRandom, SeedingAlsoSeedsRand) {
    Reference ref{7};
    ntp_srandom(7);
    const int a = rand();
    // The last of the 310 discarded draws is what ntp_srandom hands to srand, so seeding rand with
    // it must repeat the value just drawn.
    srand(unsigned(ref.last));
    EXPECT_EQ(a, rand());
}

// Neither an unseeded process nor the daemon's start-up seeding may draw a
// fixed, guessable sequence; the start-up seeding also reseeds rand.
TEST(NtpRandom, SystemSourceGivesUnpredictableSequences) {
    struct Start {
        const char* name;
        void (*start)();
        bool seeds_rand;
    };
    const Start starts[] = {
        {"unseeded", [] { init_random(); }, false},
        {"ntp_srandom_system",
         [] {
             init_random();
             ntp_srandom_system();
         },
         true},
    };
    std::array<long, 8> fixed{};
    Reference seed1{1};
    for (auto& v : fixed)
        v = seed1.next();
    // rand's own sequence after srand(1), which a reseeding must leave.
    std::array<int, 4> rand_fixed{};
    srand(1);
    for (auto& v : rand_fixed)
        v = rand();
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        std::array<long, 8> first{}, second{};
        // Puts rand at a known point, so rand_after can differ from rand_fixed only if the start
        // reseeded it.
        srand(1);
        s.start();
        std::array<int, 4> rand_after{};
        for (auto& v : rand_after)
            v = rand();
        for (auto& v : first)
            v = ntp_random();
        // Starting again must not repeat the first sequence, as a fixed default seed would.
        s.start();
        for (auto& v : second)
            v = ntp_random();
        EXPECT_NE(first, second);
        EXPECT_NE(first, fixed);
        for (long v : first) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 0x7fffffffL);
        }
        if (s.seeds_rand) {
            EXPECT_NE(rand_after, rand_fixed);
        }
    }
}

} // namespace
