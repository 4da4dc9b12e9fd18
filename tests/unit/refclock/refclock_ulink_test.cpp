// The Ultralink receivers' three time codes, their quality, dispersion
// and leap, the line ends that stamp them, and the polls.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_ulink.h"
#include "sim_clock.h"

namespace {

// The builders' default day and time name this moment, so a default code whose on-time mark is T0
// has an offset of zero.
constexpr int64_t T0 = 1800000000; // 2027-01-15 08:00:00 UTC, day 15

// The 24-character code: sync, quality, mode, year, day, time, leap.
std::string m320(char sync, char quality, const char* time = "08:00:00.00", char leap = ' ') {
    // 1 + 1 + 9 + 11 + 1 + 1 = 24 characters. The time argument must stay 11 wide, or the length
    // no longer selects this format.
    return std::string(1, sync) + quality + "A2027015 " + time + leap + " ";
}
// The 32-character codes.
std::string r33x(char q1, char q2, char sync = ':', char leap = ' ', const char* hour = "08") {
    // The sync character replaces the colon between hour and minute. The hour must stay two
    // characters to keep the total at 32.
    return std::string("RX XX") + q1 + q2 + "x2027/015XXXX " + hour + sync + "00:00" + leap + "  ";
}
std::string s33x(char q1, char q2, char sync = ':', char leap = ' ', char first = 'S') {
    // Quality, day, sync and leap fall in the same columns as in r33x, so the first character is
    // what tells the two 32-character formats apart.
    return std::string(1, first) + "XYZ " + q1 + q2 + " 2027/015XXXX 08" + sync + "00:00" + leap +
           "  ";
}

// The same digit means different things by format: quality 2 gives 0.08 s in the 24 but 0.04 s in
// the 'S' code, and quality 0 gives 16 s in the 24 but 0.002 s in the 32s. Lost sync outranks a
// leap warning, as the '?' row with 'I' shows by expecting LEAP_ALARM. The quality of 15 for '?'
// is its distance from '0' in ASCII, 63 - 48.
TEST(UlinkCodes, QualityDispersionAndLeapByFormat) {
    struct Case {
        std::string line;
        int quality;
        double dispersion;
        uint8_t leap;
    } const cases[] = {
        // A blank sync character counts as synchronized in the 24.
        {m320(' ', '5', "08:00:00.00", 'I'), 5, 0.002, LEAP_ADD_SEC},
        {m320('?', '5', "08:00:00.00", 'I'), 5, 0.002, LEAP_ALARM},
        {m320('S', '0', "08:00:00.00", 'D'), 0, 16.0, LEAP_DEL_SEC},
        {m320(' ', '1'), 1, 0.16, LEAP_NONE},
        {m320(' ', '2'), 2, 0.08, LEAP_NONE},
        {m320(' ', '3'), 3, 0.04, LEAP_NONE},
        {m320(' ', '4'), 4, 0.02, LEAP_NONE},
        {m320(' ', '9'), 9, 16.0, LEAP_NONE},
        {s33x('0', '2'), 2, 0.04, LEAP_NONE},
        {s33x('L', '2'), 0, 0.002, LEAP_NONE},
        {s33x('0', '0'), 0, 0.002, LEAP_NONE},
        {s33x('0', '3'), 3, 0.08, LEAP_NONE},
        {s33x('0', '4'), 4, 16.0, LEAP_NONE},
        {s33x('0', '9'), 9, 16.0, LEAP_NONE}, // beyond the table
        {s33x('0', '?'), 15, 16.0, LEAP_NONE},
        {s33x('1', '0'), 99, 16.0, LEAP_NONE},
        {s33x('0', '1', ':', '+'), 1, 0.02, LEAP_ADD_SEC},
        {s33x('0', '1', ':', 'I'), 1, 0.02, LEAP_NONE}, // taken as received
        {s33x('0', '1', ' '), 1, 0.02, LEAP_ALARM},
        {r33x('0', '5'), 0, 0.002, LEAP_NONE}, // the first character alone
        {r33x('1', '0'), 99, 16.0, LEAP_NONE},
        {r33x('0', '0', ':', 'I'), 0, 0.002, LEAP_ADD_SEC},
        {r33x('0', '0', ':', 'D'), 0, 0.002, LEAP_DEL_SEC},
        {r33x('0', '0', '?'), 0, 0.002, LEAP_ALARM},
    };
    for (const Case& c : cases) {
        // The length picks the format, so a row built to the wrong width stops the test here
        // instead of failing later as a decoding error.
        ASSERT_TRUE(c.line.size() == 24 || c.line.size() == 32) << c.line;
        const auto code = ulink_decode(c.line);
        ASSERT_TRUE(code.has_value()) << "'" << c.line << "'";
        EXPECT_EQ(code->quality, c.quality) << c.line;
        EXPECT_DOUBLE_EQ(ulink_dispersion(*code), c.dispersion) << c.line;
        EXPECT_EQ(ulink_leap(*code), c.leap) << c.line;
        EXPECT_EQ(code->day, 15);
        EXPECT_EQ(code->hour, 8);
    }
    // The fraction is in hundredths: 37 times 10,000,000 ns.
    const auto hundredths = ulink_decode(m320(' ', '5', "08:00:00.37"));
    ASSERT_TRUE(hundredths);
    EXPECT_EQ(hundredths->nsec, 370000000);
    // Blanks may stand for leading zeros in the hour, minute and second.
    const auto padded = ulink_decode(m320(' ', '5', " 8: 1: 2.37"));
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->minute, 1);
}

