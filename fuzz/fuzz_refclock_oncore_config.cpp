// The Oncore driver's configuration file: any text, as the file holds it,
// read into a fresh unit record; the values it leaves stay in range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "harness.h"
#include "refclock/oncore/oncore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rckit::recorders rec;
    rckit::bare_clock c(30);
    oncore_unit up;
    oncore_init_unit(&up, 0, &c.assoc);
    oncore_parse_config(&up, {reinterpret_cast<const char*>(data), size}, "/etc/ntp/ntp.oncore.0");
    if (up.init_mode > 4) __builtin_trap();
    if (up.cable_delay > 999999 || up.pps_offset < 0 || up.pps_offset > 999999999) __builtin_trap();
    if (up.mask_angle != 0xff && up.mask_angle > 89) __builtin_trap();
    if (up.chan_config != -1 && up.chan_config != 6 && up.chan_config != 8 && up.chan_config != 12)
        __builtin_trap();
    if (std::memchr(up.status_path, '\0', sizeof up.status_path) == nullptr) __builtin_trap();
    return 0;
}
