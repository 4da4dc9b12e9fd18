// The Rockwell Jupiter driver's receive function on a bare clock, after
// its configuration. The first octet sets the run: 0x02 the moving
// platform (flag2), 0x04 the clear edge (flag3, refused), 0x08 a poll after
// every buffer, 0x10 no PPS handle, bits 5-7 the early limit in eighths of
// a second. The rest are the receive buffers (see the kit's
// fuzz_driver.h); before each a new PPS edge is written, a quarter second
// apart, so that time marks pair with edges.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_driver.h"
#include "harness.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_jupiter.h"
#include "refclock/refclock_pps.h"
#include "refclock_fuzz.h"

namespace {

using refclock_fuzz::write_edge;

// Once per process: the PPS handle on the edge file.
pps_handle_t pps_handle() {
    static const pps_handle_t handle = [] {
        pps_handle_t h = nullptr;
        write_edge(0, 0, 0);
        if (time_pps_create(refclock_fuzz::edge_file(), &h) != 0) __builtin_trap();
        return h;
    }();
    return handle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up(); // what the driver writes to the receiver
    const pps_handle_t handle = pps_handle();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(31);
    jupiterunit up{};
    up.peer = &c.assoc;
    up.pps_handle = (mode & 0x10) ? nullptr : handle;
    up.capture_assert = 1;
    up.pps_params.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
    c.state.io.fd = sink_fd;
    c.state.io.receive = jupiter_receive;
    c.state.driver_unit = &up;
    c.state.fudge_flags = mode & (CLK_FLAG2 | CLK_FLAG3);
    c.state.fudgetime2 = (mode >> 5) / 8.0;
    write_edge(0, 0, 0);
    jupiter_config(&up);
    refclock_jupiter.control(0, nullptr, nullptr, &c.assoc);

    uint32_t sequence = 0;
    rckit::fuzz_chunks(std::span(data + 1, size - 1), [&](std::span<const uint8_t> chunk,
                                                          lfp when) {
        ++sequence;
        write_edge(sequence, rckit::FUZZ_START_UNIX + sequence / 4, 250000000L * (sequence % 4));
        rckit::inject(&c.assoc, chunk, when);
        if (mode & 0x08) refclock_jupiter.poll(0, &c.assoc);
        if (up.stream_len < 0 || up.stream_len > JUPITER_STREAM) __builtin_trap();
        if (c.state.ring_put < 0 || c.state.ring_put >= MAXSTAGE) __builtin_trap();
    });
    // A change of the moving flag reconfigures whatever came before.
    c.state.fudge_flags ^= CLK_FLAG2;
    refclock_jupiter.control(0, nullptr, nullptr, &c.assoc);
    if (up.stream_len != 0 || up.time_mark != 0) __builtin_trap();
    c.state.driver_unit = nullptr;
    return 0;
}
