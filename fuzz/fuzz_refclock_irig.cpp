// The IRIG audio driver on a bare clock. The first octet sets the run:
// 0x01 symbols instead of audio, 0x02, 0x04, 0x08 the fudge flags flag2,
// flag3, flag4, 0x10 the time constant held at 10 (so that a frame may
// reach the sample filter), 0x20 a poll after every buffer. Audio is the
// receive buffers of the kit's fuzz_driver.h, each octet a mu-law sample;
// symbols are octets taken modulo 3 (0, 1, position identifier) straight
// into the frame step, each a hundredth of a second after the last, so the
// code text and its scan are reached at once.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/audio.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_irig.h"

namespace {

FixedClock fixed;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
}

void check(const irig_decoder& up, const refclock_state& pp) {
    if (pp.lencode < 0 || pp.lencode >= BMAX ||
        std::strlen(pp.a_lastcode) != static_cast<std::size_t>(pp.lencode))
        __builtin_trap();
    if (up.code_text[IRIG_CODE_DIGITS] != '\0') __builtin_trap();
    if (up.text_index < 0 || up.text_index > IRIG_CODE_DIGITS) __builtin_trap();
    if (up.frame_count < 0 || up.frame_count > 99) __builtin_trap();
    if (up.time_constant < IRIG_TC_MIN || up.time_constant > IRIG_TC_MAX) __builtin_trap();
    if (up.baud_phase < 0 || up.baud_phase >= IRIG_BAUD_CELLS) __builtin_trap();
    if (up.decimation != 1 && up.decimation != 10) __builtin_trap();
    if (up.gain < 0 || up.gain > 255) __builtin_trap();
    if (!(up.vfo_freq >= -2.0 && up.vfo_freq <= 2.0)) __builtin_trap();
    if (pp.ring_put < 0 || pp.ring_put >= MAXSTAGE || pp.ring_get < 0 || pp.ring_get >= MAXSTAGE)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(6);
    init_audio();
    static irig_decoder up; // large: kept off the stack
    irig_reset(&up);
    c.state.io.receive = irig_receive;
    c.state.driver_unit = &up;
    c.state.fudge_flags =
        static_cast<uint8_t>(((mode & 0x02) ? CLK_FLAG2 : 0) | ((mode & 0x04) ? CLK_FLAG3 : 0) |
                             ((mode & 0x08) ? CLK_FLAG4 : 0));
    const bool hold_tc = (mode & 0x10) != 0;
    const auto after = [&] {
        if (hold_tc) up.time_constant = IRIG_TC_MAX;
        if (mode & 0x20) refclock_irig.poll(0, &c.assoc);
        check(up, c.state);
    };
    if (mode & 0x01) {
        lfp at = rckit::ntp_stamp(rckit::FUZZ_START_UNIX);
        const lfp baud = lfp_from_double(0.01);
        for (std::size_t i = 1; i < size; ++i) {
            after();
            up.prev_baud_stamp = up.baud_stamp;
            up.baud_stamp = at;
            lfp_add(at, baud);
            irig_decode(&c.assoc, data[i] % 3);
        }
        after();
    } else {
        rckit::fuzz_chunks(std::span(data + 1, size - 1),
                           [&](std::span<const uint8_t> chunk, lfp when) {
                               rckit::inject(&c.assoc, chunk, when);
                               after();
                           });
    }
    refclock_irig.poll(0, &c.assoc);
    check(up, c.state);
    c.state.driver_unit = nullptr;
    return 0;
}
