// The WWV/WWVH driver's second-of-minute program on a bare clock: a chosen
// state, then data bits straight into the once-a-second step. The input:
//   octet 0      0x01 flag4, 0x02 a radio (its frames go to /dev/null),
//                0x04 radio id 4 (short frames), 0x08 a poll after every bit
//   octets 1-2   status (high octet first)
//   octet 3      misc_bits; octet 4 alarm
//   octets 5-6   watch (minutes, high octet first)
//   octet 7      second (taken modulo 64, so that rows past 60 come too)
//   octets 8-16  the nine digits: value (low four bits, modulo the radix) and
//                agreement count (bits 4-5)
//   octet 17     station: 0 none, else record (octet - 1) % 10, WWV on even
//   octet 18     active channel (modulo 5)
//   then         bits, two octets each (signed, high octet first, times 4)
// Each bit is one second; the sample stamp moves a second with it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "harness.h"
#include "quor/fixed_point.h"
#include "refclock/audio.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_wwv.h"
#include "refclock_fuzz.h"

namespace {

constexpr std::size_t HEADER = 19;
constexpr int64_t START_UNIX = 1800000000; // 2027-01-15 08:00 UTC

// The largest value each digit's decision can give: minute tens has seven
// patterns for a radix of 6.
constexpr int digit_limit[WWV_DIGITS] = {10, 7, 10, 3, 10, 10, 4, 10, 10};

// After a bit (`ran`) the second is a row of the program again, whatever the
// input set.
void check(const wwv_decoder& up, const refclock_state& pp, bool ran) {
    refclock_fuzz::check_lastcode(pp);
    if (ran && (up.second < 0 || up.second > 60)) __builtin_trap();
    if (up.gain < 0 || up.gain > WWV_MAX_GAIN) __builtin_trap();
    for (int i = 0; i < WWV_DIGITS; ++i) {
        const digit_state& d = up.digits[i];
        if (d.digit < 0 || d.digit >= digit_limit[i]) __builtin_trap();
        if (d.count < 0 || d.count > 3) __builtin_trap();
    }
    for (int c : {up.active_channel, up.data_channel, up.probe_channel})
        if (c < 0 || c >= WWV_NCHAN) __builtin_trap();
    if (pp.ring_put < 0 || pp.ring_put >= MAXSTAGE || pp.ring_get < 0 || pp.ring_get >= MAXSTAGE)
        __builtin_trap();
}

int octet(const uint8_t* data, std::size_t size, std::size_t at) {
    return at < size ? data[at] : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int sink = refclock_fuzz::set_up();
    if (size == 0) return 0;
    const auto in = [&](std::size_t at) { return octet(data, size, at); };
    const int mode = in(0);
    rckit::recorders rec;
    rckit::bare_clock c(36);
    init_audio();
    static wwv_decoder up; // large: kept off the stack
    wwv_reset(&up);
    c.state.driver_unit = &up;
    c.state.fudge_flags = (mode & 0x01) ? CLK_FLAG4 : 0;
    c.assoc.ttl = (mode & 0x04) ? 4 : 0;
    up.radio_fd = (mode & 0x02) ? sink : 0;
    wwv_newgame(&c.assoc);

    up.status = in(1) << 8 | in(2);
    up.misc_bits = in(3);
    up.alarm = in(4);
    up.watch = in(5) << 8 | in(6);
    up.second = in(7) % 64;
    for (int i = 0; i < WWV_DIGITS; ++i) {
        const int v = in(8 + static_cast<std::size_t>(i));
        up.digits[i].digit = (v & 0xF) % wwv_radix[i];
        up.digits[i].count = (v >> 4) & 3;
    }
    if (const int s = in(17); s != 0) {
        wwv_channel& ch = up.channels[(s - 1) % 10 / 2];
        up.station = (s - 1) % 2 == 0 ? &ch.wwv : &ch.wwvh;
    }
    up.active_channel = in(18) % WWV_NCHAN;

    lfp stamp = rckit::ntp_stamp(START_UNIX);
    const lfp one_second{1, 0};
    for (std::size_t i = HEADER; i + 1 < size; i += 2) {
        const auto raw = static_cast<int16_t>(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
        lfp_add(stamp, one_second);
        up.sample_stamp = stamp;
        wwv_rsec(&c.assoc, raw * 4.0);
        if (mode & 0x08) refclock_wwv.poll(0, &c.assoc);
        check(up, c.state, true);
    }
    refclock_wwv.poll(0, &c.assoc);
    check(up, c.state, size > HEADER + 1);
    c.state.driver_unit = nullptr;
    return 0;
}
