// The Chrono-log's date and time lines: nothing before the first date,
// local time to UTC after it, other lines ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "local_zone.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "refclock/refclock_chronolog.h"
#include "refclock/refclock_drivers.h"
#include "sim_clock.h"

namespace {

// Clock events of any kind among the recorded ones.
int clock_events(const rckit::recorders& rec) {
    int n = 0;
    for (const auto& e : rec.events)
        n += e.code == PEVNT_CLOCK;
    return n;
}

constexpr int64_t T0 = 1800000000; // 2027-01-15 08:00:00 UTC: 09:00:00 in Berlin

TEST(ChronologLines, DatesTimesAndOthers) {
    using kind = chronolog_line::kind;
    // Only dates and times have their numbers compared; the zeros in the other rows are fillers. A
    // date cut short counts as impossible, a time cut short as other.
    struct Case {
        const char* line;
        kind what;
        int a, b, c; // year since 1900, month, day; or hour, minute, second
    } const cases[] = {
        {"Y 27/01/15", kind::date, 127, 1, 15},
        {"Y 68/12/31", kind::date, 168, 12, 31}, // 2068
        {"Y 69/01/01", kind::date, 69, 1, 1},    // 1969
        {"Y 00/02/29", kind::date, 100, 2, 29},
        {"Y  4/ 2/ 9", kind::date, 104, 2, 9},
        {"Y27/01/15", kind::date, 127, 1, 15},
        {"Y 23/02/29", kind::impossible, 0, 0, 0},
        {"Y 27/13/01", kind::impossible, 0, 0, 0},
        {"Y 27/00/01", kind::impossible, 0, 0, 0},
        {"Y 27/04/31", kind::impossible, 0, 0, 0},
        {"Y 27", kind::impossible, 0, 0, 0}, // a year alone is no date
        {"Y 27/01", kind::impossible, 0, 0, 0},
        {"Y 2027/01/15", kind::impossible, 0, 0, 0},
        {"Z 09:00:00", kind::time, 9, 0, 0},
        {"Z 23:59:60", kind::time, 23, 59, 60},
        {"Z 9:5:7", kind::time, 9, 5, 7},
        {"Z 24:00:00", kind::impossible, 0, 0, 0},
        {"Z 23:60:00", kind::impossible, 0, 0, 0},
        {"Z +1:-2:00", kind::other, 0, 0, 0},
        {"Z 12:34", kind::other, 0, 0, 0},
        {"Y -1/01/15", kind::other, 0, 0, 0},
        {"Y", kind::other, 0, 0, 0},
        {"X 27/01/15", kind::other, 0, 0, 0},
        {"hello", kind::other, 0, 0, 0},
        {"", kind::other, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Two-digit years turn at 69: 68 becomes 168, which is 2068, while 69 stays 69, which is
        // 1969. Leap years follow from that, so 00/02/29 is a date in 2000 and 23/02/29 is none in
        // 2023.
        const chronolog_line l = chronolog_decode(c.line);
        EXPECT_EQ(l.what, c.what) << "'" << c.line << "'";
        if (l.what == kind::date) {
            EXPECT_EQ(l.year, c.a) << c.line;
            EXPECT_EQ(l.month, c.b) << c.line;
            EXPECT_EQ(l.day, c.c) << c.line;
        }
        if (l.what == kind::time) {
            EXPECT_EQ(l.hour, c.a) << c.line;
            EXPECT_EQ(l.minute, c.b) << c.line;
            EXPECT_EQ(l.second, c.c) << c.line;
        }
    }
}

// Hands lines straight to chronolog_receive through a bare clock, with no device and no polls.
// Each line carries the arrival time the test gives it, so offsets can be worked out exactly.
class Chronolog : public ::testing::Test {
  protected:
    local_zone zone{"Europe/Berlin"};
    simclock::sim_clock clock{static_cast<double>(T0)};
    rckit::recorders rec;
    rckit::bare_clock clk{32, 0};
    // Points into clk, which therefore has to be declared before it.
    refclock_state* pp = &clk.state;
    chronolog_unit unit{};

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        // Set after the reset, so that it holds whatever the reset does. The value is a power of
        // two in seconds, about a microsecond.
        sys_precision = -20;
        pp->driver_unit = &unit;
        pp->io.receive = chronolog_receive;
    }
    // The simulated clock is a member and goes away with the fixture, so the global pointer to it
    // must not stay.
    void TearDown() override { set_clock_iface(nullptr); }
    // The line, then the line end that follows it.
    void line(const std::string& text, int64_t sec, long nsec) {
        rckit::inject(&clk.assoc, text + "\n", rckit::ntp_stamp(sec, nsec));
        rckit::inject(&clk.assoc, std::string("\n"), rckit::ntp_stamp(sec, nsec));
    }
};

TEST_F(Chronolog, TimesCountOnlyAfterADate) {
    rckit::inject(&clk.assoc, std::string("\n"), rckit::ntp_stamp(T0 - 1)); // a line end
    line("Z 08:59:59", T0, 0);
    line("hello", T0, 1000000);
    // Equal indexes mean an empty ring: the time before any date left no sample, and it is no
    // clock event either.
    EXPECT_EQ(pp->ring_put, pp->ring_get);
    EXPECT_EQ(clock_events(rec), 0);
    line("Y 27/01/15", T0, 2000000);
    EXPECT_TRUE(rec.samples.empty());
    line("Z 09:00:00", T0, 10000000); // stamped at the end of the date line
    ASSERT_EQ(rec.samples.size(), 1U);
    // The date line ended at T0 + 0.002 s and the time says T0, hence -0.002. The stamp of the
    // time line itself would have given -0.010.
    EXPECT_NEAR(rec.samples[0].offset, -0.002, 1e-6);
    EXPECT_EQ(pp->day, 15);
    // 09:00:00 in Berlin in January is one hour ahead of UTC, so the hour kept is 8.
    EXPECT_EQ(pp->hour, 8);
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, "Z 09:00:00");
    // No new date comes before this time: the last one goes on counting.
    line("Z 09:00:01", T0 + 1, 10000000);
    EXPECT_EQ(rec.samples.size(), 2U);
    EXPECT_EQ(clock_events(rec), 0);
    // A date a day off: the time is too far from the clock.
    line("Y 27/01/16", T0 + 1, 20000000);
    // With the 16th as its date this time lies 86400 seconds ahead of the clock.
    line("Z 09:00:02", T0 + 2, 10000000);
    EXPECT_EQ(rec.clock_events("clk_bad_time"), 1);
    // February 30 decodes as impossible, which is reported as a bad format, not a bad time.
    line("Y 27/02/30", T0 + 2, 20000000);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
}

} // namespace
