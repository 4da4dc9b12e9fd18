// The Oncore driver's start and shutdown on devices of a private /dev and
// a private /etc/ntp: the names it stats and opens, one descriptor when
// both names lead to the same pty, each failure unwound, the PPS set-ups
// the PPS fake refuses, a configuration file that is no regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../libquor/log_capture.h"
#include "devns.h"
#include "harness.h"
#include "oncore_build.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "refclock/oncore/oncore.h"
#include "refclock/refclock.h"
#include "sim_clock.h"

namespace {

namespace oc = rckit::oncore;

// Counts the open descriptors numbered 0 to 1023 by asking fcntl about each one. The tests compare
// a count from before the driver starts with one from after it has stopped, so a descriptor left
// behind shows as a higher number.
int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// The private /dev and /etc/ntp are entered once for the whole suite, while the names of unit 0 in
// them are made by each test and removed in TearDown. A test therefore starts with no device name
// and no configuration file.
class OncoreStart : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(rckit::enter_devns({.etc_ntp = true, .spool_lock = false, .tmp = false}, &why))
            << why;
        ASSERT_EQ(mkdir("/dev/edges", 0755), 0);
        // The variable names the directory where both_names_on writes the edge file of a pty; the
        // two paths must stay the same.
        setenv("QUOR_TEST_PPS_DIR", "/dev/edges", 1);
    }
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
    }
    void TearDown() override {
        rckit::reset_daemon();
        unlink("/dev/oncore.serial.0");
        unlink("/dev/oncore.pps.0");
        unlink("/etc/ntp/ntp.oncore.0");
        unlink("/etc/ntp/ntp.oncore0");
        // The clock is a member of this fixture and dies with it, so the pointer installed in
        // SetUp must not outlive the test.
        set_clock_iface(nullptr);
    }
    static void link_to(const char* link, const char* target) {
        // symlink refuses a name that already exists. The result of unlink is not looked at,
        // because the name may well be absent.
        unlink(link);
        ASSERT_EQ(symlink(target, link), 0);
    }
    // Both device names of unit 0 linked to the pty, its edge file made.
    static void both_names_on(const rckit::pty_device& dev) {
        ASSERT_TRUE(dev.ok());
        link_to("/dev/oncore.serial.0", dev.slave_path());
        link_to("/dev/oncore.pps.0", dev.slave_path());
        ASSERT_TRUE(
            rckit::write_pps_edge(rckit::pty_edge_file("/dev/edges", dev.slave_path()), 0, 0, 0));
    }
};

