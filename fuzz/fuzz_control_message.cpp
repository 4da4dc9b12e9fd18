// Any datagram as a control message: the framing must stay inside the
// datagram, and a header written back must read as the same header.
#include <array>
#include <cstdint>
#include <cstring>

#include "quor/control_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> d(data, size);
    const ctl_frame_result r = ctl_frame_parse(d);
    if (r.error == ctl_frame_error::too_short) {
        if (size >= CTL_HEADER_LEN) __builtin_trap();
        return 0;
    }
    std::array<std::uint8_t, CTL_HEADER_LEN> out{};
    ctl_header_build(r.frame.header, out);
    if (std::memcmp(out.data(), data, CTL_HEADER_LEN) != 0) __builtin_trap();
    const auto again = ctl_header_parse(out);
    if (!again || std::memcmp(&*again, &r.frame.header, sizeof *again) != 0) __builtin_trap();
    if (r.error != ctl_frame_error::none) return 0;
    const auto end = d.data() + d.size();
    if (r.frame.data.data() + r.frame.data.size() > end) __builtin_trap();
    if (!r.frame.mac.empty() && r.frame.mac.data() + r.frame.mac.size() != end) __builtin_trap();
    return 0;
}
