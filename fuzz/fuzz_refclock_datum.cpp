// Answers of a Datum Precision Time System after a fresh poll: the input
// is the receive buffers the device gave; a buffer of no octets stands for
// the next poll.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/refclock_datum.h"
#include "refclock_fuzz_setup.h"

namespace {

int null_fd = -1;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    refclock_fuzz_setup();
    datum_init();
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC); // the requests go here
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    rckit::recorders rec;
    rckit::bare_clock c(17, 0);
    datum_unit u{};
    u.peer = &c.assoc;
    u.fd = null_fd;
    c.state.driver_unit = &u;
    c.state.io.receive = datum_receive;
    datum_poll(0, &c.assoc);
    rckit::fuzz_chunks({data, size}, [&](std::span<const uint8_t> chunk, lfp when) {
        if (chunk.empty())
            datum_poll(0, &c.assoc);
        else
            rckit::inject(&c.assoc, chunk, when);
        if (u.nbytes < 0 || u.nbytes > 8) __builtin_trap();
    });
    return 0;
}
