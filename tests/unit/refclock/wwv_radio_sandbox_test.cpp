// The WWV/WWVH driver's start with an ICOM receiver on /dev/icom of a
// private /dev: the mode picks the radio's address and the line's speed,
// the first frame tunes 15 MHz, a radio whose line takes no frame is given
// up, and without /dev/icom (or with mode 0) the clock starts untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../libquor/log_capture.h"
#include "audio_device_test.h"
#include "harness.h"
#include "icom_radio.h"
#include "ntp_peer.h"
#include "refclock/refclock_wwv.h"

namespace {

std::string hex(const std::string& octets) {
    std::string out;
    char two[4];
    for (const char c : octets) {
        std::snprintf(two, sizeof two, "%s%02x", out.empty() ? "" : " ",
                      static_cast<unsigned char>(c));
        out += two;
    }
    return out;
}

class WwvRadioStart : public rckit::audio_device_test {
  protected:
    void TearDown() override {
        unlink("/dev/icom");
        audio_device_test::TearDown();
    }
};

TEST_F(WwvRadioStart, ModeLineAndFirstFrame) {
    struct Case {
        const char* what;
        uint32_t mode;
        bool linked; // /dev/icom there
        bool full;   // its line takes nothing
        const char* frame;
        speed_t speed;
        const char* log; // the icom line, or none
        bool radio;
    } const cases[] = {
        {"mode 4: radio 4, short frames", 4, true, false, "ff fe fe 04 e0 05 00 00 00 15 fd", B9600,
         "icom: autotune enabled", true},
        {"mode 1: long frames", 1, true, false, "ff fe fe 01 e0 05 00 00 00 15 00 fd", B9600,
         "icom: autotune enabled", true},
        {"mode 132: 1200 baud", 132, true, false, "ff fe fe 04 e0 05 00 00 00 15 fd", B1200,
         "icom: autotune enabled", true},
        {"a line that takes nothing", 4, true, true, "", B9600, "icom: radio not found", false},
        {"no /dev/icom", 4, false, false, "", B0, nullptr, false},
        {"mode 0: no radio", 0, true, false, "", B0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        unlink("/dev/icom");
        ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
        rckit::pty_device line;
        ASSERT_TRUE(line.ok());
        if (c.linked) {
            ASSERT_EQ(symlink(line.slave_path(), "/dev/icom"), 0);
        }
        if (c.full) rckit::fill_pty_output(line);
        LogCapture log;
        rckit::clock_options opts;
        opts.mode = c.mode;
        peer* p = rckit::add_clock(36, 0, opts);
        ASSERT_NE(p, nullptr) << log.text();
        const auto* up = static_cast<const wwv_decoder*>(p->procptr->driver_unit);
        // The start tunes 15 MHz, and the new game's channel search tunes
        // its channel, 15 MHz again.
        const std::string want = c.radio ? std::string(c.frame) + " " + c.frame : "";
        if (!c.full) {
            EXPECT_EQ(hex(line.written()), want);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("icom:")) << log.text();
        }
        EXPECT_EQ(up->radio_fd > 0, c.radio);
        EXPECT_EQ(up->active_channel, c.linked && c.mode != 0 ? 3 : 0) << "tried, even in vain";
        if (c.speed != B0) {
            const int fd = open(line.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            termios t{};
            ASSERT_EQ(tcgetattr(fd, &t), 0);
            EXPECT_EQ(cfgetospeed(&t), c.speed);
            close(fd);
        }
        unpeer(p);
    }
}

} // namespace
