// The NMEA driver's devices on a private /dev: the serial line at the
// mode word's speed, the relay link, the PPS device or the serial line as
// PPS source, and the device closed at the end of its input and opened
// anew at the next poll.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../libquor/log_capture.h"
#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "quor/msyslog.h"
#include "refclock/refclock_nmea.h"
#include "sim_clock.h"

namespace {

// Each test plants a symlink or file under /dev, starts the driver with rckit::add_clock, and then
// inspects the nmea_unit and refclock_state behind the returned peer. The suite enters the private
// /dev once, so tests share that directory and TearDown must remove what they planted. The
// simulated clock and the daemon state are set up anew for each test.
class NmeaDevices : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    uint32_t saved_mask = ntp_syslogmask;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(rckit::enter_devns({}, &why)) << why;
        ASSERT_EQ(mkdir("/dev/ppsdir", 0755), 0);
        setenv("QUOR_TEST_PPS_DIR", "/dev/ppsdir", 1);
    }
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
    }
    void TearDown() override {
        rckit::reset_daemon();
        unlink("/dev/gps0");
        unlink("/dev/gpspps0");
        ntp_syslogmask = saved_mask;
        set_clock_iface(nullptr);
    }
    static nmea_unit* unit_of(peer* p) { return static_cast<nmea_unit*>(p->procptr->driver_unit); }
    // have_flags says that flag1 is being set and flags carries its value, so passing false is an
    // explicit clear, not a call that leaves the flag alone.
    static void flag1(peer* p, bool on) {
        clock_stat in{};
        in.have_flags = HAVE_FLAG1;
        in.flags = on ? CLK_FLAG1 : 0;
        rckit::fudge(p, in);
    }
};

TEST_F(NmeaDevices, TheModeWordSetsTheSpeed) {
    struct Case {
        uint32_t bits;
        speed_t code;
        const char* text;
    } const cases[] = {
        {0, B4800, "4800"},
        {1, B9600, "9600"},
        {2, B19200, "19200"},
        {3, B38400, "38400"},
        {4, B57600, "57600"},
        {5, B115200, "115200"},
        {6, B4800, "4800 (fallback)"},
        {7, B4800, "4800 (fallback)"},
    };
    ntp_syslogmask = NLOG_CLOCKINFO;
    for (const Case& c : cases) {
        rckit::pty_device dev;
        ASSERT_TRUE(dev.ok());
        // symlink fails if the name exists, so each round has to unlink /dev/gps0 before the next
        // one points it at a new pty.
        ASSERT_EQ(symlink(dev.slave_path(), "/dev/gps0"), 0);
        LogCapture log;
        // The speed sits in the mode word from bit 4 up: case 5 gives 0x50 and must open at
        // 115200.
        peer* p = rckit::add_clock(20, 0, {.mode = c.bits << 4});
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_TRUE(
            log.contains(std::string("GPS_NMEA(0) serial /dev/gps0 open at ") + c.text + " bps"))
            << log.text();
        // Terminal settings belong to the device, not to a descriptor, so a second open of the
        // slave reads back what the driver set.
        const int fd = open(dev.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.code) << c.text;
        EXPECT_TRUE(t.c_lflag & ICANON) << c.text;
        close(fd);
        EXPECT_EQ(p->precision, NMEA_PRECISION);
        EXPECT_STREQ(p->procptr->description, "NMEA GPS Clock");
        unpeer(p);
        unlink("/dev/gps0");
    }
}

TEST_F(NmeaDevices, WithoutDeviceOrRelayTheStartFails) {
    EXPECT_EQ(rckit::add_clock(20, 0), nullptr);
    // In turn: no host:port form at all, a port without a host, and a host without a port.
    for (const char* text : {"no-colon", ":123", "127.0.0.1:"}) {
        ASSERT_EQ(symlink(text, "/dev/gps0"), 0);
        EXPECT_EQ(rckit::add_clock(20, 0), nullptr) << text;
        unlink("/dev/gps0");
    }
    // A relay not listening now is asked again later: the clock starts.
    ASSERT_EQ(symlink("127.0.0.1:1", "/dev/gps0"), 0);
    peer* p = rckit::add_clock(20, 0);
    ASSERT_NE(p, nullptr);
    // A non-blocking connect may still be pending or may already have been refused, so either
    // state is accepted.
    EXPECT_TRUE(unit_of(p)->is_socket || unit_of(p)->reopen_due);
}

TEST_F(NmeaDevices, EndOfInputClosesTheLineAndThePollOpensItAgain) {
    rckit::pty_device dev;
    ASSERT_EQ(symlink(dev.slave_path(), "/dev/gps0"), 0);
    // substr(9) drops "/dev/pts/", so "/dev/pts/3" gives the edge file "/dev/ppsdir/pts3".
    ASSERT_TRUE(rckit::write_pps_edge("/dev/ppsdir/pts" + std::string(dev.slave_path()).substr(9),
                                      0, 0, 0));
    peer* p = rckit::add_clock(20, 0);
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    // Without this check the comparison of pps_fd with io.fd below could pass with both at -1.
    ASSERT_GE(pp->io.fd, 0);
    // PPS on the serial line itself: no /dev/gpspps0.
    flag1(p, true);
    EXPECT_EQ(unit_of(p)->pps_fd, pp->io.fd);
    EXPECT_EQ(unit_of(p)->pps_lit, 1);

    // The handler is called directly while the pty stays open, so the later reopen finds a working
    // device.
    pp->io.input_ended(&pp->io, EIO);
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    EXPECT_EQ(unit_of(p)->pps_lit, 0); // it went with the line

    rckit::run_seconds(17);
    EXPECT_GE(pp->io.fd, 0);
    EXPECT_FALSE(unit_of(p)->reopen_due);
    // flag1 was not sent again: the setting outlives the closed line, and PPS is bound to the new
    // descriptor.
    EXPECT_EQ(unit_of(p)->pps_lit, 1);
    EXPECT_EQ(unit_of(p)->pps_fd, pp->io.fd);
}

TEST_F(NmeaDevices, APpsDeviceOfItsOwnIsOpenedAndClosedByFlag1) {
    rckit::pty_device dev;
    ASSERT_EQ(symlink(dev.slave_path(), "/dev/gps0"), 0);
    ASSERT_TRUE(rckit::write_pps_edge("/dev/gpspps0", 0, 0, 0));
    peer* p = rckit::add_clock(20, 0);
    ASSERT_NE(p, nullptr);
    flag1(p, true);
    nmea_unit* up = unit_of(p);
    EXPECT_EQ(up->pps_lit, 1);
    ASSERT_GE(up->pps_fd, 0);
    EXPECT_NE(up->pps_fd, p->procptr->io.fd);
    // The number is copied because the unit's field becomes -1 on close, and the check for a
    // closed descriptor needs the old value.
    const int pps_fd = up->pps_fd;
    EXPECT_EQ(fcntl(pps_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    flag1(p, false);
    EXPECT_EQ(up->pps_lit, 0);
    EXPECT_EQ(up->pps_fd, -1);
    EXPECT_EQ(fcntl(pps_fd, F_GETFD), -1); // closed
    EXPECT_GE(p->procptr->io.fd, 0);       // the line stays

    // Never created: without the file PPS falls back to the line.
    unlink("/dev/gpspps0");
    flag1(p, true);
    struct stat st {};
    // A failing stat shows that trying the PPS device did not create a plain file in its place.
    EXPECT_EQ(stat("/dev/gpspps0", &st), -1);
    EXPECT_EQ(up->pps_fd, p->procptr->io.fd);
}

} // namespace
