// The JJY driver's receive function on a bare clock, for every receiver
// model. The first octet sets the run: its value modulo 5 the model (1 to
// 5), 0x40 the LT2000's one-shot mode, 0x80 flag1 (the Tristate models
// start at their first command). The rest are the receive buffers (see the
// kit's fuzz_driver.h); a poll comes before the first and after every
// fourth. The printable rendering of the input is made at every output
// size from 0 to 64. What the driver writes goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_jjy.h"

namespace {

FixedClock fixed;
int sink_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
    sink_fd = open("/dev/null", O_WRONLY);
    if (sink_fd < 0) __builtin_trap();
}

void check(const jjy_unit& up, const refclock_state& pp) {
    if (up.char_count < 0 || up.char_count > JJY_RAW_CHARS) __builtin_trap();
    if (up.line_flags != 0 && std::strlen(up.raw_buf) > JJY_RAW_CHARS) __builtin_trap();
    if (up.command_row < -1 || up.command_row > 4) __builtin_trap();
    if (up.poll_pending > 1 || up.line_error > 1 || up.linecount < 0) __builtin_trap();
    if (pp.lencode < 0 || pp.lencode >= BMAX) __builtin_trap();
}

void render_at_every_size(std::string_view text) {
    char out[65];
    for (std::size_t size = 0; size <= 64; ++size) {
        std::memset(out, 0x55, sizeof out);
        printableString(std::span(out, size), text);
        if (out[size] != 0x55) __builtin_trap(); // never beyond its buffer
        if (size > 0 && std::memchr(out, '\0', size) == nullptr) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const uint8_t run = data[0];
    const auto model = static_cast<uint8_t>(run % 5 + 1);
    render_at_every_size({reinterpret_cast<const char*>(data) + 1, size - 1});

    rckit::recorders rec;
    rckit::bare_clock c(40);
    c.state.io.fd = sink_fd;
    c.state.io.receive = jjy_receive;
    c.state.fudge_flags = (run & 0x80) ? CLK_FLAG1 : 0;
    jjy_unit* up = jjy_begin(&c.assoc, model);
    if (model == JJY_ECHOKEISOKUKI_LT2000 && (run & 0x40)) {
        up->lt2000_mode = 1;
        up->chars_expected[0] = 15;
    }
    refclock_jjy.poll(0, &c.assoc);
    int n = 0;
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           check(*up, c.state);
                           if (++n % 4 == 0) refclock_jjy.poll(0, &c.assoc);
                       });
    delete up;
    c.state.driver_unit = nullptr;
    return 0;
}
