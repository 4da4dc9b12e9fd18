// The Motorola Oncore driver's receive function on a bare clock. The first
// octet sets the run: its low four bits the state the unit is in (taken
// modulo 9), bits 4-5 the channel count (6, 8, 12, or none decided), bit 6
// TRAIM on, bit 7 a poll after every buffer. The rest are the receive
// buffers (see the kit's fuzz_driver.h); before each a new PPS edge is
// written, so that time stamps can be taken. The driver may shut itself
// down inside a handler: what comes after must find nothing to act on.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/oncore/oncore.h"
#include "refclock/refclock_pps.h"

namespace {

FixedClock fixed;
int edge_fd = -1; // the PPS edges, a memory file
int sink_fd = -1; // what the driver writes to the receiver

void write_edge(uint32_t sequence, int64_t sec, long nsec) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%010u %020lld %09ld\n", sequence,
                                static_cast<long long>(sec), nsec);
    if (pwrite(edge_fd, text, static_cast<std::size_t>(n), 0) != n) __builtin_trap();
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&fixed);
    init_systime();
    edge_fd = memfd_create("edges", 0);
    sink_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (edge_fd < 0 || sink_fd < 0) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    constexpr uint8_t channel_counts[] = {6, 8, 12, 0};
    rckit::recorders rec;
    rckit::bare_clock c(30);
    auto* up = new oncore_unit;
    oncore_init_unit(up, 0, &c.assoc);
    up->serial_fd = dup(sink_fd);
    write_edge(0, 0, 0);
    if (time_pps_create(edge_fd, &up->pps_handle) != 0) __builtin_trap();
    up->state = (mode & 0x0f) % 9;
    up->channels = channel_counts[(mode >> 4) & 3];
    up->traim = (mode & 0x40) ? 1 : -1;
    up->init_mode = 4;
    oncore_ppsapi(up);
    c.state.io.receive = oncore_receive;
    c.state.driver_unit = up;

    uint32_t sequence = 0;
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           ++sequence;
                           write_edge(sequence, rckit::FUZZ_START_UNIX + sequence, 0);
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x80) oncore_poll(0, &c.assoc);
                           const oncore_unit* u = oncore_unit_of(&c.assoc);
                           if (u != nullptr && u->rx_count > ONCORE_RX_BUF) __builtin_trap();
                           if (c.state.ring_put < 0 || c.state.ring_put >= MAXSTAGE)
                               __builtin_trap();
                       });
    oncore_shutdown(0, &c.assoc);
    oncore_shutdown(0, &c.assoc); // the second finds nothing
    if (c.state.driver_unit != nullptr) __builtin_trap();
    return 0;
}
