// The Austron 2201A driver's receive function on a bare clock, a poll made
// first. The first octet sets the run: bits 0-3 the answer lines pending
// (0 to 15), bit 4 flag2 (stamped as read), bit 5 flag4 (the statistics
// commands), bit 6 a poll after every buffer, bit 7 a statistics line
// already near full. The rest are the receive buffers (the kit's
// fuzz_driver.h); what the driver writes goes to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_as2201.h"
#include "refclock/refclock_drivers.h"
#include "refclock_fuzz.h"

namespace {

void check(const as2201_unit& up, const refclock_state& pp) {
    if (up.stats_end > AS2201_STATS_ROOM || std::strlen(up.stats) != up.stats_end) __builtin_trap();
    if (up.command_index < 0 || up.command_index >= AS2201_COMMANDS) __builtin_trap();
    if (up.lines_left < 0 || up.lines_left > 15) __builtin_trap();
    refclock_fuzz::check_lastcode(pp, false); // an empty line keeps the text before
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(10);
    as2201_unit up{};
    c.state.fudge_flags =
        static_cast<uint8_t>(((mode & 0x10) ? CLK_FLAG2 : 0) | ((mode & 0x20) ? CLK_FLAG4 : 0));
    c.state.io.fd = sink_fd;
    c.state.io.receive = as2201_receive;
    c.state.driver_unit = &up;
    refclock_as2201.poll(0, &c.assoc);
    up.lines_left = mode & 0x0F;
    if (mode & 0x80) {
        std::memset(up.stats, 's', AS2201_STATS_ROOM - 5);
        up.stats_end = AS2201_STATS_ROOM - 5;
        up.stats[up.stats_end] = '\0';
    }

    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x40) refclock_as2201.poll(0, &c.assoc);
                           check(up, c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
