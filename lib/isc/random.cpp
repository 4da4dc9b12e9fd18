// Random numbers: rand() seeded once from the time and the process id.
#include <isc/random.h>

#include <isc/assertions.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

bool seeded = false;

void initialize() {
    if (seeded) {
        return;
    }
    seeded = true;
    auto pid = static_cast<unsigned int>(getpid());
    pid = ((pid << 16) & 0xffff0000U) | ((pid >> 16) & 0xffffU);
    srand(static_cast<unsigned int>(time(nullptr)) ^ pid);
}

// Bits 4 and up of rand() are the better ones.
uint32_t bits(int width) {
    return (static_cast<uint32_t>(rand()) >> 4) & ((1U << width) - 1);
}

} // namespace

void isc_random_seed(uint32_t seed) {
    initialize();
    srand(seed);
}

void isc_random_get(uint32_t* val) {
    REQUIRE(val != 0);
    initialize();
    uint32_t low = bits(11);
    uint32_t middle = bits(11);
    uint32_t high = bits(10);
    *val = low | middle << 11 | high << 22;
}

uint32_t isc_random_jitter(uint32_t max, uint32_t jitter) {
    REQUIRE(jitter < max || (jitter == 0 && max == 0));
    if (jitter == 0) {
        return max;
    }
    uint32_t rnd;
    isc_random_get(&rnd);
    return max - rnd % jitter;
}
