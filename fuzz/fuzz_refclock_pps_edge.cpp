// The text of a PPS edge file (a device that is a regular file, or the
// edge file of a pty in tests).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "refclock/pps_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto e = parse_pps_edge(std::string_view(reinterpret_cast<const char*>(data), size));
    if (e && (e->nsec < 0 || e->nsec > 999999999)) __builtin_trap();
    return 0;
}
