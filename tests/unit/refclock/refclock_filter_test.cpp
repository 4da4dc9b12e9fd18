// The sample ring, the trimmed mean, the time code built from a decoded
// date, and delivery to the clock filter with calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "harness.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_filter.h"
#include "sim_clock.h"

namespace {

// The simulated clock stands at 2027-01-15 08:00:00 UTC, and a bare clock of type 20 supplies the
// state, so no driver is started. pp points into clk and therefore has to be declared after it.
class Filter : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::bare_clock clk{20, 0};
    refclock_state* pp = &clk.state;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
    }
    // These are globals of the process and would carry over into the next test. The interface
    // pointer has to go as well, because the simulated clock is a member and dies with the
    // fixture.
    void TearDown() override {
        cal_enable = 0;
        last_offset = 0;
        set_clock_iface(nullptr);
    }
    // Offsets go in as they are, with no time stamps and no fudge, so a test knows exactly what
    // waits in the ring.
    void store(std::initializer_list<double> offsets) {
        for (double d : offsets)
            refclock_store(pp, d);
    }
};

TEST_F(Filter, TheFirstSampleGoesToSlotOneAndAFullRingLosesTheOldest) {
    const lfp rec_time = rckit::ntp_stamp(1800000000);
    lfp code = rec_time;
    lfp_add(code, lfp{0, 0x80000000}); // half a second ahead
    // The fudge is added to code minus receive time: 0.5 + 0.25 = 0.75. All the numbers are binary
    // fractions, so the exact comparisons hold.
    refclock_process_offset(pp, code, rec_time, 0.25);
    EXPECT_EQ(pp->ring_put, 1);
    EXPECT_EQ(pp->ring_get, 0);
    // The put index moves on before the value is written, so slot 0 is not the first one used.
    EXPECT_EQ(pp->samples[1], 0.75);
    EXPECT_EQ(pp->last_rec, rec_time);
    EXPECT_TRUE(lfp_is_zero(pp->last_ref));

    // Behind: a negative difference, sign kept.
    lfp behind = rec_time;
    lfp_sub(behind, lfp{2, 0x40000000});
    refclock_process_offset(pp, behind, rec_time, 0.0);
    EXPECT_EQ(pp->samples[2], -2.25);

    // Stores the values 3 to 61. With the two samples from above already in the ring, the 59 that
    // survive are the ones stored here.
    for (int i = 0; i < 59; ++i)
        refclock_store(pp, static_cast<double>(i + 3));
    // 61 stored: the two oldest are gone, 59 wait.
    EXPECT_EQ(refclock_sample(pp), 59);
}

// Of n sorted samples n - 4n/10 stay, in integer arithmetic: 5 keep 3 and 4 keep 3. From 1, 2, 3,
// 4, 100 first 100 goes, then 1, which lies 2 from the middle value 3 while 4 lies 1 away; 2, 3, 4
// average 3. In 1, 2, 3, 5 both ends lie 2 from 3, so the high one goes. Jitter is the root of the
// summed squares of successive differences over the number kept: (1 + 1) / 3, and for -1, 0 it is
// 1 / 2.
TEST_F(Filter, TrimmedMeanDropsTheFartherEndAndTheHighOneOnATie) {
    struct Case {
        std::vector<double> samples; // sorted
        double offset;
        double jitter;
    } const cases[] = {
        {{7.0}, 7.0, 0.0},
        {{1, 2, 3, 4, 100}, 3.0, std::sqrt(2.0 / 3.0)},
        {{1, 2, 3, 5}, 2.0, std::sqrt(2.0 / 3.0)},
        {{-1, 0}, -0.5, std::sqrt(0.5)}, // n = 2 keeps 2
    };
    for (const Case& c : cases) {
        const trimmed_mean r = refclock_trim(c.samples);
        EXPECT_DOUBLE_EQ(r.offset, c.offset) << c.samples.size();
        EXPECT_DOUBLE_EQ(r.jitter, c.jitter) << c.samples.size();
    }
    // m = n - 4n/10: 60 keep 36 (the middle, here 12 .. 47).
    std::vector<double> sixty;
    for (int i = 0; i < 60; ++i)
        sixty.push_back(i);
    EXPECT_DOUBLE_EQ(refclock_trim(sixty).offset, (12 + 47) / 2.0);
}

