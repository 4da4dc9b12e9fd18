// The clock filter's ranking: ageing, distances, ordering, the count of
// usable samples and the weighted dispersion and jitter sums.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ntp_filegen.h"
#include "ntp_proto_select.h"
#include "ntp_util.h"
#include "proto_road_support.h"
#include "temp_dir.h"

namespace {

struct Stages {
    double offset[FILTER_STAGES]{};
    double delay[FILTER_STAGES]{};
    double disp[FILTER_STAGES]{};
    uint32_t epoch[FILTER_STAGES]{};
    int nextpt = 0; // stage 7 is the newest, stage 0 the oldest

    filter_stages view() { return {offset, delay, disp, epoch, nextpt}; }
};

Stages recent(std::array<double, 8> delays, uint32_t now, double disp = 0.001) {
    Stages s;
    for (int i = 0; i < FILTER_STAGES; ++i) {
        s.delay[i] = delays[i];
        s.disp[i] = disp;
        s.epoch[i] = now;
    }
    return s;
}

std::vector<int> order_of(const filter_pass& fp) {
    return {fp.order, fp.order + FILTER_STAGES};
}

TEST(ClockFilterRank, OrdersByDistance) {
    struct Case {
        const char* name;
        std::array<double, 8> delays;
        bool sort;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"minimum delay first",
         {0.05, 0.04, 0.03, 0.01, 0.02, 0.06, 0.07, 0.08},
         true,
         {3, 4, 2, 1, 0, 5, 6, 7}},
        {"equal distances stay newest first",
         {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01},
         true,
         {7, 6, 5, 4, 3, 2, 1, 0}},
        {"no sorting while measuring frequency",
         {0.05, 0.04, 0.03, 0.01, 0.02, 0.06, 0.07, 0.08},
         false,
         {7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        Stages s = recent(c.delays, 100);
        const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, c.sort, 1.5);
        EXPECT_EQ(order_of(fp), c.order) << c.name;
        EXPECT_EQ(fp.m, 8) << c.name;
        EXPECT_DOUBLE_EQ(fp.dist[0], c.delays[c.order[0]]) << c.name;
    }
}

TEST(ClockFilterRank, OrderFollowsTheOldestStage) {
    Stages s = recent({0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01}, 100);
    s.nextpt = 3; // stage 2 is the newest
    const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, true, 1.5);
    EXPECT_EQ(order_of(fp), (std::vector<int>{2, 1, 0, 7, 6, 5, 4, 3}));
}

TEST(ClockFilterRank, AgesAllButTheNewestAndSaturates) {
    Stages s = recent({0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01}, 100, 0.25);
    s.disp[0] = 15.8; // the oldest reaches the limit
    s.disp[7] = 0.25; // the newest is not aged
    const filter_pass fp = filter_rank(s.view(), 100, 0.5, 11, true, 1.5);
    EXPECT_DOUBLE_EQ(s.disp[0], MAXDISPERSE);
    for (int i = 1; i < 7; ++i)
        EXPECT_DOUBLE_EQ(s.disp[i], 0.75) << i;
    EXPECT_DOUBLE_EQ(s.disp[7], 0.25);
    EXPECT_EQ(fp.m, 7);
    EXPECT_EQ(fp.order[7], 0); // the empty stage sorts last
    EXPECT_DOUBLE_EQ(fp.dist[7], MAXDISPERSE);
}

TEST(ClockFilterRank, OldSamplesAddTheirDispersion) {
    // allan_xpt 4: older than 16 s (strictly) counts its dispersion.
    Stages s = recent({0.03, 0.03, 0.03, 0.03, 0.03, 0.03, 0.03, 0.03}, 100, 0.5);
    s.delay[7] = 0.010; // newest: recent
    s.delay[1] = 0.005;
    s.epoch[1] = 80; // 20 s old: distance 0.505
    s.delay[2] = 0.006;
    s.epoch[2] = 84; // exactly 16 s old: distance 0.006
    const filter_pass fp = filter_rank(s.view(), 100, 0.0, 4, true, 1.5);
    EXPECT_EQ(fp.order[0], 2);
    EXPECT_EQ(fp.order[1], 7);
    EXPECT_EQ(fp.order[7], 1);
    EXPECT_DOUBLE_EQ(fp.dist[7], 0.505);

    // An intercept configured beyond 2^31 s (allan_xpt is 8 bits): no age
    // can exceed it, so every distance is the delay alone.
    for (int xpt : {32, 40, 255}) {
        SCOPED_TRACE(xpt);
        Stages t = s;
        const filter_pass far = filter_rank(t.view(), 100, 0.0, xpt, true, 1.5);
        EXPECT_EQ(far.order[0], 1);
        EXPECT_DOUBLE_EQ(far.dist[0], 0.005);
    }
}

