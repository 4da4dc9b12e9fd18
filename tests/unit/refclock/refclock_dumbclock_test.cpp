// The dumb clock's local times of day on the date it carries forward,
// across local midnight in a zone of the test's choosing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "harness.h"
#include "local_zone.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_dumbclock.h"
#include "sim_clock.h"

namespace {

// Clock events of any kind among the recorded ones.
int clock_events(const rckit::recorders& rec) {
    int n = 0;
    for (const auto& e : rec.events)
        n += e.code == PEVNT_CLOCK;
    return n;
}

// 2027-01-15 22:59:30 UTC: 23:59:30 in Berlin (UTC+1 in winter).
constexpr time_t BEFORE_MIDNIGHT = 1800000000 + 14 * 3600 + 59 * 60 + 30;

class ZoneBerlin : public ::testing::Test {
  protected:
    local_zone zone{"Europe/Berlin"};
    static tm local(time_t t) {
        tm out{};
        localtime_r(&t, &out);
        return out;
    }
};

using DumbclockTimes = ZoneBerlin;

TEST_F(DumbclockTimes, ADayIsMovedWhenTheTimeLandsMoreThanAnHourAway) {
    struct Case {
        time_t now;
        int hour, minute, second;
        time_t utc; // 0: refused
    } const cases[] = {
        // At 23:59:30 a line 00:00:05 is the next day.
        {BEFORE_MIDNIGHT, 0, 0, 5, BEFORE_MIDNIGHT + 35},
        // At 00:00:10 a line 23:59:55 is the day before.
        {BEFORE_MIDNIGHT + 40, 23, 59, 55, BEFORE_MIDNIGHT + 25},
        {BEFORE_MIDNIGHT, 23, 59, 31, BEFORE_MIDNIGHT + 1},
        {BEFORE_MIDNIGHT, 23, 0, 0, BEFORE_MIDNIGHT - 3570}, // within the hour
        {BEFORE_MIDNIGHT, 23, 59, 60, BEFORE_MIDNIGHT + 30}, // a leap second
        {BEFORE_MIDNIGHT, 24, 0, 0, 0},
        {BEFORE_MIDNIGHT, 23, 60, 0, 0},
        {BEFORE_MIDNIGHT, 23, 59, 61, 0},
        {BEFORE_MIDNIGHT, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const tm date = local(c.now);
        time_t utc = 0;
        const bool ok = dumbclock_utc(date, c.hour, c.minute, c.second, c.now, &utc);
        EXPECT_EQ(ok, c.utc != 0) << c.hour << ":" << c.minute << ":" << c.second;
        if (ok) {
            EXPECT_EQ(utc, c.utc) << c.hour << ":" << c.minute << ":" << c.second;
        }
    }
}

class Dumbclock : public ZoneBerlin {
  protected:
    simclock::sim_clock clock{static_cast<double>(BEFORE_MIDNIGHT)};
    rckit::recorders rec;
    rckit::bare_clock clk{33, 0};
    refclock_state* pp = &clk.state;
    dumbclock_unit unit{};

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        unit.date = local(BEFORE_MIDNIGHT);
        pp->driver_unit = &unit;
        pp->io.receive = dumbclock_receive;
    }
    void TearDown() override { set_clock_iface(nullptr); }
    // What the clock sends at a whole second: a carriage return on time,
    // ending the line of the second before, a line feed, then its time.
    void second_mark(time_t at, const std::string& line_before) {
        clock.jump(static_cast<double>(at) + 0.2 - clock.now());
        if (!line_before.empty())
            rckit::inject(&clk.assoc, line_before + "\n", rckit::ntp_stamp(at, 1000000));
        rckit::inject(&clk.assoc, std::string("\n"), rckit::ntp_stamp(at, 1000000));
    }
    static std::string hms(time_t t) {
        const tm l = local(t);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", l.tm_hour, l.tm_min, l.tm_sec);
        return text;
    }
};

TEST_F(Dumbclock, SamplesGoOnAcrossLocalMidnight) {
    const time_t first = BEFORE_MIDNIGHT + 20; // 23:59:50
    second_mark(first, "");
    for (time_t t = first + 1; t <= first + 20; ++t)
        second_mark(t, hms(t - 1));
    EXPECT_EQ(rec.clock_events("clk_bad_time"), 0);
    EXPECT_EQ(clock_events(rec), 0);
    ASSERT_EQ(rec.samples.size(), 20U);
    for (const auto& s : rec.samples)
        EXPECT_NEAR(s.offset, -0.001, 1e-6); // stamped 1 ms after the mark
    EXPECT_EQ(unit.date.tm_mday, 16);
    EXPECT_EQ(pp->day, 15); // 2027-01-15 in UTC still
    EXPECT_EQ(pp->hour, 23);
    EXPECT_EQ(rec.clockstats.back().text, "00:00:09");
    EXPECT_EQ(pp->last_ref, pp->last_rec);
}

TEST_F(Dumbclock, UnreadableAndUnmarkedLines) {
    // A time before any line end has no on-time mark.
    rckit::inject(&clk.assoc, std::string("23:59:30\n"), rckit::ntp_stamp(BEFORE_MIDNIGHT));
    EXPECT_EQ(clock_events(rec), 0);
    EXPECT_TRUE(rec.samples.empty());
    for (const char* bad : {"xx:59:30", "+1:-2:03", "25:00:00", "23:61:00", "23:59", "23-59-30"}) {
        rec.clear();
        pp->status = 0;
        rckit::inject(&clk.assoc, std::string(bad) + "\n", rckit::ntp_stamp(BEFORE_MIDNIGHT));
        EXPECT_EQ(rec.clock_events("clk_bad_format"), 1) << bad;
    }
    EXPECT_TRUE(rec.samples.empty());
}

} // namespace
