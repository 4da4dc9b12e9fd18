// Lines from an Ultralink receiver: the input is the receive buffers the
// device gave (each a line, as canonical input gives them); a poll follows
// the last.
#include <cstddef>
#include <cstdint>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_ulink.h"
#include "refclock_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz_setup();
    rckit::recorders rec;
    rckit::bare_clock c(34, 0);
    ulink_unit u{};
    c.state.driver_unit = &u;
    c.state.io.receive = ulink_receive;
    rckit::fuzz_chunks({data, size}, [&](std::span<const uint8_t> chunk, lfp when) {
        rckit::inject(&c.assoc, chunk, when);
        if (c.state.leap > LEAP_ALARM) __builtin_trap();
        if (!(c.state.dispersion >= 0.0 && c.state.dispersion <= 16.0)) __builtin_trap();
        if (c.state.lencode < 0 || c.state.lencode >= BMAX) __builtin_trap();
    });
    ulink_poll(0, &c.assoc);
    return 0;
}
