// The JJY driver started on /dev/jjyN of a private /dev, one mode after
// the other: each model's speed, raw or canonical input, the device
// non-blocking, the first poll's command; a missing device is not started.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_jjy.h"
#include "sim_clock.h"

namespace {

// A simulated clock stands at 1.8e9 seconds, and add_clock opens a pseudo-terminal linked into
// /dev, so the test can read back the settings the line really got.
class JjyDevice : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;

    static void SetUpTestSuite() {
        std::string why;
        // Entered once for the suite and not renewed by SetUp, so a test removes the links it
        // makes.
        ASSERT_TRUE(rckit::enter_devns({}, &why)) << why;
    }
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
    }
    // The daemon is reset while the simulated clock is still in place; the pointer is cleared
    // before the fixture's clock is destroyed.
    void TearDown() override {
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
};

TEST_F(JjyDevice, EachModesLine) {
    struct Case {
        uint32_t mode;
        speed_t speed;
        bool canonical;
        std::string first_poll;
    } const cases[] = {
        {0, B9600, true, "date\r\n"},
        {1, B9600, true, "date\r\n"},
        {2, B9600, false,
         "\x05"
         "1J\x03"},
        {3, B9600, true, "C"},
        {4, B4800, true, ""},
        {5, B38400, true, "date\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        rckit::pty_device dev;
        ASSERT_TRUE(dev.ok());
        const std::string link = "/dev/jjy" + std::to_string(c.mode);
        // The mode doubles as the unit number: mode 2 is unit 2 and opens /dev/jjy2.
        ASSERT_EQ(symlink(dev.slave_path(), link.c_str()), 0);
        peer* p = rckit::add_clock(40, static_cast<int>(c.mode), {.mode = c.mode});
        ASSERT_NE(p, nullptr);
        // Four octets are compared, so the zero after the three letters counts too.
        EXPECT_EQ(std::memcmp(&p->refid, "JJY", 4), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(p->procptr->io.fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_lflag & ICANON) != 0, c.canonical);
        EXPECT_TRUE(fcntl(p->procptr->io.fd, F_GETFL) & O_NONBLOCK);
        refclock_jjy.poll(0, p);
        EXPECT_EQ(dev.written(), c.first_poll);
        unpeer(p);
        unlink(link.c_str());
    }
    // Mode 1 is a supported one, so it is the missing device that refuses the clock.
    EXPECT_EQ(rckit::add_clock(40, 9, {.mode = 1}), nullptr); // no /dev/jjy9
}

} // namespace
