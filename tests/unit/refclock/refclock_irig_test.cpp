// The IRIG audio driver on a bare clock: the expansion table, the symbols,
// the code text and its fields, frames of symbols into the frame step, and
// generated IRIG-B and IRIG-E audio through the whole decoder (the loop
// settling, one sample a frame on time, noise and a rate error, the gain).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio_double.h"
#include "audiogen.h"
#include "harness.h"
#include "mulaw.h"
#include "refclock/audio.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_irig.h"

namespace {

constexpr int64_t START = 1800000000; // 2027-01-15 08:00:00 UTC, day 15

class Irig : public ::testing::Test {
  protected:
    rckit::recorders rec;
    rckit::audio_double controls;
    rckit::bare_clock clk{6};
    irig_decoder up{};

    void SetUp() override {
        rckit::reset_daemon();
        init_audio();
        irig_reset(&up);
        clk.state.driver_unit = &up;
        clk.state.io.receive = irig_receive;
    }
    void TearDown() override {
        clk.state.driver_unit = nullptr;
        init_audio();
        rckit::reset_daemon();
    }

    struct sample {
        double offset;
        int64_t code_second; // the second the frame named
        std::size_t lines;   // clockstats lines written by then
    };
    // Each sample the decoder stored while the audio was injected.
    std::vector<sample> samples;
    // Played a tenth of a second at a time, so that the fields read after
    // each piece are those of the frame that gave its sample.
    void play(rckit::irig_generator& gen, double from, double seconds) {
        for (int s = 0; s < static_cast<int>(seconds * 10); ++s) {
            const std::vector<uint8_t> audio = gen.next(800);
            const double t = from + s / 10.0;
            const auto whole = static_cast<int64_t>(std::floor(t));
            const auto nsec = std::lround((t - std::floor(t)) * 1e9);
            const int before = clk.state.ring_put;
            rckit::inject_audio(&clk.assoc, audio, rckit::ntp_stamp(whole, nsec));
            for (int k = before; k != clk.state.ring_put;) {
                k = (k + 1) % MAXSTAGE;
                const int64_t code = START + (clk.state.day - 15) * 86400 + clk.state.hour * 3600 -
                                     8 * 3600 + clk.state.minute * 60 + clk.state.second;
                samples.push_back({clk.state.samples[k], code, rec.clockstats.size()});
            }
        }
    }
    // The frame texts of the clockstats lines (flag4).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : rec.clockstats)
            out.push_back(r.text);
        return out;
    }
};

TEST_F(Irig, ExpansionTable) {
    struct Case {
        int index;
        double value;
    } const cases[] = {{0, 0},   {1, 1},      {2, 3},   {3, 5},    {16, 31},   {17, 35},
                       {32, 95}, {127, 7903}, {128, 0}, {129, -1}, {144, -31}, {255, -7903}};
    for (const Case& c : cases)
        EXPECT_EQ(up.expand[c.index], c.value) << c.index;
    // An octet reads the entry of its complement: mu-law's own ordering.
    for (int u = 0; u < 256; ++u) {
        const double want = rckit::mulaw_decode(static_cast<uint8_t>(u)) / 4.0;
        EXPECT_NEAR(up.expand[~u & 0xFF], want, std::abs(want) / 16 + 33) << u;
    }
}

TEST_F(Irig, SymbolOfEachPattern) {
    struct Case {
        int pattern;
        int symbol;
        int error;
    } const cases[] = {
        {0x00, IRIG_BIT0, 0},
        {0x80, IRIG_BIT0, 0},
        {0xC0, IRIG_BIT1, 0},
        {0xE0, IRIG_BIT1, 0},
        {0xF0, IRIG_BIT1, 0},
        {0xF8, IRIG_BITP, 0},
        {0xFC, IRIG_BITP, 0},
        {0xFE, IRIG_BITP, 0},
        {0xFF, IRIG_BIT0, IRIG_ERR_DECODE},
        {0x01, IRIG_BIT0, IRIG_ERR_DECODE},
        {0x40, IRIG_BIT0, IRIG_ERR_DECODE},
        {0x3E0, IRIG_BIT1, 0}, // only the low eight bits
    };
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_EQ(irig_symbol(c.pattern, &error), c.symbol) << std::hex << c.pattern;
        EXPECT_EQ(error, c.error) << std::hex << c.pattern;
    }
}

