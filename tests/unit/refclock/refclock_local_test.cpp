// The undisciplined local clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "harness.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "refclock/refclock_driver.h"
#include "sim_clock.h"

namespace {

// Runs the local clock driver through the refclock framework, with the clock added as a real
// association and each poll made by refclock_transmit. Whether a poll delivers a sample depends on
// the global sys_peer, which the tests set by hand. Simulated time and recorders stand in for the
// system clock and the daemon's outputs.
class LocalClock : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    peer* p = nullptr;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        // Set before the clock is added, because the association takes its precision from it.
        sys_precision = -22;
        p = rckit::add_clock(1, 0);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    void poll() { refclock_transmit(p); }
};

TEST_F(LocalClock, StartsUnsynchronizedAtStratumFive) {
    EXPECT_EQ(p->precision, -22);
    EXPECT_EQ(p->stratum, 5);
    EXPECT_EQ(p->procptr->stratum, 5);
    EXPECT_EQ(p->procptr->leap, LEAP_ALARM);
    EXPECT_STREQ(p->procptr->description, "Undisciplined local clock");
    EXPECT_EQ(std::memcmp(&p->refid, "LOCL", 4), 0);
}

TEST_F(LocalClock, DeliversZeroWhileItIsOrThereIsNoSystemPeer) {
    rckit::bare_clock server{20}; // stands in for a network system peer
    sys_peer = &server.assoc;
    poll();
    EXPECT_EQ(p->procptr->polls, 0U);
    // Another source is the system peer, so the driver stays silent and counts neither a poll nor
    // a packet.
    EXPECT_EQ(p->received, 0U);
    // The empty sample of a silent poll is the framework's, not a delivery.
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(rec.samples[0].disp, 16.0);

    sys_peer = nullptr;
    rec.clear();
    poll();
    EXPECT_EQ(p->procptr->polls, 1U);
    ASSERT_EQ(rec.samples.size(), 2U); // the silent poll's empty one, then the delivery
    EXPECT_EQ(rec.samples[1].offset, 0.0);
    // The dispersion is the system precision in seconds, 2^-22 or about 0.24 microseconds.
    EXPECT_EQ(rec.samples[1].disp, std::ldexp(1.0, -22));
    EXPECT_EQ(p->rootdisp, 0.01);
    EXPECT_EQ(p->leap, LEAP_NONE);
    EXPECT_EQ(p->reach, 1);

    sys_peer = p;
    poll();
    EXPECT_EQ(p->procptr->polls, 2U);
    // The pointer is global and must not go on naming this association.
    sys_peer = nullptr;
}

TEST_F(LocalClock, FudgeFlag1AnnouncesALeapSecondAndAStratumOverrides) {
    clock_stat in{};
    in.have_flags = HAVE_FLAG1 | HAVE_VAL1 | HAVE_TIME1;
    in.flags = CLK_FLAG1;
    in.fudgeval1 = 10;
    in.fudgetime1 = 0.5; // not applied to the local clock's samples
    rckit::fudge(p, in);
    EXPECT_EQ(p->stratum, 10);
    poll();
    EXPECT_EQ(p->leap, LEAP_ADD_SEC);
    ASSERT_FALSE(rec.samples.empty());
    EXPECT_EQ(rec.samples.back().offset, 0.0);
    // Checked again after the poll: a delivery does not bring back the default of 5.
    EXPECT_EQ(p->stratum, 10);
}

} // namespace
