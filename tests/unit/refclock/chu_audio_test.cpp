// The CHU demodulator on a bare clock: the character decision of one
// survivor, and generated FSK audio through the whole decoder (a minute's
// time code and samples where the bursts were placed, faults in the
// signal, the gain step on clipping).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_double.h"
#include "audiogen_chu.h"
#include "harness.h"
#include "quor/globals.h"
#include "refclock/audio.h"
#include "refclock/refclock_chu.h"

namespace {

constexpr int64_t MINUTE = 1721046840; // 2024-07-15 12:34:00 UTC, day 197
constexpr double FUDGE = 0.1768;
// From a character's start to its stamp: ten and a half bits to the middle
// of its last stop bit, and the filters' delay (about 3.6 ms, measured on
// generated signals); the decoder takes a character once a bit at the
// burst's phase, so a stamp may fall up to half a bit earlier.
constexpr double TO_STAMP = 10.5 / 300 + 0.0036;

// The decision of a survivor fed these 11 bit samples, oldest (the start
// bit) first.
uart_survivor decide(const std::vector<double>& samples) {
    uart_survivor s{};
    for (double v : samples)
        chu_uart(&s, v);
    return s;
}

// The bit samples of a character: low for 0, high for 1.
std::vector<double> framed(int start, int octet, int stop1, int stop2, double low, double high) {
    std::vector<double> v;
    v.push_back(start ? high : low);
    for (int b = 0; b < 8; ++b)
        v.push_back((octet >> b) & 1 ? high : low);
    v.push_back(stop1 ? high : low);
    v.push_back(stop2 ? high : low);
    return v;
}

TEST(ChuUart, FramingAndSpan) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        bool passes; // start 0, stops 1, span 800 or more
        int octet;
    } const cases[] = {
        {"framed", framed(0, 0x5A, 1, 1, -2000, 2000), true, 0x5A},
        {"framed, all ones", framed(0, 0xFF, 1, 1, -2000, 2000), true, 0xFF},
        {"framed, span 800", framed(0, 0x30, 1, 1, 0, 800), true, 0x30},
        {"start bit 1", framed(1, 0x5A, 1, 1, -2000, 2000), false, 0},
        {"first stop bit 0", framed(0, 0x5A, 0, 1, -2000, 2000), false, 0},
        {"second stop bit 0", framed(0, 0x5A, 1, 0, -2000, 2000), false, 0},
        {"span 799", framed(0, 0x30, 1, 1, 0, 799), false, 0},
        {"flat", std::vector<double>(11, 500), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uart_survivor s = decide(c.samples);
        const bool passes = (s.bits & 0x601) == 0x600 && s.span >= 800 && s.distance > 0;
        EXPECT_EQ(passes, c.passes) << std::hex << s.bits << " span " << s.span;
        if (c.passes) {
            EXPECT_EQ((s.bits >> 1) & 0xFF, c.octet);
            EXPECT_NEAR(s.distance, 1.0, 1e-9) << "every sample at its level";
        }
        EXPECT_TRUE(std::isfinite(s.distance));
    }
    // A sample off its level lowers the distance.
    std::vector<double> v = framed(0, 0x5A, 1, 1, -2000, 2000);
    v[3] = 1000;
    EXPECT_LT(decide(v).distance, 1.0);
}

class ChuAudio : public ::testing::Test {
  protected:
    rckit::recorders rec;
    rckit::audio_double controls;
    rckit::bare_clock clk{7};
    chu_decoder up{};

    void SetUp() override {
        rckit::reset_daemon();
        init_audio();
        chu_reset(&up, 99, 0); // any descriptor: the audio path
        clk.state.driver_unit = &up;
        clk.state.io.receive = chu_receive;
        clk.state.fudge_flags = CLK_FLAG4;
    }
    void TearDown() override {
        clk.state.driver_unit = nullptr;
        init_audio();
        rckit::reset_daemon();
    }
    // The signal from `from` for `seconds`, a second at a time, the timer
    // ticking as each second ends.
    void play(rckit::chu_generator& gen, int64_t from, int seconds) {
        for (int s = 0; s < seconds; ++s) {
            rckit::inject_audio(&clk.assoc, gen.next(8000), rckit::ntp_stamp(from + s));
            ++current_time;
            chu_second(0, &clk.assoc);
        }
    }
    // The characters the decoder took, from the monitor lines.
    std::vector<std::string> monitor_lines() const {
        std::vector<std::string> out;
        for (const auto& r : rec.clockstats)
            if (r.text.rfind("chu", 0) == 0) out.push_back(r.text);
        return out;
    }
    std::vector<std::string> codes() const {
        std::vector<std::string> out;
        for (const auto& r : rec.clockstats)
            if (r.text.rfind("chu", 0) != 0) out.push_back(r.text);
        return out;
    }
};