TEST_F(Filter, SampleConsumesInRingOrderAndFloorsTheJitter) {
    EXPECT_EQ(refclock_sample(pp), 0);
    store({0.001});
    ASSERT_EQ(refclock_sample(pp), 1);
    EXPECT_EQ(pp->offset, 0.001);
    // A single sample has no spread, so its jitter of 0 is raised to the system precision, 2^-20
    // or about 0.95 us, set in SetUp.
    EXPECT_EQ(pp->jitter, std::ldexp(1.0, -20));
    EXPECT_EQ(pp->ring_get, pp->ring_put);

    // The trimming needs sorted input, so refclock_sample has to sort first. The result is then
    // that of the five-sample case above.
    store({100, 4, 1, 3, 2}); // unsorted in the ring
    ASSERT_EQ(refclock_sample(pp), 5);
    EXPECT_DOUBLE_EQ(pp->offset, 3.0);
    EXPECT_DOUBLE_EQ(pp->jitter, std::sqrt(2.0 / 3.0));

    // Nothing waiting: the last result stays.
    EXPECT_EQ(refclock_sample(pp), 0);
    EXPECT_DOUBLE_EQ(pp->offset, 3.0);
}

// The receive time is 08:00:00.25 on day 15, and the stored offset is code time minus that. A
// negative nsec is allowed: 07:59:59 less 0.25 s is 07:59:58.75, which is 1.5 s behind.
TEST_F(Filter, TimeCodeIsPlacedNearTheReceiveTimeOrRefused) {
    // 2027-01-15 08:00:00 UTC is day 15.
    pp->last_rec = rckit::ntp_stamp(1800000000, 250000000);
    struct Case {
        int day, hour, minute, second, nsec;
        int stored;
        double offset;
    } const cases[] = {
        {15, 8, 0, 0, 0, 1, -0.25},
        {15, 8, 0, 1, 500000000, 1, 1.25},
        {15, 7, 59, 59, -250000000, 1, -1.5},
        {215, 8, 0, 0, 0, 0, 0.0}, // 200 days away
        {15, 12, 0, 0, 0, 0, 0.0}, // four hours away
    };
    pp->fudgetime1 = 0.0;
    for (const Case& c : cases) {
        pp->day = c.day;
        pp->hour = c.hour;
        pp->minute = c.minute;
        pp->second = c.second;
        pp->nsec = c.nsec;
        // Remembered because a refused time must leave the ring as it was, not store a zero.
        const int put = pp->ring_put;
        ASSERT_EQ(refclock_process(pp), c.stored) << c.day << " " << c.hour;
        if (c.stored)
            EXPECT_NEAR(pp->samples[pp->ring_put], c.offset, 1e-9) << c.second;
        else
            EXPECT_EQ(pp->ring_put, put);
    }
    // The fudge of refclock_process is fudgetime1.
    pp->fudgetime1 = 0.125;
    pp->day = 15;
    pp->hour = 8;
    pp->minute = pp->second = pp->nsec = 0;
    ASSERT_EQ(refclock_process(pp), 1);
    EXPECT_NEAR(pp->samples[pp->ring_put], -0.125, 1e-9);
    // The fudge handed in replaces fudgetime1, which is still 0.125: -0.25 - 1.0 = -1.25, where
    // using both would give -1.125.
    ASSERT_EQ(refclock_process_f(pp, -1.0), 1);
    EXPECT_NEAR(pp->samples[pp->ring_put], -1.25, 1e-9);
}

// The leap state is copied to the association even in alarm, but the delivery stops there and the
// samples stay in the ring. Once the leap state changes, the same two are delivered: (0.5 + 0.6) /
// 2 = 0.55.
TEST_F(Filter, DeliveryWhileNotSynchronizedConsumesAndCountsNothing) {
    pp->leap = LEAP_ALARM;
    store({0.5, 0.6});
    refclock_receive(&clk.assoc);
    EXPECT_EQ(clk.assoc.leap, LEAP_ALARM);
    EXPECT_EQ(clk.assoc.received, 0U);
    EXPECT_EQ(clk.assoc.reach, 0);
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_NE(pp->ring_get, pp->ring_put);

    pp->leap = LEAP_ADD_SEC;
    refclock_receive(&clk.assoc);
    EXPECT_EQ(clk.assoc.leap, LEAP_ADD_SEC);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_DOUBLE_EQ(rec.samples[0].offset, 0.55);
}

