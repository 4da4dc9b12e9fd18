// The WWV/WWVH driver's whole chain on a bare clock: generated audio
// (ticks, minute pulses and the time code) through the receive function,
// an ICOM receiver model on a pty choosing which channel's signal the
// audio carries, until the clock is synchronized and delivers a sample a
// minute; the station picked, a rate error, the probes of each channel.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audiogen_wwv.h"
#include "bare_wwv_clock.h"
#include "harness.h"
#include "icom_radio.h"
#include "ntp_peer.h"
#include "refclock/audio.h"
#include "refclock/icom.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_wwv.h"

namespace {

constexpr int64_t START = 1800000000 - 20 * 60; // 2027-01-15 07:40 UTC, day 15
constexpr int BLOCK = 160;                      // 20 ms
constexpr int MINUTES = 25;                     // to 08:05

// What a channel's receiver hears.
struct channel_signal {
    bool wwv = false;
    bool wwvh = false;
};
using band = std::array<channel_signal, WWV_NCHAN>;

class WwvChain : public bare_wwv_test {
  protected:
    // Each start a new receiver on a new line.
    std::unique_ptr<rckit::pty_device> line;
    std::unique_ptr<rckit::icom_radio> radio;

    // With the radio: the start's tuning, then the new game's.
    void start(bool with_radio) {
        frames.clear();
        synced_minute = -1;
        if (with_radio) {
            line = std::make_unique<rckit::pty_device>();
            radio = std::make_unique<rckit::icom_radio>(0, 15e6);
            ASSERT_TRUE(line->ok());
            up->radio_fd = icom_init(line->slave_path(), B9600, 0);
            ASSERT_GT(up->radio_fd, 0);
            ASSERT_EQ(wwv_qsy(p, 3), 0);
        }
        wwv_newgame(p);
        rec.clear();
    }

    struct frame {
        int second; // the program's next second when it came
        double hz;
    };
    std::vector<frame> frames;
    int synced_minute = -1; // minutes played when status 0x000F first held
    bool saw_leap = false;  // a sample carried the leap-second warning