TEST_F(OncoreStart, BothNamesOnOnePtyShareOneDescriptor) {
    rckit::pty_device dev;
    both_names_on(dev);
    // Counted once the pty is open, so that only what the driver opens makes a difference.
    const int before = open_descriptors();
    peer* p = rckit::add_clock(30, 0);
    ASSERT_NE(p, nullptr);
    const oncore_unit* up = oncore_unit_of(p);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->pps_fd, up->serial_fd);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_EQ(up->init_mode, 4); // no configuration file
    EXPECT_EQ(up->state, ONCORE_CHECK_ID);
    EXPECT_EQ(p->precision, -26);
    EXPECT_EQ(p->minpoll, 4);
    EXPECT_STREQ(p->procptr->description, "Motorola Oncore GPS Receiver");
    EXPECT_EQ(dev.written(), oc::command(std::string("Cg\x01", 3)) + oc::command("Cj"));
    // The descriptor opened neither blocking nor as a controlling terminal.
    EXPECT_TRUE(fcntl(up->serial_fd, F_GETFL) & O_NONBLOCK);
    unpeer(p);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(OncoreStart, EachFailureIsUnwound) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    struct Case {
        const char* what;
        const char* pps;    // what /dev/oncore.pps.0 is: "edge", "fifo", "none"
        const char* config; // /etc/ntp/ntp.oncore.0
        const char* logged;
    } const cases[] = {
        {"no serial device", nullptr, nullptr, "ONCORE[0]: Can't stat fd1 (/dev/oncore.serial.0)"},
        {"no PPS device", "none", nullptr, "ONCORE[0]: Can't open fd2 (/dev/oncore.pps.0)"},
        {"a PPS device without PPS", "fifo", nullptr,
         "ONCORE[0]: exit, PPSAPI not found in kernel"},
        {"the clear edge", "edge", "CLEAR\n", "ONCORE[0]: Can't set timing to Clear, exiting..."},
        {"kernel PPS", "edge", "HARDPPS\n", "ONCORE[0]: HARDPPS failed, abort..."},
    };
    for (const Case& c : cases) {
        unlink("/dev/oncore.serial.0");
        unlink("/dev/oncore.pps.0");
        unlink("/etc/ntp/ntp.oncore.0");
        // A null pps leaves out the serial link as well, which is how the first case gets its
        // missing serial device. With "none" the serial link is there and only the PPS name is
        // missing.
        if (c.pps != nullptr) link_to("/dev/oncore.serial.0", dev.slave_path());
        const std::string pps = c.pps != nullptr ? c.pps : "";
        if (pps == "fifo") {
            // The name exists this time, so the failure comes at the PPS set-up, with descriptors
            // already held that have to be given back.
            ASSERT_EQ(mkfifo("/dev/oncore.pps.0", 0600), 0);
        }
        if (pps == "edge") {
            // The edge file itself stands at the PPS name, so serial and PPS lead to two different
            // files, unlike in both_names_on.
            ASSERT_TRUE(rckit::write_pps_edge("/dev/oncore.pps.0", 0, 0, 0));
        }
        if (c.config != nullptr) {
            const int fd = open("/etc/ntp/ntp.oncore.0", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, c.config, strlen(c.config)),
                      static_cast<ssize_t>(strlen(c.config)));
            close(fd);
        }
        LogCapture log;
        const int before = open_descriptors();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(rckit::add_clock(30, 0), nullptr) << c.what;
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.contains(c.logged)) << c.what << "\n" << log.text();
        EXPECT_EQ(open_descriptors(), before) << c.what;
        // The PPS device is never made.
        if (pps == "none") {
            struct stat st {};
            EXPECT_NE(lstat("/dev/oncore.pps.0", &st), 0);
        }
    }
}

TEST_F(OncoreStart, AConfigurationThatIsNoRegularFileIsPassedOver) {
    rckit::pty_device dev;
    both_names_on(dev);
    ASSERT_EQ(mkfifo("/etc/ntp/ntp.oncore.0", 0600), 0); // nobody writes it: it must not hang
    const int fd = open("/etc/ntp/ntp.oncore0", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // This second name lacks the dot before the unit number. Its two lines are 7 + 7 = 14 octets.
    ASSERT_EQ(write(fd, "MODE 0\nCHAN 6\n", 14), 14);
    close(fd);
    LogCapture log;
    peer* p = rckit::add_clock(30, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(log.contains("ONCORE[0]: /etc/ntp/ntp.oncore.0 is not a regular file, ignored"));
    // The file gives no position, hence the complaint about incomplete data, yet its MODE and CHAN
    // lines still take effect.
    EXPECT_TRUE(log.contains("ONCORE[0]: ONCORE: incomplete data on /etc/ntp/ntp.oncore0"));
    EXPECT_EQ(oncore_unit_of(p)->init_mode, 0);
    EXPECT_EQ(oncore_unit_of(p)->chan_config, 6);
    unpeer(p);
}

TEST_F(OncoreStart, AClockThatShutItselfDownIsUnpeeredWithoutIt) {
    rckit::pty_device dev;
    both_names_on(dev);
    const int before = open_descriptors();
    peer* p = rckit::add_clock(30, 0);
    ASSERT_NE(p, nullptr);
    oncore_unit* up = oncore_unit_of(p);
    // State and channel count are set by hand, which saves the walk from power-up.
    up->state = ONCORE_TEST_SENT;
    up->channels = 8;
    // The failure message and a further message arrive in one read, so the driver has to stop
    // working through its input once the first has removed the unit.
    rckit::inject(p, oc::message("Sz") + oc::message("Gc", "\x01"), rckit::ntp_stamp(1800000000));
    EXPECT_EQ(oncore_unit_of(p), nullptr);
    EXPECT_EQ(p->procptr->io.fd, -1);
    EXPECT_EQ(open_descriptors(), before);
    rckit::run_seconds(40); // polls find nothing
    rckit::inject(p, oc::message("Gc", "\x01"), rckit::ntp_stamp(1800000001));
    // The descriptors were given back at the shutdown. With io.fd already at -1, this unpeer must
    // leave the count as it is.
    unpeer(p);
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
