// NMEA sentences as a receiver or a relay would send them, through the
// NMEA driver's receive function, then one poll. The first octet picks
// the mode word and fudge flags: bits 0-2 a sentence selection, bit 3 the
// delay lines, bit 4 the counter line, bit 5 trust in the receiver's
// date, bit 6 flag4 (blanked positions), bit 7 a relay's stream (lines
// split across reads); the rest is the kit's receive buffers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/systime.h"
#include "refclock/nmea_dates.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_nmea.h"

namespace {

FixedClock clk;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&clk);
    init_systime();
    sys_precision = -20;
    nmea_init();
}

constexpr uint32_t selections[8] = {0x0000, 0x0001, 0x0002, 0x0004, 0x0008, 0x0100, 0x0200, 0x0103};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    rckit::recorders rec;
    rckit::bare_clock c(20);
    nmea_unit unit{};
    unit.is_socket = (data[0] & 0x80) != 0;
    c.state.driver_unit = &unit;
    c.state.io.receive = nmea_receive;
    c.assoc.ttl = selections[data[0] & 7] | ((data[0] & 0x08) ? NMEA_DELAYMEAS_MASK : 0) |
                  ((data[0] & 0x10) ? NMEA_EXTLOG_MASK : 0) |
                  ((data[0] & 0x20) ? NMEA_DATETRUST_MASK : 0);
    c.state.fudge_flags = (data[0] & 0x40) ? CLK_FLAG4 : 0;

    rckit::fuzz_receive(&c.assoc, {data + 1, size - 1});

    const refclock_state& pp = c.state;
    if (pp.lencode < 0 || pp.lencode >= BMAX || pp.a_lastcode[pp.lencode] != '\0') __builtin_trap();
    if (pp.leap > 3 || unit.partial_length > sizeof unit.partial) __builtin_trap();
    for (int i = pp.ring_get; i != pp.ring_put;) {
        i = (i + 1) % MAXSTAGE;
        if (!std::isfinite(pp.samples[i])) __builtin_trap();
    }
    // Blanked positions leave no digit of a position behind.
    if ((data[0] & 0x40) && std::strncmp(pp.a_lastcode, "$GPRMC,", 7) == 0 && unit.used > 0) {
        nmea_data d{};
        char copy[BMAX];
        std::memcpy(copy, pp.a_lastcode, sizeof copy);
        field_init(&d, copy, pp.lencode);
        for (const char* p = field_parse(&d, 3); *p != '\0' && *p != ',' && *p != '*'; ++p)
            if (*p != '_' && *p != '.') __builtin_trap();
    }
    refclock_nmea.poll(0, &c.assoc);
    return 0;
}
