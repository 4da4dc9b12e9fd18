// The audio side of the driver kit and its seam: the audio controls (the
// default and the test's double), G.711 mu-law, and audio handed to a
// driver in stamped blocks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "audio_double.h"
#include "harness.h"
#include "mulaw.h"
#include "quor/clock_iface.h"
#include "quor/recvbuff.h"
#include "refclock/audio_control.h"
#include "sim_clock.h"

namespace {

// Checks what the driver tests build on: the default audio control and the double that takes its
// place, mu-law coding against known values, and the injection of audio into a driver's receive
// function. The controls share one pattern: a request starts with every field marked as kept, the
// test fills in what it wants changed, and set_info overwrites the request with its answer. The
// double stamps each change from the installed clock, so a simulated clock is set first. The
// injection test gathers its blocks and stamps in variables outside the test.
TEST(AudioControl, DefaultKeepsTheSettingsAndReportsTheInputsFormat) {
    audio_control_iface& c = audio_control();
    ASSERT_EQ(c.open_control("/dev/audioctl"), 0); // no such device here, none needed
    audio_info want = audio_info_keep_all();
    want.play.gain = AUDIO_MAX_GAIN;
    want.play.port = AUDIO_SPEAKER;
    want.record.buffer_size = 160;
    ASSERT_EQ(c.set_info(&want), 0);
    want = audio_info_keep_all();
    want.record.gain = 77;
    want.record.port = AUDIO_LINE_IN;
    want.record.encoding = AUDIO_ENCODING_ULAW;
    want.record.error = 0;
    want.monitor_gain = 9;
    ASSERT_EQ(c.set_info(&want), 0);
    EXPECT_EQ(want.record.gain, 0U) << "the answer holds the settings from before";
    audio_info now{};
    ASSERT_EQ(c.get_info(&now), 0);
    EXPECT_EQ(now.play.gain, AUDIO_MAX_GAIN);
    EXPECT_EQ(now.record.buffer_size, 160U);
    EXPECT_EQ(now.record.gain, 77U);
    EXPECT_EQ(now.record.port, AUDIO_LINE_IN);
    EXPECT_EQ(now.monitor_gain, 9U);
    EXPECT_EQ(now.record.sample_rate, 8000U);
    EXPECT_EQ(now.record.channels, 1U);
    EXPECT_EQ(now.record.precision, 8U);
    EXPECT_EQ(now.record.encoding, AUDIO_ENCODING_ULAW);
    EXPECT_EQ(now.record.error, 0U);
    // The input's format cannot change.
    want = audio_info_keep_all();
    want.record.sample_rate = 44100;
    want.record.gain = 1;
    errno = 0;
    EXPECT_EQ(c.set_info(&want), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(c.get_info(&now), 0);
    EXPECT_EQ(now.record.gain, 77U); // nothing changed
    audio_device dev{};
    ASSERT_EQ(c.get_device(&dev), 0);
    EXPECT_STREQ(dev.config, "mu-law 8000");
    EXPECT_LT(std::strlen(dev.name), sizeof dev.name);
}

TEST(AudioControl, DoubleRecordsChangesWithTheirTimeFailsACallAndOverflows) {
    simclock::sim_clock clock{1.8e9};
    set_clock_iface(&clock);
    {
        // While this object lives, audio_control() returns it. The inner block ends its life
        // early, so that the return of the default can be checked afterwards.
        rckit::audio_double audio;
        ASSERT_EQ(&audio_control(), &audio);
        EXPECT_EQ(audio_control().open_control("/dev/audioctl"), 0);
        audio_info want = audio_info_keep_all();
        want.record.gain = 200;
        // 1.5 s on from 1800000000 gives 1800000001 s and 500000000 ns. The fraction is exact in
        // binary, so the stamps can be compared for equality.
        clock.advance(1.5);
        ASSERT_EQ(audio_control().set_info(&want), 0);
        ASSERT_EQ(audio.changes.size(), 1U);
        EXPECT_EQ(audio.changes[0].request.record.gain, 200U);
        // The request is recorded as asked, with untouched fields still marked as kept, while
        // after holds the settings that resulted.
        EXPECT_EQ(audio.changes[0].request.record.port, AUDIO_KEEP);
        EXPECT_EQ(audio.changes[0].after.record.gain, 200U);
        EXPECT_EQ(audio.changes[0].at.tv_sec, 1800000001);
        EXPECT_EQ(audio.changes[0].at.tv_nsec, 500000000);

        // An overflow shows in the answer of the call that clears it.
        audio.raise_overflow();
        want = audio_info_keep_all();
        want.record.error = 0;
        ASSERT_EQ(audio_control().set_info(&want), 0);
        EXPECT_EQ(want.record.error, 1U);
        EXPECT_EQ(audio.settings().record.error, 0U);

        // The order here must match the order of the calls in results below, since one index
        // serves both.
        const rckit::audio_double::call calls[] = {
            rckit::audio_double::call::open_control, rckit::audio_double::call::get_info,
            rckit::audio_double::call::set_info, rckit::audio_double::call::get_device};
        for (const auto failing : calls) {
            // The chosen call keeps failing until the next round names another one, so both
            // set_info calls of the set_info round fail.
            audio.fail = failing;
            audio.fail_errno = ENODEV;
            audio_info info = audio_info_keep_all();
            audio_device dev{};
            // A braced list is evaluated from left to right, so results[i] comes from calls[i].
            const int results[] = {audio_control().open_control("x"),
                                   audio_control().get_info(&info), audio_control().set_info(&info),
                                   audio_control().get_device(&dev)};
            for (std::size_t i = 0; i < std::size(results); ++i)
                EXPECT_EQ(results[i], calls[i] == failing ? -1 : 0)
                    << static_cast<int>(failing) << i;
            // Cleared so that the value checked below can only come from the set_info call that
            // follows.
            errno = 0;
            // The calls above have written their answers into info, so it is refilled before it
            // serves as a request again.
            info = audio_info_keep_all();
            audio_control().set_info(&info);
            if (failing == rckit::audio_double::call::set_info) {
                EXPECT_EQ(errno, ENODEV);
            }
        }
        // Three of the four rounds let set_info succeed, twice each, which makes 6. The other 2
        // are the gain change and the cleared overflow from before the loop.
        EXPECT_EQ(audio.changes.size(), 2U + 6U); // two a round; the failed ones left none
        audio_control().close_control();
        EXPECT_EQ(audio.closed, 1);
    }
    EXPECT_EQ(dynamic_cast<rckit::audio_double*>(&audio_control()), nullptr); // the default back
    // The clock is a local object, so it is taken out of use before it goes out of scope.
    set_clock_iface(nullptr);
}

// Pairs on either side of a segment border show where the code steps. With the mu-law bias of 132
// added, a segment starts at a power of two: 124 gives 256, 380 gives 512 and 8060 gives 8192. At
// the top, 32635 + 132 is 32767, so larger input shares the code of 32635. Decoding gives the
// middle of a step, hence 123 comes back as 120.
TEST(Mulaw, ZeroSegmentEndsAndFullScale) {
    struct Case {
        int16_t linear;
        uint8_t code;
        int16_t back; // the decoded value of code
    } const cases[] = {
        {0, 0xff, 0},         {-1, 0x7f, 0},        {1, 0xff, 0},
        {123, 0xf0, 120},     {124, 0xef, 132}, // the end of segment 0, the start of 1
        {379, 0xe0, 372},     {380, 0xdf, 396}, // segments 1 and 2
        {-124, 0x6f, -132},   {8059, 0xa0, 7932},   {8060, 0x9f, 8316},
        {32635, 0x80, 32124}, {32767, 0x80, 32124}, {-32768, 0x00, -32124},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rckit::mulaw_encode(c.linear), c.code) << c.linear;
        EXPECT_EQ(rckit::mulaw_decode(c.code), c.back) << c.linear;
    }
    // Every code but negative zero comes back as itself.
    for (int u = 0; u < 256; ++u) {
        // 0x7f decodes to 0, and 0 encodes as 0xff, so this code cannot come back as itself.
        if (u == 0x7f) continue;
        EXPECT_EQ(rckit::mulaw_encode(rckit::mulaw_decode(static_cast<uint8_t>(u))), u) << u;
    }
}

// The receive hook is a lambda without captures, which can reach these only because they live
// outside the test.
std::vector<std::string> blocks;
std::vector<lfp> stamps;

TEST(Kit, AudioIsInjectedInBlocksStampedAtTheirLastSample) {
    rckit::bare_clock clk{6};
    clk.state.io.receive = [](recvbuf* rb) {
        blocks.emplace_back(reinterpret_cast<const char*>(rb->recv_buffer),
                            static_cast<std::size_t>(rb->recv_length));
        stamps.push_back(rb->recv_time);
    };
    // Each octet holds its own index modulo 256, so the first octet of the second block must be
    // 160, which shows that no sample was lost or repeated between blocks.
    std::vector<uint8_t> audio(400);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<uint8_t>(i);
    const lfp first = rckit::ntp_stamp(1800000000);
    rckit::inject_audio(&clk.assoc, audio, first);
    ASSERT_EQ(blocks.size(), 3U); // 160, 160 and the last 80
    EXPECT_EQ(blocks[0].size(), 160U);
    EXPECT_EQ(blocks[2].size(), 80U);
    EXPECT_EQ(static_cast<uint8_t>(blocks[1][0]), 160);
    // The last sample of the first block has index 159, at 8000 samples a second 19.875 ms after
    // the first one. The short last block ends at index 399, or 49.875 ms.
    const double at[] = {159 / 8000.0, 319 / 8000.0, 399 / 8000.0};
    for (std::size_t i = 0; i < 3; ++i) {
        lfp d = stamps[i];
        // The difference is taken in fixed point before the conversion. A double near 1.8e9 moves
        // in steps of about 2.4e-7 s, too coarse for the tolerance of 1e-9.
        lfp_sub(d, first);
        EXPECT_NEAR(lfp_to_double(d), at[i], 1e-9) << i;
    }
    blocks.clear();
    rckit::inject_audio(&clk.assoc, audio, first, 50);
    EXPECT_EQ(blocks.size(), 1U); // 400 octets fit one 50-ms block
}

} // namespace
