// Replies of an Arcron radio clock: the first octet picks the mode (0 to
// 3) and the fudge flags, the rest is the receive buffers the device gave
// with their receive times; a buffer of no octets stands for a poll and
// the queue handler's turn, a few seconds on.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "quor/globals.h"
#include "refclock/refclock_arc.h"
#include "refclock/refclock_driver.h"
#include "refclock_fuzz.h"

namespace {

int null_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    refclock_fuzz::set_up_precise("GMT0BST,M3.5.0/1,M10.5.0");
    null_fd = refclock_fuzz::sink(); // the commands go here
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    rckit::recorders rec;
    rckit::bare_clock c(27, 0);
    c.assoc.ttl = data[0] & 3;
    c.state.fudge_flags = static_cast<uint8_t>(data[0] >> 4);
    c.state.io.fd = null_fd;
    c.state.io.receive = arc_receive;
    current_time = 0;
    arc_begin(&c.assoc, 0);
    auto* up = static_cast<arc_unit*>(c.state.driver_unit);
    rckit::fuzz_chunks({data + 1, size - 1}, [&](std::span<const uint8_t> chunk, lfp when) {
        if (chunk.empty()) {
            current_time += 600; // resyncs come due
            arc_poll(0, &c.assoc);
            arc_action(&c.assoc);
        } else {
            rckit::inject(&c.assoc, chunk, when);
        }
        if (c.state.lencode < 0 || c.state.lencode > ARC_REPLY_LEN) __builtin_trap();
        if (std::memchr(c.state.a_lastcode, '\0', sizeof c.state.a_lastcode) == nullptr)
            __builtin_trap();
        if (arc_space_left(up) < 0 || arc_space_left(up) > 4 || up->cmd_queue[4] != '\0')
            __builtin_trap();
    });
    delete up;
    c.state.driver_unit = nullptr;
    current_time = 0;
    return 0;
}