    // `seconds` of audio, each block the tuned channel's signal (the radio's,
    // else channel 0 all along).
    void play(rckit::wwv_generator& gen, const band& b, int seconds) {
        for (int k = 0; k < seconds * 8000 / BLOCK; ++k) {
            const int ch = up->radio_fd > 0 ? radio->channel() : 0;
            rckit::wwv_signal& s = gen.signal();
            s.wwv.on = ch >= 0 && b[static_cast<std::size_t>(ch)].wwv;
            s.wwvh.on = ch >= 0 && b[static_cast<std::size_t>(ch)].wwvh;
            // The local clock repeats a second at a leap second, as the
            // kernel's does.
            const double true_time = gen.now();
            const int64_t leap = gen.signal().leap_minute;
            const double first = leap >= 0 && true_time >= static_cast<double>(leap + 60)
                                     ? true_time - 1
                                     : true_time;
            const std::vector<uint8_t> audio = gen.next(BLOCK);
            const auto whole = static_cast<int64_t>(std::floor(first));
            rckit::inject_audio(p, audio,
                                rckit::ntp_stamp(whole, std::lround((first - whole) * 1e9)));
            if (up->radio_fd > 0) {
                const std::size_t seen = radio->frames().size();
                radio->poll(*line);
                for (std::size_t i = seen; i < radio->frames().size(); ++i)
                    frames.push_back({up->second, radio->frames()[i].hz});
            }
            saw_leap |= clk.state.leap == LEAP_ADD_SEC;
            if (synced_minute < 0 && (up->status & 0x000F) == 0x000F)
                synced_minute = k * BLOCK / 480000;
        }
    }
    static rckit::wwv_signal signal(double ppm = 0) {
        rckit::wwv_signal s;
        s.start = static_cast<double>(START);
        s.wwv.amplitude = 16000;
        s.wwv.code = 4000;
        s.wwvh.amplitude = 16000;
        s.wwvh.code = 4000;
        s.snr_db = 30;
        s.rate_error_ppm = ppm;
        return s;
    }
};

// The fudge takes (0.91 + 4.7 - 0.45) ms of a receiver's and the filters'
// delays off each sample; generated audio has only the sync band-pass
// filter's, about 1.4 ms, so its samples lie that much less ahead.
constexpr double SAMPLE_BIAS = (0.91 + 4.7 - 0.45) / 1000 - 0.0014;

TEST_F(WwvChain, SynchronizesAndDeliversEachMinute) {
    struct Case {
        const char* what;
        band b;
        double ppm;
        const char* refid;
    } const cases[] = {
        {"WWV on 10 and 15 MHz, WWVH on 5",
         {{{}, {false, true}, {true, false}, {true, false}, {}}},
         0,
         "WV15"},
        {"the sample clock 50 PPM fast", {{{}, {}, {}, {true, false}, {}}}, 50, "WV15"},
        {"only WWVH on 5 MHz", {{{}, {false, true}, {}, {}, {}}}, 0, "WH5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        start(true);
        rckit::wwv_generator gen(signal(c.ppm));
        play(gen, c.b, MINUTES * 60 + 2);
        ASSERT_GE(synced_minute, 0) << "status " << std::hex << up->status;
        EXPECT_LE(synced_minute, MINUTES - 3) << "a few minutes delivered";
        EXPECT_EQ(up->pending_event, 0) << "no time-out on the way";
        // One sample a minute from the synchronized one on.
        EXPECT_GE(rec.samples.size(), static_cast<std::size_t>(MINUTES - synced_minute - 1));
        EXPECT_LE(rec.samples.size(), static_cast<std::size_t>(MINUTES - synced_minute + 1));
        for (const auto& s : rec.samples)
            EXPECT_NEAR(s.offset, SAMPLE_BIAS, 0.002);
        EXPECT_EQ(clk.state.refid, refclock_refid(c.refid));
        EXPECT_EQ(p->refid, refclock_refid(c.refid));
        const std::string text = clk.state.a_lastcode;
        EXPECT_EQ(text.substr(0, 27), " 0 2027 015 08:05:00  S +0 ") << text;
        EXPECT_NE(text.find(std::string(" ") + c.refid + " "), std::string::npos) << text;
        TearDown();
    }
}

TEST_F(WwvChain, ProbesEachChannelInTurn) {
    // Once synchronized: at second 58 the next channel, at second 1 back to
    // the station's.
    start(true);
    band b;
    b[3].wwv = true;
    rckit::wwv_generator gen(signal());
    play(gen, b, MINUTES * 60);
    ASSERT_GE(synced_minute, 0);
    std::vector<double> probes;
    for (const frame& f : frames) {
        if (f.second == 59) {
            probes.push_back(f.hz);
        } else if (f.second == 2) {
            EXPECT_EQ(f.hz, 15e6) << "back at second 1";
        }
    }
    ASSERT_GE(probes.size(), 5U);
    // In turn from wherever the first probe began.
    const std::vector<double> order = {2.5e6, 5e6, 10e6, 15e6, 20e6};
    const auto at = std::find(order.begin(), order.end(), probes[0]) - order.begin();
    for (std::size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(probes[i], order[(static_cast<std::size_t>(at) + i) % 5]) << i;
}

TEST_F(WwvChain, LeapMinuteOfSixtyOneSeconds) {
    // 2016-12-31 23:59 lasts 61 s: the samples before it warn of it, the
    // one at 00:00 comes after second 60, and the minutes after stay on time.
    constexpr int64_t leap = 1483228740;
    start(false);
    rckit::wwv_signal s = signal();
    s.start = static_cast<double>(leap - 25 * 60);
    s.leap_minute = leap;
    s.code_flags.leap_warning = true;
    rckit::wwv_generator gen(s);
    play(gen, {{{true, false}, {}, {}, {}, {}}}, 28 * 60 + 3);
    ASSERT_GE(synced_minute, 0) << "status " << std::hex << up->status;
    EXPECT_LE(synced_minute, 22);
    EXPECT_TRUE(saw_leap);
    ASSERT_GE(rec.samples.size(), 3U);
    for (const auto& r : rec.samples)
        EXPECT_NEAR(r.offset, SAMPLE_BIAS, 0.002);
    const std::string text = clk.state.a_lastcode;
    EXPECT_EQ(text.substr(0, 27), " 0 2017 001 00:02:00 LS +0 ") << text;
    EXPECT_FALSE(up->status & WWV_LEAP_MINUTE);
}

} // namespace
