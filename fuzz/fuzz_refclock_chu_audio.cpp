// The CHU driver's audio path on a bare clock. The first octet sets the
// run (refclock_chu_fuzz.h; 0x10 a poll after every buffer); the rest is
// the receive buffers of the kit's fuzz_driver.h, each octet a mu-law
// sample, stamped as 8000 samples a second, and after each second's
// samples the once-a-second step.
#include <cstddef>
#include <cstdint>

#include "refclock_chu_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    refclock_fuzz::set_up_clock();
    chu_fuzz::run r(data[0], 99); // any descriptor: the audio path
    r.buffers(std::span(data + 1, size - 1), (data[0] & 0x10) != 0, true);
    return 0;
}
