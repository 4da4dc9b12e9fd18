// The hopf serial driver's receive function on a bare clock. The first
// octet sets the run: bit 0 flag1 (quartz accepted), bit 1 a poll before
// every buffer (else one poll first). The rest are the receive buffers
// (the kit's fuzz_driver.h).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_hopfser.h"
#include "refclock_fuzz.h"

namespace {

void check(const refclock_state& pp) {
    refclock_fuzz::check_lastcode(pp);
    if (pp.lencode > 0 && (pp.day < 0 || pp.day > 366)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(38);
    hopfser_unit up{};
    c.state.fudge_flags = (mode & 0x01) ? CLK_FLAG1 : 0;
    c.state.io.receive = hopfserial_receive;
    c.state.driver_unit = &up;
    refclock_hopfser.poll(0, &c.assoc);

    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           if (mode & 0x02) refclock_hopfser.poll(0, &c.assoc);
                           rckit::inject(&c.assoc, chunk, when);
                           check(c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
