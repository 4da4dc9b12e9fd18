// The RFC 2783 calls over an edge file, and the framework's PPS helpers.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_loopfilter.h"
#include "ntp_proto_select.h"
#include "pps_fake.h"
#include "quor/globals.h"
#include "quor/ntp_packet.h"
#include "refclock/refclock_pps.h"

namespace {

// The parser takes exactly three decimal fields and at most one closing newline. A tab separates
// as well as a blank, leading zeros do not count against the range, and the newline may be
// missing. The sequence must fit 32 bits and the nanoseconds must stay below 1000000000, so
// 4294967295 and 999999999 pass while the next value up fails.
TEST(PpsEdgeText, ThreeNumbersOrNothing) {
    struct Case {
        const char* text;
        bool ok;
        // These defaults let the rejected rows leave out their numbers, which are not compared.
        uint32_t seq = 0;
        int64_t sec = 0;
        int32_t nsec = 0;
    } const cases[] = {
        {"1 1800000000 700000000\n", true, 1, 1800000000, 700000000},
        {"0000000042 00000000001800000001 000000000\n", true, 42, 1800000001, 0},
        {"4294967295\t5\t999999999", true, 4294967295U, 5, 999999999},
        {"1 2 1000000000\n", false},
        {"1 2 -1\n", false},
        {"4294967296 2 3\n", false},
        {"1 2\n", false},
        {"1 2 3 4\n", false},
        {"1 2 3\n\n", false},
        {" 1 2 3\n", false},
        {"", false},
        {"x", false},
    };
    for (const Case& c : cases) {
        const auto e = parse_pps_edge(c.text);
        // This has to stop the test on a mismatch, because the lines below dereference the
        // optional and that is undefined when it is empty.
        ASSERT_EQ(e.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(e->sequence, c.seq) << c.text;
        EXPECT_EQ(e->sec, c.sec) << c.text;
        EXPECT_EQ(e->nsec, c.nsec) << c.text;
    }
}

// Gives each test its own edge file, a descriptor on it and a PPS handle created over that
// descriptor. Tests move time forward by rewriting the file through edge(), and the next fetch on
// the handle reads what stands there. The globals sys_leap and pps_enable are put back on both
// sides of a test, since the framework helpers read or may change them.
class Pps : public ::testing::Test {
  protected:
    // The process id keeps test processes running side by side from rewriting each other's edges.
    std::string path = ::testing::TempDir() + "refclock-pps-edges." + std::to_string(getpid());
    int fd = -1;
    pps_handle_t h = nullptr;

    void SetUp() override {
        // The file must exist first, as the open below does not create it.
        ASSERT_TRUE(rckit::write_pps_edge(path, 0, 0, 0));
        fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(time_pps_create(fd, &h), 0);
        // Tests start unsynchronized; one that wants samples has to clear sys_leap itself.
        sys_leap = LEAP_NOTINSYNC;
        pps_enable = 0;
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed assertion, so the handle may still be
        // null here.
        if (h != nullptr) time_pps_destroy(h);
        close(fd);
        unlink(path.c_str());
        sys_leap = LEAP_NOTINSYNC;
        pps_enable = 0;
    }
    // The path is rewritten while fd stays open, so this works only as long as the helper changes
    // the same file and does not put a new one in its place. A failed assertion in here leaves
    // this helper only; the calling test goes on.
    void edge(uint32_t seq, int64_t sec, long nsec) {
        ASSERT_TRUE(rckit::write_pps_edge(path, seq, sec, nsec));
    }
};

TEST_F(Pps, CreateNeedsAPpsSourceAndStartsCapturingAssertEdges) {
    EXPECT_EQ(time_pps_create(fd, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    // A pipe is a valid descriptor that is no PPS source, so the refusal must come from the check
    // of the source and not from a bad descriptor.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pps_handle_t other = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(time_pps_create(pipe_fds[0], &other), -1);
    // Saved at once, because ending the capture does file work of its own that may overwrite
    // errno.
    const int err = errno;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, ENOTTY);
    EXPECT_EQ(said, "refclock_ioctl: TIOCSPPS failed: Inappropriate ioctl for device\n");
    EXPECT_EQ(other, nullptr);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    pps_params_t params{};
    ASSERT_EQ(time_pps_getparams(h, &params), 0);
    EXPECT_EQ(params.api_version, 1);
    // Assert capture (0x0001) together with the timespec format (0x1000), set by create without
    // any call to setparams.
    EXPECT_EQ(params.mode, 0x1001);
    int caps = 0;
    ASSERT_EQ(time_pps_getcap(h, &caps), 0);
    // The capabilities are assert capture, assert offset (0x0010) and both time formats (0x1000
    // and 0x2000). The clear edge, 0x0002, is not among them.
    EXPECT_EQ(caps, 0x3011);
}

TEST_F(Pps, CallsRefuseWhatTheyCannotTake) {
    pps_params_t params{};
    pps_info_t info{};
    int caps = 0;
    struct Case {
        const char* what;
        int result;
        int err;
    };
    // The PPS call is an argument, so it has finished before the body reads errno. The elements of
    // a braced list are evaluated from left to right, so each row stores its errno before the next
    // call can change it.
    const auto run = [&](const char* what, int result) { return Case{what, result, errno}; };
    params.api_version = 1;
    const Case cases[] = {
        run("destroy null", time_pps_destroy(nullptr)),
        run("setparams null handle", time_pps_setparams(nullptr, &params)),
        run("setparams null params", time_pps_setparams(h, nullptr)),
        run("getparams null handle", time_pps_getparams(nullptr, &params)),
        run("getparams null params", time_pps_getparams(h, nullptr)),
        run("getcap null handle", time_pps_getcap(nullptr, &caps)),
        run("getcap null mode", time_pps_getcap(h, nullptr)),
        run("fetch null handle", time_pps_fetch(nullptr, PPS_TSFMT_TSPEC, &info, nullptr)),
        run("fetch null info", time_pps_fetch(h, PPS_TSFMT_TSPEC, nullptr, nullptr)),
        run("fetch both formats", time_pps_fetch(h, 0x3000, &info, nullptr)),
        run("kcbind null handle", time_pps_kcbind(nullptr, PPS_KC_HARDPPS, 1, PPS_TSFMT_TSPEC)),
    };
    // Matched to the cases by position: a row added or moved above needs the same change here. A
    // null handle gives EBADF, a null result or parameter pointer EFAULT, and asking for both
    // formats at once EINVAL.
    const int want[] = {EBADF,  EBADF, EFAULT, EBADF,  EFAULT, EBADF,
                        EFAULT, EBADF, EFAULT, EINVAL, EBADF};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].result, -1) << cases[i].what;
        EXPECT_EQ(cases[i].err, want[i]) << cases[i].what;
    }
    // No kernel consumer: root hears that it is not supported, others that
    // they may not.
    EXPECT_EQ(time_pps_kcbind(h, PPS_KC_HARDPPS, PPS_CAPTUREASSERT, PPS_TSFMT_TSPEC), -1);
    EXPECT_EQ(errno, geteuid() == 0 ? EOPNOTSUPP : EPERM);
}

