// The Zyfer GPStarplus driver's receive function on a bare clock. The
// first octet sets the run: bit 0 a poll first, bit 1 a poll after every
// buffer, bits 4-7 characters already gathered (0 to 15, from a message
// begun). The rest are the receive buffers (the kit's fuzz_driver.h).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_zyfer.h"
#include "refclock_fuzz.h"

namespace {

void check(const refclock_state& pp) {
    // A start over keeps the last message's text until the next one begins.
    refclock_fuzz::check_lastcode(pp, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(42);
    zyfer_unit up{};
    up.poll_countdown = 2;
    c.state.io.receive = zyfer_receive;
    c.state.driver_unit = &up;
    if (mode & 0x01) refclock_zyfer.poll(0, &c.assoc);
    static constexpr char begun[] = "!TIME,2027,015,08,00,01,2,4,1";
    c.state.lencode = mode >> 4;
    std::memcpy(c.state.a_lastcode, begun, static_cast<std::size_t>(c.state.lencode));
    c.state.a_lastcode[c.state.lencode] = '\0';

    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x02) refclock_zyfer.poll(0, &c.assoc);
                           check(c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
