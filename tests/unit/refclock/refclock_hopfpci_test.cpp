// The hopf 6039 PCI driver with a board double: the records it reads at
// each poll, the status bits, records out of range, failing control calls,
// a device that does not open, and the one descriptor the units share.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_peer.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_hopfpci.h"
#include "sim_clock.h"

namespace {

// Hands out the records (or errnos) in turn; counts opens and closes.
class board_double final : public hopf_board {
  public:
    struct reply {
        hopf_time_record rec;
        int error = 0; // errno to fail with
    };
    // Taken from the front, one for each call. With none left the call fails with EIO, so a poll
    // the test did not prepare for gets no old record.
    std::deque<reply> replies;
    int open_error = 0;
    int opens = 0, closes = 0;
    int open_device(const char* path) override {
        path_ = path;
        // Counted before the error is looked at, so failed opens are in the number too.
        ++opens;
        if (open_error != 0) {
            errno = open_error;
            return -1;
        }
        // Stands for the board's descriptor and is no real file; the other two calls check that
        // the driver hands the same number back.
        return 42;
    }
    int get_utc(int fd, hopf_time_record* rec) override {
        EXPECT_EQ(fd, 42);
        if (replies.empty()) {
            errno = EIO;
            return -1;
        }
        // A copy and not a reference, because pop_front destroys the element before its fields are
        // used.
        const reply r = replies.front();
        replies.pop_front();
        if (r.error != 0) {
            errno = r.error;
            return -1;
        }
        *rec = r.rec;
        return 0;
    }
    void close_device(int fd) override {
        EXPECT_EQ(fd, 42);
        ++closes;
    }
    std::string path_;
};

// 08:00:01.250 on 15 January 2027, with the status.
hopf_time_record at_0800(int status) {
    // The fourth value is the day of the month and the eighth the milliseconds; the status comes
    // last, as the table below relies on.
    return {2027, 1, 5, 15, 8, 0, 1, 250, status};
}

class HopfPci : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1800000001.25}; // the record's moment
    rckit::recorders rec;
    board_double board;
    void SetUp() override {
        set_clock_iface(&clock);
        // The double must be in place before a test adds a clock, because starting the unit
        // already opens the device.
        set_hopf_board_iface(&board);
        rckit::reset_daemon();
        sys_precision = -20;
    }
    void TearDown() override {
        // Units are released first, while the board double is still installed, because the last
        // one to go closes the device through it.
        rckit::reset_daemon();
        set_hopf_board_iface(nullptr);
        set_clock_iface(nullptr);
    }
};

