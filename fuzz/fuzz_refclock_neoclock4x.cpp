// The NeoClock4X driver's receive function on a bare clock. The first
// octet sets the run: 0x01 the firmware query (its text read octet by
// octet, a second of the timer after every buffer), else telegrams; 0x02
// flag1, 0x04 flag2, 0x80 a poll before every buffer. The rest are the
// receive buffers (see the kit's fuzz_driver.h). What the driver writes
// goes to /dev/null; the modem lines are a stand-in.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "modem_double.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_neoclock4x.h"

namespace {

FixedClock fixed;
int sink_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
}

void check(const neoclock4x_unit& up, const refclock_state& pp) {
    if (std::memchr(up.firmware, '\0', sizeof up.firmware) == nullptr) __builtin_trap();
    if (up.reader.text().size() > 255) __builtin_trap(); // within its 256-octet buffer
    if (up.serial[6] != '\0' || up.radio_signal[3] != '\0') __builtin_trap();
    if (up.recv_now > 1 || up.attempt > 5) __builtin_trap();
    if (pp.lencode < 0 || pp.lencode >= BMAX) __builtin_trap();
    if (pp.leap > LEAP_ALARM) __builtin_trap();
    if (up.phase == neol_phase::running && up.firmware_tag != 'A') __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock c(44);
    // A refused clock drops it from its record; a bare clock's descriptor
    // stays open, so it is closed here.
    sink_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_fd < 0) __builtin_trap();
    c.state.io.fd = sink_fd;
    c.state.io.receive = neoclock4x_receive;
    c.state.fudge_flags =
        static_cast<uint8_t>(((mode & 0x02) ? CLK_FLAG1 : 0) | ((mode & 0x04) ? CLK_FLAG2 : 0));
    neoclock4x_begin(&c.assoc, 0);
    auto* up = static_cast<neoclock4x_unit*>(c.state.driver_unit);
    if (mode & 0x01) {
        for (int i = 0; i < 4; ++i) { // the settling seconds, then 'V'
            ++current_time;
            refclock_timer(&c.assoc);
        }
    } else {
        up->phase = neol_phase::running;
        up->firmware_tag = 'A';
        c.state.action = nullptr;
    }
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           if (mode & 0x80) refclock_neoclock4x.poll(0, &c.assoc);
                           rckit::inject(&c.assoc, chunk, when);
                           ++current_time;
                           refclock_timer(&c.assoc);
                           check(*up, c.state);
                       });
    close(sink_fd);
    delete up;
    c.state.driver_unit = nullptr;
    current_time = 0;
    return 0;
}
