// The shared-memory clock's looks and polls, on a segment in this process
// (the System V side is the sandbox test's).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_shm.h"
#include "sim_clock.h"

namespace {

// Calls the shared-memory driver's look and poll functions directly, on a segment that is a plain
// member of the fixture. A test fills the segment with write(), may then spoil a field or raise
// the count, and calls peek(); what it checks are the result, the unit's counters, the ring
// position and the recorded events. poll() then delivers what earlier looks put into the ring. The
// driver reaches the segment through the unit and the unit through the clock's state, so SetUp
// links the three before the first look.
class Shm : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::bare_clock clk{28, 0};
    refclock_state* pp = &clk.state;
    alignas(64) shm_segment seg{};
    shmunit unit{};

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        unit.segment = &seg;
        pp->driver_unit = &unit;
    }
    void TearDown() override {
        // The hook outlives the fixture: one still set would raise the count during the looks of
        // later tests.
        shm_between_reads = nullptr;
        set_clock_iface(nullptr);
    }
    // A valid sample: the clock at clock_sec.clock_usec, received then.
    void write(time_t clock_sec, int clock_usec, time_t receive_sec, int receive_usec,
               int mode = 0) {
        seg.mode = mode;
        seg.clock_sec = clock_sec;
        seg.clock_usec = clock_usec;
        seg.receive_sec = receive_sec;
        seg.receive_usec = receive_usec;
        seg.clock_nsec = 0;
        seg.receive_nsec = 0;
        seg.leap = 0;
        seg.precision = -10;
        // The count moves by two for a sample, as with a writer that raises it once before and
        // once after its fields. A look in mode 1 that sees it change midway drops the sample.
        seg.count += 2;
        seg.valid = 1;
    }
    // One look at the segment: 1 when a sample went into the ring, 0 when there was none or it was
    // turned down.
    int peek() { return shm_peek(0, &clk.assoc); }
    void poll() { refclock_shm.poll(0, &clk.assoc); }
};

TEST_F(Shm, AValidSampleIsTakenAndItsMarkCleared) {
    pp->fudgetime1 = 0.01;
    write(1000000000, 0, 1000000000, 500000);
    ASSERT_EQ(peek(), 1);
    EXPECT_EQ(seg.valid, 0);
    // The ring gets clock time minus receive time plus fudgetime1: 1000000000.0 - 1000000000.5 +
    // 0.01 = -0.49.
    EXPECT_NEAR(pp->samples[pp->ring_put], -0.5 + 0.01, 1e-9);
    EXPECT_STREQ(pp->a_lastcode, "2001-09-09T01:46:40.000000000Z");
    EXPECT_EQ(pp->lencode, 30);
    // Day of the year: 243 days up to the end of August 2001, plus 9.
    EXPECT_EQ(pp->day, 252);
    EXPECT_EQ(pp->hour, 1);
    EXPECT_EQ(pp->minute, 46);
    EXPECT_EQ(pp->second, 40);
    EXPECT_EQ(clk.assoc.precision, -10);
    EXPECT_EQ(pp->polls, 1U);
    // This is the receive time, half a second later than the clock time in the timecode text.
    EXPECT_EQ(pp->last_rec, rckit::ntp_stamp(1000000000, 500000000));
    EXPECT_EQ(unit.looks, 1);
    EXPECT_EQ(unit.taken, 1);
    // Nothing new: no reply, the look counted as not ready.
    EXPECT_EQ(peek(), 0);
    EXPECT_EQ(unit.not_ready, 1);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
}

