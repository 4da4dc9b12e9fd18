// The Heath clock's time codes, its dates with two-digit years, and the
// poll that marks the time: RTS down, the stamp, 'T', RTS up.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "modem_double.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_heath.h"
#include "sim_clock.h"

namespace {

// The fixture's clock starts at this moment, so a code of 08:00:00 on 01/15/27 agrees with the
// poll's stamp, while one of 07/15/27 is refused as a bad time.
constexpr int64_t T0 = 1800000000; // 2027-01-15 08:00:00 UTC, day 15

TEST(HeathCodes, SpeedsByTheLowTwoBitsOfTheMode) {
    EXPECT_EQ(heath_speed[0], static_cast<unsigned>(B1200));
    EXPECT_EQ(heath_speed[1], static_cast<unsigned>(B2400));
    EXPECT_EQ(heath_speed[2], static_cast<unsigned>(B4800));
    EXPECT_EQ(heath_speed[3], static_cast<unsigned>(B9600));
    // The low two bits alone choose the speed: mode 5 is binary 101, and 5 & 3 = 1 gives the same
    // entry as mode 1.
    EXPECT_EQ(heath_speed[5 & 3], static_cast<unsigned>(B2400));
}

TEST(HeathCodes, FieldsOfTheTimeCode) {
    const auto c = heath_decode("08:09:10.73    12/31/04");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hour, 8);
    EXPECT_EQ(c->minute, 9);
    EXPECT_EQ(c->second, 10);
    // The tenths stay a character and not a number, because '?' stands in the same place when the
    // clock is unsynchronized.
    EXPECT_EQ(c->tenths, '7');
    EXPECT_EQ(c->month, 12);
    EXPECT_EQ(c->day, 31);
    EXPECT_EQ(c->year, 4);
    const auto unsynced = heath_decode("08:09:10.?     12/31/04");
    ASSERT_TRUE(unsynced);
    EXPECT_EQ(unsynced->tenths, '?');
    // Apart from the two wrong lengths and the empty string, these have the right 23 characters
    // with something wrong inside, so a check of the length alone would let them through.
    for (const char* bad :
         {"08:09:10.7     12/31/0",   // 22
          "08:09:10.7     12/31/044", // 24
          "+8:09:10.7     12/31/04",  // a sign
          "08:09:10.7     12/-1/04", "08-09:10.7     12/31/04", "08:09:10,7     12/31/04",
          "08:09:10.7     12.31/04", "08:09:10.7     12/31/ x", ""}) {
        EXPECT_FALSE(heath_decode(bad).has_value()) << "'" << bad << "'";
    }
}

TEST(HeathCodes, DaysOfTheYearWithTwoDigitYears) {
    // A year_day of 0 means there is no such date. Year 0 counts as a leap year, as 2000 was:
    // 3/1/0 is day 31 + 29 + 1 = 61.
    struct Case {
        int month, day, year, year_day;
    } const cases[] = {
        {2, 29, 4, 60}, {2, 29, 5, 0}, {12, 31, 3, 365}, {12, 31, 4, 366},
        {3, 1, 0, 61},  {1, 1, 27, 1}, {13, 1, 4, 0},    {0, 1, 4, 0},
        {1, 0, 4, 0},   {4, 31, 4, 0}, {1, 32, 27, 0},   {11, 30, 99, 334},
    };
    for (const Case& c : cases)
        EXPECT_EQ(heath_day_of_year(c.month, c.day, c.year), c.year_day)
            << c.month << "/" << c.day << "/" << c.year;
}

