// The TrueTime driver's receive function on a bare clock, from any state
// of its identification and any kind. The first octet sets the run: its
// value modulo 66 the state (modulo 11) and the kind (divided by 11); 0x80
// of the second octet a poll after every buffer, 0x40 flag1 (listen
// only). The rest are the receive buffers (see the kit's fuzz_driver.h),
// each followed by a second of the daemon's timer, which sends what a wait
// held back. What the driver writes goes to /dev/null; the debug file
// (flag2) is never asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_true.h"
#include "refclock_fuzz.h"

namespace {

void check(const true_unit& up, const refclock_state& pp) {
    const int state = static_cast<int>(up.state), kind = static_cast<int>(up.clock_kind);
    if (state < 0 || state > static_cast<int>(true_state::Auto)) __builtin_trap();
    if (kind < 0 || kind > static_cast<int>(true_kind::tl3)) __builtin_trap();
    if (up.poll_countdown > 2 || up.station_east > 1 || up.polled > 1) __builtin_trap();
    if (up.debug_file) __builtin_trap();
    refclock_fuzz::check_lastcode(pp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up();
    if (size < 2) return 0;
    const int start = data[0] % 66;
    const uint8_t mode = data[1];
    rckit::recorders rec;
    rckit::bare_clock c(5);
    c.state.io.fd = sink_fd;
    c.state.io.receive = true_receive;
    c.state.fudge_flags = (mode & 0x40) ? CLK_FLAG1 : 0;
    true_begin(&c.assoc, 0);
    auto* up = static_cast<true_unit*>(c.state.driver_unit);
    up->state = static_cast<true_state>(start % 11);
    up->clock_kind = static_cast<true_kind>(start / 11);

    rckit::fuzz_chunks(std::span(data + 2, size - 2),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x80) refclock_true.poll(0, &c.assoc);
                           ++current_time;
                           refclock_timer(&c.assoc);
                           check(*up, c.state);
                       });
    delete up;
    c.state.driver_unit = nullptr;
    current_time = 0;
    return 0;
}
