// The Forum Graphic driver's receive function on a bare clock. The first
// octet sets the run: bit 0 the first answer still to be skipped, bits 4-7
// the decodes of 10:10 so far (0 to 15; above 10 the shifted layout is
// possible), bit 1 a poll after every buffer. The rest are the receive
// buffers (the kit's fuzz_driver.h); what the driver writes goes to
// /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_fg.h"
#include "refclock_fuzz.h"

namespace {

void check(const refclock_state& pp) {
    refclock_fuzz::check_lastcode(pp);
    if (pp.nsec < 0 || pp.nsec >= 1000000000) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(37);
    fg_unit up{};
    up.answers = (mode & 0x01) ? 0 : 1;
    up.odd_hour_count = mode >> 4;
    c.state.io.fd = sink_fd;
    c.state.io.receive = fg_receive;
    c.state.driver_unit = &up;

    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x02) refclock_fg.poll(0, &c.assoc);
                           check(c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
