// The clock filter's ranking: ageing, distances, ordering, the count of
// usable samples and the weighted dispersion and jitter sums.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ntp_proto_select.h"

namespace {

struct Stages {
    double offset[FILTER_STAGES]{};
    double delay[FILTER_STAGES]{};
    double disp[FILTER_STAGES]{};
    uint32_t epoch[FILTER_STAGES]{};
    int nextpt = 0; // stage 7 is the newest, stage 0 the oldest

    filter_stages view() { return {offset, delay, disp, epoch, nextpt}; }
};

Stages recent(std::array<double, 8> delays, uint32_t now, double disp = 0.001)
{
    Stages s;
    for (int i = 0; i < FILTER_STAGES; ++i) {
        s.delay[i] = delays[i];
        s.disp[i] = disp;
        s.epoch[i] = now;
    }
    return s;
}

std::vector<int> order_of(const filter_pass &fp)
{
    return {fp.order, fp.order + FILTER_STAGES};
}

TEST(ClockFilterRank, OrdersByDistance)
{
    struct Case {
        const char *name;
        std::array<double, 8> delays;
        bool sort;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"minimum delay first", {0.05, 0.04, 0.03, 0.01, 0.02, 0.06, 0.07, 0.08}, true,
         {3, 4, 2, 1, 0, 5, 6, 7}},
        {"equal distances stay newest first", {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01},
         true, {7, 6, 5, 4, 3, 2, 1, 0}},
        {"no sorting while measuring frequency", {0.05, 0.04, 0.03, 0.01, 0.02, 0.06, 0.07, 0.08},
         false, {7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto &c : cases) {
        Stages s = recent(c.delays, 100);
        const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, c.sort, 1.5);
        EXPECT_EQ(order_of(fp), c.order) << c.name;
        EXPECT_EQ(fp.m, 8) << c.name;
        EXPECT_DOUBLE_EQ(fp.dist[0], c.delays[c.order[0]]) << c.name;
    }
}

TEST(ClockFilterRank, OrderFollowsTheOldestStage)
{
    Stages s = recent({0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01}, 100);
    s.nextpt = 3; // stage 2 is the newest
    const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, true, 1.5);
    EXPECT_EQ(order_of(fp), (std::vector<int>{2, 1, 0, 7, 6, 5, 4, 3}));
}

TEST(ClockFilterRank, AgesAllButTheNewestAndSaturates)
{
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

TEST(ClockFilterRank, OldSamplesAddTheirDispersion)
{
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
}

TEST(ClockFilterRank, CountsUsableSamples)
{
    struct Case {
        const char *name;
        std::array<double, 8> delays;
        int m;
    };
    const Case cases[] = {
        {"all dummies", {16, 16, 16, 16, 16, 16, 16, 16}, 0},
        {"beyond maxdist after two", {0.1, 0.2, 2.0, 2.5, 16, 16, 16, 16}, 2},
        {"two counted even beyond maxdist", {0.1, 2.0, 3.0, 16, 16, 16, 16, 16}, 2},
        {"one sample", {0.1, 16, 16, 16, 16, 16, 16, 16}, 1},
    };
    for (const auto &c : cases) {
        Stages s = recent(c.delays, 100);
        for (int i = 0; i < FILTER_STAGES; ++i) {
            if (c.delays[i] >= 16)
                s.disp[i] = MAXDISPERSE;
        }
        const filter_pass fp = filter_rank(s.view(), 100, 0.0, 11, true, 1.5);
        EXPECT_EQ(fp.m, c.m) << c.name;
    }
}

TEST(ClockFilterRank, WeightsDispersionAndSumsJitter)
{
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

} // namespace