// The rows share one handle and build on each other, so their order matters: mode_after is the
// state left by all rows so far. For example 0x0011 turns 0x1001 into 0x1011, and the later 0x0001
// does not take the offset bit away again.
TEST_F(Pps, SetparamsTakesOnlyAssertCaptureAndKeepsBitsOnceSet) {
    struct Case {
        int mode;
        int api;
        int result;
        int err;
        int mode_after;
    } const cases[] = {
        {0x1002, 1, -1, EOPNOTSUPP, 0x1001}, // clear edge
        {0x1001, 2, -1, EINVAL, 0x1001},     // another API version
        {0x3001, 1, 0, 0, 0x1001},           // both formats, zero offset: TSPEC kept
        {0x1301, 1, 0, 0, 0x1001},           // read-only bits dropped
        {0x0011, 1, 0, 0, 0x1011},           // offset on: added to what was set
        {0x0001, 1, 0, 0, 0x1011},           // bits once set stay
        {0x4001, 1, -1, EOPNOTSUPP, 0x1011},
    };
    for (const Case& c : cases) {
        pps_params_t p{};
        p.api_version = c.api;
        p.mode = c.mode;
        // Cleared so that an error left by an earlier row cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(time_pps_setparams(h, &p), c.result) << std::hex << c.mode;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err) << std::hex << c.mode;
        }
        pps_params_t now{};
        // Read back after refusals too, which shows that a refused call leaves the mode as it was.
        ASSERT_EQ(time_pps_getparams(h, &now), 0);
        EXPECT_EQ(now.mode, c.mode_after) << std::hex << c.mode;
    }
    // Both formats with an assert offset in place: refused.
    pps_params_t p{};
    p.api_version = 1;
    p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC;
    p.assert_off_tu.tspec = {0, 5000};
    ASSERT_EQ(time_pps_setparams(h, &p), 0);
    // The structure still carries the offset of 5000 ns, whereas the row with 0x3001 that was
    // accepted above had a zeroed one.
    p.mode = 0x3001;
    EXPECT_EQ(time_pps_setparams(h, &p), -1);
    EXPECT_EQ(errno, EINVAL);
}

