// The Trimble TSIP driver's receive function on a bare clock, a poll made
// first. The first octet sets the run: bits 0-1 the variant (Palisade,
// Praecis, Thunderbolt, Acutime Gold), 0x04 synchronous mode (flag2), 0x08
// a poll after every buffer. The rest are the receive buffers (see the
// kit's fuzz_driver.h). The modem lines are the kit's double; what the
// driver writes goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "modem_double.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_palisade.h"
#include "refclock_fuzz.h"

namespace {

void check(const palisade_unit& up, const refclock_state& pp) {
    if (up.packet_len < 0 || up.packet_len > TSIP_MAX_DATA) __builtin_trap();
    if (up.parse_state < TSIP_PARSED_EMPTY || up.parse_state > TSIP_PARSED_DLE_2) __builtin_trap();
    if (up.praecis_len > PRAECIS_TEXT) __builtin_trap();
    refclock_fuzz::check_lastcode(pp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink_fd = refclock_fuzz::set_up();
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock c(29);
    palisade_unit up{};
    up.variant = mode & 0x03;
    c.state.io.fd = sink_fd;
    c.state.io.receive = palisade_io;
    c.state.driver_unit = &up;
    c.state.fudge_flags = (mode & 0x04) ? CLK_FLAG2 : 0;
    refclock_palisade.poll(0, &c.assoc);

    rckit::fuzz_chunks(std::span(data + 1, size - 1),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x08) refclock_palisade.poll(0, &c.assoc);
                           check(up, c.state);
                       });
    c.state.driver_unit = nullptr;
    return 0;
}
