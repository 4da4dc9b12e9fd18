// The WWV/WWVH driver started on /dev/audio of a private /dev, fed
// generated receiver audio faster than real time: minute sync on each
// station, minute pulses that move or cross the minute's wrap, second sync,
// the sample-clock loop against rate errors, a weak pulse, and silence
// after a station was heard; and the start refused without the device or
// as a second audio clock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "audio_device_test.h"
#include "audiogen_wwv.h"
#include "harness.h"
#include "ntp_peer.h"
#include "refclock/audio.h"
#include "refclock/refclock_wwv.h"

namespace {

constexpr int64_t MINUTE0 = 1800000000; // a minute's start

class WwvDevice : public rckit::audio_device_test {
  protected:
    peer* p = nullptr;
    wwv_decoder* up = nullptr;

    void start(double fudge1 = 0, double fudge2 = 0) {
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
        p = rckit::add_clock(36, 0);
        ASSERT_NE(p, nullptr);
        p->procptr->fudgetime1 = fudge1;
        p->procptr->fudgetime2 = fudge2;
        up = static_cast<wwv_decoder*>(p->procptr->driver_unit);
        ASSERT_NE(up, nullptr);
    }
    // seconds of audio in tenths; after each, until returns true.
    void play(
        rckit::wwv_generator& gen, double seconds,
        const std::function<bool()>& until = [] { return false; }) {
        for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
            const double t = gen.now();
            const auto whole = static_cast<int64_t>(std::floor(t));
            const auto nsec = std::lround((t - std::floor(t)) * 1e9);
            const std::vector<uint8_t> audio = gen.next(800);
            rckit::inject_audio(p, audio, rckit::ntp_stamp(whole, nsec));
            if (until()) return;
        }
    }
    // Plays until second sync, at most seconds; whether it came.
    bool lock(rckit::wwv_generator& gen, double seconds) {
        play(gen, seconds, [&] { return (up->status & WWV_SECOND_SYNC) != 0; });
        return (up->status & WWV_SECOND_SYNC) != 0;
    }
    // WWV alone, its minute beginning 29.63 s into the audio.
    static rckit::wwv_signal wwv_alone(double ppm = 0) {
        rckit::wwv_signal s;
        s.start = MINUTE0 + 30.37;
        s.rate_error_ppm = ppm;
        return s;
    }
    sync_channel& wwv() { return up->channels[0].wwv; }
    sync_channel& wwvh() { return up->channels[0].wwvh; }
    // The receiver's minute_phase of the sample taken at Unix time t, with
    // the sample clock at its rate (no samples dropped or doubled).
    static int phase_at(const rckit::wwv_signal& s, double t) {
        const double samples = (t - s.start) * 8000 * (1 + s.rate_error_ppm * 1e-6);
        return wwv_mod(static_cast<int>(std::lround(samples)) + 1, WWV_MINUTE);
    }
};

TEST_F(WwvDevice, NoDeviceNoStartAndOneClockHoldsIt) {
    {
        LogCapture log;
        EXPECT_EQ(rckit::add_clock(36, 0), nullptr);
        EXPECT_TRUE(log.contains(std::string("audio_init: /dev/audio ") + std::strerror(ENOENT)))
            << log.text();
        EXPECT_NE(access("/dev/audio", F_OK), 0) << "never created";
    }
    start();
    EXPECT_EQ(p->precision, -10);
    EXPECT_STREQ(p->procptr->description, "WWV/H Audio Demodulator/Decoder");
    ASSERT_EQ(controls.changes.size(), 1U);
    EXPECT_EQ(controls.changes[0].request.record.buffer_size, 320U);
    EXPECT_EQ(up->data_channel, 3);
    EXPECT_EQ(up->radio_fd, 0);
    LogCapture log;
    EXPECT_EQ(rckit::add_clock(36, 1), nullptr);
    EXPECT_TRUE(log.contains(std::string("audio_init: /dev/audio ") + std::strerror(EBUSY)))
        << log.text();
    EXPECT_EQ(rckit::add_clock(6, 0), nullptr) << "nor another audio clock";
}

