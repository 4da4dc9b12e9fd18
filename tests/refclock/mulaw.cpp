// G.711 mu-law: a sign bit, a 3-bit segment and a 4-bit step, inverted.
#include "mulaw.h"

#include <algorithm>
#include <cmath>

namespace rckit {

namespace {

constexpr int kBias = 0x84; // moves every segment's start to a power of two
constexpr int kClip = 32635;

} // namespace

uint8_t mulaw_encode(int16_t linear) {
    int v = linear;
    const int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    if (v > kClip) v = kClip;
    v += kBias;
    int segment = 7;
    for (int mask = 0x4000; (v & mask) == 0 && segment > 0; mask >>= 1)
        --segment;
    const int step = (v >> (segment + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | segment << 4 | step));
}

int16_t mulaw_decode(uint8_t code) {
    const int u = ~code & 0xff;
    const int segment = (u >> 4) & 0x07;
    const int magnitude = (((u & 0x0f) << 3) + kBias) << segment;
    return static_cast<int16_t>((u & 0x80) != 0 ? kBias - magnitude : magnitude - kBias);
}

uint8_t mulaw_encode_sample(double v) {
    return mulaw_encode(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
}

} // namespace rckit
