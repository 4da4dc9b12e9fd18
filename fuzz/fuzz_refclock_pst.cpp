// The PSTI/Traconex driver's receive function on a bare clock. The first
// octet sets the run: bit 0x80 a poll after every buffer (the line count
// starts over), 0x40 the association at stratum 2, 0x20 its dispersion
// above 1.5 s (each code delivered at once). The rest are the receive
// buffers (see the kit's fuzz_driver.h); the queries go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_pst.h"

namespace {

FixedClock fixed;
int sink_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
    sink_fd = open("/dev/null", O_WRONLY);
    if (sink_fd < 0) __builtin_trap();
}

void check(const pst_unit& up, const refclock_state& pp) {
    if (up.line_count < 0 || up.line_count > 3) __builtin_trap();
    if (up.fill >= static_cast<std::size_t>(BMAX)) __builtin_trap();
    if (pp.lencode < 0 || pp.lencode >= BMAX ||
        std::strlen(pp.a_lastcode) != static_cast<std::size_t>(pp.lencode))
        __builtin_trap();
    if (pp.leap > LEAP_ALARM || pp.dispersion < 0) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(3);
    c.state.io.fd = sink_fd;
    c.state.io.receive = pst_receive;
    pst_begin(&c.assoc);
    c.assoc.stratum = (mode & 0x40) ? 2 : 0;
    c.assoc.dispersion = (mode & 0x20) ? 16.0 : 0.0;
    auto* up = static_cast<pst_unit*>(c.state.driver_unit);
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x80) refclock_pst.poll(0, &c.assoc);
                           check(*up, c.state);
                       });
    delete up;
    c.state.driver_unit = nullptr;
    return 0;
}
