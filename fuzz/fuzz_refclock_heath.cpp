// Answers of a Heath clock to a poll: the input is the receive buffers
// the device gave (each a line); the poll's time stamp is the fixed
// clock's, and a poll follows the last.
#include <cstddef>
#include <cstdint>

#include "fuzz_driver.h"
#include "harness.h"
#include "modem_double.h"
#include "quor/systime.h"
#include "refclock/refclock_heath.h"
#include "refclock_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz_setup();
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock c(19, 0);
    c.state.io.receive = heath_receive;
    get_systime(&c.state.last_rec);
    rckit::fuzz_receive(&c.assoc, {data, size});
    if (c.state.ring_put != c.state.ring_get && (c.state.day < 1 || c.state.day > 366))
        __builtin_trap();
    heath_poll(0, &c.assoc);
    return 0;
}