TEST_F(Shm, NanosecondsCountOnlyWhenTheyAgreeWithTheMicroseconds) {
    struct Case {
        unsigned extra; // nanoseconds beyond the microseconds
        long nsec;      // what the sample has
    } const cases[] = {{999, 250000999}, {1000, 250000000}, {0, 250000000}};
    for (const Case& c : cases) {
        write(1800000000, 250000, 1800000000, 0);
        // With 999 extra, 250000999 / 1000 is still the 250000 microseconds written, so the
        // nanoseconds are used. With 1000 extra the quotient is 250001, which disagrees, and the
        // sample falls back to 250000 * 1000.
        seg.clock_nsec = 250000000 + c.extra;
        seg.receive_nsec = 0 + c.extra;
        ASSERT_EQ(peek(), 1) << c.extra;
        EXPECT_EQ(pp->nsec, c.extra < 1000 ? c.nsec : 250000000) << c.extra;
        char text[40];
        std::snprintf(text, sizeof text, "2027-01-15T08:00:00.%09ldZ",
                      c.extra < 1000 ? c.nsec : 250000000L);
        EXPECT_STREQ(pp->a_lastcode, text);
    }
}

TEST_F(Shm, AWriteDuringTheReadLosesTheSample) {
    LogCapture log;
    write(1800000000, 0, 1800000000, 0, 1);
    // Plays a writer that comes in midway through the look: the count read afterwards differs from
    // the one read before.
    shm_between_reads = [](shm_segment& s) { ++s.count; };
    EXPECT_EQ(peek(), 0);
    // The mark is cleared although the sample is lost, and the ring does not move.
    EXPECT_EQ(seg.valid, 0);
    EXPECT_EQ(unit.clashes, 1);
    EXPECT_EQ(pp->ring_put, 0);
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    EXPECT_EQ(log.count("SHM: access clash in shared memory"), 1) << log.text();
    // Without a writer at work mode 1 takes it.
    shm_between_reads = nullptr;
    write(1800000000, 0, 1800000000, 0, 1);
    EXPECT_EQ(peek(), 1);
}

TEST_F(Shm, ABadModeIsLoggedAtEveryLookAndTheMarkStays) {
    LogCapture log;
    write(1800000000, 0, 1800000000, 0, 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peek(), 0);
    // Unlike a clash or a refused field, a bad mode leaves the mark set, so the next look finds
    // the same segment and logs it again.
    EXPECT_EQ(seg.valid, 1);
    EXPECT_EQ(log.count("SHM: bad mode found in shared memory: 2"), 3) << log.text();
    EXPECT_EQ(unit.looks, 3);
    EXPECT_EQ(pp->ring_put, 0);
}

TEST_F(Shm, WhatAnyLocalUserCanWriteIsLoggedAtMostOnceAMinute) {
    // Fresh limits at the start and again at the end, so that lines logged before do not hold back
    // these, nor these the ones that come after.
    init_log_limits();
    unit.foreign = true; // units 2 and up
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        write(1800000000, 0, 1800000000, 0, 7);
        EXPECT_EQ(peek(), 0);
        write(1800000000, 0, 1800000000, 0, 1);
        shm_between_reads = [](shm_segment& s) { ++s.count; };
        EXPECT_EQ(peek(), 0);
        shm_between_reads = nullptr;
    }
    // Five bad modes and five clashes give one line each: the two messages are limited separately.
    // The limit holds back the log alone, as the five counted clashes show.
    EXPECT_EQ(log.count("SHM: bad mode found in shared memory: 7"), 1) << log.text();
    EXPECT_EQ(log.count("SHM: access clash in shared memory"), 1) << log.text();
    EXPECT_EQ(unit.clashes, 5);
    init_log_limits();
}

