// The Spectracom driver's receive function on a bare clock. The first
// octet sets the run: bit 0x80 the PPS binding on (an edge file) with the
// PPS bit set, so codes only count; 0x40 flag4 with the monitor lines
// armed; 0x20 a poll after every buffer; 0x10 the timer after every
// buffer. The rest are the receive buffers (see the kit's fuzz_driver.h);
// the poll characters go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_driver.h"
#include "harness.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_io.h"
#include "refclock/refclock_wwvb.h"
#include "refclock_fuzz.h"

namespace {

int sink_fd = -1;
int edge_fd = -1;
std::string edge_path;

void remove_edges() {
    unlink(edge_path.c_str());
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    refclock_fuzz::set_up_precise();
    sink_fd = refclock_fuzz::sink();
    edge_path = "/tmp/fuzz_refclock_wwvb_edges." + std::to_string(getpid());
    // One edge, as the PPS fake writes it: sequence, seconds, nanoseconds.
    const std::string edge = "1 " + std::to_string(rckit::FUZZ_START_UNIX) + " 1000\n";
    edge_fd = open(edge_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (sink_fd < 0 || edge_fd < 0 ||
        write(edge_fd, edge.data(), edge.size()) != static_cast<ssize_t>(edge.size()))
        __builtin_trap();
    std::atexit(remove_edges);
}

void check(const wwvb_unit& up, const refclock_state& pp) {
    if (up.monitor_lines > 15 || up.code_count < 0 || up.pps_count < 0) __builtin_trap();
    if (pp.lencode < 0 || pp.lencode >= BMAX || std::strlen(pp.a_lastcode) >= BMAX)
        __builtin_trap();
    if (pp.leap > LEAP_ALARM || pp.dispersion < 0) __builtin_trap();
    if (pp.ring_put < 0 || pp.ring_put >= MAXSTAGE) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(4);
    c.state.io.fd = sink_fd;
    c.state.io.receive = wwvb_receive;
    wwvb_begin(&c.assoc);
    auto* up = static_cast<wwvb_unit*>(c.state.driver_unit);
    if (mode & 0x80) {
        if (time_pps_create(edge_fd, &up->pps.handle) != 0) __builtin_trap();
        up->pps.params.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
        up->pps_tried = up->pps_on = 1;
        c.state.fudge_flags |= CLK_FLAG1;
        c.assoc.assoc_flags |= FLAG_PPS;
    }
    if (mode & 0x40) {
        c.state.fudge_flags |= CLK_FLAG4;
        up->monitor_lines = 15;
    }
    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x10) refclock_wwvb.timer(0, &c.assoc);
                           if (mode & 0x20) refclock_wwvb.poll(0, &c.assoc);
                           check(*up, c.state);
                       });
    // As the shutdown, but the sink stays open for the next run.
    if (up->pps_on) time_pps_destroy(up->pps.handle);
    delete up;
    c.state.driver_unit = nullptr;
    return 0;
}
