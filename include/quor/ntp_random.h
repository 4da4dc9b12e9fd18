// The suite's pseudo-random generator: additive lagged Fibonacci of degree
// 31, separation 3, seeded through the Park-Miller minimal standard
// generator. A process that draws before seeding, or that seeds with
// ntp_srandom_system, gets a state filled from the system's random source,
// so its values (nonces, key lists) cannot be predicted; ntp_srandom gives a
// reproducible sequence.
#pragma once

#include <cstdint>

// Seeds the generator (the seed is kept as a signed 32-bit word) and the C
// library's rand with the last value drawn while seeding.
void ntp_srandom(unsigned long seed);
// Seeds all 31 state words from the system's random source, and rand with
// the last value drawn while seeding. A 32-bit seed taken from the clock
// would let anyone who knows the start time replay the sequence.
void ntp_srandom_system();
// Next value, uniform in 0 .. 2^31-1.
long ntp_random();

// x * 16807 mod (2^31 - 1) by Schrage's method; 0 gives 2147483647.
int32_t good_rand(int32_t x);

// Back to the unseeded state (tests; a new process starts this way).
void init_random();
