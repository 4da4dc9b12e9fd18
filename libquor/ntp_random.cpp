// Pseudo-random generator; see include/quor/ntp_random.h.
#include "quor/ntp_random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int kDegree = 31;
constexpr int kSeparation = 3;
constexpr int kDiscard = 10 * kDegree;

// An additive feedback generator: f and r walk the words in a ring, f staying kSeparation places
// ahead of r. Both indexes must be reset together whenever the words are reseeded.
struct RandomState {
    std::array<int32_t, kDegree> word{};
    int f = kSeparation;
    int r = 0;
    bool ready = false; // false: the first draw seeds from the system
};

RandomState state;

// With f = 3 and r = 0, word[3] becomes word[3] + word[0], and the result is that sum without its
// lowest bit, so it lies in 0 to 0x7fffffff.
int32_t draw() {
    // 32-bit wrap-around addition, done unsigned to stay defined.
    const uint32_t sum = uint32_t(state.word[state.f]) + uint32_t(state.word[state.r]);
    state.word[state.f] = int32_t(sum);
    const int32_t result = int32_t((sum >> 1) & 0x7fffffff);
    // The indexes are three apart and so never wrap in the same step: when f goes from 30 to 0, r
    // goes from 27 to 28.
    if (++state.f >= kDegree) {
        state.f = 0;
        ++state.r;
    } else if (++state.r >= kDegree) {
        state.r = 0;
    }
    return result;
}

int32_t discard_rounds() {
    int32_t last = 0;
    for (int i = 0; i < kDiscard; ++i)
        last = draw();
    return last;
}

// All 31 words from getrandom (mixed with the time and the pid when it
// gives fewer); at least one word odd keeps the generator's full period.
int32_t seed_from_system() {
    auto* bytes = reinterpret_cast<unsigned char*>(state.word.data());
    const size_t want = sizeof(int32_t) * kDegree;
    size_t got = 0;
    while (got < want) {
        const ssize_t n = getrandom(bytes + got, want - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // An error other than EINTR ends the loop with a short count, which the mixing below makes
        // up for.
        if (n <= 0) break;
        got += size_t(n);
    }
    if (got < want) {
        uint32_t x = uint32_t(time(nullptr)) ^ (uint32_t(getpid()) << 16);
        for (auto& w : state.word) {
            x = x * 1664525U + 1013904223U;
            w ^= int32_t(x);
        }
    }
    state.word[0] |= 1;
    state.f = kSeparation;
    state.r = 0;
    state.ready = true;
    return discard_rounds();
}

} // namespace

// Computes 16807 * x mod 2^31 - 1 without leaving 32 bits, by splitting x at 127773; 1 gives
// 16807, and that gives 282475249.
int32_t good_rand(int32_t x) {
    const int32_t hi = x / 127773;
    const int32_t lo = x % 127773;
    int32_t next = 16807 * lo - 2836 * hi;
    if (next <= 0) next += 0x7fffffff;
    return next;
}

// The same low 32 bits of seed give the same sequence, from ntp_random and from the C library's
// rand alike.
void ntp_srandom(unsigned long seed) {
    state.word[0] = int32_t(uint32_t(seed));
    for (int i = 1; i < kDegree; ++i)
        state.word[i] = good_rand(state.word[i - 1]);
    state.f = kSeparation;
    state.r = 0;
    state.ready = true;
    srand(unsigned(discard_rounds()));
}

void ntp_srandom_system() {
    srand(unsigned(seed_from_system()));
}

long ntp_random() {
    if (!state.ready) seed_from_system();
    return draw();
}

void init_random() {
    // Clears ready too, so the next ntp_random seeds from the system again.
    state = RandomState{};
}
