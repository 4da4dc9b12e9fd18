// Clock device input as the drivers take it: the first octet is the size
// of the driver's line buffer, the rest the receive buffers a device gave
// (each a length octet and that many octets, see the kit's fuzz_driver.h),
// each taken as a line and as raw octets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_driver.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_lines.h"

namespace {

recvbuf rb;

void take(std::span<const uint8_t> chunk, lfp when, std::span<char> line) {
    std::memcpy(rb.recv_buffer, chunk.data(), chunk.size());
    rb.recv_length = static_cast<int>(chunk.size());
    rb.recv_time = when;
    lfp got{};
    const int n = refclock_gtlin(&rb, line, &got);
    if (n < 0 || (!line.empty() && static_cast<std::size_t>(n) >= line.size())) __builtin_trap();
    if (n > 0) {
        if (line[static_cast<std::size_t>(n)] != '\0') __builtin_trap();
        for (int i = 0; i < n; ++i)
            if (line[static_cast<std::size_t>(i)] < 0x20 ||
                line[static_cast<std::size_t>(i)] > 0x7e)
                __builtin_trap();
    }
    const int m = refclock_gtraw(&rb, line, &got);
    if (m < 0 || (!line.empty() && static_cast<std::size_t>(m) >= line.size())) __builtin_trap();
    if (m > 0 && std::memcmp(line.data(), chunk.data(), static_cast<std::size_t>(m)) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The driver's buffer, exactly as large as it says: ASan sees any write past it.
    std::vector<char> line(data[0]);
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) { take(chunk, when, line); });
    return 0;
}
