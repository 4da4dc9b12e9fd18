// The one-second timer: the handler's counting, the order and periods of
// the once-a-second tasks, orphan mode and the leap-second steps, all
// driven by calling timer() with a controlled clock.
#include "ntp_timer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "autokey.h"

#include <cerrno>
#include <cstring>

#include "../libquor/log_capture.h"
#include "ntp_config.h"
#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "quord.h"
#include "refusing_clock.h"

namespace {

constexpr uint32_t JAN2027 = 4007750400U; // 2027-01-01 00:00:00 UTC, NTP seconds
constexpr uint32_t DEC2026 = JAN2027 - 17 * 86400;

// A clock that stands still unless the test moves it, and refuses to be
// set (as the sandbox and an unprivileged host do).
class still_clock final : public refusing_clock {
  public:
    int64_t unix_ns = 0;

    void set_ntp(uint32_t ntp) { unix_ns = (int64_t(ntp) - int64_t(JAN_1970)) * 1000000000LL; }

    int clock_gettime(clockid_t, timespec* ts) override {
        ts->tv_sec = unix_ns / 1000000000LL;
        ts->tv_nsec = unix_ns % 1000000000LL;
        return 0;
    }
};

class TimerTest : public ::testing::Test {
  protected:
    still_clock clock;
    clock_iface* saved_clock = nullptr;
    int saved_interval = 0;

    void SetUp() override {
        saved_clock = set_clock_iface(&clock);
        clock.set_ntp(DEC2026);
        init_systime();
        init_auth();
        saved_interval = interface_interval;
        interface_interval = 0; // no real interface scans in unit tests
        reset_timer_state();
        init_leapsec();
        initializing = 0;
        sys_orphan = 17;
        sys_peer = nullptr;
        sys_leap = 3;
        sys_stratum = 16;
        sys_refid = 0;
        orphwait = 0;
    }
    void TearDown() override {
        set_clock_iface(saved_clock);
        interface_interval = saved_interval;
        init_leapsec();
        reset_timer_state();
        sys_leap = 3;
        sys_stratum = 16;
        sys_orphan = 17;
    }

    void run(unsigned long seconds) {
        for (unsigned long i = 0; i < seconds; ++i)
            timer();
    }
};

TEST(TimerStart, StartValues) {
    reset_timer_state();
    EXPECT_EQ(current_time, 0UL);
    EXPECT_EQ(adjust_timer, 1UL);
    EXPECT_EQ(huffpuff_timer, 0UL);
    EXPECT_EQ(keys_timer, 0UL);
    EXPECT_EQ(interface_timer, 0UL);
    EXPECT_EQ(worker_idle_timer, 0UL);
    EXPECT_EQ(stats_timer, 3600UL);
    EXPECT_EQ(check_leapfile, 0UL);
}

TEST_F(TimerTest, AlarmHandlerOnlyCounts) {
    initializing = 1;
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 0);
    EXPECT_EQ(alarm_overflow, 0);
    initializing = 0;
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 1);
    EXPECT_EQ(alarm_overflow, 0);
    alarming(SIGALRM); // the first is still pending: lost, only counted
    alarming(SIGALRM);
    EXPECT_EQ(alarm_flag, 1);
    EXPECT_EQ(alarm_overflow, 2);
    EXPECT_EQ(current_time, 0UL); // the handler never runs the tasks
}

// The periodic tasks' next times after a number of seconds: each task runs
// at its first due second and then on its own period.
TEST_F(TimerTest, TaskPeriods) {
    struct row {
        unsigned long seconds;
        unsigned long adjust, huffpuff, keys, stats;
    };
    constexpr row rows[] = {
        {1, 2, 900, 4096, 3600}, // the first second runs adjust, huff-n'-puff, keys
        {2, 3, 900, 4096, 3600},        {899, 900, 900, 4096, 3600},
        {900, 901, 1800, 4096, 3600},   {3599, 3600, 3600, 4096, 3600},
        {3600, 3601, 4500, 4096, 7200}, // the first hourly step
        {4096, 4097, 4500, 8192, 7200},
    };
    unsigned long done = 0;
    for (const row& r : rows) {
        run(r.seconds - done);
        done = r.seconds;
        SCOPED_TRACE(r.seconds);
        EXPECT_EQ(current_time, r.seconds);
        EXPECT_EQ(adjust_timer, r.adjust);
        EXPECT_EQ(huffpuff_timer, r.huffpuff);
        EXPECT_EQ(keys_timer, r.keys);
        EXPECT_EQ(stats_timer, r.stats);
    }
}