TEST_F(Shm, FieldsTheDaemonCannotTakeAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(shm_segment&);
        const char* event;
    } const cases[] = {
        {"leap 4", [](shm_segment& s) { s.leap = 4; }, "clk_bad_format"},
        {"leap -1", [](shm_segment& s) { s.leap = -1; }, "clk_bad_format"},
        {"precision 1", [](shm_segment& s) { s.precision = 1; }, "clk_bad_format"},
        {"precision -31", [](shm_segment& s) { s.precision = -31; }, "clk_bad_format"},
        {"clock usec -1", [](shm_segment& s) { s.clock_usec = -1; }, "clk_bad_format"},
        {"receive usec 1000000", [](shm_segment& s) { s.receive_usec = 1000000; },
         "clk_bad_format"},
        {"200 days off", [](shm_segment& s) { s.clock_sec += 200 * 86400; }, "clk_bad_time"},
        {"beyond any calendar", [](shm_segment& s) { s.clock_sec = INT64_MAX / 2; },
         "clk_bad_time"},
        {"receive seconds beyond any calendar", [](shm_segment& s) { s.receive_sec = INT64_MAX; },
         "clk_bad_time"},
        {"receive seconds far before any calendar",
         [](shm_segment& s) { s.receive_sec = INT64_MIN; }, "clk_bad_time"},
    };
    int refused = 0;
    for (const Case& c : cases) {
        rec.clear();
        write(1800000000, 0, 1800000000, 0);
        c.spoil(seg);
        const int8_t precision = clk.assoc.precision;
        EXPECT_EQ(peek(), 0) << c.what;
        EXPECT_EQ(seg.valid, 0) << c.what;
        // The counter runs on through the cases, so each refusal has to add exactly one.
        EXPECT_EQ(unit.refused, ++refused) << c.what;
        EXPECT_EQ(pp->ring_put, 0) << c.what;
        EXPECT_EQ(rec.clock_events(c.event), 1) << c.what;
        // Neighbouring cases raise the same event, so the next one starts from status 0 and not
        // from what this refusal left.
        pp->status = 0;
        // Only a format refusal is held to leaving precision and leap as they were; for a time
        // refusal nothing is checked here.
        if (std::strcmp(c.event, "clk_bad_format") == 0) {
            EXPECT_EQ(clk.assoc.precision, precision) << c.what;
            EXPECT_NE(pp->leap, 4) << c.what;
        }
    }
    // The extremes that are taken.
    write(1800000000, 999999, 1800000000, 999999);
    // Leap 3, precisions -30 and 0 and 999999 microseconds lie one step inside the refused 4, -31,
    // 1 and 1000000.
    seg.leap = 3;
    seg.precision = -30;
    EXPECT_EQ(peek(), 1);
    write(1800000000, 0, 1800000000, 0);
    seg.precision = 0;
    EXPECT_EQ(peek(), 1);
}

TEST_F(Shm, PollDeliversWhatTheLooksTookAndFlag4WritesTheCounters) {
    pp->leap = LEAP_NONE;
    // No look has been made, so the ring is empty and the poll reports no reply.
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_TRUE(rec.clockstats.empty());

    pp->fudge_flags = CLK_FLAG4;
    for (int i = 0; i < 64; ++i) {
        write(1800000000 + i, 0, 1800000000 + i, 100000);
        ASSERT_EQ(peek(), 1) << i;
    }
    poll();
    ASSERT_EQ(rec.samples.size(), 1U);
    // Every sample is 0.1 s behind its receive time, so the offset is -0.1 whichever of them the
    // filter keeps.
    EXPECT_NEAR(rec.samples[0].offset, -0.1, 1e-9);
    EXPECT_EQ(clk.assoc.reftime, pp->last_rec);
    ASSERT_EQ(rec.clockstats.size(), 1U);
    // Columns three wide: looks, taken and not ready come first, and the remaining two are zero in
    // this test.
    EXPECT_EQ(rec.clockstats[0].text, " 64  64   0   0   0");
    // The poll that writes the counters also sets them back, so the next line counts only the
    // looks made since.
    EXPECT_EQ(unit.looks, 0);
    EXPECT_EQ(unit.taken, 0);

    // A quiet minute: the counters say so.
    for (int i = 0; i < 3; ++i)
        peek();
    poll();
    ASSERT_EQ(rec.clockstats.size(), 2U);
    EXPECT_EQ(rec.clockstats[1].text, "  3   0   3   0   0");
}

} // namespace
