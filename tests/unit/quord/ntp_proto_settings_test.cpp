// Protocol settings, the start state, precision and tick measurement and
// the counter reset, on the simulated clock.
#include "ntp_proto.h"
#include "ntp_proto_settings.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "../libquor/log_capture.h"
#include "autokey.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto_select.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "sim_clock.h"

namespace {

// A clock that moves by a fixed step every `every` readings, as a clock of
// that resolution read faster than it ticks.
class ticking_clock : public simclock::sim_clock {
  public:
    // `every` is the divisor of a modulo, so it must not be zero; 1 makes each reading move the
    // clock.
    ticking_clock(int64_t step_ns, int every) : sim_clock(1.8e9), step_ns(step_ns), every(every) {}
    int clock_gettime(clockid_t clk, struct timespec* ts) override {
        // The count goes up before the test and the step comes before the reading, so with `every`
        // 4 the readings 1 to 3 return the same time and the fourth returns the moved one.
        if (++reads % every == 0) advance_ns(step_ns);
        return sim_clock::clock_gettime(clk, ts);
    }
    int64_t step_ns;
    int every;
    long reads = 0;
};

// The state under test lives in process-wide globals, so the fixture sets a known start before
// each test and puts back what later tests could trip over.
class Proto : public ::testing::Test {
  protected:
    ticking_clock clk{1000, 1}; // 1 us resolution
    clock_iface* previous = nullptr;