class Heath : public ::testing::Test {
  protected:
    simclock::sim_clock clock{static_cast<double>(T0)};
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock clk{19, 0};
    rckit::pty_device dev;
    refclock_state* pp = &clk.state;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        // The precision is a power of two in seconds: 2^-20 s is about 0.95 microseconds, just
        // under the 1e-6 allowed for the offsets below.
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        // O_NOCTTY keeps the pty from becoming the controlling terminal, and O_NONBLOCK keeps a
        // read without data from hanging the test.
        pp->io.fd = open(dev.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pp->io.fd, 0);
        pp->io.receive = heath_receive;
    }
    void TearDown() override {
        // The fault test closes the descriptor itself and leaves -1, which must not be closed
        // again.
        if (pp->io.fd >= 0) close(pp->io.fd);
        set_clock_iface(nullptr);
    }
    void poll() { heath_poll(0, &clk.assoc); }
    // The answer arrives a little after the poll; its stamp is not used.
    void answer(const std::string& code) {
        rckit::inject(&clk.assoc, code + "\r", rckit::ntp_stamp(T0 + 5));
    }
};

TEST_F(Heath, APollMarksTheTimeAndTheNextDeliversTheAnswer) {
    poll(); // RTS was down already: only its rise is a change
    ASSERT_EQ(modem.changes.size(), 1U);
    EXPECT_EQ(modem.changes[0].bits, MODEM_RTS);
    EXPECT_EQ(dev.written(), "T");
    // Nothing was received before this first poll, so it reports no reply and is not counted in
    // polls.
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(pp->polls, 0U);

    clock.advance(0.23);
    poll();
    ASSERT_EQ(modem.changes.size(), 3U);
    EXPECT_EQ(modem.changes[1].bits, 0); // RTS down before the stamp
    EXPECT_EQ(modem.changes[2].bits, MODEM_RTS);
    EXPECT_EQ(pp->last_rec.seconds, rckit::ntp_stamp(T0).seconds);
    answer("08:00:00.20    01/15/27");
    EXPECT_EQ(pp->leap, LEAP_NONE);
    EXPECT_EQ(pp->day, 15);
    // The code says .20 and the stamp taken at the poll says .23, so the offset is 0.20 - 0.23 =
    // -0.03. The sample waits in the ring until the next poll hands it on.
    EXPECT_NEAR(pp->samples[pp->ring_put], -0.03, 1e-6);
    poll();
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, -0.03, 1e-6);
    EXPECT_EQ(pp->polls, 1U);
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, "08:00:00.20    01/15/27");
}

TEST_F(Heath, UnsynchronizedImpossibleAndUnreadableCodes) {
    poll();
    answer("08:00:00.?     01/15/27");
    EXPECT_EQ(pp->leap, LEAP_ALARM);
    // A '?' raises the leap alarm but does not drop the sample: the ring is no longer empty.
    EXPECT_NE(pp->ring_put, pp->ring_get);
    struct Case {
        const char* code;
        const char* event;
    } const cases[] = {
        {"08:00:00.00    02/29/25", "clk_bad_time"},  {"08:00:00.00    02/29/05", "clk_bad_time"},
        {"08:00:00.00    13/15/27", "clk_bad_time"},  {"08:00:00.00    01/00/27", "clk_bad_time"},
        {"25:00:00.00    01/15/27", "clk_bad_time"},  {"08:61:00.00    01/15/27", "clk_bad_time"},
        {"08:00:00.00    07/15/27", "clk_bad_time"}, // half a year from the poll
        {"08:00:00.00   01/15/27", "clk_bad_format"}, {"08:00:00.00    01/15/2x", "clk_bad_format"},
    };
    for (const Case& c : cases) {
        rec.clear();
        // An event that repeats the last status is not reported again, so the status is cleared
        // before each case; several in a row expect the same event.
        pp->status = 0;
        answer(c.code);
        EXPECT_EQ(rec.clock_events(c.event), 1) << c.code;
    }
    // A line end alone is no answer.
    rec.clear();
    pp->status = 0;
    rckit::inject(&clk.assoc, std::string("\n"), rckit::ntp_stamp(T0));
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(Heath, FailingModemLinesOrWritesAreFaults) {
    modem.fail_errno = ENOTTY;
    poll();
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    EXPECT_EQ(dev.written(), "T"); // the poll goes on
    modem.fail_errno = 0;
    rec.clear();
    pp->status = 0;
    close(pp->io.fd);
    // With the modem double working again, the fault looked for is that of writing 'T' to a bad
    // descriptor.
    pp->io.fd = -1;
    poll();
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
}

} // namespace