// One handle goes through a series of edges and offsets. An offset stays in force until the next
// setparams, so each expected value depends on the last one set, and the fetch applies it to the
// result without changing the edge file.
TEST_F(Pps, FetchGivesTheLastEdgeInEitherFormatWithItsOffset) {
    edge(17, 1800000000, 999999000);
    pps_info_t info{};
    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), 0);
    EXPECT_EQ(info.assert_sequence, 17U);
    EXPECT_EQ(info.assert_tu.tspec.tv_sec, 1800000000);
    EXPECT_EQ(info.assert_tu.tspec.tv_nsec, 999999000);
    // The clear side stays zero because only assert edges are captured.
    EXPECT_EQ(info.clear_sequence, 0U);
    EXPECT_EQ(info.clear_tu.tspec.tv_sec, 0);
    EXPECT_EQ(info.current_mode, 0x1001);

    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_NTPFP, &info, nullptr), 0);
    EXPECT_EQ(info.assert_tu.ntpfp.integral, 1800000000U + JAN_1970);
    // The fraction is nanoseconds times 2^32 / 10^9, rounded down: 999999000 gives 4294963001. The
    // shift needs 64 bits, as the product does not fit in 32.
    EXPECT_EQ(info.assert_tu.ntpfp.fractional,
              static_cast<uint32_t>((uint64_t{999999000} << 32) / 1000000000));

    // With an offset of 2 us the nanoseconds carry into the seconds.
    pps_params_t p{};
    p.api_version = 1;
    p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC;
    p.assert_off_tu.tspec = {0, 2000};
    ASSERT_EQ(time_pps_setparams(h, &p), 0);
    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), 0);
    // 999999000 + 2000 is 1000001000 ns, which is one more second and 1000 ns.
    EXPECT_EQ(info.assert_tu.tspec.tv_sec, 1800000001);
    EXPECT_EQ(info.assert_tu.tspec.tv_nsec, 1000);
    EXPECT_EQ(info.current_mode, 0x1011);
    // A negative offset borrows from them.
    edge(18, 1800000000, 1000);
    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), 0); // offset still +2 us
    EXPECT_EQ(info.assert_tu.tspec.tv_nsec, 3000);
    p.assert_off_tu.tspec = {0, -2000};
    ASSERT_EQ(time_pps_setparams(h, &p), 0);
    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), 0);
    // 1000 - 2000 is -1000 ns, so one second is borrowed and 999999000 ns remain.
    EXPECT_EQ(info.assert_tu.tspec.tv_sec, 1799999999);
    EXPECT_EQ(info.assert_tu.tspec.tv_nsec, 999999000);

    // The NTP offset adds with a carry into the seconds.
    p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_NTPFP;
    p.assert_off_tu.ntpfp = {1, 0xffffffffU};
    ASSERT_EQ(time_pps_setparams(h, &p), 0);
    edge(19, 1800000000, 0);
    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_NTPFP, &info, nullptr), 0);
    EXPECT_EQ(info.assert_tu.ntpfp.integral, 1800000000U + JAN_1970 + 1);
    EXPECT_EQ(info.assert_tu.ntpfp.fractional, 0xffffffffU);

    // Seconds at the end of time_t wrap into the NTP era (the offset of
    // 1 s still added); nothing overflows.
    edge(20, INT64_MAX, 0);
    ASSERT_EQ(time_pps_fetch(h, PPS_TSFMT_NTPFP, &info, nullptr), 0);
    // The sum is formed in unsigned 64-bit arithmetic, where wrapping is defined, and then cut to
    // its low 32 bits. Those of INT64_MAX are all ones, so adding JAN_1970 gives JAN_1970 - 1, and
    // the offset of 1 s brings it to JAN_1970.
    EXPECT_EQ(info.assert_tu.ntpfp.integral,
              static_cast<uint32_t>(static_cast<uint64_t>(INT64_MAX) + JAN_1970) + 1);
}

