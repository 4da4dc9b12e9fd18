// The TrueTime driver started on /dev/true0 of a private /dev, with a
// private layer over /tmp for flag2's debug file: its line, its first
// words, and the debug file made only where nothing is yet, never through
// a link, closed when the flag clears.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../libquor/log_capture.h"
#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/systime.h"
#include "refclock/refclock_true.h"
#include "sim_clock.h"

namespace {

// Starts the TrueTime driver with rckit::add_clock() on a pty and checks what shows outside it:
// the line settings, the bytes it writes first, and the debug file. Received lines go in through
// rckit::inject() and flag 2 through rckit::fudge(). A test that changes the flag sends a line
// afterwards, because the driver acts on the file when it has text for it. Device link and debug
// file have fixed paths shared by all the tests, so they are cleaned up around each one.
constexpr const char DEBUG_FILE[] = "/tmp/true0.debug";

class TrueTimeDevice : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::pty_device dev;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(rckit::enter_devns({.tmp = true}, &why)) << why;
    }
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        // A message logged in one test would otherwise be held back in the next.
        init_log_limits();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        // The driver makes the file only where nothing exists, so a leftover would keep the next
        // test without one.
        unlink(DEBUG_FILE);
        ASSERT_EQ(symlink(dev.slave_path(), "/dev/true0"), 0);
    }
    void TearDown() override {
        rckit::reset_daemon();
        unlink("/dev/true0");
        unlink(DEBUG_FILE);
        set_clock_iface(nullptr);
    }
    // Hands the driver a line as if its closing CR had just arrived, stamped with the daemon's
    // current time.
    void line(peer* p, const std::string& text) {
        lfp now{};
        get_systime(&now);
        rckit::inject(p, text + "\r", now);
    }
    // A file that cannot be opened gives an empty string, so the failure shows in the caller's
    // comparison.
    static std::string file_text(const char* path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void set_flag2(peer* p, bool on) {
        clock_stat in{};
        // have_flags says which flag is being set and flags gives its value; a zero in flags alone
        // would not ask for the flag to be cleared.
        in.have_flags = HAVE_FLAG2;
        in.flags = on ? CLK_FLAG2 : 0;
        rckit::fudge(p, in);
    }
};

TEST_F(TrueTimeDevice, StartsOnItsLineAndSpeaksFirst) {
    peer* p = rckit::add_clock(5, 0);
    ASSERT_NE(p, nullptr);
    // Written by the start itself, before any line or poll.
    EXPECT_EQ(dev.written(), "\x03\rP\r");
    EXPECT_EQ(std::memcmp(&p->refid, "TRUE", 4), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(p->procptr->io.fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    EXPECT_TRUE(fcntl(p->procptr->io.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(rckit::add_clock(5, 1), nullptr); // no /dev/true1
}

TEST_F(TrueTimeDevice, TheDebugFileHasItsPrefixAndClosesWithTheFlag) {
    peer* p = rckit::add_clock(5, 0);
    ASSERT_NE(p, nullptr);
    set_flag2(p, true);
    // In state InqGOES a question mark raises the Huh event, which sends ST0, so this one line
    // leaves a receive, a state and a send entry in the file.
    line(p, "?");
    struct stat st {};
    ASSERT_EQ(stat(DEBUG_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = file_text(DEBUG_FILE);
    EXPECT_NE(text.find("true0: receive(?) [1]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("true0: clock unknown, state InqGOES, event Huh\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("true0: Send 'ST0'\n"), std::string::npos) << text;
    ASSERT_TRUE(text.ends_with('\n'));
    // Each step moves to the character after the next newline, and the last one lands on
    // text.size(). The check above is needed for that: without a final newline find() would return
    // npos, npos + 1 is 0, and the loop would start over.
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
        EXPECT_EQ(text.compare(at, 7, "true0: "), 0) << text.substr(at);
    // The flag cleared: the next text closes the file, and nothing more is
    // written to it.
    set_flag2(p, false);
    line(p, "F18");
    const std::string after = file_text(DEBUG_FILE);
    EXPECT_EQ(after, text);
    int open_fds = 0;
    // Unchanged text does not prove that the file was closed, so the process's descriptors are
    // searched for one that still points to it.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink() adds no terminating zero; the zeroed buffer with one byte held back supplies
        // it. For a number that is not open it returns -1.
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == DEBUG_FILE)
            ++open_fds;
    }
    EXPECT_EQ(open_fds, 0);
}

TEST_F(TrueTimeDevice, NoDebugFileOverAFileOrThroughALink) {
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a link" : "a file");
        // The second round expects the same message again, which the limit would hold back.
        init_log_limits();
        unlink(DEBUG_FILE);
        unlink("/tmp/true0.target");
        if (as_link) {
            // The target does not exist, so a driver that followed the link would create it; its
            // absence is checked below.
            ASSERT_EQ(symlink("/tmp/true0.target", DEBUG_FILE), 0);
        } else {
            std::ofstream(DEBUG_FILE) << "kept\n";
        }
        peer* p = rckit::add_clock(5, 0);
        ASSERT_NE(p, nullptr);
        LogCapture log;
        set_flag2(p, true);
        line(p, "?");
        line(p, "?");
        // Both lines bring text for the file, yet the failure is logged once.
        EXPECT_EQ(log.count("TRUE: cannot create debug file /tmp/true0.debug"), 1) << log.text();
        if (as_link) {
            EXPECT_NE(access("/tmp/true0.target", F_OK), 0);
        } else {
            EXPECT_EQ(file_text(DEBUG_FILE), "kept\n");
        }
        // Frees unit 0, which the next round starts again.
        unpeer(p);
        unlink("/tmp/true0.target");
    }
}

} // namespace
