// Lines from a Leitch master clock, in any state of its exchange: the
// first octet picks the state the exchange is in (its value mod 5) and
// whether a poll comes between buffers (bit 7); the rest are the receive
// buffers the device gave.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_leitch.h"
#include "refclock_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz::set_up_precise();
    const int null_fd = refclock_fuzz::sink(); // the driver's commands go here
    if (size == 0) return 0;
    rckit::recorders rec;
    rckit::bare_clock c(13, 0);
    leitch_init();
    leitch_unit* u = &leitch::leitchunits[0];
    u->peer = &c.assoc;
    u->fudge_ms = 15;
    u->io.fd = null_fd;
    u->state = static_cast<int16_t>(data[0] % 5);
    const bool polls = (data[0] & 0x80) != 0;
    c.state.driver_unit = u;
    c.state.io.receive = leitch_receive;
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (u->state < LEITCH_IDLE || u->state > LEITCH_TIME3) __builtin_trap();
                           if (polls) leitch_poll(0, &c.assoc);
                       });
    u->io.fd = -1;
    return 0;
}