TEST_F(Pps, AnEdgeFileThatMakesNoSenseFailsTheFetch) {
    ASSERT_EQ(pwrite(fd, "garbage\n", 8, 0), 8);
    // Writing at offset 0 does not shorten a file, so the cut makes sure nothing of the earlier
    // edge follows the garbage.
    ASSERT_EQ(ftruncate(fd, 8), 0);
    pps_info_t info{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), -1);
    const int err = errno;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "time_pps_fetch: Invalid argument\n");
    // The caller sees EOPNOTSUPP although the printed line names the inner cause, EINVAL; the two
    // are meant to differ.
    EXPECT_EQ(err, EOPNOTSUPP);
    // An empty one: no edge yet.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(time_pps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), 0);
    EXPECT_EQ(info.assert_sequence, 0U);
}

// Shows how the flags choose the mode that refclock_params asks for, and what it returns when
// setparams or the kernel binding refuses. It borrows the fixture's handle.
TEST_F(Pps, ParamsFollowTheFudgeFlags) {
    pps_state ap{};
    ap.handle = h;
    EXPECT_EQ(refclock_ppsapi(fd, &ap), 1); // a handle already: kept
    EXPECT_EQ(ap.handle, h);
    {
        // The inner scope ends this capture before the next one starts, so the kernel binding is
        // judged by its own messages alone.
        LogCapture log;
        EXPECT_EQ(refclock_params(0, &ap), 1);
        EXPECT_EQ(ap.params.mode, 0x1001);
        // CLK_FLAG2 asks for the clear edge, which setparams refuses. The state still shows the
        // requested 0x1002 afterwards, not the mode in force on the handle.
        EXPECT_EQ(refclock_params(CLK_FLAG2, &ap), 0);
        EXPECT_EQ(ap.params.mode, 0x1002);
        EXPECT_TRUE(log.contains("refclock_params: time_pps_setparams: Operation not supported"))
            << log.text();
    }
    // The kernel binding: refused for want of a consumer, so the discipline
    // is not told of one, but capture goes on as root; others may not ask.
    LogCapture log;
    const int r = refclock_params(CLK_FLAG3, &ap);
    EXPECT_EQ(pps_enable, 0);
    if (geteuid() == 0) {
        EXPECT_EQ(r, 1);
        EXPECT_FALSE(log.contains("time_pps_kcbind")) << log.text();
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(log.contains("refclock_params: time_pps_kcbind: Operation not permitted"));
    }
    ap.handle = nullptr; // the fixture destroys it
}