    void SetUp() override {
        // The simulated clock goes in before init_systime so that the set-up runs on it, and the
        // old pointer is kept for TearDown.
        previous = set_clock_iface(&clk);
        init_systime();
        set_sys_fuzz(0);
        sys_tick = 0;
        trunc_os_clock = 0;
        debug = 0;
        // Base for the times expected below, such as 1000 for sys_stattime and 1000 + 300 for
        // orphwait.
        current_time = 1000;
        init_proto_settings();
        init_loopfilter();
        orphwait = 0;
    }
    void TearDown() override {
        // clk is a member of the fixture and dies with it, so the global pointer must leave it
        // here.
        set_clock_iface(previous);
        init_proto_settings();
        trunc_os_clock = 0;
        sys_tick = 0;
        set_sys_fuzz(0);
    }
};

// No call is needed in the body: SetUp has just run init_proto_settings, and these are the values
// it leaves.
TEST_F(Proto, StartValues) {
    EXPECT_EQ(sys_minclock, 3);
    EXPECT_EQ(sys_maxclock, 10);
    EXPECT_EQ(sys_minsane, 1);
    EXPECT_EQ(sys_floor, 0);
    EXPECT_EQ(sys_ceiling, 15);
    EXPECT_DOUBLE_EQ(sys_mindisp, 0.001);
    EXPECT_DOUBLE_EQ(sys_maxdist, 1.5);
    EXPECT_EQ(sys_beacon, 7200);
    EXPECT_EQ(sys_orphan, 17);
    EXPECT_EQ(sys_orphwait, 300);
    EXPECT_EQ(ntp_enable, 1);
    EXPECT_EQ(pps_enable, 0);
    EXPECT_EQ(sys_ident, nullptr);
}

TEST_F(Proto, InitProtoStartState) {
    // These values differ from the ones expected after init_proto, so a field it failed to reset
    // would show up.
    sys_leap = 0;
    sys_stratum = 2;
    sys_rootdelay = sys_rootdisp = sys_jitter = 1;
    sys_survivors = 4;
    sys_received = sys_processed = sys_kodsent = 9;
    pps_enable = 1;
    init_proto();
    EXPECT_EQ(sys_leap, 3);
    EXPECT_EQ(sys_stratum, 16);
    // The reference ID is compared as four characters in memory order, which holds on hosts of
    // either byte order.
    EXPECT_EQ(std::memcmp(&sys_refid, "INIT", 4), 0);
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_DOUBLE_EQ(sys_rootdelay, 0);
    EXPECT_DOUBLE_EQ(sys_rootdisp, 0);
    EXPECT_DOUBLE_EQ(sys_jitter, 0);
    EXPECT_EQ(sys_survivors, 0);
    EXPECT_EQ(sys_authenticate, 1);
    EXPECT_EQ(stats_control, 1);
    EXPECT_EQ(pps_enable, 0);
    EXPECT_EQ(sys_stattime, 1000UL);
    // The end of the orphan wait is current_time plus the default sys_orphwait: 1000 + 300.
    EXPECT_EQ(orphwait, 1300UL);
    EXPECT_EQ(sys_received, 0UL);
    EXPECT_EQ(sys_processed, 0UL);
    EXPECT_EQ(sys_kodsent, 0UL);
    for (int i = 0; i < MAX_TTL; i++)
        EXPECT_EQ(sys_ttl[i], 32 * i);
    // This is the index of the last entry, not a TTL: entry 7 holds 32 * 7 = 224.
    EXPECT_EQ(sys_ttlmax, 7);
    // init_proto measures the fixture's 1 us clock; 2^-20 s is about 0.95 us, the nearest power of
    // two.
    EXPECT_EQ(sys_precision, -20);
}

TEST_F(Proto, ClearStatsZeroesEveryCounter) {
    unsigned long* counters[] = {
        &sys_received,      &sys_newversion, &sys_oldversion, &sys_badlength, &sys_restricted,
        &sys_limitrejected, &sys_declined,   &sys_badauth,    &sys_kodsent,   &sys_processed};
    for (auto* c : counters)
        *c = 5;
    // Moved away from the 1000 of SetUp, so the last check proves that the clearing time is
    // stamped anew.
    current_time = 4242;
    proto_clr_stats();
    for (auto* c : counters)
        EXPECT_EQ(*c, 0UL);
    EXPECT_EQ(sys_stattime, 4242UL);
}

// step_ns and `every` describe the clock to build; tick and fuzz are the expected results in
// seconds, and precision is a power of two.
struct precision_row {
    const char* name;
    int64_t step_ns;
    int every;
    double tick;
    int precision;
    double fuzz;
};

// The precision is the power of two nearest the tick: 3 us lies between 1.91 us (-19) and 3.81 us
// (-18) and goes to -18. Fuzz equals the tick when each reading moves; with four readings per
// tick, three show no change and the fuzz is 1 us / 3.
TEST_F(Proto, MeasurePrecision) {
    const precision_row rows[] = {
        {"1 us clock", 1000, 1, 1e-6, -20, 1e-6},
        {"10 ms clock", 10000000, 1, 0.01, -7, 0.01},
        {"1 us read four times per tick", 1000, 4, 1e-6, -20, 1e-6 / 3},
        {"3 us clock rounds up", 3000, 1, 3e-6, -18, 3e-6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ticking_clock c{row.step_ns, row.every};
        set_clock_iface(&c);
        init_systime();
        // Cleared so that a tick left by the row before cannot satisfy the checks.
        measured_tick = 0;
        sys_tick = 0;
        LogCapture log;
        measure_precision();
        EXPECT_NEAR(measured_tick, row.tick, 1e-9);
        EXPECT_NEAR(sys_tick, row.tick, 1e-9);
        EXPECT_EQ(sys_precision, row.precision);
        EXPECT_NEAR(sys_fuzz, row.fuzz, 1e-9);
        // Adopting the measured tick must not switch truncation on; that belongs to a tick set
        // larger than the measured one.
        EXPECT_EQ(trunc_os_clock, 0);
        char line[80];
        // The log gives the tick in microseconds, so the 10 ms row expects "10000.000 usec (-7)".
        std::snprintf(line, sizeof(line), "proto: precision = %.3f usec (%d)", row.tick * 1e6,
                      row.precision);
        EXPECT_TRUE(log.contains(line)) << log.text();
        // The message is due only when the fuzz is below the tick, here the four-readings row; the
        // margin keeps rounding of equal values from counting as less.
        EXPECT_EQ(log.contains("proto: fuzz beneath"), row.fuzz < row.tick - 1e-12);
    }
    // The last row's clock went out of scope with the loop body, so the fixture's clock must be
    // installed again.
    set_clock_iface(&clk);
}

TEST_F(Proto, StuckClockCannotBeMeasured) {
    ticking_clock stuck{1000, 1000000}; // moves once in a million readings
    set_clock_iface(&stuck);
    init_systime();
    LogCapture log;
    double tick = -1;
    // The limit of 10000 readings ends far before the millionth, where this clock first moves, so
    // no tick is seen.
    EXPECT_FALSE(measure_tick_fuzz_within(10000, &tick));
    // On failure the output argument keeps the caller's value.
    EXPECT_DOUBLE_EQ(tick, -1);
    EXPECT_TRUE(log.contains("Fatal error: precision could not be measured (MINSTEP too large?)"));
    set_clock_iface(&clk);
}

TEST_F(Proto, SteppedBackClockIsNoChange) {
    // Readings that go back are not ticks; the forward ones still are.
    class back_and_forth : public simclock::sim_clock {
      public:
        back_and_forth() : sim_clock(1.8e9) {}
        int clock_gettime(clockid_t clk, struct timespec* ts) override {
            // The advance follows on both paths, so odd readings are exactly 2 us after the one
            // before and even ones lie behind it. Counting a backward step would spoil the 2 us
            // result.
            if (++n % 2 == 0) jump(-0.5);
            advance_ns(2000);
            return sim_clock::clock_gettime(clk, ts);
        }
        long n = 0;
    } c;
    set_clock_iface(&c);
    init_systime();
    double tick = 0;
    ASSERT_TRUE(measure_tick_fuzz_within(1000, &tick));
    EXPECT_NEAR(tick, 2e-6, 1e-9);
    set_clock_iface(&clk);
}

// A null message means that the log is not checked, not that nothing is logged.
struct tick_row {
    const char* name;
    double tick;
    double sys_tick_after;
    int precision_after;
    int trunc_after;
    const char* message;
};

// A tick is accepted from the measured value up to and including 1 s, and truncation starts only
// above the measured value. One second gives precision 0, since 2^0 = 1.
TEST_F(Proto, SetTickPrecision) {
    const tick_row rows[] = {
        {"equal to measured", 1e-6, 1e-6, -20, 0, nullptr},
        {"larger truncates", 1e-5, 1e-5, -17, 1,
         "proto: truncating system clock to multiples of 0.000010000"},
        {"smaller refused", 5e-7, 2e-6, -19, 0,
         "proto: tick 0.000 less than measured tick 0.000, ignored"},
        {"above a second refused", 1.5, 2e-6, -19, 0, "unsupported tick 1.500 > 1s ignored"},
        {"zero refused", 0, 2e-6, -19, 0, "less than measured tick"},
        {"ten milliseconds", 0.01, 0.01, -7, 1, nullptr},
        {"one second", 1.0, 1.0, 0, 1, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        measured_tick = 1e-6;
        // The old tick and precision differ from the measured 1 us, so a refused row shows that
        // both were kept and not replaced by the measurement.
        sys_tick = 2e-6;
        sys_precision = -19;
        trunc_os_clock = 0;
        LogCapture log;
        set_sys_tick_precision(row.tick);
        EXPECT_DOUBLE_EQ(sys_tick, row.sys_tick_after);
        EXPECT_EQ(sys_precision, row.precision_after);
        EXPECT_EQ(trunc_os_clock, row.trunc_after);
        if (row.message != nullptr) {
            EXPECT_TRUE(log.contains(row.message)) << log.text();
        }
    }
}

// Switches take their setting from value and numeric options from dvalue; read fetches the
// affected global after the call, as a double whatever its type.
struct proto_row {
    const char* name;
    int code;
    unsigned long value;
    double dvalue;
    double (*read)();
    double expected;
};

// Codes are plain numbers here, so renumbering the option constants would fail the test. Integer
// options drop the fraction (4.9 gives 4), and 1e30 ends at 2147483647, because converting a
// double beyond the int range is undefined in C++.
TEST_F(Proto, ProtoConfigCodes) {
    const proto_row rows[] = {
        {"bclient on", 1, 1, 0, [] { return double(sys_bclient); }, 1},
        {"bclient off", 1, 0, 0, [] { return double(sys_bclient); }, 0},
        {"auth", 3, 1, 0, [] { return double(sys_authenticate); }, 1},
        {"broadcast delay", 4, 0, 0.004, [] { return sys_bdelay; }, 0.004},
        {"multicast add without address", 6, 0, 0, [] { return double(sys_bclient); }, 1},
        {"multicast del without address", 7, 0, 0, [] { return double(sys_bclient); }, 0},
        {"ntp off", 8, 0, 0, [] { return double(ntp_enable); }, 0},
        {"kernel off", 9, 0, 0, [] { return double(kern_enable); }, 0},
        {"stats", 11, 0, 0, [] { return double(stats_control); }, 0},
        {"pps", 12, 1, 0, [] { return double(pps_enable); }, 1},
        {"calibrate", 13, 1, 0, [] { return double(cal_enable); }, 1},
        {"minclock", 14, 0, 4.9, [] { return double(sys_minclock); }, 4},
        {"maxclock", 15, 0, 12, [] { return double(sys_maxclock); }, 12},
        {"minsane", 16, 0, 2, [] { return double(sys_minsane); }, 2},
        {"floor", 17, 0, 1, [] { return double(sys_floor); }, 1},
        {"ceiling", 18, 0, 14, [] { return double(sys_ceiling); }, 14},
        {"cohort", 19, 0, 1, [] { return double(sys_cohort); }, 1},
        {"mindist", 21, 0, 0.01, [] { return sys_mindisp; }, 0.01},
        {"maxdist", 22, 0, 3.5, [] { return sys_maxdist; }, 3.5},
        {"beacon", 25, 0, 900, [] { return double(sys_beacon); }, 900},
        {"orphan", 26, 0, 10, [] { return double(sys_orphan); }, 10},
        {"orphanwait", 27, 0, 600, [] { return double(sys_orphwait); }, 600},
        {"mode7", 28, 1, 0, [] { return double(ntp_mode7); }, 1},
        {"negative truncates toward zero", 14, 0, -2.7, [] { return double(sys_minclock); }, -2},
        {"huge saturates", 25, 0, 1e30, [] { return double(sys_beacon); }, 2147483647.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the defaults, so no row depends on an option set by an earlier one.
        init_proto_settings();
        init_loopfilter();
        // With a null address the two multicast rows come down to switching sys_bclient on and
        // off.
        proto_config(row.code, row.value, row.dvalue, nullptr);
        EXPECT_DOUBLE_EQ(row.read(), row.expected);
    }
}

TEST_F(Proto, MonitorSwitch) {
    init_mon();
    proto_config(PROTO_MONITOR, 1, 0, nullptr);
    // mon_enabled is a set of bits, so only the configuration bit is tested.
    EXPECT_NE(mon_enabled & MON_BY_CONFIG, 0);
    proto_config(PROTO_MONITOR, 0, 0, nullptr);
    EXPECT_EQ(mon_enabled & MON_BY_CONFIG, 0);
    init_mon();
}

TEST_F(Proto, OrphanWaitMovesThePendingEnd) {
    orphwait = 1300; // pending: set up at 1000 with the 300 s default
    // The old wait is taken out and the new one added: 1300 - 300 + 600 = 1600, then 1600 - 600 +
    // 100 = 1100.
    proto_config(PROTO_ORPHWAIT, 0, 600, nullptr);
    EXPECT_EQ(orphwait, 1600UL);
    proto_config(PROTO_ORPHWAIT, 0, 100, nullptr);
    EXPECT_EQ(orphwait, 1100UL);
    // Less than the 100 s wait now in force, so the same sum would give 50 - 100 + 0 = -50, and
    // the result is held at 0.
    orphwait = 50;
    proto_config(PROTO_ORPHWAIT, 0, 0, nullptr); // never below zero
    EXPECT_EQ(orphwait, 0UL);
}

TEST_F(Proto, ProtoConfigUnsupported) {
    for (int code : {2, 5, 23, 24, 99}) {
        LogCapture log;
        proto_config(code, 1, 1, nullptr);
        EXPECT_TRUE(log.contains("proto: unsupported option " + std::to_string(code)));
    }
    // A new capture, so the messages of the loop above cannot make the check below fail.
    LogCapture log;
    proto_config(PROTO_CALLDELAY, 1, 1, nullptr);
    EXPECT_FALSE(log.contains("unsupported"));
}

// Zero means a match: no group or an empty one asked for, or a name equal to sys_groupname or to
// ident. "beta" against "alpha" still passes when ident is "beta"; with neither equal the result
// is 1.
TEST_F(Proto, GroupTest) {
    char group[] = "alpha";
    const struct {
        const char* grp;
        char* sysgroup;
        const char* ident;
        int result;
    } rows[] = {
        {nullptr, nullptr, nullptr, 0}, {"", nullptr, nullptr, 0},   {"alpha", group, nullptr, 0},
        {"beta", group, "beta", 0},     {"beta", group, nullptr, 1}, {"beta", nullptr, "gamma", 1},
    };
    for (const auto& row : rows) {
        sys_groupname = row.sysgroup;
        EXPECT_EQ(group_test(row.grp, row.ident), row.result) << (row.grp ? row.grp : "(none)");
    }
    // sys_groupname may point into the local array, so it is cleared before the array goes away.
    sys_groupname = nullptr;
}

} // namespace
