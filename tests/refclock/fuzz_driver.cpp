// Cutting a fuzz input into the receive buffers of a clock device.
#include "fuzz_driver.h"

#include <algorithm>

#include "harness.h"

namespace rckit {

void fuzz_chunks(std::span<const uint8_t> input,
                 const std::function<void(std::span<const uint8_t>, lfp)>& each) {
    lfp when = ntp_stamp(FUZZ_START_UNIX);
    constexpr lfp quarter{0, 0x40000000};
    while (!input.empty()) {
        // The length octet is capped at what follows it, so 03 41 42 gives the two octets 41 42,
        // and a lone last octet gives an empty chunk.
        const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
        each(input.subspan(1, n), when);
        // Drops at least the length octet, so the loop ends even on zero lengths.
        input = input.subspan(1 + n);
        lfp_add(when, quarter);
    }
}

int fuzz_receive(peer* p, std::span<const uint8_t> input) {
    fuzz_chunks(input, [p](std::span<const uint8_t> chunk, lfp when) { inject(p, chunk, when); });
    return 0;
}

} // namespace rckit
