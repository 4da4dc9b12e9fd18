// Random numbers from the C library's generator.
#pragma once

#include <cstdint>

void isc_random_seed(uint32_t seed);
void isc_random_get(uint32_t* val);
// max less a random value below jitter; max itself for a jitter of 0.
uint32_t isc_random_jitter(uint32_t max, uint32_t jitter);
