// Interface addresses given as text (command line, configuration) and
// routing notices read from the kernel: neither may crash or read past
// its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ntp_io.h"
#include "quor/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        routing_buffer_wants_rescan(rest);
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    sockaddr_u addr;
    for (uint16_t af : {uint16_t(AF_UNSPEC), uint16_t(AF_INET), uint16_t(AF_INET6)})
        is_ip_address(text.c_str(), af, &addr);
    return 0;
}