// The server cookies' private value is drawn anew every 2^19 s while
// Autokey runs.
TEST_F(TimerTest, PrivateValueRenewedWhileAutokeyRuns) {
    static uint32_t draws = 0;
    const auto saved = autokey_random;
    autokey_random = [] { return ++draws; };
    sys_private = 0;
    run(1);
    EXPECT_EQ(sys_private, 0U); // not set up
    crypto_flags = AK_HOST_ENAB;
    current_time = (1UL << 19) - 2;
    run(1);
    EXPECT_EQ(sys_private, 0U);
    run(1);
    EXPECT_EQ(sys_private, 1U);
    run(1);
    EXPECT_EQ(sys_private, 1U);
    crypto_flags = 0;
    sys_private = 0;
    autokey_random = saved;
}

TEST_F(TimerTest, KeyAgeingFollowsAutomax) {
    const int saved = sys_automax;
    sys_automax = 4;
    run(1);
    EXPECT_EQ(keys_timer, 16UL);
    run(15);
    EXPECT_EQ(keys_timer, 32UL);
    sys_automax = saved;
}

// An out-of-range exponent from the configuration still gives a defined
// period that moves on: at least a second, at most 2^31 s.
TEST_F(TimerTest, KeyAgeingPeriodStaysInRange) {
    const int saved = sys_automax;
    struct Case {
        int automax;
        unsigned long period;
    };
    const Case cases[] = {{-3, 1UL}, {0, 1UL}, {31, 1UL << 31}, {64, 1UL << 31}, {1000, 1UL << 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.automax);
        sys_automax = c.automax;
        keys_timer = current_time + 1;
        run(1);
        EXPECT_EQ(keys_timer, current_time + c.period);
    }
    sys_automax = saved;
}

TEST_F(TimerTest, NoRescanWhenIntervalIsZero) {
    timer_interfacetimeout(current_time + 2); // as a routing notice asks
    run(5);
    EXPECT_EQ(interface_timer, 2UL); // neither the request nor a period ran
}

TEST_F(TimerTest, WorkerIdleTimer) {
    run(10);
    intres_timeout_req(5);
    EXPECT_EQ(worker_idle_timer, 15UL);
    intres_timeout_req(0);
    EXPECT_EQ(worker_idle_timer, 0UL);
}

TEST_F(TimerTest, ClearStats) {
    run(7);
    timer_xmtcalls = 9;
    timer_clr_stats();
    EXPECT_EQ(timer_xmtcalls, 0UL);
    EXPECT_EQ(timer_timereset, 7UL);
}