TEST_F(Irig, CodeTextFields) {
    struct Case {
        const char* text;
        irig_scan_result result;
        irig_fields fields;
    } const cases[] = {
        {"00000024100123123456", irig_scan_result::ok, {24, 1, 123, 12, 34, 56}},
        {"1a2b3c27100366235960", irig_scan_result::ok, {27, 1, 366, 23, 59, 60}},
        {"00000024100123253456", irig_scan_result::out_of_range, {24, 1, 123, 25, 34, 56}},
        {"00000024100123126056", irig_scan_result::out_of_range, {}},
        {"00000024100123123461", irig_scan_result::out_of_range, {}},
        {"00000024100000123456", irig_scan_result::out_of_range, {}}, // day 0
        {"00000024100367123456", irig_scan_result::out_of_range, {}},
        {"000000241001231b3456", irig_scan_result::unscanned, {}}, // a digit above 9
        {"00000024100123", irig_scan_result::unscanned, {}},
        {"", irig_scan_result::unscanned, {}},
    };
    for (const Case& c : cases) {
        irig_fields f{};
        EXPECT_EQ(irig_scan(c.text, &f), c.result) << c.text;
        if (c.fields.day != 0) {
            EXPECT_EQ(f.year, c.fields.year) << c.text;
            EXPECT_EQ(f.sync, c.fields.sync) << c.text;
            EXPECT_EQ(f.day, c.fields.day) << c.text;
            EXPECT_EQ(f.hour, c.fields.hour) << c.text;
            EXPECT_EQ(f.minute, c.fields.minute) << c.text;
            EXPECT_EQ(f.second, c.fields.second) << c.text;
        }
    }
    // The text as the decoder leaves it before its first whole frame.
    const char empty[IRIG_CODE_DIGITS + 1] = {};
    irig_fields f{};
    EXPECT_EQ(irig_scan({empty, IRIG_CODE_DIGITS}, &f), irig_scan_result::unscanned);
}

// Symbols straight into the frame step: a lone marker (the last of a frame
// before), then whole frames, each stamped at its on-time.
class IrigFrames : public Irig {
  protected:
    void feed(const std::array<int, 100>& f, int64_t on_time) {
        for (int i = 0; i < 100; ++i) {
            if (i == 0) up.prev_baud_stamp = rckit::ntp_stamp(on_time);
            irig_decode(&clk.assoc, f[static_cast<std::size_t>(i)]);
        }
    }
    void start_frames() {
        clk.state.fudge_flags = CLK_FLAG4;
        irig_decode(&clk.assoc, IRIG_BITP);
        rec.clear();
    }
    static void put(std::array<int, 100>& f, int at, int bits, int value) {
        for (int b = 0; b < bits; ++b)
            f[static_cast<std::size_t>(at + b)] = (value >> b) & 1;
    }
};

TEST_F(IrigFrames, FirstFrameReadsNothingThenEachFrameItsTime) {
    start_frames();
    feed(rckit::irig_frame(START), START);
    feed(rckit::irig_frame(START + 1), START + 1);
    ASSERT_EQ(rec.clockstats.size(), 2U);
    EXPECT_EQ(std::string(up.code_text).substr(6), "27100015080001");
    EXPECT_EQ(rec.clockstats[1].text.substr(0, 21), "00 27 015 08:00:01   ");
    EXPECT_EQ(clk.state.ring_put, 0) << "time constant 2: no sample";
    EXPECT_EQ(clk.state.leap, LEAP_NONE);
}

