// The Leitch, Datum, Ultralink, Heath, dumb clock and Chrono-log drivers
// started on ptys of a private /dev: what each sets, how it opens and
// sets up its line, and what a missing device does.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock.h"
#include "refclock/refclock_leitch.h"
#include "sim_clock.h"

namespace {

// Runs the same checks over a table of driver starts, once with a pty linked in at the device path
// and once with nothing there. Further tests look at descriptor flags and at starting a unit again
// after its removal. rckit::add_clock() starts the driver on the path and unpeer() closes it. The
// private /dev is entered once for the whole suite, so each test has to remove its links, or later
// ones would find them.
struct Driver {
    int type;
    const char* device; // of unit 0
    uint32_t mode;
    int precision; // 1: none of its own
    const char* refid;
    const char* description; // null: none of its own
    speed_t speed;
    bool canonical;
    const char* missing; // logged when the device is not there
};

// The Heath clock has two rows because its mode selects the line speed: mode 5 gives 2400 baud and
// mode 3 gives 9600. A precision of 1 can stand for none, as the real ones here are all negative.
const Driver drivers[] = {
    {13, "/dev/leitch0", 0, -20, "ATOM", nullptr, B300, true,
     "leitch_start: open of /dev/leitch0: No such file or directory"},
    {17, "/dev/datum", 0, 1, "", nullptr, B9600, false,
     "Datum_PTS: open(\"/dev/datum\", O_RDWR) failed: No such file or directory"},
    {34, "/dev/wwvb0", 0, -10, "WWVB", "Ultralink WWVB Receiver", B9600, true,
     "refclock_open /dev/wwvb0: No such file or directory"},
    {19, "/dev/heath0", 5, -4, "WWV", "Heath GC-1000 Most Accurate Clock", B2400, true,
     "refclock_open /dev/heath0: No such file or directory"},
    {19, "/dev/heath0", 3, -4, "WWV", "Heath GC-1000 Most Accurate Clock", B9600, true,
     "refclock_open /dev/heath0: No such file or directory"},
    {33, "/dev/dumbclock0", 0, -13, "dumb", "Dumb clock", B9600, true,
     "refclock_open /dev/dumbclock0: No such file or directory"},
    {32, "/dev/chronolog0", 0, -13, "chro", "Chrono-log K", B2400, true,
     "refclock_open /dev/chronolog0: No such file or directory"},
};

class TimecodeDrivers : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;

    static void SetUpTestSuite() {
        std::string why;
        // Has to succeed before a test makes a link, since this is what gives the process its own
        // /dev.
        ASSERT_TRUE(rckit::enter_devns({}, &why)) << why;
        // Registered descriptors raise SIGIO, which nobody needs here.
        signal(SIGIO, SIG_IGN);
    }
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
    }
    void TearDown() override {
        rckit::reset_daemon();
        // The simulated clock is a member of the fixture, so the global pointer to it must be
        // dropped before the fixture is destroyed.
        set_clock_iface(nullptr);
    }
    // The descriptor the clock reads from.
    static int clock_fd(const peer* p) {
        // The Leitch driver keeps its descriptor in its own unit table, and only unit 0 is started
        // here; the other drivers use the io of the peer's procptr.
        if (p->clock_type == 13) return leitch::leitchunits[0].io.fd;
        return p->procptr->io.fd;
    }
};

TEST_F(TimecodeDrivers, EachStartsOnItsDeviceWithItsLineSettings) {
    for (const Driver& d : drivers) {
        SCOPED_TRACE(d.device);
        rckit::pty_device dev;
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(symlink(dev.slave_path(), d.device), 0) << std::strerror(errno);
        peer* p = rckit::add_clock(d.type, 0, {.mode = d.mode});
        ASSERT_NE(p, nullptr);
        if (d.precision != 1) {
            EXPECT_EQ(p->precision, d.precision);
        }
        EXPECT_EQ(p->refid, refclock_refid(d.refid));
        if (d.description != nullptr)
            EXPECT_STREQ(p->procptr->description, d.description);
        else
            EXPECT_EQ(p->procptr->description, nullptr);

        // Saved now, because p can no longer be asked for it after unpeer().
        const int fd = clock_fd(p);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), d.speed);
        // Canonical input hands over whole lines; of these rows only the Datum's turns it off.
        EXPECT_EQ((t.c_lflag & ICANON) != 0, d.canonical);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

        unpeer(p);
        // F_GETFD fails on a number that is not open. Nothing may open a descriptor between
        // unpeer() and this check, or the number could be in use again.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
        // The two Heath rows share a path, so with the link left in place the second symlink()
        // would fail.
        unlink(d.device);
    }
}

TEST_F(TimecodeDrivers, TheLeitchAndDatumDescriptorsStayNonBlockingAndCloseOnExec) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    // Both paths lead to the same pty, which is enough here, as only the descriptors are examined.
    for (const char* device : {"/dev/leitch0", "/dev/datum"})
        ASSERT_EQ(symlink(dev.slave_path(), device), 0);
    peer* leitch = rckit::add_clock(13, 0);
    peer* datum = rckit::add_clock(17, 0);
    ASSERT_NE(leitch, nullptr);
    ASSERT_NE(datum, nullptr);
    for (const int fd : {clock_fd(leitch), clock_fd(datum)}) {
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Nothing waits: a read returns at once.
    char c;
    // No input is waiting on the pty, so a blocking descriptor would hang the test here instead of
    // failing.
    EXPECT_EQ(read(clock_fd(datum), &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    unpeer(leitch);
    unpeer(datum);
    unlink("/dev/leitch0");
    unlink("/dev/datum");
}

TEST_F(TimecodeDrivers, AMissingDeviceIsLoggedAndNotCreated) {
    for (const Driver& d : drivers) {
        SCOPED_TRACE(d.device);
        LogCapture log;
        EXPECT_EQ(rckit::add_clock(d.type, 0, {.mode = d.mode}), nullptr);
        EXPECT_TRUE(log.contains(d.missing)) << log.text();
        struct stat st {};
        // lstat() does not follow links, so even a dangling link at the path would count as
        // something created. The check also needs earlier tests to have removed theirs.
        EXPECT_NE(lstat(d.device, &st), 0);
    }
}

TEST_F(TimecodeDrivers, TheLeitchStartsAgainOnceRemovedAndKeepsItsIdentifier) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(symlink(dev.slave_path(), "/dev/leitch0"), 0);
    peer* p = rckit::add_clock(13, 0);
    ASSERT_NE(p, nullptr);
    // The mark follows the unit's life: 1 once started, 0 after unpeer(), and only then is the
    // same unit started again.
    EXPECT_EQ(leitch::unitinuse[0], 1);
    EXPECT_EQ(p->refid, refclock_refid("ATOM"));
    unpeer(p);
    EXPECT_EQ(leitch::unitinuse[0], 0);
    p = rckit::add_clock(13, 0);
    ASSERT_NE(p, nullptr);
    // A poll asks for the date.
    leitch_poll(0, p);
    // The poll writes D, CR and a zero byte; without the explicit length of 3 the string would end
    // before the zero.
    EXPECT_EQ(dev.written(), std::string("D\r\0", 3));
    unpeer(p);
    unlink("/dev/leitch0");
}

} // namespace