TEST_F(TimerTest, OrphanMode) {
    struct row {
        const char* name;
        int orphan;
        bool has_peer;
        unsigned long wait;
        uint8_t stratum;
        uint32_t refid;
        uint8_t leap;
    };
    alignas(16) static unsigned char peer_storage[16];
    peer* const some_peer = reinterpret_cast<peer*>(peer_storage); // never dereferenced
    const row rows[] = {
        {"orphan 1 reads LOOP", 1, false, 0, 1, refid_of_text("LOOP"), 0},
        {"orphan 5 reads 127.0.0.1", 5, false, 0, 5, htonl(0x7f000001), 0},
        {"off at 16", 16, false, 0, 16, 0, 3},
        {"a system peer keeps it off", 5, true, 0, 16, 0, 3},
        {"still waiting", 5, false, 1, 16, 0, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset_timer_state();
        sys_orphan = r.orphan;
        sys_peer = r.has_peer ? some_peer : nullptr;
        orphwait = r.wait;
        sys_leap = 3;
        sys_stratum = 16;
        sys_refid = 0;
        sys_offset = sys_rootdelay = sys_rootdisp = 0.5;
        sys_reftime = lfp{};
        timer();
        EXPECT_EQ(sys_stratum, r.stratum);
        EXPECT_EQ(sys_refid, r.refid);
        EXPECT_EQ(sys_leap, r.leap);
        if (r.stratum != 16) {
            EXPECT_EQ(sys_offset, 0.0);
            EXPECT_EQ(sys_rootdelay, 0.0);
            EXPECT_EQ(sys_rootdisp, 0.0);
            EXPECT_EQ(sys_reftime.seconds, DEC2026) << "the orphan parent's clock";
        } else {
            EXPECT_TRUE(lfp_is_zero(sys_reftime)) << "left to the system peer";
        }
    }
    sys_peer = nullptr;
}

// The orphan parent's reference time follows its clock at every update.
TEST_F(TimerTest, OrphanReferenceTimeFollowsTheClock) {
    sys_orphan = 5;
    for (uint32_t step : {0u, 1u, 64u, 1000u}) {
        SCOPED_TRACE(step);
        clock.set_ntp(DEC2026 + step);
        timer();
        EXPECT_EQ(sys_reftime.seconds, DEC2026 + step);
    }
}

// A leap second voted for the start of 2027, seen at various distances.
TEST_F(TimerTest, LeapProximity) {
    const time_t pivot = time_t(JAN2027) - time_t(JAN_1970);
    ASSERT_EQ(leapsec_add_dyn(1, DEC2026, &pivot), 1);
    struct row {
        const char* name;
        int before; // leapsec before the step
        uint32_t now;
        bool reset;
        int after;
        int dif;
    };
    const row rows[] = {
        {"scheduled", 0, DEC2026, false, 1, 1},
        {"announced", 1, JAN2027 - 3600, false, 2, 1},
        {"alert", 2, JAN2027 - 5, false, 3, 1},
        {"alert seen first stays unarmed", 0, JAN2027 - 5, false, 0, 0},
        {"unsynchronized disarms", 2, JAN2027 - 3600, true, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        leapsec_reset_frame();
        leapsec = r.before;
        check_leapsec(r.now, &pivot, r.reset);
        EXPECT_EQ(leapsec, r.after);
        EXPECT_EQ(leapdif, r.dif);
    }
}

// Through the timer: an announced insertion sets the leap indicator, and
// when it fires the clock is stepped back (here refused) with a notice.
TEST_F(TimerTest, LeapSecondThroughTimer) {
    const time_t pivot = time_t(JAN2027) - time_t(JAN_1970);
    ASSERT_EQ(leapsec_add_dyn(1, DEC2026, &pivot), 1);
    LogCapture log;
    sys_leap = 0;
    clock.set_ntp(JAN2027 - 3600);
    run(8); // the step runs every 8 seconds while no leap is near
    EXPECT_EQ(leapsec, 2);
    EXPECT_EQ(sys_leap, 1);

    clock.set_ntp(JAN2027 + 1);
    run(1); // while a leap is near it runs every second
    EXPECT_TRUE(log.contains("Inserting positive leap second."));
    EXPECT_GT(clock.settime_calls, 0);
    EXPECT_EQ(leapsec, 0);
    EXPECT_EQ(leapdif, 0);
    EXPECT_EQ(sys_leap, 0);
}

// Orphan mode runs before the leap-second step of the same second: the
// system it has just made synchronized is not reset as unsynchronized, and
// the announced leap reaches the leap indicator that very second.
TEST_F(TimerTest, OrphanModeComesBeforeTheLeapSteps) {
    const time_t pivot = time_t(JAN2027) - time_t(JAN_1970);
    ASSERT_EQ(leapsec_add_dyn(1, DEC2026, &pivot), 1);
    clock.set_ntp(JAN2027 - 3600);
    sys_orphan = 5;
    orphwait = 7; // orphan mode begins at second 8, the first leap step
    sys_leap = 3;
    run(7);
    EXPECT_EQ(sys_leap, 3);
    EXPECT_EQ(leapsec, 0);
    run(1);
    EXPECT_EQ(sys_stratum, 5);
    EXPECT_EQ(leapsec, 2);
    EXPECT_EQ(sys_leap, 1);
}

TEST_F(TimerTest, UnsynchronizedLeapIndicatorUntouched) {
    const time_t pivot = time_t(JAN2027) - time_t(JAN_1970);
    ASSERT_EQ(leapsec_add_dyn(0, DEC2026, &pivot), 1);
    clock.set_ntp(JAN2027 - 3600);
    sys_leap = 0;
    run(8);
    EXPECT_EQ(sys_leap, 2); // a deletion announced
    sys_leap = 3;
    run(1);
    EXPECT_EQ(sys_leap, 3);
    EXPECT_EQ(leapsec, 0); // the unsynchronized step resets the frame
}

} // namespace
