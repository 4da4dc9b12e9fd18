// The telephone time service driver's receive function on a bare clock.
// The first octet sets the call: bits 0-1 the state (idle, waiting for
// "OK", for "CONNECT", receiving codes), bits 2-6 the codes already taken
// (20 and more: the next line ends the call). The rest are the receive
// buffers (see the kit's fuzz_driver.h). One number is configured; the
// clock has no device, so nothing is written.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "modem_double.h"
#include "ntp_config.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/refclock_acts.h"
#include "refclock/refclock_drivers.h"

namespace {

FixedClock fixed;
char number[] = "5551234";

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
    sys_phone[0] = number;
}

void check(const acts_unit& up, const refclock_state& pp) {
    if (up.line_len >= LINE) __builtin_trap();
    if (up.state < S_IDLE || up.state > S_MSG) __builtin_trap();
    if (up.code_count < 0 || up.code_count > MAXCODE + 31) __builtin_trap();
    if (pp.lencode < 0 || pp.lencode >= BMAX ||
        std::strlen(pp.a_lastcode) != static_cast<std::size_t>(pp.lencode))
        __builtin_trap();
    for (int i = 0; i < pp.lencode; ++i)
        if (pp.a_lastcode[i] < 0x20 || pp.a_lastcode[i] > 0x7E) __builtin_trap();
    if (pp.leap > LEAP_ALARM) __builtin_trap();
    if (pp.nsec < 0 || pp.nsec >= 1000000000) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock c(18);
    acts_unit up{};
    up.state = data[0] & 0x03;
    up.code_count = (data[0] >> 2) & 0x1F;
    up.timer = 60;
    up.setup = def_modem_setup;
    c.state.io.receive = acts_receive;
    c.state.driver_unit = &up;
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           check(up, c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
