// Lines from a dumb clock: the input is the receive buffers the device
// gave (each a line), in the local time of a zone with daylight saving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_dumbclock.h"
#include "refclock_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz_setup("Europe/Berlin");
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
