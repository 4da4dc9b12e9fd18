// The CHU driver started on a private /dev: the audio input when it can
// have it, else the modem on /dev/chuN, else no start; with a mode, the
// radio on /dev/icom tuned at the start or, when it takes no frame, let go.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "audio_double.h"
#include "devns.h"
#include "harness.h"
#include "ntp_peer.h"
#include "refclock/audio.h"
#include "refclock/refclock_chu.h"

namespace {

// Checks which devices a starting CHU clock picks up, by laying out names under a private /dev and
// calling rckit::add_clock. A FIFO stands in for the audio device and symlinks to pseudo-terminal
// slaves for the modems and the radio, so the names must exist before the clock is added. Results
// are read from the decoder behind the peer, the captured log, the recorded audio controls and the
// bytes that reached the radio's pty. Names and daemon state outlast a single start, so they are
// cleared around each test and between table rows.
class ChuDevice : public ::testing::Test {
  protected:
    rckit::recorders rec;
    rckit::audio_double controls;
    rckit::pty_device modem0, modem1, radio;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(rckit::enter_devns({}, &why)) << why;
    }
    void SetUp() override {
        rckit::reset_daemon();
        init_audio();
        clear();
    }
    void TearDown() override {
        rckit::reset_daemon();
        clear();
    }
    static void clear() {
        // A test lays out only some of these names, so a failed unlink is expected and ignored.
        for (const char* f : {"/dev/audio", "/dev/chu0", "/dev/chu1", "/dev/icom"})
            unlink(f);
    }
    // Valid only for a peer that started: a null one would be dereferenced here.
    static chu_decoder* unit(peer* p) { return static_cast<chu_decoder*>(p->procptr->driver_unit); }
};

TEST_F(ChuDevice, AudioElseModemElseNoStart) {
    struct Case {
        const char* what;
        bool audio, modem;
        bool starts, on_audio;
    } const cases[] = {
        {"neither", false, false, false, false},
        {"modem only", false, true, true, false},
        {"audio only", true, false, true, true},
        {"both", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A clock left from the row before could still hold the audio device, and a second opener
        // gets EBUSY, so state is reset before the names are laid out again.
        rckit::reset_daemon();
        init_audio();
        clear();
        controls.changes.clear();
        if (c.audio) {
            ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
        }
        if (c.modem) {
            ASSERT_EQ(symlink(modem0.slave_path(), "/dev/chu0"), 0);
        }
        LogCapture log;
        peer* p = rckit::add_clock(7, 0);
        ASSERT_EQ(p != nullptr, c.starts) << log.text();
        // The failed audio open is logged even when the modem then lets the clock start.
        if (!c.audio) {
            EXPECT_TRUE(
                log.contains(std::string("audio_init: /dev/audio ") + std::strerror(ENOENT)))
                << log.text();
        }
        if (p == nullptr) continue;
        EXPECT_EQ(unit(p)->audio_fd >= 0, c.on_audio);
        EXPECT_GE(p->procptr->io.fd, 0);
        EXPECT_EQ(p->precision, -10);
        EXPECT_STREQ(p->procptr->description, "CHU Audio/Modem Receiver");
        EXPECT_EQ(p->refid, refclock_refid("CHU"));
        EXPECT_EQ(unit(p)->gain, 127);
        EXPECT_EQ(unit(p)->radio_fd, 0) << "no mode, no radio";
        if (c.on_audio) {
            ASSERT_FALSE(controls.changes.empty());
            EXPECT_EQ(controls.changes[0].request.record.buffer_size, 240U);
        }
    }
}

TEST_F(ChuDevice, RefusedTheAudioASecondUnitReadsItsModem) {
    ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    ASSERT_EQ(symlink(modem1.slave_path(), "/dev/chu1"), 0);
    LogCapture log;
    peer* first = rckit::add_clock(7, 0);
    ASSERT_NE(first, nullptr);
    // Unit 1 looks for /dev/chu1. Unit 0 has no modem name at all, so its start already proves it
    // took the audio.
    peer* second = rckit::add_clock(7, 1);
    ASSERT_NE(second, nullptr) << log.text();
    EXPECT_TRUE(log.contains(std::string("audio_init: /dev/audio ") + std::strerror(EBUSY)));
    EXPECT_GE(unit(first)->audio_fd, 0);
    EXPECT_LT(unit(second)->audio_fd, 0);
    // An IRIG clock beside the modem unit is refused the device as well.
    EXPECT_EQ(rckit::add_clock(6, 0), nullptr);
}

TEST_F(ChuDevice, ModeTunesTheRadioAtItsSpeed) {
    // The mode's low seven bits become the frame's fourth byte and bit 0x80 selects the slower
    // line: 0x85 gives address 0x05 at B1200. The explicit length 12 is needed because the frame
    // holds zero bytes; without it the string would end after six.
    struct Case {
        uint32_t mode;
        speed_t speed;
        std::string frame;
    } const cases[] = {
        {1, B9600, std::string("\xFF\xFE\xFE\x01\xE0\x05\x00\x10\x33\x03\x00\xFD", 12)},
        {0x85, B1200, std::string("\xFF\xFE\xFE\x05\xE0\x05\x00\x10\x33\x03\x00\xFD", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        rckit::reset_daemon();
        clear();
        ASSERT_EQ(symlink(modem0.slave_path(), "/dev/chu0"), 0);
        ASSERT_EQ(symlink(radio.slave_path(), "/dev/icom"), 0);
        // Discards what the pty already holds, so the later comparison sees this row's frame
        // alone.
        radio.written();
        LogCapture log;
        peer* p = rckit::add_clock(7, 0, {.mode = c.mode});
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(log.contains("icom: autotune enabled")) << log.text();
        EXPECT_GT(unit(p)->radio_fd, 0);
        EXPECT_EQ(radio.written(), c.frame);
        EXPECT_EQ(p->refid, refclock_refid("CHU0"));
        termios t{};
        ASSERT_EQ(tcgetattr(unit(p)->radio_fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
    }
}

TEST_F(ChuDevice, RadioThatTakesNoFrameIsLetGo) {
    ASSERT_EQ(symlink(modem0.slave_path(), "/dev/chu0"), 0);
    ASSERT_EQ(symlink(radio.slave_path(), "/dev/icom"), 0);
    // The radio's line full: no frame goes out.
    const int fill = open(radio.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fill, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fill, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fill, TCSANOW, &t), 0);
    const char block[256] = {};
    // Nothing reads the other end, so the non-blocking write fails once the buffer is full; the
    // count only bounds the loop.
    for (int i = 0; i < 100000 && write(fill, block, sizeof block) > 0; ++i) {
    }
    close(fill);
    LogCapture log;
    peer* p = rckit::add_clock(7, 0, {.mode = 1});
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(log.contains("icom: radio not found")) << log.text();
    EXPECT_FALSE(log.contains("icom: autotune enabled"));
    EXPECT_EQ(unit(p)->radio_fd, 0);
}

TEST_F(ChuDevice, NoRadioDeviceRunsWithoutTuning) {
    ASSERT_EQ(symlink(modem0.slave_path(), "/dev/chu0"), 0);
    LogCapture log;
    peer* p = rckit::add_clock(7, 0, {.mode = 1});
    ASSERT_NE(p, nullptr);
    // Zero or a negative descriptor both mean no radio.
    EXPECT_LE(unit(p)->radio_fd, 0);
    // A missing device logs nothing, unlike one that opens but takes no frame.
    EXPECT_FALSE(log.contains("icom:")) << log.text();
    EXPECT_EQ(p->refid, refclock_refid("CHU"));
}

} // namespace
