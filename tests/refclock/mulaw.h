// G.711 mu-law, for the audio tests: linear 16-bit samples to the octets
// an audio driver reads, and back.
#pragma once

#include <cstdint>

namespace rckit {

uint8_t mulaw_encode(int16_t linear);
int16_t mulaw_decode(uint8_t code);
// A generator's sample, rounded and limited to 16 bits, as mu-law.
uint8_t mulaw_encode_sample(double v);

} // namespace rckit
