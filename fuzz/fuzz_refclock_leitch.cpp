// Lines from a Leitch master clock, in any state of its exchange: the
// first octet picks the state the exchange is in (its value mod 5) and
// whether a poll comes between buffers (bit 7); the rest are the receive
// buffers the device gave.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_leitch.h"
#include "refclock_fuzz_setup.h"

namespace {

int null_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    refclock_fuzz_setup();
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC); // the driver's commands go here
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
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