TEST_F(HopfPci, Records) {
    // As the cases show, status 0x80 is accepted with or without 0x40, and 0x20 beside it
    // announces a leap second. 0x40 without 0x80 needs flag1, and 0x20 alone is refused even with
    // flag1.
    struct Case {
        const char* name;
        hopf_time_record record;
        uint8_t flags;
        bool sample;
        uint8_t leap;
        const char* event; // "" none
        // Empty where the text is not compared. A record that is well formed but 12 hours off
        // still leaves its text there, while one out of range is tested only for its event.
        const char* lastcode;
    } const cases[] = {
        {"radio", at_0800(0x80), 0, true, LEAP_NONE, "", "ST: 80 T: 08:00:01.250 D: 15.01.2027"},
        {"radio 0xC0", at_0800(0xC0), 0, true, LEAP_NONE, "",
         "ST: C0 T: 08:00:01.250 D: 15.01.2027"},
        {"leap announced", at_0800(0xA0), 0, true, LEAP_ADD_SEC, "",
         "ST: A0 T: 08:00:01.250 D: 15.01.2027"},
        {"quartz", at_0800(0x40), 0, false, LEAP_ALARM, "clk_bad_time",
         "ST: 40 T: 08:00:01.250 D: 15.01.2027"},
        {"quartz with flag1", at_0800(0x40), CLK_FLAG1, true, LEAP_NONE, "",
         "ST: 40 T: 08:00:01.250 D: 15.01.2027"},
        {"not set", at_0800(0x20), CLK_FLAG1, false, LEAP_ALARM, "clk_bad_time",
         "ST: 20 T: 08:00:01.250 D: 15.01.2027"},
        {"12 hours off",
         {2027, 1, 5, 15, 20, 0, 1, 250, 0x80},
         0,
         false,
         LEAP_NONE,
         "clk_bad_time",
         "ST: 80 T: 20:00:01.250 D: 15.01.2027"},
        {"month 13",
         {2027, 13, 5, 15, 8, 0, 1, 250, 0x80},
         0,
         false,
         LEAP_NONE,
         "clk_bad_format",
         ""},
        {"month 0",
         {2027, 0, 5, 15, 8, 0, 1, 250, 0x80},
         0,
         false,
         LEAP_NONE,
         "clk_bad_format",
         ""},
        {"day 32", {2027, 1, 5, 32, 8, 0, 1, 250, 0x80}, 0, false, LEAP_NONE, "clk_bad_format", ""},
        {"day -1", {2027, 1, 5, -1, 8, 0, 1, 250, 0x80}, 0, false, LEAP_NONE, "clk_bad_format", ""},
        {"ms 1000",
         {2027, 1, 5, 15, 8, 0, 1, 1000, 0x80},
         0,
         false,
         LEAP_NONE,
         "clk_bad_format",
         ""},
        {"hour 24", {2027, 1, 5, 15, 24, 0, 1, 0, 0x80}, 0, false, LEAP_NONE, "clk_bad_format", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        rec.clear();
        peer* p = rckit::add_clock(39, 0);
        ASSERT_NE(p, nullptr);
        p->procptr->fudge_flags = k.flags;
        // Set to a known value, so that the cases out of range show that the driver leaves the
        // leap indicator alone, while quartz without flag1 turns it into an alarm.
        p->procptr->leap = LEAP_NONE;
        board.replies.push_back({k.record});
        refclock_hopfpci.poll(0, p);
        // The record is read and its sample delivered within the same poll, so no second poll is
        // needed.
        EXPECT_EQ(rec.samples.size(), k.sample ? 1u : 0u);
        if (k.sample) {
            EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-6);
            ASSERT_EQ(rec.clockstats.size(), 1u);
            EXPECT_EQ(rec.clockstats[0].text, k.lastcode);
        }
        EXPECT_EQ(p->procptr->leap, k.leap);
        if (*k.event) {
            EXPECT_EQ(rec.clock_events(k.event), 1);
        }
        if (*k.lastcode) {
            EXPECT_STREQ(p->procptr->a_lastcode, k.lastcode);
        }
        // A refused record still counts as a poll.
        EXPECT_EQ(p->procptr->polls, 1u);
        // Releases unit 0, so that the next case can add it again and begins with no users of the
        // descriptor.
        rckit::reset_daemon();
        EXPECT_EQ(hopf_pci_users(), 0);
    }
}

TEST_F(HopfPci, AFailingCallIsLoggedEachPoll) {
    LogCapture log;
    peer* p = rckit::add_clock(39, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(board.path_, "/dev/hopf6039");
    EXPECT_EQ(p->procptr->refid, refclock_refid("hopf"));
    board.replies.push_back({{}, ENOTTY});
    board.replies.push_back({{}, ENOTTY});
    refclock_hopfpci.poll(0, p);
    refclock_hopfpci.poll(0, p);
    // Two failed polls give two log lines: the message is not held back when it repeats.
    EXPECT_EQ(log.count("HOPF_P(0): HOPF_CLOCK_GET_UTC: Inappropriate ioctl for device"), 2);
    EXPECT_EQ(p->procptr->polls, 2u);
    EXPECT_TRUE(rec.samples.empty());
}

TEST_F(HopfPci, ADeviceThatDoesNotOpenFailsTheStart) {
    LogCapture log;
    board.open_error = ENOENT;
    EXPECT_EQ(rckit::add_clock(39, 0), nullptr);
    EXPECT_TRUE(log.contains("HOPF_P(0): open /dev/hopf6039: No such file or directory"));
    // A failed open must not leave a user counted, or the descriptor would seem to be in use.
    EXPECT_EQ(hopf_pci_users(), 0);
    // A later start tries again.
    board.open_error = 0;
    EXPECT_NE(rckit::add_clock(39, 0), nullptr);
    EXPECT_EQ(board.opens, 2);
}

TEST_F(HopfPci, UnitsShareOneDescriptor) {
    peer* a = rckit::add_clock(39, 0);
    peer* b = rckit::add_clock(39, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(board.opens, 1);
    EXPECT_EQ(hopf_pci_users(), 2);
    refclock_unpeer(a);
    EXPECT_EQ(board.closes, 0); // the other unit still reads it
    board.replies.push_back({at_0800(0x80)});
    refclock_hopfpci.poll(1, b);
    EXPECT_EQ(rec.samples.size(), 1u);
    refclock_unpeer(b);
    // The device is closed with its last user and just once, although two units were started on
    // it.
    EXPECT_EQ(board.closes, 1);
    // With no unit left the shared descriptor is back to -1, not the stale 42.
    EXPECT_EQ(hopf_pci_fd(), -1);
}

} // namespace