// Each line breaks one rule of a format that would otherwise match. The signed row matters because
// a scanf-style "%2d" would take "+1" and "-2" as numbers.
TEST(UlinkCodes, LinesOfNoFormat) {
    const std::string bad[] = {
        s33x('0', '2', ':', ' ', 'X'),      // 32 characters, neither 'R' nor 'S'
        m320(' ', '5') + "x",               // 25
        m320(' ', '5').substr(1),           // 23
        m320(' ', 'x'),                     // quality not a digit
        m320(' ', '5', "+1:-2:00.00"),      // signs where digits belong
        m320(' ', '5', "24:00:00.00"),      // hour 24
        m320(' ', '5', "08:60:00.00"),      // minute 60
        m320(' ', '5', "08:00:61.00"),      // second 61
        m320(' ', '5', "08-00:00.00"),      // separator
        r33x('0', '0', ':', ' ', "2x"),     // hour
        "RX XX00x2027/000XXXX 08:00:00   ", // day 0
        "SXYZ 02 2027/367XXXX 08:00:00   ", // day 367
        "SXYZ-02 2027/015XXXX 08:00:00   ", // no blank before the quality
        "",
    };
    for (const std::string& line : bad)
        EXPECT_FALSE(ulink_decode(line).has_value()) << "'" << line << "'";
}

// Runs the driver's receive and poll routines on a bare clock, with simulated time standing at T0.
// Each test starts with a zeroed unit, so no line end has been seen yet.
class Ulink : public ::testing::Test {
  protected:
    simclock::sim_clock clock{static_cast<double>(T0)};
    rckit::recorders rec;
    rckit::bare_clock clk{34, 0};
    refclock_state* pp = &clk.state;
    ulink_unit unit{};

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        // In log2 seconds: about 0.95 microseconds.
        sys_precision = -20;
        pp->driver_unit = &unit;
        pp->io.receive = ulink_receive;
    }
    // The simulated clock is a member of the fixture and dies with it, so the global interface
    // must not keep pointing at it.
    void TearDown() override { set_clock_iface(nullptr); }
    // The stamp given is the arrival time of the line's end, not of its first character.
    void line(const std::string& text, int64_t sec, long nsec = 0) {
        rckit::inject(&clk.assoc, text + "\n", rckit::ntp_stamp(sec, nsec));
    }
    // An empty line stands for either a carriage return or a line feed; which one it is depends
    // only on its place in the sequence.
    void line_end(int64_t sec, long nsec = 0) { line("", sec, nsec); }
    void poll() { ulink_poll(0, &clk.assoc); }
};