TEST(ClockFilterRank, CountsUsableSamples) {
    struct Case {
        const char* name;
        std::array<double, 8> delays;
        int m;
    };
    const Case cases[] = {
        {"all dummies", {16, 16, 16, 16, 16, 16, 16, 16}, 0},
        {"beyond maxdist after two", {0.1, 0.2, 2.0, 2.5, 16, 16, 16, 16}, 2},
        {"two counted even beyond maxdist", {0.1, 2.0, 3.0, 16, 16, 16, 16, 16}, 2},
        {"one sample", {0.1, 16, 16, 16, 16, 16, 16, 16}, 1},
    };
    for (const auto& c : cases) {
        Stages s = recent(c.delays, 100);
        for (int i = 0; i < FILTER_STAGES; ++i) {
            if (c.delays[i] >= 16) s.disp[i] = MAXDISPERSE;
        }
        const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, true, 1.5);
        EXPECT_EQ(fp.m, c.m) << c.name;
    }
}

TEST(ClockFilterRank, WeightsDispersionAndSumsJitter) {
    Stages s = recent({0.01, 0.02, 0.03, 0.04, 16, 16, 16, 16}, 100, 0.002);
    for (int i = 4; i < FILTER_STAGES; ++i)
        s.disp[i] = MAXDISPERSE;
    s.offset[0] = 0.001;
    s.offset[1] = 0.003;
    s.offset[2] = -0.002;
    s.offset[3] = 0.0;
    const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, true, 1.5);
    ASSERT_EQ(fp.m, 4);
    ASSERT_EQ(fp.order[0], 0);
    // Positions 7..4 hold the empty stages (16 s), 3..0 the samples:
    // 8, 12, 14, 15, then 7.501, 3.7515, 1.87675, 0.939375.
    EXPECT_NEAR(fp.dispersion, 0.939375, 1e-12);
    // (0.003 - 0.001)^2 + (-0.002 - 0.001)^2 + (0 - 0.001)^2
    EXPECT_NEAR(fp.jitter, 4e-6 + 9e-6 + 1e-6, 1e-15);
}

// ---- The filter of an association ----

class Filter : public road::Road {
  protected:
    peer* p = nullptr;
    void SetUp() override {
        Road::SetUp();
        p = &fit({"192.0.2.1", 0});
        peer_clear(p, "INIT"); // an empty filter
        p->leap = LEAP_NOWARNING;
        p->stratum = 2;
        p->reach = 0xff;
        p->update = static_cast<uint32_t>(current_time);
    }
    // One sample a poll interval (64 s) after the previous one.
    void sample(double offset, double delay, unsigned long gap = 64) {
        current_time += gap;
        clock_filter(p, offset, delay, 0.0001);
    }
};

