// The CHU driver's modem path on a bare clock: every octet of a buffer a
// character. The first octet sets the run (refclock_chu_fuzz.h; 0x10 a
// poll after every buffer); the rest is the receive buffers of the kit's
// fuzz_driver.h, a quarter second apart, and after every fourth the
// once-a-second step, so that a minute of bursts is 240 buffers.
#include <cstddef>
#include <cstdint>

#include "refclock_chu_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    refclock_fuzz::set_up_clock();
    chu_fuzz::run r(data[0], -1);
    r.buffers(std::span(data + 1, size - 1), (data[0] & 0x10) != 0, false);
    return 0;
}
