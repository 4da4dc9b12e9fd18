// Answers of a Heath clock to a poll: the input is the receive buffers
// the device gave (each a line); the poll's time stamp is the fixed
// clock's, and a poll follows the last.
#include <cstddef>
#include <cstdint>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "modem_double.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/refclock_heath.h"

namespace {

FixedClock fixed;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
    sys_precision = -20;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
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
