// Lines from a dumb clock: the input is the receive buffers the device
// gave (each a line), in the local time of a zone with daylight saving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/refclock_dumbclock.h"

namespace {

FixedClock fixed;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    set_clock_iface(&fixed);
    init_systime();
    sys_precision = -20;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    rckit::recorders rec;
    rckit::bare_clock c(33, 0);
    dumbclock_unit u{};
    const time_t now = clock_time();
    localtime_r(&now, &u.date);
    c.state.driver_unit = &u;
    c.state.io.receive = dumbclock_receive;
    rckit::fuzz_receive(&c.assoc, {data, size});
    // The date carried forward stays within a day of the clock.
    const time_t date = mktime(&u.date);
    if (date < now - 2 * 86400 || date > now + 2 * 86400) __builtin_trap();
    return 0;
}
