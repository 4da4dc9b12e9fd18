// The shared-memory clock's System V segments, in an IPC namespace of this
// test's own (so the host's segments are neither seen nor made).
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "refclock/refclock_shm.h"
#include "sim_clock.h"

namespace {

class ShmSegments : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;

    static void SetUpTestSuite() { ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << std::strerror(errno); }
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
    }
    void TearDown() override {
        rckit::reset_daemon();
        for (int unit = 0; unit < 8; ++unit) {
            const int id = shmget(SHM_KEY_BASE + unit, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        set_clock_iface(nullptr);
    }
    static shmid_ds stat_of(int unit) {
        shmid_ds ds{};
        const int id = shmget(SHM_KEY_BASE + unit, 0, 0);
        EXPECT_GE(id, 0) << unit;
        if (id >= 0) shmctl(id, IPC_STAT, &ds);
        return ds;
    }
    // The writer's view of the unit's segment.
    static shm_segment* writer(int unit) {
        const int id = shmget(SHM_KEY_BASE + unit, sizeof(shm_segment), 0);
        if (id < 0) return nullptr;
        void* p = shmat(id, nullptr, 0);
        return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<shm_segment*>(p);
    }
};

TEST_F(ShmSegments, UnitsZeroAndOneAreTheDaemonsAndTheOthersAnyUsers) {
    for (int unit : {0, 1, 2, 5}) {
        shm_segment* seg = getShmTime(unit);
        ASSERT_NE(seg, nullptr) << unit;
        const shmid_ds ds = stat_of(unit);
        EXPECT_EQ(ds.shm_perm.mode & 0777, unit < 2 ? 0600U : 0666U) << unit;
        EXPECT_EQ(ds.shm_segsz, sizeof(shm_segment)) << unit;
        shmdt(seg);
    }
}

TEST_F(ShmSegments, StartMarksTheSegmentAndRemovalDetachesIt) {
    // A writer was there first, with a sample from before the start.
    const int id = shmget(SHM_KEY_BASE + 2, sizeof(shm_segment), IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    shm_segment* w = writer(2);
    ASSERT_NE(w, nullptr);
    w->valid = 1;
    w->mode = 0;

    peer* p = rckit::add_clock(28, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w->valid, 0);
    EXPECT_EQ(w->precision, -1);
    EXPECT_EQ(w->nsamples, 3);
    EXPECT_EQ(p->precision, -1);
    EXPECT_STREQ(p->procptr->description, "SHM/Shared memory interface");
    EXPECT_EQ(std::memcmp(&p->refid, "SHM", 4), 0);
    EXPECT_EQ(stat_of(2).shm_nattch, 2U);

    // One look a second takes what the writer put there.
    w->clock_sec = 1800000001;
    w->receive_sec = 1800000001;
    w->receive_usec = 250000;
    w->leap = 0;
    w->precision = -13;
    w->valid = 1;
    rckit::run_seconds(1);
    EXPECT_EQ(w->valid, 0);
    EXPECT_EQ(p->precision, -13);
    EXPECT_NEAR(p->procptr->samples[p->procptr->ring_put], -0.25, 1e-9);

    unpeer(p);
    EXPECT_EQ(stat_of(2).shm_nattch, 1U); // the segment stays, for the writer
    shmdt(w);
}

TEST_F(ShmSegments, SegmentsThatCannotBeTrustedOrUsedAreRefused) {
    struct Case {
        int unit;
        std::size_t size;
        int mode;
        std::string logged;
    } const cases[] = {
        {0, sizeof(shm_segment), 0666,
         "SHM shmget (unit 0): segment of uid 0 (made by uid 0) with mode 666 refused"},
        {1, sizeof(shm_segment), 0620,
         "SHM shmget (unit 1): segment of uid 0 (made by uid 0) with mode 620 refused"},
        // A 32-bit writer's segment, too small for the record.
        {3, 80, 0666,
         "SHM shmget (unit 3): segment of 80 octets found, " + std::to_string(sizeof(shm_segment)) +
             " expected"},
    };
    for (const Case& c : cases) {
        ASSERT_GE(shmget(SHM_KEY_BASE + c.unit, c.size, IPC_CREAT | c.mode), 0);
        LogCapture log;
        EXPECT_EQ(rckit::add_clock(28, c.unit), nullptr) << c.unit;
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    // A private segment of the daemon's own user, made before it started, is taken.
    ASSERT_EQ(shmctl(shmget(SHM_KEY_BASE, 0, 0), IPC_RMID, nullptr), 0);
    ASSERT_GE(shmget(SHM_KEY_BASE, sizeof(shm_segment), IPC_CREAT | 0600), 0);
    EXPECT_NE(rckit::add_clock(28, 0), nullptr);
}

} // namespace
