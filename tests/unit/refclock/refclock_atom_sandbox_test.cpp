// The PPS driver on devices of a private /dev: an edge file as /dev/ppsN,
// or a pty whose edges the PPS fake keeps under $QUOR_TEST_PPS_DIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "device_test.h"
#include "devns.h"
#include "harness.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "sim_clock.h"

namespace {

// Runs the PPS driver, clock type 22, on files, a FIFO and ptys under a private /dev, and checks
// the samples, events and log lines that come of it. Each test starts with an edge of sequence 0
// in /dev/pps0; pulse() then writes newer edges, and run_seconds() lets simulated time pass so
// that the driver can find them. Tests that expect samples set sys_leap to 0 first, since without
// synchronization nothing is taken.
class Atom : public rckit::device_test {
  protected:
    int64_t second = 1800000000;
    uint32_t sequence = 0;

    static void SetUpTestSuite() {
        rckit::device_test::SetUpTestSuite();
        // A failed ASSERT returns only from the function it stands in, so a failure of the base
        // setup has to be asked for here, or mkdir would go ahead without a private /dev.
        if (HasFatalFailure()) return;
        ASSERT_EQ(mkdir("/dev/ppsdir", 0755), 0);
        setenv("QUOR_TEST_PPS_DIR", "/dev/ppsdir", 1);
    }
    void SetUp() override {
        rckit::device_test::SetUp();
        ASSERT_TRUE(rckit::write_pps_edge("/dev/pps0", 0, 0, 0));
    }
    // The next pulse, nsec after the next second began.
    void pulse(const std::string& file = "/dev/pps0", long nsec = 1000) {
        // Both counters go up before the write: the first pulse is edge 1 at second 1800000001,
        // never a repeat of the sequence 0 that SetUp wrote.
        ASSERT_TRUE(rckit::write_pps_edge(file, ++sequence, ++second, nsec));
    }
    static int open_descriptors() {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    }
};

TEST_F(Atom, StartsOnAPpsDeviceOnly) {
    peer* p = rckit::add_clock(22, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->precision, -20);
    EXPECT_EQ(p->procptr->stratum, 16);
    EXPECT_STREQ(p->procptr->description, "PPS Clock Discipline");
    EXPECT_EQ(std::memcmp(&p->refid, "PPS", 4), 0);
    EXPECT_EQ(p->procptr->io.fd, -1); // not read: only its last edge is

    // A FIFO opens but knows no PPS ioctl, so unit 2 fails one step later than unit 1, whose
    // device does not exist, and has an open descriptor to give back.
    ASSERT_EQ(mkfifo("/dev/pps2", 0600), 0);
    struct Case {
        int unit;
        const char* logged;
    } const cases[] = {
        {1, "refclock_atom: /dev/pps1: No such file or directory"},
        {2, "refclock_ppsapi: time_pps_create: Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Capturing stderr takes descriptors of its own, so the first count comes before the
        // capture and the second after its end.
        const int before = open_descriptors();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(rckit::add_clock(22, c.unit), nullptr) << c.unit;
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(open_descriptors(), before) << c.unit;
    }
    unlink("/dev/pps2");
}

TEST_F(Atom, DescriptorZeroIsADescriptorLikeAnyOther) {
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    // open() returns the lowest free number, so with 0 closed the device gets descriptor 0, which
    // a test for fd > 0 would take for a failure.
    close(0);
    peer* p = rckit::add_clock(22, 0);
    char link[64] = {};
    const ssize_t n = readlink("/proc/self/fd/0", link, sizeof link - 1);
    const bool was_device = n > 0 && std::strcmp(link, "/dev/pps0") == 0;
    if (p != nullptr) unpeer(p);
    const bool closed_after = fcntl(0, F_GETFD) == -1;
    dup2(saved, 0);
    close(saved);
    // Checked only now that standard input is back: a failure reported earlier could leave the
    // process without it.
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(was_device) << link;
    EXPECT_TRUE(closed_after);
}

TEST_F(Atom, NothingIsTakenBeforeSynchronizationAndASampleASecondAfter) {
    peer* p = rckit::add_clock(22, 0, {.minpoll = 4});
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    clock_stat in{};
    in.have_flags = HAVE_FLAG4;
    in.flags = CLK_FLAG4;
    rckit::fudge(p, in);

    // Twenty seconds are longer than the 16 second interval of minpoll 4, yet no poll is counted
    // and no missing reply reported.
    for (int i = 0; i < 20; ++i) {
        pulse();
        rckit::run_seconds(1);
    }
    EXPECT_EQ(pp->ring_put, 0);
    EXPECT_EQ(pp->polls, 0U);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    EXPECT_TRUE(rec.clockstats.empty());
    EXPECT_FALSE(p->assoc_flags & FLAG_PPS);

    sys_leap = 0; // synchronized to some other source
    rec.clear();
    for (int i = 0; i < 16; ++i) {
        pulse("/dev/pps0", 999999000); // a microsecond early
        rckit::run_seconds(1);
    }
    EXPECT_TRUE(p->assoc_flags & FLAG_PPS);
    ASSERT_EQ(rec.clockstats.size(), 16U);
    EXPECT_EQ(rec.clockstats[0].text, "0.000001000");
    ASSERT_FALSE(rec.samples.empty());
    // The offset is the distance to the nearest second: 999999000 ns lies 1000 ns before the next
    // one, which gives +0.000001.
    EXPECT_NEAR(rec.samples.back().offset, 0.000001, 1e-9);
    EXPECT_EQ(pp->polls, 1U);

    // The pulses stop: the next poll delivers what waited, the one after it
    // finds nothing and says so.
    rckit::run_seconds(32);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_FALSE(p->assoc_flags & FLAG_PPS);
    EXPECT_EQ(rec.clockstats.size(), 16U);
}

TEST_F(Atom, APtyGetsItsEdgesFromTheFakesFolder) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(symlink(dev.slave_path(), "/dev/pps3"), 0);
    const std::string edges = rckit::pty_edge_file("/dev/ppsdir", dev.slave_path());
    peer* p = rckit::add_clock(22, 3);
    ASSERT_NE(p, nullptr);
    sys_leap = 0;
    pulse(edges, 300000000);
    rckit::run_seconds(1);
    // ring_put is the index of the newest sample, not of the next free place. A pulse 0.3 s after
    // the second gives -0.3.
    EXPECT_NEAR(p->procptr->samples[p->procptr->ring_put], -0.3, 1e-9);
    unpeer(p);
    unlink("/dev/pps3");
}

// The daemon has left its terminal behind; a tty as PPS device must not
// become its controlling terminal, or a hangup of the line would stop it.
TEST_F(Atom, ATtyDeviceDoesNotBecomeTheControllingTerminal) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(symlink(dev.slave_path(), "/dev/pps4"), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only a session leader without a terminal can acquire one by opening a tty, so the child
        // makes itself one before the driver opens the pty.
        if (setsid() < 0) _exit(2);
        peer* p = rckit::add_clock(22, 4);
        if (p == nullptr) _exit(3);
        // /dev/tty opens only for a process with a controlling terminal, so failure is the good
        // result, exit status 0.
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unlink("/dev/pps4");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the pty became the controlling terminal";
}

TEST_F(Atom, ClearEdgesAreRefusedOnceAndGiveNothing) {
    peer* p = rckit::add_clock(22, 0);
    ASSERT_NE(p, nullptr);
    clock_stat in{};
    in.have_flags = HAVE_FLAG2;
    in.flags = CLK_FLAG2;
    rckit::fudge(p, in);
    // Synchronized, so that the empty ring below comes from the refused edge and not from a
    // missing source.
    sys_leap = 0;
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        pulse();
        rckit::run_seconds(1);
    }
    // The refused parameters stay asked for: not asked again every second.
    EXPECT_EQ(log.count("refclock_params: time_pps_setparams: Operation not supported"), 1)
        << log.text();
    EXPECT_EQ(p->procptr->ring_put, 0);
}

} // namespace
