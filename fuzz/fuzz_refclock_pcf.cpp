// The Conrad clock's poll on a bare clock in Europe/Berlin, the records
// coming through the device layer. The first octet sets the run: 0x80
// flag2 (the not-synchronized bit ignored). The rest are the records the
// device gives, one per poll (see the kit's fuzz_driver.h: a length octet
// and that many octets), short ones included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fixed_clock.h"
#include "fuzz_driver.h"
#include "harness.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/pcf_device.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_pcf.h"

namespace {

FixedClock fixed;

class chunk_device final : public pcf_device_iface {
  public:
    std::span<const uint8_t> next;
    int open_device(const char*) override { return 3; }
    ssize_t read_record(int, std::span<uint8_t> out) override {
        const std::size_t n = std::min(out.size(), next.size());
        std::memcpy(out.data(), next.data(), n);
        return static_cast<ssize_t>(n);
    }
    void close_device(int) override {}
};
chunk_device device;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    set_clock_iface(&fixed);
    init_systime();
    set_pcf_device(&device);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    rckit::recorders rec;
    rckit::bare_clock c(35);
    if (refclock_pcf.start(0, &c.assoc) != 1) __builtin_trap();
    c.state.fudge_flags = (data[0] & 0x80) ? CLK_FLAG2 : 0;
    rckit::fuzz_chunks(std::span(data + 1, size - 1), [&](std::span<const uint8_t> chunk, lfp) {
        device.next = chunk;
        refclock_pcf.poll(0, &c.assoc);
        const refclock_state& pp = c.state;
        if (pp.lencode < 0 || pp.lencode >= BMAX) __builtin_trap();
        if (pp.nsec < 0 || pp.nsec >= 1000000000) __builtin_trap();
        if (pp.leap > LEAP_ALARM) __builtin_trap();
    });
    refclock_pcf.shutdown(0, &c.assoc);
    return 0;
}