// Acquisition of one station: minute sync as the metric reaches 50, the
// epoch where the pulse began less the delay, second sync within the
// minute after.
TEST_F(WwvDevice, AcquiresEachStation) {
    struct Case {
        const char* name;
        bool wwv, wwvh;
        double amp_wwv, amp_wwvh;
        double delay_wwv, delay_wwvh;
        double snr;
        int selected;
        const char* refid;
    } const cases[] = {
        {"clean WWV", true, false, 16000, 0, 0.0123, 0, INFINITY, WWV_SEL_WWV, "WV2"},
        {"WWVH alone", false, true, 0, 16000, 0, 0.0271, INFINITY, WWV_SEL_WWVH, "WH2"},
        {"WWV in noise", true, false, 16000, 0, 0.0060, 0, 10, WWV_SEL_WWV, "WV2"},
        {"both, WWVH the stronger", true, true, 7000, 15000, 0.003, 0.019, INFINITY, WWV_SEL_WWVH,
         "WH2"},
        // Pulses that do not overlap and both filters full: equal metrics.
        {"both equal", true, true, 26000, 26000, 0, 0.9, INFINITY, WWV_SEL_WWV, "WV2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        start(c.delay_wwv, c.delay_wwvh);
        rckit::wwv_signal s;
        s.start = MINUTE0 + 30.37;
        s.wwv = {c.wwv, c.amp_wwv, c.delay_wwv};
        s.wwvh = {c.wwvh, c.amp_wwvh, c.delay_wwvh};
        s.snr_db = c.snr;
        rckit::wwv_generator gen(s);
        play(gen, 6 * 60, [&] { return (up->status & WWV_MINUTE_SYNC) != 0; });
        ASSERT_TRUE(up->status & WWV_MINUTE_SYNC);
        EXPECT_EQ(up->status & (WWV_SEL_WWV | WWV_SEL_WWVH), c.selected);
        EXPECT_EQ(p->refid, refclock_refid(c.refid));
        ASSERT_NE(up->station, nullptr);
        EXPECT_GE(up->station->metric, 50);
        EXPECT_EQ(up->station->count, 3) << "the third accepted minute";
        // The minute began where the station's minute less its delay lies.
        const int want = phase_at(s, MINUTE0 + 60);
        const int got = up->station->minute_epoch;
        EXPECT_LE(std::abs(wwv_fold(got - want, WWV_MINUTE)), 80) << got << " " << want;
        EXPECT_EQ(up->watch, 0);
        const double synced_at = gen.now();
        EXPECT_TRUE(lock(gen, 60));
        EXPECT_LT(gen.now() - synced_at, 60);
        // The ticks' epoch is where they arrive.
        const double delay = c.selected == WWV_SEL_WWV ? c.delay_wwv : c.delay_wwvh;
        const int tick = want + static_cast<int>(delay * WWV_SECOND);
        EXPECT_LE(std::abs(wwv_fold(up->second_epoch - tick, WWV_SECOND)), 80)
            << up->second_epoch << " " << tick % WWV_SECOND;
        unpeer(p);
    }
}

// Each minute's end for the WWV record: what it holds after it.
struct minute_seen {
    int reach;
    int count;
    int last_pos; // of the last accepted peak
};

TEST_F(WwvDevice, MinutePulseMovesAndWraps) {
    struct Case {
        const char* name;
        double start; // of the audio, seconds after MINUTE0
        double ppm;
        int move_at;            // minute from which the pulse is 20 ms later; 0 never
        std::vector<int> reach; // after each minute end
    } const cases[] = {
        // Accepted, then moved with count 1: refused but followed, so the
        // next minute at the new place is accepted.
        {"followed at count 1", 30.37, 0, 2, {0x1, 0x2, 0x5, 0xB}},
        // Moved with count 2: refused, and refused again.
        {"refused at count 2", 30.37, 0, 3, {0x1, 0x3, 0x6, 0xC}},
        // 10 samples before the minute's wrap, 24 samples later each
        // minute: across the wrap and kept.
        {"across the wrap", 60 - 479950 / 8000.0, 50, 0, {0x1, 0x3, 0x7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        start();
        rckit::wwv_signal s;
        s.start = MINUTE0 + c.start;
        s.rate_error_ppm = c.ppm;
        rckit::wwv_generator gen(s);
        std::vector<minute_seen> seen;
        int last_phase = up->minute_phase;
        play(gen, 60.0 * static_cast<double>(c.reach.size()) + 1, [&] {
            if (up->minute_phase < last_phase) {
                seen.push_back({wwv().reach, wwv().count, wwv().last_pos});
                if (c.move_at != 0 && static_cast<int>(seen.size()) == c.move_at - 1)
                    gen.signal().wwv.delay = 0.020;
            }
            last_phase = up->minute_phase;
            return seen.size() == c.reach.size();
        });
        ASSERT_EQ(seen.size(), c.reach.size());
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].reach, c.reach[i]) << "minute " << i + 1;
        if (c.ppm != 0) {
            // Peaks on both sides of the wrap.
            bool before = false, after = false;
            for (const minute_seen& m : seen) {
                before |= m.last_pos > WWV_MINUTE - 200;
                after |= m.last_pos < 200;
            }
            EXPECT_TRUE(before && after)
                << seen[0].last_pos << " " << seen[1].last_pos << " " << seen[2].last_pos;
            // The ticks crossed the second's wrap too: second sync held, the
            // interval never halved.
            EXPECT_TRUE(lock(gen, 120));
            EXPECT_GT(up->avg_interval, 8);
        }
        unpeer(p);
    }
}

TEST_F(WwvDevice, FrequencyLoopFollowsTheRate) {
    start();
    const rckit::wwv_signal s = wwv_alone(50);
    rckit::wwv_generator gen(s);
    int last_interval = up->avg_interval;
    bool shrank = false;
    play(gen, 600, [&] {
        shrank |= up->avg_interval < last_interval;
        last_interval = up->avg_interval;
        return false;
    });
    EXPECT_NEAR(up->vfo_freq, 0.40, 0.05);
    EXPECT_GE(up->avg_interval, 64);
    EXPECT_FALSE(shrank);
    EXPECT_TRUE(up->status & WWV_SECOND_SYNC);
}

TEST_F(WwvDevice, RateBeyondTheLimitHoldsIt) {
    start();
    const rckit::wwv_signal s = wwv_alone(175);
    rckit::wwv_generator gen(s);
    ASSERT_TRUE(lock(gen, 8 * 60));
    gen.set_rate_ppm(200);
    double most = 0;
    play(gen, 5 * 60, [&] {
        most = std::max(most, up->vfo_freq);
        return false;
    });
    EXPECT_EQ(most, WWV_MAX_FREQ);
    EXPECT_EQ(up->vfo_freq, WWV_MAX_FREQ);
}

TEST_F(WwvDevice, WeakPulseDropsSecondSyncAndTheGate) {
    start();
    const rckit::wwv_signal s = wwv_alone();
    rckit::wwv_generator gen(s);
    ASSERT_TRUE(lock(gen, 6 * 60));
    ASSERT_TRUE(up->status & WWV_FREQ_GATE);
    gen.signal().wwv.amplitude = 3000;
    bool together = true;
    play(gen, 5 * 60, [&] {
        const int both = up->status & (WWV_SECOND_SYNC | WWV_FREQ_GATE);
        together &= both == 0 || both == (WWV_SECOND_SYNC | WWV_FREQ_GATE);
        return both == 0;
    });
    EXPECT_EQ(up->status & (WWV_SECOND_SYNC | WWV_FREQ_GATE), 0);
    EXPECT_LT(up->epoch_max, WWV_MIN_SYNC);
    EXPECT_TRUE(together) << "dropped in the same second";
}

TEST_F(WwvDevice, SilenceAfterSelectionReportsOnce) {
    start();
    const rckit::wwv_signal s = wwv_alone();
    rckit::wwv_generator gen(s);
    play(gen, 90);
    ASSERT_TRUE(up->status & WWV_HEARD);
    ASSERT_FALSE(up->status & WWV_MINUTE_SYNC);
    gen.signal().wwv.amplitude = 0;
    play(gen, 12 * 60);
    EXPECT_EQ(rec.clock_events("clk_bad_signal"), 1);
    EXPECT_FALSE(up->status & WWV_HEARD);
}

} // namespace
