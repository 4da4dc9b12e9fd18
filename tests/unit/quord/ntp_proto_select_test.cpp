// The selection algorithms on plain records: endpoint order, intersection
// with falsetickers, clustering, clock-hop hysteresis, leap votes and the
// combining weights.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "ntp_proto_select.h"

namespace {

struct Interval {
    double offset;
    double d;
};

// Runs the endpoint sort and the intersection over the candidates'
// intervals; returns the interval and which candidates are truechimers.
std::pair<sel_interval, std::vector<bool>> intersect(const std::vector<Interval> &cands)
{
    std::vector<sel_endpoint> ep;
    for (const auto &c : cands) {
        ep.push_back({c.offset - c.d, -1});
        ep.push_back({c.offset + c.d, +1});
    }
    std::vector<int> index(ep.size());
    sort_endpoints(ep, index);
    for (size_t i = 1; i < index.size(); ++i)
        EXPECT_LE(ep[index[i - 1]].val, ep[index[i]].val);
    const sel_interval iv = intersect_endpoints(ep, index, static_cast<int>(cands.size()));
    std::vector<bool> true_ones;
    for (const auto &c : cands)
        true_ones.push_back(sel_truechimer(iv, c.offset, c.d));
    return {iv, true_ones};
}

TEST(SelectEndpoints, SortKeepsTheFirstOfEqualValues)
{
    const std::vector<sel_endpoint> ep = {{3, -1}, {1, -1}, {2, 1}, {1, 1}};
    std::vector<int> index(ep.size());
    sort_endpoints(ep, index);
    EXPECT_EQ(index, (std::vector<int>{1, 3, 2, 0}));
}

TEST(SelectIntersection, FindsTheTruechimers)
{
    struct Case {
        const char *name;
        std::vector<Interval> cands;
        std::vector<bool> truechimers;
        double low, high; // checked when low < high
    };
    const Case cases[] = {
        {"all agree", {{0, 1}, {0.5, 1}, {-0.5, 1}}, {true, true, true}, -0.5, 0.5},
        {"one falseticker", {{0, 1}, {0.5, 1}, {10, 1}}, {true, true, false}, -0.5, 1},
        {"falseticker first", {{10, 1}, {0, 1}, {0.5, 1}}, {false, true, true}, -0.5, 1},
        {"majority split", {{0, 0.1}, {0.05, 0.1}, {5, 0.1}, {5.05, 0.1}},
         {false, false, false, false}, 0, 0},
        {"three against two", {{0, 0.1}, {0.05, 0.1}, {0.02, 0.1}, {5, 0.1}, {5.05, 0.1}},
         {true, true, true, false, false}, -0.05, 0.1},
        {"single candidate", {{0.25, 0.5}}, {true}, -0.25, 0.75},
        {"two apart", {{0, 0.1}, {1, 0.1}}, {false, false}, 0, 0},
    };
    for (const auto &c : cases) {
        const auto [iv, got] = intersect(c.cands);
        EXPECT_EQ(got, c.truechimers) << c.name;
        if (c.low < c.high) {
            EXPECT_DOUBLE_EQ(iv.low, c.low) << c.name;
            EXPECT_DOUBLE_EQ(iv.high, c.high) << c.name;
        } else {
            EXPECT_LE(iv.high, iv.low) << c.name;
        }
    }
}

TEST(SelectIntersection, NoCandidatesLeavesTheStartValues)
{
    const sel_interval iv = intersect_endpoints({}, {}, 0);
    EXPECT_EQ(iv.low, 1e9);
    EXPECT_EQ(iv.high, -1e9);
}

peer_select entry(double offset, double synch, double error, bool keep = false)
{
    return {nullptr, synch, error, 0, offset, keep};
}

TEST(SelectCluster, PrunesOutlyers)
{
    struct Case {
        const char *name;
        std::vector<peer_select> list;
        int minclock, maxclock;
        std::vector<double> dropped; // offsets in the order dropped
        std::vector<bool> backup;
    };
    const Case cases[] = {
        {"fewer than minclock", {entry(0, 0.01, 0), entry(1, 0.01, 0)}, 3, 10, {}, {}},
        {"outlyer dropped down to minclock",
         {entry(0, 0.01, 1e-4), entry(0.001, 0.01, 1e-4), entry(0.002, 0.01, 1e-4),
          entry(0.1, 0.01, 1e-4)},
         3, 10, {0.1}, {false}},
        {"spread below the filter jitter",
         {entry(0, 0.01, 0.01), entry(0.001, 0.01, 0.01), entry(0.002, 0.01, 0.01),
          entry(0.003, 0.01, 0.01)},
         1, 10, {}, {}},
        {"a kept worst stops clustering",
         {entry(0, 0.01, 1e-4), entry(0.001, 0.01, 1e-4), entry(0.002, 0.01, 1e-4),
          entry(0.1, 0.01, 1e-4, true)},
         1, 10, {}, {}},
        {"beyond maxclock become backups",
         {entry(0, 0.01, 1e-4), entry(0.0011, 0.01, 1e-4), entry(0.0022, 0.01, 1e-4),
          entry(0.5, 0.01, 1e-4), entry(1.0, 0.01, 1e-4)},
         3, 3, {1.0, 0.5}, {true, true}},
        {"ties drop the first", {entry(0, 0.01, 0), entry(1, 0.01, 0)}, 1, 10, {0}, {false}},
        {"minclock 0 keeps one", {entry(0, 0.01, 0), entry(1, 0.02, 0)}, 0, 10, {1}, {false}},
    };
    for (const auto &c : cases) {
        std::vector<peer_select> list = c.list;
        std::vector<double> dropped;
        std::vector<bool> backup;
        const int n = cluster_candidates(list, static_cast<int>(list.size()), c.minclock,
                                         c.maxclock, std::ldexp(1.0, -20),
                                         [&](const peer_select &e, bool b, double, double) {
                                             dropped.push_back(e.offset);
                                             backup.push_back(b);
                                         });
        EXPECT_EQ(dropped, c.dropped) << c.name;
        EXPECT_EQ(backup, c.backup) << c.name;
        EXPECT_EQ(n, static_cast<int>(c.list.size() - c.dropped.size())) << c.name;
    }
}

TEST(SelectCluster, SelectionJitterOfTheSurvivors)
{
    std::vector<peer_select> list = {entry(0, 0.01, 1), entry(0.003, 0.01, 1),
                                     entry(0.006, 0.01, 1)};
    ASSERT_EQ(cluster_candidates(list, 3, 3, 10, 1e-6, nullptr), 3);
    EXPECT_NEAR(list[0].seljit, std::sqrt((9e-6 + 36e-6) / 2), 1e-15);
    EXPECT_NEAR(list[1].seljit, std::sqrt((9e-6 + 9e-6) / 2), 1e-15);
    std::vector<peer_select> one = {entry(0.5, 0.01, 0)};
    ASSERT_EQ(cluster_candidates(one, 1, 3, 10, 1e-6, nullptr), 1);
    EXPECT_EQ(one[0].seljit, 0);
}

TEST(SelectClockhop, HysteresisHalvesEachRound)
{
    struct Step {
        double x;
        bool keep;
        double clockhop_after;
    };
    struct Case {
        const char *name;
        double clockhop_before;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"close offsets keep the old peer for a while",
         0,
         {{0.0003, true, 0.001}, {0.0003, true, 0.0005}, {0.0003, false, 0}, {0.0003, true, 0.001}}},
        {"far offsets hop at once", 0.0005, {{0.002, false, 0}}},
        {"exactly the threshold hops", 0.001, {{0.0005, false, 0}}},
        {"at mindisp hops", 0, {{0.001, false, 0}}},
    };
    for (const auto &c : cases) {
        double clockhop = c.clockhop_before;
        for (const auto &s : c.steps) {
            EXPECT_EQ(clockhop_keep(s.x, 0.001, clockhop), s.keep) << c.name;
            EXPECT_DOUBLE_EQ(clockhop, s.clockhop_after) << c.name;
        }
    }
}