TEST_F(Filter, PicksTheMinimumDelaySample) {
    struct Case {
        const char* name;
        int freq_count;
        double offset, delay; // the chosen sample
    };
    const Case cases[] = {
        {"least delay wins", 0, 0.004, 0.010},
        {"newest while the frequency is measured", 300, 0.007, 0.080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_clear(p, "INIT");
        p->update = static_cast<uint32_t>(current_time);
        freq_cnt = c.freq_count;
        const double offsets[] = {0.001, 0.002, 0.003, 0.004, 0.005, 0.006, 0.007};
        const double delays[] = {0.050, 0.040, 0.030, 0.010, 0.020, 0.060, 0.080};
        for (int i = 0; i < 7; ++i)
            sample(offsets[i], delays[i]);
        EXPECT_DOUBLE_EQ(p->offset, c.offset);
        EXPECT_DOUBLE_EQ(p->delay, c.delay);
        EXPECT_EQ(p->filter_nextpt, 7);
    }
}

TEST_F(Filter, JitterOfTheUsableSamples) {
    sample(0.001, 0.01);
    EXPECT_DOUBLE_EQ(p->jitter, std::ldexp(1.0, -20)); // one sample: the floor
    sample(0.003, 0.02);
    sample(-0.002, 0.03);
    // Best first: (0.003 - 0.001)^2 + (-0.002 - 0.001)^2 over m - 1 = 2.
    EXPECT_DOUBLE_EQ(p->offset, 0.001);
    EXPECT_NEAR(p->jitter, std::sqrt(13e-6 / 2), 1e-12);
    EXPECT_GT(p->dispersion, 0.5); // five empty stages still weigh in
}

// The empty stages' dispersion keeps a new source out of the selection
// until its filter holds four samples (a burst's worth); then the root
// dispersion the system would advertise is below a second.
TEST_F(Filter, SelectableOnceTheFilterHoldsFourSamples) {
    for (int n = 1; n <= 4; ++n) {
        sample(0.001, 0.01, 2);
        const bool too_far = (peer_unfit(p) & PEER_TEST_DIST) != 0;
        EXPECT_EQ(too_far, n < 4) << n << " samples, dispersion " << p->dispersion;
    }
    EXPECT_EQ(sys_peer, p);
    EXPECT_LT(sys_rootdisp, 1.0);
    EXPECT_GE(sys_rootdisp, p->dispersion);
}

TEST_F(Filter, AgesTheStages) {
    sample(0.001, 0.01);
    const double before = p->filtdisp[0];
    sample(0.002, 0.02, 1000);
    EXPECT_NEAR(p->filtdisp[0], before + clock_phi * 1000, 1e-12);
    EXPECT_DOUBLE_EQ(p->filtdisp[1], 0.0001); // the newest is not aged
    EXPECT_EQ(p->update, current_time);
}

// The filter fills with samples of a new offset while an older sample
// with less delay stays the best; when that one is overwritten the filtered
// offset jumps. Within two poll intervals (128 s) of the last accepted
// sample that jump is a spike and is not used; later it is accepted.
TEST_F(Filter, RejectsPopcornSpikes) {
    struct Case {
        const char* name;
        unsigned long gap; // seconds between the samples
        bool accepted;
    };
    const Case cases[] = {
        {"jump 64 s after the last accepted sample", 8, false},
        {"jump 120 s after", 15, false},
        {"jump 128 s after", 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_clear(p, "INIT");
        p->update = static_cast<uint32_t>(current_time);
        sample(0.001, 0.01, c.gap);
        const uint32_t epoch = p->epoch;
        ASSERT_EQ(epoch, current_time);
        for (int i = 0; i < 7; ++i)
            sample(0.05, 0.02, c.gap);
        ASSERT_DOUBLE_EQ(p->offset, 0.001);
        ASSERT_EQ(p->epoch, epoch);
        ASSERT_LT(p->dispersion, sys_maxdist);
        sample(0.05, 0.02, c.gap);         // overwrites the best sample
        EXPECT_DOUBLE_EQ(p->offset, 0.05); // the filtered values are computed
        EXPECT_EQ(p->epoch != epoch, c.accepted);
    }
}

TEST_F(Filter, EightDummySamplesChangeNothingButRunTheSelection) {
    sample(0.001, 0.01);
    const uint32_t epoch = p->epoch;
    for (int i = 0; i < 8; ++i) {
        p->new_status = 99;
        current_time += 64;
        clock_filter(p, 0, 0, MAXDISPERSE);
    }
    EXPECT_DOUBLE_EQ(p->offset, 0.001);
    EXPECT_DOUBLE_EQ(p->delay, 0.01);
    EXPECT_EQ(p->epoch, epoch);
    EXPECT_NE(p->new_status, 99); // the selection ran
    EXPECT_DOUBLE_EQ(p->jitter, 0);
}

TEST_F(Filter, OldSampleRunsNoSelection) {
    sample(0.001, 0.01);
    const uint32_t epoch = p->epoch;
    p->new_status = 99;
    sample(0.002, 0.05); // the earlier sample stays the best
    EXPECT_EQ(p->epoch, epoch);
    EXPECT_DOUBLE_EQ(p->offset, 0.001);
    EXPECT_EQ(p->new_status, 99);
}

TEST_F(Filter, NoSelectionDuringABurstOnceSynchronized) {
    struct Case {
        const char* name;
        int burst;
        uint8_t leap;
        bool selected;
    };
    const Case cases[] = {
        {"no burst", 0, LEAP_NOWARNING, true},
        {"burst, synchronized", 3, LEAP_NOWARNING, false},
        {"burst, not yet synchronized", 3, LEAP_NOTINSYNC, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->burst_left = c.burst;
        sys_leap = c.leap;
        p->new_status = 99;
        sample(0.001, 0.01 - 0.0001 * p->filter_nextpt); // each the new best
        EXPECT_EQ(p->new_status != 99, c.selected);
    }
}

TEST_F(Filter, WritesThePeerStatisticsLine) {
    const testfs::temp_dir dir("quor-filter");
    init_filegen();
    init_util();
    const int saved = stats_control;
    stats_control = 1;
    stats_config(STATS_STATSDIR, dir.c_str());
    filegen_config(&peerstats, statsdir, "peerstats", FILEGEN_NONE, FILEGEN_FLAG_ENABLED);
    sample(0.001234567, 0.02);
    uninit_util();
    init_filegen();
    stats_control = saved;

    const std::string text = testfs::read_file(dir / "peerstats");
    ASSERT_NE(text, "");
    EXPECT_NE(text.find(" 192.0.2.1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" 0.001234567 0.020000000 "), std::string::npos) << text;
}

} // namespace
