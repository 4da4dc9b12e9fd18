// Lines from a Chrono-log: the input is the receive buffers the device
// gave (each a line), in the local time of a zone with daylight saving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_chronolog.h"
#include "refclock_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz_setup("Europe/Berlin");
    rckit::recorders rec;
    rckit::bare_clock c(32, 0);
    chronolog_unit u{};
    c.state.driver_unit = &u;
    c.state.io.receive = chronolog_receive;
    rckit::fuzz_receive(&c.assoc, {data, size});
    if (u.have_date && (u.date_month < 1 || u.date_month > 12 || u.date_day < 1 ||
                        u.date_day > 31 || u.date_year < 69 || u.date_year > 168))
        __builtin_trap();
    return 0;
}
