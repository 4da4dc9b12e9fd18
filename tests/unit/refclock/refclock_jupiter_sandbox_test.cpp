// The Rockwell Jupiter driver started on /dev/gps0 of a private /dev: a
// pty whose PPS edges the PPS fake keeps under $QUOR_TEST_PPS_DIR. The
// configuration goes out on the line; time marks handed to the clock pair
// with the edges, and the polls of the daemon's timer deliver them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "refclock/refclock_jupiter.h"
#include "sim_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

// T0 minus the GPS epoch is 1484035200 s, which splits into 2453 whole weeks and 460800 s: Friday
// 08:00:00 in a week that starts on Sunday. No leap seconds enter the sum.
constexpr int64_t T0 = 1800000000;
constexpr uint32_t T0_WEEK = (T0 - GPS_EPOCH_UNIX) / WEEKSECS;
constexpr uint32_t T0_SECS = (T0 - GPS_EPOCH_UNIX) % WEEKSECS;

// Frames into a buffer of JUPITER_STREAM octets, then trims it to the length jupiter_frame
// returns.
bytes message(uint16_t id, const std::vector<uint16_t>& words) {
    bytes out(JUPITER_STREAM);
    out.resize(jupiter_frame(out, id, 0, words));
    return out;
}

// The 32-bit values travel low word first. set_time counts hundredths of a second, and the 3 in
// word 13 sets both validity bits, so the mark counts as valid and synchronized to UTC.
bytes time_mark(uint32_t set_time, uint32_t utc_week_secs) {
    std::vector<uint16_t> w(14);
    w[0] = static_cast<uint16_t>(set_time);
    w[1] = static_cast<uint16_t>(set_time >> 16);
    w[8] = static_cast<uint16_t>(utc_week_secs);
    w[9] = static_cast<uint16_t>(utc_week_secs >> 16);
    w[13] = 3;
    return message(JUPITER_O_PULSE, w);
}

// Word 4 stays 0, the value that stands for a valid navigation solution.
bytes position(uint16_t week, uint32_t week_secs) {
    std::vector<uint16_t> w(49);
    w[8] = week;
    w[9] = static_cast<uint16_t>(week_secs);
    w[10] = static_cast<uint16_t>(week_secs >> 16);
    return message(JUPITER_O_GPOS, w);
}

// Each test gets its own pty behind /dev/gps0, while the private /dev is entered once for the
// whole suite. The daemon is reset before the simulated clock is uninstalled, and the clock is
// uninstalled before it dies with the fixture.
class JupiterDevice : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::pty_device dev;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(rckit::enter_devns({}, &why)) << why;
        ASSERT_EQ(mkdir("/dev/ppsdir", 0755), 0);
    }
    void SetUp() override {
        setenv("QUOR_TEST_PPS_DIR", "/dev/ppsdir", 1);
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        // A link that is still there would make symlink fail with EEXIST.
        unlink("/dev/gps0");
        ASSERT_EQ(symlink(dev.slave_path(), "/dev/gps0"), 0);
    }
    void TearDown() override {
        rckit::reset_daemon();
        unlink("/dev/gps0");
        set_clock_iface(nullptr);
    }
    std::string edges() const { return rckit::pty_edge_file("/dev/ppsdir", dev.slave_path()); }
    bool logged(const std::string& text) const {
        for (const auto& s : rec.clockstats)
            if (s.text == text) return true;
        return false;
    }
    // F_GETFD fails on a closed number and changes nothing on an open one, so this counts the open
    // descriptors below 1024.
    static int open_descriptors() {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    }
};