TEST_F(ChuAudio, CleanMinuteGivesTheTimeCodeAndSamplesWhereTheBurstsWere) {
    // The decoder takes a burst's first character at the first bit time
    // its survivors frame one, so where the bursts fall within a bit
    // decides how cleanly it reads: at some places now and then a first
    // character's bit is misread, and the votes outweigh it.
    struct Case {
        double lead; // first start bit after the second
        double amplitude;
        int quality; // the least vote total
    } const cases[] = {
        {0.1382, 8000, 144}, {0.1401, 8000, 144}, {0.1412, 8000, 144},
        {0.1425, 8000, 130}, {0.100, 3000, 130},  {0.200, 20000, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lead " << c.lead << " amplitude " << c.amplitude);
        rckit::reset_daemon();
        rec.clear();
        chu_reset(&up, 99, 0);
        clk.state.ring_put = clk.state.ring_get = 0;
        rckit::chu_signal s;
        s.start = static_cast<double>(MINUTE);
        s.lead = c.lead;
        s.amplitude = c.amplitude;
        rckit::chu_generator gen(s);
        play(gen, MINUTE, 62);
        const std::vector<std::string> got = codes();
        ASSERT_EQ(got.size(), 1U) << monitor_lines().size();
        EXPECT_EQ(got[0].substr(0, 27), " 0 2024 197 12:34:39  a +3 ");
        EXPECT_EQ(got[0].substr(got[0].size() - 3), " 59") << got[0];
        EXPECT_GE(std::stoi(got[0].substr(got[0].size() - 7, 4)), c.quality) << got[0];
        EXPECT_EQ(monitor_lines().size(), 9U);
        ASSERT_EQ(rec.samples.size(), 1U);
        const double want = FUDGE - (c.lead + TO_STAMP);
        EXPECT_NEAR(rec.samples[0].offset, want, 0.005);
        for (int i = 1; i <= 59; ++i)
            EXPECT_NEAR(clk.state.samples[i], want, 0.005) << i;
        // The audio's sample stamp at the minute, a second before the last.
        lfp since = up.sample_stamp;
        lfp_sub(since, clk.state.last_ref);
        EXPECT_NEAR(lfp_to_double(since), 1.0, 0.05);
    }
}

TEST_F(ChuAudio, FaultsInTheSignal) {
    using fault = rckit::chu_fault;
    struct Case {
        const char* what;
        std::vector<fault> faults;
        const char* code; // the head of the minute's time code
        int stamps;
    } const cases[] = {
        // A flipped data bit in one half of a format A burst: the burst
        // still classifies, its votes on that digit split.
        {"flipped bit in A", {{35, 1, fault::flip, 0, 0}}, " 0 2024 197 12:34:39  a +3 ", 59},
        // In format B: not a perfect complement, no year, no sync.
        {"flipped bit in B", {{31, 6, fault::flip, 3, 0}}, "?1 0000 197 12:34:39  0 +0 ", 59},
        // A lost character: a burst of 9, its stamps kept.
        // A lost last character: a burst of 9, without a second number to
        // place its stamps, its votes kept.
        {"lost character", {{33, 9, fault::lost, 0, 0}}, " 2 2024 197 12:34:39  a +3 ", 59},
        // A 0.1 s gap inside a burst: the part before it discarded, the
        // rest a runt.
        {"gap", {{36, 5, fault::gap, 0, 0.1}}, " 0 2024 197 12:34:39  a +3 ", 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rckit::reset_daemon();
        rec.clear();
        chu_reset(&up, 99, 0);
        clk.state.year = 0;
        rckit::chu_signal s;
        s.start = static_cast<double>(MINUTE);
        s.faults = c.faults;
        rckit::chu_generator gen(s);
        play(gen, MINUTE, 62);
        const std::vector<std::string> got = codes();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].substr(0, 27), c.code) << got[0];
    }
}

TEST_F(ChuAudio, GainRisesWithoutClippingAndFallsWithIt) {
    struct Case {
        double amplitude;
        int gain_after; // after 3 s
    } const cases[] = {{8000, 127 + 12}, {32000, 127 - 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplitude);
        chu_reset(&up, 99, 0);
        controls.changes.clear();
        rckit::chu_signal s;
        s.start = static_cast<double>(MINUTE + 31);
        s.amplitude = c.amplitude;
        s.lead = 0; // tone from the start of each second
        rckit::chu_generator gen(s);
        play(gen, MINUTE + 31, 3);
        EXPECT_EQ(up.gain, c.gain_after);
        ASSERT_EQ(controls.changes.size(), 3U);
        EXPECT_EQ(controls.changes.back().request.record.gain, static_cast<uint32_t>(c.gain_after));
    }
}

} // namespace