// The log line names the real cause whatever standard error is: perror
// on a write-only one fails inside with EINVAL.
TEST_F(Pps, PpsapiLogsAFailedCreate) {
    const struct {
        const char* what;
        int flags;
    } rows[] = {{"readable standard error", O_RDWR}, {"write-only standard error", O_WRONLY}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const std::string err_path = path + ".stderr";
        const int err_fd = open(err_path.c_str(), O_CREAT | O_TRUNC | row.flags, 0600);
        ASSERT_GE(err_fd, 0);
        // Text already buffered must go to the real standard error before the descriptor is
        // switched.
        std::fflush(stderr);
        // A duplicate keeps the real standard error open, since dup2 closes the old descriptor 2.
        const int saved_stderr = dup(STDERR_FILENO);
        ASSERT_GE(saved_stderr, 0);
        ASSERT_EQ(dup2(err_fd, STDERR_FILENO), STDERR_FILENO);
        pps_state ap{};
        int r = 0;
        {
            LogCapture log;
            r = refclock_ppsapi(pipe_fds[0], &ap);
            // Flushed while descriptor 2 is still the file, or buffered text would come out on the
            // real standard error after the switch back.
            std::fflush(stderr);
            // Restored ahead of the expectations so that their failure messages are seen.
            dup2(saved_stderr, STDERR_FILENO);
            // A failed operation may leave the stream's error flag set, which would carry over to
            // the next row and to later tests.
            std::clearerr(stderr);
            EXPECT_TRUE(
                log.contains("refclock_ppsapi: time_pps_create: Inappropriate ioctl for device"))
                << log.text();
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(ap.handle, nullptr);
        close(saved_stderr);
        close(err_fd);
        unlink(err_path.c_str());
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
}

TEST_F(Pps, EdgesBecomeSamplesOnceSynchronizedAndEachOnlyOnce) {
    rckit::recorders rec;
    rckit::bare_clock clk{22};
    refclock_state* pp = &clk.state;
    pp->fudgetime1 = 0.001;
    pps_state ap{};
    // With no handle in the state yet, this opens a second one on the same descriptor; the test
    // destroys it itself near the end.
    ASSERT_EQ(refclock_ppsapi(fd, &ap), 1);

    // Not synchronized: no parameters, so no sample, but the fetch runs.
    edge(1, 1800000000, 700000000);
    EXPECT_EQ(refclock_pps(&clk.assoc, &ap, 0), 0);
    EXPECT_EQ(ap.params.mode, 0);
    EXPECT_EQ(pp->ring_put, 0);
    // Unreadable text makes the fetch fail, and the clk_fault it raises proves that the fetch runs
    // even while unsynchronized.
    ASSERT_EQ(pwrite(fd, "bad", 3, 0), 3);
    ASSERT_EQ(ftruncate(fd, 3), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refclock_pps(&clk.assoc, &ap, 0), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);

    sys_leap = 0;
    struct Case {
        long nsec;
        int stored;
        double sample;
    } const cases[] = {
        {700000000, 1, 0.3 + 0.001},  {700000000, 0, 0.0}, {200000000, 1, -0.2 + 0.001},
        {500000000, 1, -0.5 + 0.001}, {0, 1, 0.001},
    };
    int64_t sec = 1800000000;
    for (const Case& c : cases) {
        // A row that stores nothing keeps the second, so it writes the same edge again with the
        // same sequence and must be ignored.
        if (c.stored) ++sec;
        edge(static_cast<uint32_t>(sec), sec, c.nsec);
        const int put = pp->ring_put;
        ASSERT_EQ(refclock_pps(&clk.assoc, &ap, 0), c.stored) << c.nsec;
        EXPECT_EQ(ap.params.mode, 0x1001);
        if (!c.stored) {
            EXPECT_EQ(pp->ring_put, put);
            continue;
        }
        // ring_put is the index of the newest sample, not of the next free place.
        EXPECT_NEAR(pp->samples[pp->ring_put], c.sample, 1e-9) << c.nsec;
        EXPECT_EQ(pp->last_rec.seconds, static_cast<uint32_t>(sec + JAN_1970));
        EXPECT_EQ(pp->last_rec.fraction,
                  static_cast<uint32_t>(static_cast<double>(c.nsec) / 1e9 * 4294967296.0));
        EXPECT_TRUE(lfp_is_zero(pp->last_ref));
    }
    EXPECT_EQ(refclock_pps(&clk.assoc, &ap, 0), 0); // the same edge again
    time_pps_destroy(ap.handle);

    pps_state none{};
    // A state without a handle yields no sample and does not fail.
    EXPECT_EQ(refclock_pps(&clk.assoc, &none, 0), 0);
}

} // namespace