TEST_F(JupiterDevice, StartsConfiguresAndDeliversFromTheSecondMark) {
    // A minpoll of 4 means 2^4 = 16 s between polls; the loop below runs 21 simulated seconds,
    // enough for at least one.
    peer* p = rckit::add_clock(31, 0, {.minpoll = 4});
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    EXPECT_EQ(p->precision, -18);
    EXPECT_STREQ(pp->description, "Rockwell Jupiter GPS Receiver");
    EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
    ASSERT_GT(pp->io.fd, 0);
    EXPECT_TRUE(fcntl(pp->io.fd, F_GETFL) & O_NONBLOCK);
    const auto* up = static_cast<const jupiterunit*>(pp->driver_unit);
    EXPECT_NE(up->pps_handle, nullptr);
    const std::string w = dev.written();
    ASSERT_EQ(w.size(), 72U);
    // The explicit length of 20 is needed because the message contains zero octets, which would
    // otherwise end the literal.
    EXPECT_EQ(w.substr(0, 20), std::string("\xFF\x81\xFF\xFF\x00\x00\x00\x85\x02\xF9"
                                           "\xFF\x81\xF3\x03\x00\x00\x00\x0D\x0E\x6D",
                                           20));

    rckit::inject(p, position(static_cast<uint16_t>(T0_WEEK), T0_SECS), rckit::ntp_stamp(T0 - 2));
    uint32_t sequence = 0;
    // At k = -1 the edge falls at T0 - 1 and the mark, 0.4 s into that second, names T0. The edge
    // at k = 0 then pairs with that announcement; being 2000 ns late, it gives an offset of -2e-6
    // s.
    for (int k = -1; k < 20; ++k) {
        ASSERT_TRUE(rckit::write_pps_edge(edges(), ++sequence, T0 + k, 2000));
        rckit::inject(p, time_mark(static_cast<uint32_t>(100 * (k + 2)), T0_SECS + k + 1),
                      rckit::ntp_stamp(T0 + k, 400000000));
        rckit::run_seconds(1);
    }
    // Samples from the second mark on; a poll delivered them (beside the
    // empty samples of a clock not reached yet).
    int delivered = 0;
    for (const auto& s : rec.samples) {
        if (s.disp >= 16.0) continue;
        EXPECT_NEAR(s.offset, -2e-6, 1e-8);
        ++delivered;
    }
    EXPECT_GE(delivered, 1);
    EXPECT_TRUE(logged("init receiver"));
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    EXPECT_GE(pp->polls, 1U);

    // Counted just before unpeer, so the difference of one is the receiver's line being closed,
    // once and without a leak.
    const int before = open_descriptors();
    unpeer(p);
    EXPECT_EQ(open_descriptors(), before - 1);
}

TEST_F(JupiterDevice, NoDeviceNoClockAndNoPpsNoSamples) {
    EXPECT_EQ(rckit::add_clock(31, 1), nullptr);
    EXPECT_TRUE(logged("open /dev/gps1: No such file or directory"));

    // A line without PPS: the clock starts and says why it has no pulse.
    unsetenv("QUOR_TEST_PPS_DIR");
    // With the variable unset, creating the PPS handle fails. That must cost the clock only its
    // pulse: the peer still exists, with a null handle.
    LogCapture log;
    ::testing::internal::CaptureStderr();
    peer* p = rckit::add_clock(31, 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(
        log.contains("refclock_jupiter: time_pps_create failed: Inappropriate ioctl for device"))
        << log.text();
    EXPECT_EQ(static_cast<const jupiterunit*>(p->procptr->driver_unit)->pps_handle, nullptr);
}

// The daemon has left its terminal behind; the receiver's line must not
// become its controlling terminal.
TEST_F(JupiterDevice, TheLineDoesNotBecomeTheControllingTerminal) {
    // A forked child is no process group leader, so setsid succeeds there and the test runner
    // keeps its own session. The child reports through its exit status and uses _exit to skip the
    // runner's exit handlers.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0) _exit(2);
        if (rckit::add_clock(31, 0) == nullptr) _exit(3);
        // Opening /dev/tty fails when the process has no controlling terminal, so a failure here
        // is the wanted result.
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the pty became the controlling terminal";
}

} // namespace