TEST(SelectLeapVote, RefclockCastsAllVotes)
{
    struct Case {
        int before;
        bool refclock;
        int survivors;
        int after;
    };
    const Case cases[] = {
        {0, false, 3, 1}, {2, false, 3, 3}, {3, false, 3, 3}, {0, true, 3, 3}, {1, true, 2, 2},
    };
    for (const auto &c : cases) {
        int votes = c.before;
        leap_vote(votes, c.refclock, c.survivors);
        EXPECT_EQ(votes, c.after) << c.before << " " << c.refclock;
    }
}

TEST(SelectLeapVote, MajorityOfTheSurvivorsDecides)
{
    struct Case {
        int ins, del, survivors, result;
    };
    const Case cases[] = {
        {1, 0, 3, -1}, // one of three is not enough
        {2, 0, 3, 1},  {0, 2, 3, 0}, {2, 2, 3, -1}, {1, 0, 1, 1},
        {2, 0, 4, -1}, // half is no majority
        {3, 1, 4, 1},  {0, 0, 0, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(leap_vote_result(c.ins, c.del, c.survivors), c.result)
            << c.ins << " " << c.del << " " << c.survivors;
}

TEST(SelectCombine, WeightsByInverseDistance)
{
    std::vector<peer_select> list = {entry(0.010, 0.1, 0), entry(0.020, 0.2, 0)};
    list[0].seljit = 0.003;
    clock_combine(list.data(), 2, 0);
    EXPECT_NEAR(sys_offset, (10 * 0.010 + 5 * 0.020) / 15, 1e-15);
    EXPECT_NEAR(sys_jitter, std::sqrt(5 * 1e-4 / 15 + 9e-6), 1e-15);

    clock_combine(list.data(), 2, 1); // the spread is taken about entry 1
    EXPECT_NEAR(sys_jitter, std::sqrt(10 * 1e-4 / 15), 1e-15);
}

TEST(SelectCombine, SystemPeerOutsideTheListChangesNothing)
{
    std::vector<peer_select> list = {entry(0.010, 0.1, 0)};
    sys_offset = 0.5;
    sys_jitter = 0.25;
    clock_combine(list.data(), 1, 1);
    clock_combine(list.data(), 0, 0);
    clock_combine(list.data(), 1, -1);
    EXPECT_EQ(sys_offset, 0.5);
    EXPECT_EQ(sys_jitter, 0.25);
}

} // namespace