// A code takes the stamp of the line end before it, and its own end becomes the mark for the next
// code. Empty lines flip line_toggle: 1 after the carriage return that sets a mark, 0 after the
// line feed that must not replace one.
TEST_F(Ulink, ACodeIsStampedAtTheCarriageReturnBeforeIt) {
    // A code before any line end has no on-time mark: not used.
    line(m320(' ', '5', "07:59:59.00"), T0 - 1, 5000000);
    line_end(T0 - 1, 6000000); // its line feed
    EXPECT_EQ(pp->ring_put, pp->ring_get);
    EXPECT_TRUE(rec.events.empty());

    line_end(T0, 2000000); // a carriage return alone
    EXPECT_EQ(unit.ends.line_toggle, 1);
    line(m320(' ', '5', "08:00:00.00"), T0, 9000000);
    EXPECT_EQ(pp->last_rec, rckit::ntp_stamp(T0, 2000000));
    // The code says 08:00:00.00 and its mark is 2 ms later, hence -0.002. The code's own arrival
    // at 9 ms plays no part. ring_put indexes the newest sample.
    EXPECT_NEAR(pp->samples[pp->ring_put], -0.002, 1e-6);
    EXPECT_DOUBLE_EQ(pp->dispersion, 0.002);
    EXPECT_EQ(pp->leap, LEAP_NONE);
    line_end(T0, 9500000); // the line feed after it
    EXPECT_EQ(unit.ends.line_toggle, 0);
    // The next code: stamped at the end of the last.
    line(m320(' ', '5', "08:00:01.00"), T0 + 1, 8000000);
    // The mark is the last code's end at 9 ms, not the line feed at 9.5 ms.
    EXPECT_EQ(pp->last_rec, rckit::ntp_stamp(T0, 9000000));
    EXPECT_NEAR(pp->samples[pp->ring_put], 1 - 0.009, 1e-6);
    EXPECT_STREQ(pp->a_lastcode, m320(' ', '5', "08:00:01.00").c_str());
    EXPECT_EQ(pp->lencode, 24);
}

// A line that does not decode and a code whose time cannot be placed raise different events and
// counters. The good code between them shows that a bad line does not stop later ones from being
// used.
TEST_F(Ulink, BadCodesAndTimesAreReported) {
    line_end(T0);
    line(s33x('0', '2', ':', ' ', 'X'), T0, 1000000);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_EQ(pp->badformat, 1U);
    line(s33x('0', '2'), T0 + 1);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_NE(pp->ring_put, pp->ring_get);
    // A day half a year away: no year places it.
    line("SXYZ 02 2027/200XXXX 08:00:00   ", T0 + 2);
    // Day 200 is 185 days ahead of day 15, or 180 days behind it if taken in the year before.
    EXPECT_EQ(rec.clock_events("clk_bad_time"), 1);
    EXPECT_EQ(pp->baddata, 1U);
}

// A poll with no sample waiting reports clk_no_reply but still counts as a poll. With one waiting,
// it delivers the offset, logs the raw code and passes on the code's dispersion, 0.04 s for
// quality 3.
TEST_F(Ulink, APollDeliversWhatCameOrSaysNothingDid) {
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(pp->polls, 1U);
    // Without this mark the code below would not be used, and the second poll would have nothing
    // to deliver.
    line_end(T0);
    line(m320(' ', '3'), T0, 1000000);
    poll();
    EXPECT_EQ(pp->polls, 2U);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-6);
    EXPECT_EQ(pp->last_ref, pp->last_rec);
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, m320(' ', '3'));
    EXPECT_EQ(clk.assoc.rootdisp, 0.04);
}

TEST_F(Ulink, Flag1AsksWithT) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    // O_NOCTTY keeps the terminal from becoming the test's controlling one.
    pp->io.fd = open(dev.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pp->io.fd, 0);
    pp->fudge_flags = CLK_FLAG1;
    poll();
    EXPECT_EQ(dev.written(), "T");
    EXPECT_EQ(pp->polls, 1U);
    pp->fudge_flags = 0;
    poll();
    // The earlier "T" was consumed by the first written(), so an empty result shows that this poll
    // sent nothing.
    EXPECT_EQ(dev.written(), "");
    close(pp->io.fd);
    // A write that fails: a fault, and the poll is not counted.
    pp->io.fd = -1;
    pp->fudge_flags = CLK_FLAG1;
    poll();
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    // Still the two polls made before the failed write.
    EXPECT_EQ(pp->polls, 2U);
}

} // namespace