TEST_F(IrigFrames, ErrorBitsAndSamplesAtTimeConstant10) {
    struct Case {
        const char* what;
        int64_t second; // of the frame checked, after one of START
        int hour;       // -1 as generated
        int minute_units;
        int sync;
        bool marker_late;
        int time_constant;
        const char* errors;
        bool sample;
    } const cases[] = {
        {"good", START + 1, -1, -1, 1, false, 10, "00", true},
        {"time constant 9", START + 1, -1, -1, 1, false, 9, "00", false},
        {"hour 25", START + 1, 25, -1, 1, false, 10, "80", false},
        {"minute units 11", START + 1, -1, 11, 1, false, 10, "a0", false}, // and no second read
        {"sync digit 0", START + 1, -1, -1, 0, false, 10, "80", false},
        {"second skipped", START + 2, -1, -1, 1, false, 10, "20", false},
        {"marker late", START + 1, -1, -1, 1, true, 10, "08", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        irig_reset(&up);
        clk.state.ring_put = clk.state.ring_get = 0;
        start_frames();
        up.time_constant = c.time_constant;
        feed(rckit::irig_frame(START), START);
        std::array<int, 100> f = rckit::irig_frame(c.second);
        if (c.hour >= 0) {
            put(f, 20, 4, c.hour % 10);
            put(f, 25, 2, c.hour / 10);
        }
        if (c.minute_units >= 0) put(f, 10, 4, c.minute_units);
        put(f, 55, 4, c.sync);
        if (c.marker_late) irig_decode(&clk.assoc, IRIG_BITP); // a marker pair a baud early
        feed(f, c.second);
        ASSERT_EQ(rec.clockstats.size(), 2U);
        EXPECT_EQ(rec.clockstats[1].text.substr(0, 2), c.errors) << rec.clockstats[1].text;
        EXPECT_EQ(clk.state.ring_put != clk.state.ring_get, c.sample);
        if (c.sample) {
            EXPECT_NEAR(clk.state.samples[clk.state.ring_put], 0.0, 1e-9);
            EXPECT_TRUE(clk.state.last_rec == rckit::ntp_stamp(c.second));
        }
    }
}

TEST_F(IrigFrames, ClockstatsPerFrameWithFlag4ElsePerPollThatFindsSamples) {
    struct Case {
        uint8_t flags;
        std::size_t after_frames, after_polls;
    } const cases[] = {{CLK_FLAG4, 3, 3}, {0, 0, 1}};
    for (const Case& c : cases) {
        irig_reset(&up);
        clk.state.ring_put = clk.state.ring_get = 0;
        start_frames();
        clk.state.fudge_flags = c.flags;
        up.time_constant = IRIG_TC_MAX;
        for (int64_t s = 0; s < 3; ++s)
            feed(rckit::irig_frame(START + s), START + s);
        EXPECT_EQ(rec.clockstats.size(), c.after_frames) << int{c.flags};
        refclock_irig.poll(0, &clk.assoc); // two samples wait
        refclock_irig.poll(0, &clk.assoc); // none: no reply
        EXPECT_EQ(rec.clockstats.size(), c.after_polls) << int{c.flags};
        EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
        EXPECT_EQ(rec.samples.size(), 1U);
        EXPECT_EQ(clk.state.polls, 1U);
        rec.clear();
        clk.state.polls = 0;
        clk.state.status = 0;
    }
    EXPECT_LE(std::strlen(clk.state.a_lastcode), static_cast<std::size_t>(BMAX - 1));
    EXPECT_EQ(clk.state.lencode, static_cast<int>(std::strlen(clk.state.a_lastcode)));
}

TEST_F(Irig, GeneratedSignalsLockFromAnyPhaseWithNoiseAndRateError) {
    // The loop pulls in a carrier that starts anywhere in its cycle, with
    // the code's rate off the samples' by 100 PPM either way, and holds it
    // through noise; once settled, each frame gives a sample on time.
    struct Case {
        bool irig_e;
        double phase; // samples into a carrier cycle at the start
        double noise; // rms
        double ppm;
    };
    std::vector<Case> cases;
    for (int half = 0; half < 16; ++half)
        cases.push_back({false, half / 2.0, 0, 0});
    for (const double phase : {0.0, 2.5, 4.5, 7.0}) {
        cases.push_back({false, phase, 1500, 0});
        cases.push_back({false, phase, 0, 100});
        cases.push_back({false, phase, 0, -100});
    }
    cases.push_back({false, 3.5, 1500, 100});
    cases.push_back({false, 6.0, 1500, -100});
    // IRIG-E's decimated samples are ten of them and its carrier cycle 80.
    cases.push_back({true, 0, 0, 0});
    cases.push_back({true, 25, 0, 0});
    cases.push_back({true, 45, 1500, 0});
    cases.push_back({true, 65, 0, 100});
    cases.push_back({true, 15, 0, -100});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.irig_e ? "IRIG-E" : "IRIG-B") << " phase "
                                          << c.phase << " noise " << c.noise << " ppm " << c.ppm);
        irig_reset(&up);
        clk.state.ring_put = clk.state.ring_get = 0;
        clk.state.fudge_flags = CLK_FLAG4;
        samples.clear();
        rec.clear();
        rckit::irig_signal s;
        s.irig_e = c.irig_e;
        s.noise = c.noise;
        s.rate_error_ppm = c.ppm;
        s.start = static_cast<double>(START) + 0.3 + c.phase / 8000;
        rckit::irig_generator gen(s);
        const double seconds = c.irig_e ? 200 : 55;
        play(gen, s.start, seconds);
        ASSERT_FALSE(samples.empty()) << (lines().empty() ? "" : lines().back());
        // The time constant reaches 10 no sooner than about 9 s (90 s for
        // IRIG-E) and, pulling in and settling the frequency, within 45 s
        // (180 s).
        EXPECT_GE(samples.front().code_second, START + (c.irig_e ? 80 : 8));
        EXPECT_LE(samples.front().code_second, START + (c.irig_e ? 180 : 45));
        // On time: within 0.5 ms for IRIG-B; IRIG-E's decimated sample is
        // 1.25 ms, its stamps within 1.5 ms.
        const double within = c.irig_e ? 1.5e-3 : 0.5e-3;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double want =
                static_cast<double>(samples[i].code_second) - gen.on_time(samples[i].code_second);
            EXPECT_NEAR(samples[i].offset, want, within) << i;
            if (i > 0) {
                EXPECT_EQ(
                    (samples[i].code_second - samples[i - 1].code_second) % gen.frame_seconds(), 0)
                    << i;
                EXPECT_GT(samples[i].code_second, samples[i - 1].code_second) << i;
            }
        }
        // From the first sample on every frame is error-free; with noise
        // a pulse now and then reads wrong, and that frame alone is lost.
        const std::vector<std::string> frames = lines();
        std::size_t bad = 0, after = 0;
        for (std::size_t i = samples.front().lines - 1; i < frames.size(); ++i, ++after)
            if (frames[i].substr(0, 2) != "00") ++bad;
        if (c.noise == 0) {
            EXPECT_EQ(bad, 0U) << frames.back();
        } else {
            EXPECT_LE(bad * 4, after) << frames.back();
        }
        EXPECT_EQ(up.time_constant, IRIG_TC_MAX) << "the loop holds";
        EXPECT_EQ(up.decimation, c.irig_e ? 10 : 1);
        EXPECT_EQ(frames.back().substr(3, 7), "27 015 ");
    }
}

TEST_F(Irig, WeakSignalRaisesTheGainFourASecondOnThePortAndMonitorOfTheFlags) {
    clk.state.fudge_flags = CLK_FLAG2 | CLK_FLAG3;
    rckit::irig_signal s;
    s.start = static_cast<double>(START);
    s.amplitude = 600;
    rckit::irig_generator gen(s);
    play(gen, s.start, 4);
    ASSERT_EQ(controls.changes.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(controls.changes[i].request.record.gain, 127U + 4 * (i + 1)) << i;
    EXPECT_EQ(controls.changes[0].request.record.port, AUDIO_LINE_IN);
    EXPECT_EQ(controls.changes[0].request.monitor_gain, 127U);
    EXPECT_EQ(controls.changes[1].request.monitor_gain, AUDIO_KEEP);
    EXPECT_TRUE(samples.empty());
}

} // namespace
