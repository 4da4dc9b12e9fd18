// What the CHU fuzz targets share: a decoder on a bare clock as the start
// makes it, fed the kit's receive buffers, and the checks that its state
// stays in bounds.
#pragma once

#include <cstring>

#include "fuzz_driver.h"
#include "harness.h"
#include "refclock/audio.h"
#include "refclock/refclock_chu.h"
#include "refclock/refclock_drivers.h"
#include "refclock_fuzz.h"

namespace chu_fuzz {

inline void check(const chu_decoder& up, const refclock_state& pp) {
    refclock_fuzz::check_lastcode(pp);
    if (up.burst_len < 0 || up.burst_len > CHU_BURST_MAX) __builtin_trap();
    if (up.stamp_count < 0 || up.stamp_count >= CHU_STAMPS) __builtin_trap();
    if (up.second < 0 || up.second > 59) __builtin_trap();
    if (up.prev_second < 0 || up.prev_second > 9) __builtin_trap();
    if (up.channel < 0 || up.channel >= CHU_CHANNELS || up.dwell < 0 || up.dwell > 4)
        __builtin_trap();
    if (strnlen(up.ident, sizeof up.ident) >= sizeof up.ident) __builtin_trap();
    if (up.status & ~0x0FFF) __builtin_trap();
    if (up.gain < 0 || up.gain > 255) __builtin_trap();
    if (up.survivor_index < 0 || up.survivor_index >= CHU_SURVIVORS) __builtin_trap();
    if (up.burst_phase < 0 || up.burst_phase >= CHU_SURVIVORS) __builtin_trap();
    if (up.disc_index < 0 || up.disc_index >= 10) __builtin_trap();
    for (const auto& row : up.votes)
        for (const int v : row)
            if (v < 0) __builtin_trap();
    for (const int ch : up.burst_chars)
        if (ch < 0 || ch > 0xFF) __builtin_trap();
    if (pp.ring_put < 0 || pp.ring_put >= MAXSTAGE || pp.ring_get < 0 || pp.ring_get >= MAXSTAGE)
        __builtin_trap();
}

// One input's run: a decoder on a bare clock as the start makes it, the
// first octet of the input setting 0x01 a radio (its frames go to the
// sink), 0x02, 0x04, 0x08 the fudge flags flag2, flag3, flag4.
class run {
  public:
    run(uint8_t mode, int audio_fd) : up_(decoder()) {
        init_audio();
        const int radio = refclock_fuzz::set_up();
        chu_reset(&up_, audio_fd, (mode & 0x01) ? radio : 0);
        clk_.assoc.ttl = (mode & 0x01) ? 1 : 0;
        clk_.state.io.receive = chu_receive;
        clk_.state.driver_unit = &up_;
        clk_.state.fudge_flags =
            static_cast<uint8_t>(((mode & 0x02) ? CLK_FLAG2 : 0) | ((mode & 0x04) ? CLK_FLAG3 : 0) |
                                 ((mode & 0x08) ? CLK_FLAG4 : 0));
    }
    ~run() { clk_.state.driver_unit = nullptr; }
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    peer* p() { return &clk_.assoc; }
    chu_decoder& up() { return up_; }
    void check() { chu_fuzz::check(up_, clk_.state); }
    // The receive buffers of the kit's fuzz_driver.h, a poll after each
    // when asked. As modem reads they come a quarter second apart, the
    // once-a-second step after every fourth; as audio each is stamped at
    // its last sample, 8000 a second from the first, the step after each
    // 8000 samples, so that characters and bursts keep their times.
    void buffers(std::span<const uint8_t> input, bool poll, bool audio) {
        int n = 0;
        uint64_t samples = 0;
        const lfp first = rckit::ntp_stamp(rckit::FUZZ_START_UNIX);
        rckit::fuzz_chunks(input, [&](std::span<const uint8_t> chunk, lfp when) {
            bool second = ++n % 4 == 0;
            if (audio) {
                const uint64_t before = samples;
                samples += chunk.size();
                when = first;
                lfp_add(when, lfp_from_double(static_cast<double>(samples) / 8000));
                second = samples / 8000 != before / 8000;
            }
            rckit::inject(p(), chunk, when);
            if (second) chu_second(0, p());
            if (poll) refclock_chu.poll(0, p());
            check();
        });
    }

  private:
    static chu_decoder& decoder() {
        static chu_decoder d; // large: kept off the stack
        return d;
    }
    rckit::recorders rec_;
    rckit::bare_clock clk_{7};
    chu_decoder& up_;
};

} // namespace chu_fuzz
