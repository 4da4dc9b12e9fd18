// The WWV/WWVH audio driver on a bare clock. The first six octets set the
// state the audio meets: octet 0 bit 0x01 minute synchronized on a station
// (WWVH with 0x02, else WWV), 0x04 flag4, 0x08 a leap minute, 0x10 second
// synchronized, 0x20 a poll after every buffer; octet 1 the averaging
// interval (8 shifted left by its value modulo 8); octets 2 to 4 the
// sample of the minute (modulo 480000), which is also the station's
// minute epoch; octet 5 both delays, (value - 128) / 100 s, so that delays
// outside 0 to 1 s come too. The rest is the receive buffers of the kit's
// fuzz_driver.h, each octet a mu-law sample.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/audio.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_wwv.h"
#include "refclock_fuzz.h"

namespace {

constexpr std::size_t STATE_OCTETS = 6;

void check_record(const sync_channel& s) {
    if (s.peak_pos < 0 || s.peak_pos >= WWV_MINUTE) __builtin_trap();
    if (s.last_pos < 0 || s.last_pos >= WWV_MINUTE) __builtin_trap();
    if (s.minute_epoch < 0 || s.minute_epoch >= WWV_MINUTE) __builtin_trap();
    if (s.count < 0 || s.count > WWV_COUNT_MAX) __builtin_trap();
    if (s.reach < 0 || s.reach > 0xFFFF) __builtin_trap();
    if (!(s.metric >= 0 && s.metric <= 100)) __builtin_trap();
    if (s.refid[WWV_REFID_LEN - 1] != '\0') __builtin_trap();
}

void check(const wwv_decoder& up, const refclock_state& pp) {
    refclock_fuzz::check_code_text(pp);
    if (up.minute_phase < 0 || up.minute_phase >= WWV_MINUTE) __builtin_trap();
    if (up.second_epoch < 0 || up.second_epoch >= WWV_SECOND) __builtin_trap();
    if (up.data_epoch < 0 || up.data_epoch >= WWV_SECOND) __builtin_trap();
    if (up.second < 0 || up.second > 60) __builtin_trap();
    if (up.data_phase_index < 0 || up.data_phase_index >= WWV_SINE_CELLS) __builtin_trap();
    if (up.avg_interval < WWV_AVG_MIN || up.avg_interval > WWV_AVG_MAX) __builtin_trap();
    if (!(std::abs(up.vfo_freq) <= WWV_MAX_FREQ)) __builtin_trap();
    if (!(up.vfo_phase >= -0.5 && up.vfo_phase < 0.5)) __builtin_trap();
    if (up.demod.comb_peak_pos < 0 || up.demod.comb_peak_pos >= WWV_SECOND) __builtin_trap();
    if (up.gain < 0 || up.gain > 255) __builtin_trap();
    if (up.data_channel < 0 || up.data_channel >= WWV_NCHAN) __builtin_trap();
    if (!std::isfinite(up.epoch_max) || !std::isfinite(up.data_i)) __builtin_trap();
    for (const wwv_channel& c : up.channels) {
        check_record(c.wwv);
        check_record(c.wwvh);
    }
    if (up.epoch.ratchet < -3 || up.epoch.ratchet > 3) __builtin_trap();
    if (pp.ring_put < 0 || pp.ring_put >= MAXSTAGE || pp.ring_get < 0 || pp.ring_get >= MAXSTAGE)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    refclock_fuzz::set_up_clock();
    if (size < STATE_OCTETS) return 0;
    const uint8_t mode = data[0];
    rckit::recorders rec;
    rckit::bare_clock c(36);
    init_audio();
    static const auto up = std::make_unique<wwv_decoder>(); // large: kept off the stack
    wwv_reset(up.get());
    c.state.io.receive = wwv_receive;
    c.state.driver_unit = up.get();
    c.state.fudge_flags = static_cast<uint8_t>((mode & 0x04) ? CLK_FLAG4 : 0);
    const double delay = (data[5] - 128) / 100.0;
    c.state.fudgetime1 = delay;
    c.state.fudgetime2 = delay;
    wwv_newgame(&c.assoc);

    up->avg_interval = WWV_AVG_MIN << (data[1] % 8);
    const int phase = ((data[2] << 16) | (data[3] << 8) | data[4]) % WWV_MINUTE;
    up->minute_phase = phase;
    if (mode & 0x01) {
        sync_channel* sp = (mode & 0x02) ? &up->channels[0].wwvh : &up->channels[0].wwv;
        sp->metric = 60;
        sp->count = 3;
        sp->reach = 7;
        sp->minute_epoch = phase;
        sp->last_pos = phase;
        up->station = sp;
        up->status |= WWV_MINUTE_SYNC | WWV_HEARD | sp->select;
        up->second = (60 - phase / WWV_SECOND) % 60;
        if (mode & 0x10) {
            up->status |= WWV_SECOND_SYNC | WWV_FREQ_GATE;
            up->second_epoch = phase % WWV_SECOND;
            up->data_epoch = up->second_epoch;
        }
    }
    if (mode & 0x08) up->status |= WWV_LEAP_MINUTE;
    check(*up, c.state);
    rckit::fuzz_chunks(std::span(data + STATE_OCTETS, size - STATE_OCTETS),
                       [&](std::span<const uint8_t> chunk, lfp when) {
                           rckit::inject(&c.assoc, chunk, when);
                           if (mode & 0x20) refclock_wwv.poll(0, &c.assoc);
                           check(*up, c.state);
                       });
    refclock_wwv.poll(0, &c.assoc);
    check(*up, c.state);
    c.state.driver_unit = nullptr;
    return 0;
}
