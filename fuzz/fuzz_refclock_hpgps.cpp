// The HP 58503A driver's receive function on a bare clock. The first
// octet sets the run: its low five bits the screen lines still wanted
// (0: none pending, up to 22), 0x20 flag4 (a screen after each accepted
// code), 0x40 a poll after every buffer, 0x80 a time zone of +1,0 first.
// The rest are the receive buffers (see the kit's fuzz_driver.h). What
// the driver writes goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_hpgps.h"
#include "refclock_fuzz.h"

namespace {

void check(const hpgps_unit& up, const refclock_state& pp) {
    if (up.screen_end >= HPGPS_SCREEN || up.screen[up.screen_end] != '\0') __builtin_trap();
    if (std::strlen(up.screen) != up.screen_end) __builtin_trap();
    if (up.screen_lines < 0 || up.screen_lines > HPGPS_SCREEN_LINES) __builtin_trap();
    if (up.poll_countdown < 0 || up.poll_countdown > 2) __builtin_trap();
    if (up.tz_hour < -12 || up.tz_hour > 13 || up.tz_minute < -59 || up.tz_minute > 59)
        __builtin_trap();
    refclock_fuzz::check_lastcode(pp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(26);
    c.state.io.fd = sink_fd;
    c.state.io.receive = hpgps_receive;
    c.state.fudge_flags = (mode & 0x20) ? CLK_FLAG4 : 0;
    hpgps_begin(&c.assoc);
    auto* up = static_cast<hpgps_unit*>(c.state.driver_unit);
    up->screen_lines = std::min(mode & 0x1F, HPGPS_SCREEN_LINES);
    if (mode & 0x80) {
        up->tz_hour = 1;
        up->tz_minute = 0;
    }
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x40) refclock_hpgps.poll(0, &c.assoc);
                           check(*up, c.state);
                       });
    delete up;
    c.state.driver_unit = nullptr;
    return 0;
}
