// Arbitrary contents of the shared-memory time segment, looked at by the
// shared-memory clock once and then polled. The first octet picks the
// unit kind (bit 0: a segment any local user may write) and the fudge
// flags (bits 4-7); the rest fills the segment, zeros after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_shm.h"
#include "refclock_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz::set_up_precise();
    if (size == 0) return 0;
    rckit::recorders rec;
    rckit::bare_clock c(28, 2);
    alignas(64) shm_segment seg{};
    std::memcpy(&seg, data + 1, std::min(size - 1, sizeof seg));
    shmunit unit{};
    unit.segment = &seg;
    unit.foreign = (data[0] & 1) != 0;
    c.state.driver_unit = &unit;
    c.state.fudge_flags = static_cast<uint8_t>(data[0] >> 4);

    const int taken = shm_peek(2, &c.assoc);
    // Whatever the segment said, what the daemon keeps is in range.
    if (taken) {
        if (c.state.leap > 3 || c.assoc.precision > 0 || c.assoc.precision < -30) __builtin_trap();
        if (seg.valid != 0) __builtin_trap();
    }
    if (std::memchr(c.state.a_lastcode, '\0', sizeof c.state.a_lastcode) == nullptr)
        __builtin_trap();
    refclock_shm.poll(2, &c.assoc);
    return 0;
}
