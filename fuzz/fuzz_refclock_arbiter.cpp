// The Arbiter 1088 driver's receive function on a bare clock, a poll made
// first. The first octet sets the run: bit 0 mode 1, bit 1 the position
// queries (flag4), bit 2 a poll after every buffer, bits 4-5 the step the
// lines start at (0 the poll's replies, 1 the first broadcast line, 2 and
// 3 the time codes after it), bits 6-7 the quality of the last TQ reply
// ('0', '9', 'F', '?'). The rest are the receive buffers (the kit's
// fuzz_driver.h); what the driver writes goes to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_arbiter.h"
#include "refclock/refclock_drivers.h"
#include "refclock_fuzz.h"

namespace {

void check(const arb_unit& up, const refclock_state& pp) {
    if (std::strlen(up.status) >= ARB_STATUS || std::strlen(up.position) >= ARB_POSITION)
        __builtin_trap();
    refclock_fuzz::check_lastcode(pp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(11);
    arb_unit up{};
    c.assoc.ttl = mode & 0x01;
    c.state.fudge_flags = (mode & 0x02) ? CLK_FLAG4 : 0;
    c.state.io.fd = sink_fd;
    c.state.io.receive = arb_receive;
    c.state.driver_unit = &up;
    refclock_arbiter.poll(0, &c.assoc);
    up.line_count = (mode >> 4) & 0x03;
    static constexpr char qualities[] = {'0', '9', 'F', '?'};
    up.quality = qualities[mode >> 6];

    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x04) refclock_arbiter.poll(0, &c.assoc);
                           check(up, c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
