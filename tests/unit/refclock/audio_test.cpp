// The audio layer of the radio and time-code drivers: opening the device,
// one holder at a time, the gain settings and what each failing control
// logs, the device state printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "audio_double.h"
#include "refclock/audio.h"
#include "temp_dir.h"

namespace {

// Runs the audio layer against a fifo in place of the device and a double that records each
// control request. audio_init opens the fifo and claims the layer's single place, audio_gain sends
// gain settings and remembers the last monitor gain and port, and audio_release gives the place
// up. That state outlives a single call, so init_audio resets it before and after each test. A
// test that opened the device releases it and closes the descriptor itself.
class Audio : public ::testing::Test {
  protected:
    testfs::temp_dir dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::string fifo = dir.path() + "/audio";
    rckit::audio_double controls;

    void SetUp() override {
        init_audio();
        // On Linux a fifo opened for both reading and writing does not wait for another process at
        // the far end.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override { init_audio(); }
};

// F_GETFD changes nothing and fails for a number that is not an open descriptor.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST_F(Audio, InitOpensTheDeviceAndSetsPlayAndBufferSize) {
    const int fd = audio_init(fifo.c_str(), 320, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The access mode is a small field and not a set of separate bits, so it is masked out and
    // compared as a whole.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(controls.changes.size(), 1U);
    const audio_info& req = controls.changes[0].request;
    EXPECT_EQ(req.play.gain, AUDIO_MAX_GAIN);
    EXPECT_EQ(req.play.port, AUDIO_SPEAKER);
    EXPECT_EQ(req.record.buffer_size, 320U);
    EXPECT_EQ(req.record.gain, AUDIO_KEEP);
    EXPECT_EQ(req.monitor_gain, AUDIO_KEEP);
    EXPECT_EQ(controls.opened, 0) << "no control device is opened here";
    // The place is given up by descriptor number, so this goes before the close, after which the
    // number may be reused.
    audio_release(fd);
    close(fd);
}

TEST_F(Audio, OneHolderAtATime) {
    LogCapture log;
    const int first = audio_init(fifo.c_str(), 320, 0);
    ASSERT_GE(first, 0);
    errno = 0;
    // A different last argument makes no room for a second holder: the place is one for the whole
    // layer.
    EXPECT_EQ(audio_init(fifo.c_str(), 320, 1), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(log.contains("audio_init: " + fifo + " " + std::strerror(EBUSY))) << log.text();
    audio_release(first + 100); // not the holder's: nothing given up
    EXPECT_EQ(audio_init(fifo.c_str(), 320, 1), -1);
    audio_release(first);
    close(first);
    const int second = audio_init(fifo.c_str(), 320, 1);
    EXPECT_GE(second, 0);
    audio_release(second);
    close(second);
}

TEST_F(Audio, MissingDeviceFailsWithNothingOpenOrCreated) {
    LogCapture log;
    const std::string missing = dir.path() + "/none";
    // dup takes the lowest free number, as open does. Once it is closed again, a descriptor left
    // behind by audio_init would sit at this number and is_open would find it.
    const int probe = dup(0);
    close(probe); // the lowest free descriptor
    EXPECT_LT(audio_init(missing.c_str(), 320, 0), 0);
    EXPECT_TRUE(log.contains("audio_init: " + missing + " " + std::strerror(ENOENT))) << log.text();
    EXPECT_FALSE(is_open(probe));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    EXPECT_TRUE(controls.changes.empty());
    EXPECT_FALSE(log.contains("control device <"));
}

TEST_F(Audio, EachFailingControlLogsAndFails) {
    using call = rckit::audio_double::call;
    struct Case {
        call failing;
        bool in_init; // else in audio_gain
        const char* logged;
    } const cases[] = {
        {call::set_info, true, "audio: invalid control device parameters"},
        {call::get_info, false, "audio_gain: "},
        {call::set_info, false, "audio_gain: "},
    };
    for (const Case& c : cases) {
        // Forgets the monitor gain and port that an earlier round set, so that audio_gain starts
        // each round as if it had not been called.
        init_audio();
        // A new capture for each round, so that a message from an earlier round cannot satisfy the
        // check. Two of the rounds expect the same text.
        LogCapture log;
        controls.fail_errno = ENODEV;
        if (c.in_init) {
            controls.fail = c.failing;
            const int probe = dup(0);
            close(probe);
            EXPECT_EQ(audio_init(fifo.c_str(), 320, 0), -1);
            EXPECT_FALSE(is_open(probe)) << "the data descriptor is closed";
            // Lets the control succeed again, so the second start can fail only if the first one
            // kept the place.
            controls.fail.reset();
            const int fd = audio_init(fifo.c_str(), 320, 0);
            EXPECT_GE(fd, 0) << "a failed start holds nothing";
            audio_release(fd);
            close(fd);
        } else {
            controls.fail = c.failing;
            EXPECT_EQ(audio_gain(100, 0, 1), -1);
            controls.fail.reset();
            // Not remembered: the next call sets the monitor gain and port.
            const std::size_t before = controls.changes.size();
            EXPECT_EQ(audio_gain(100, 0, 1), 0);
            ASSERT_EQ(controls.changes.size(), before + 1);
            // A gain of 0 here, and not AUDIO_KEEP, shows that the failed call did not store its
            // values as already set.
            EXPECT_EQ(controls.changes.back().request.monitor_gain, 0U);
        }
        // The message from audio_init is a fixed text, while the one from audio_gain ends with the
        // text of errno.
        const std::string want = std::string(c.logged) + (c.in_init ? "" : std::strerror(ENODEV));
        EXPECT_TRUE(log.contains(want)) << want << " / " << log.text();
    }
}

// The steps build on each other, as each is compared with the values the one before left behind,
// so their order matters. In the last step the monitor gain of -5 is held to 0, which differs from
// the 127 before it and is therefore sent. The record gain of 300 goes out as 255.
TEST_F(Audio, GainSetsMonitorAndPortOnlyOnChange) {
    struct Step {
        int gain, mongain, port;
        uint32_t want_mon, want_port; // AUDIO_KEEP: left alone
    } const steps[] = {
        {127, 0, 1, 0, 1},                   // the first call sets both
        {127, 0, 1, AUDIO_KEEP, AUDIO_KEEP}, // alike: neither
        {131, 127, 1, 127, AUDIO_KEEP},      // the monitor gain changed
        {131, 127, 2, AUDIO_KEEP, 2},        // the port changed
        {300, -5, 2, 0, AUDIO_KEEP},         // out of range: held to 0..255
    };
    for (const Step& s : steps) {
        const std::size_t before = controls.changes.size();
        EXPECT_EQ(audio_gain(s.gain, s.mongain, s.port), 0);
        // Each call sends one request even when monitor gain and port are unchanged, because the
        // record gain goes out every time.
        ASSERT_EQ(controls.changes.size(), before + 1);
        const audio_info& req = controls.changes.back().request;
        EXPECT_EQ(req.record.encoding, AUDIO_ENCODING_ULAW);
        EXPECT_EQ(req.record.error, 0U);
        EXPECT_EQ(req.record.gain, static_cast<uint32_t>(std::clamp(s.gain, 0, 255)));
        EXPECT_EQ(req.monitor_gain, s.want_mon) << s.gain << " " << s.mongain;
        EXPECT_EQ(req.record.port, s.want_port) << s.gain << " " << s.port;
    }
    // The last step left the port alone, so the 2 set in the step before it still stands.
    EXPECT_EQ(controls.settings().record.port, 2U);
    // The overflow flag comes back once, and is cleared by the call.
    controls.raise_overflow();
    // The return value is the error flag as it stood before the call. The same request clears it,
    // so the next call returns 0.
    EXPECT_EQ(audio_gain(100, 0, 2), 1);
    EXPECT_EQ(audio_gain(100, 0, 2), 0);
}

TEST_F(Audio, ShowPrintsThreeLines) {
    // The three arguments come back in the second line of the report, as gain 77, mon 127 and port
    // 2.
    audio_gain(77, 127, 2);
    testing::internal::CaptureStdout();
    audio_show();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "audio: name audio, version fifo, config mu-law 8000\n"
                   "audio: rate 8000, chan 1, prec 8, code 1, gain 77, mon 127, port 2\n"
                   "audio: samples 0, eof 0, pause 0, error 0, waiting 0, balance 0\n");
}

} // namespace