TEST_F(Filter, DeliveryMakesTheClockReachableAndHandsOnTheMean) {
    current_time = 300;
    // Arbitrary but distinct stamps, so that a mix-up of the two shows: the reference time goes to
    // reftime, the receive time to aorg.
    pp->last_ref = {10, 1};
    pp->last_rec = {20, 2};
    pp->dispersion = 0.01;
    store({0.002, 0.004});
    refclock_receive(&clk.assoc);
    EXPECT_EQ(clk.assoc.received, 1U);
    EXPECT_EQ(clk.assoc.timerec, 300U);
    EXPECT_EQ(clk.assoc.timereach, 300U);
    EXPECT_EQ(clk.assoc.reach, 1);
    EXPECT_EQ(clk.assoc.reftime, pp->last_ref);
    EXPECT_EQ(clk.assoc.aorg, pp->last_rec);
    EXPECT_EQ(clk.assoc.rootdisp, 0.01);
    EXPECT_FALSE(lfp_is_zero(clk.assoc.dst));
    ASSERT_EQ(rec.events.size(), 1U);
    EXPECT_EQ(rec.events[0].code, PEVNT_REACH);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_DOUBLE_EQ(rec.samples[0].offset, 0.003);
    EXPECT_EQ(rec.samples[0].delay, 0.0);
    // The dispersion handed on is the jitter: one difference of 0.002, squared and divided by the
    // two samples kept.
    EXPECT_DOUBLE_EQ(rec.samples[0].disp, std::sqrt(0.002 * 0.002 / 2));

    // Reachable already: no second event; no sample: nothing handed on,
    // but the delivery still counts.
    current_time = 316;
    refclock_receive(&clk.assoc);
    EXPECT_EQ(rec.events.size(), 1U);
    EXPECT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(clk.assoc.received, 2U);
    EXPECT_EQ(clk.assoc.timereach, 300U);
}

// A tenth of the delivered offset is taken off fudgetime1: 0.1 - 0.2 / 10 = 0.08. Each later case
// breaks one condition and must leave 0.1. The limit is strict: a last_offset of 0.001 equals
// sys_mindisp and is already too large.
TEST_F(Filter, CalibrationLearnsATenthOfEachOffsetBesideAPpsSystemPeer) {
    rckit::bare_clock pps{22, 0};
    sys_mindisp = 0.001;
    struct Case {
        int cal;
        double last;
        peer* system_peer;
        int type;
        double fudge_after;
    } const cases[] = {
        {1, 0.0005, &pps.assoc, 20, 0.1 - 0.02},
        {0, 0.0005, &pps.assoc, 20, 0.1}, // calibration off
        {1, 0.001, &pps.assoc, 20, 0.1},  // discipline offset too large
        {1, 0.0005, nullptr, 20, 0.1},    // no system peer
        {1, 0.0005, &clk.assoc, 20, 0.1}, // the system peer is no PPS clock
        {1, 0.0005, &pps.assoc, 22, 0.1}, // this one is a PPS clock itself
    };
    for (const Case& c : cases) {
        cal_enable = c.cal;
        last_offset = c.last;
        sys_peer = c.system_peer;
        // Changing the type on the association is enough for the last case; the clock need not be
        // bound again.
        clk.assoc.clock_type = static_cast<uint8_t>(c.type);
        // Set again for every case, because the first one changes it.
        pp->fudgetime1 = 0.1;
        store({0.2});
        refclock_receive(&clk.assoc);
        EXPECT_DOUBLE_EQ(pp->fudgetime1, c.fudge_after) << c.cal << " " << c.last << " " << c.type;
    }
    // pps is local to this test, so the global must not go on pointing at it.
    sys_peer = nullptr;
}

} // namespace
