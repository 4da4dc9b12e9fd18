// The selection algorithms on plain records: endpoint order, intersection
// with falsetickers, clustering, clock-hop hysteresis, leap votes and the
// combining weights.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ntp_proto_select.h"
#include "proto_road_support.h"

namespace {

struct Interval {
    double offset;
    double d;
};

// Runs the endpoint sort and the intersection over the candidates'
// intervals; returns the interval and which candidates are truechimers.
std::pair<sel_interval, std::vector<bool>> intersect(const std::vector<Interval>& cands) {
    std::vector<sel_endpoint> ep;
    for (const auto& c : cands) {
        // The lower end carries type -1 and the upper end +1, so a scan over the sorted ends can
        // count how many intervals are open at a given point.
        ep.push_back({c.offset - c.d, -1});
        ep.push_back({c.offset + c.d, +1});
    }
    std::vector<int> index(ep.size());
    sort_endpoints(ep, index);
    // The sort leaves ep as it is and orders only the index, so values are compared through it.
    for (size_t i = 1; i < index.size(); ++i)
        EXPECT_LE(ep[index[i - 1]].val, ep[index[i]].val);
    const sel_interval iv = intersect_endpoints(ep, index, static_cast<int>(cands.size()));
    std::vector<bool> true_ones;
    for (const auto& c : cands)
        true_ones.push_back(sel_truechimer(iv, c.offset, c.d));
    return {iv, true_ones};
}

// The two entries with value 1 sit at positions 1 and 3, and position 1 must come first in the
// index although its type differs.
TEST(SelectEndpoints, SortKeepsTheFirstOfEqualValues) {
    const std::vector<sel_endpoint> ep = {{3, -1}, {1, -1}, {2, 1}, {1, 1}};
    std::vector<int> index(ep.size());
    sort_endpoints(ep, index);
    EXPECT_EQ(index, (std::vector<int>{1, 3, 2, 0}));
}

// The intersection must be shared by more than half of the candidates. In "one falseticker" the
// intervals -1..1 and -0.5..1.5 overlap in -0.5..1, while 9..11 stays outside. Two pairs out of
// four are no majority, so nobody is a truechimer; with three against two, the larger group wins.
TEST(SelectIntersection, FindsTheTruechimers) {
    struct Case {
        const char* name;
        std::vector<Interval> cands;
        std::vector<bool> truechimers;
        double low, high; // checked when low < high
    };
    const Case cases[] = {
        {"all agree", {{0, 1}, {0.5, 1}, {-0.5, 1}}, {true, true, true}, -0.5, 0.5},
        {"one falseticker", {{0, 1}, {0.5, 1}, {10, 1}}, {true, true, false}, -0.5, 1},
        {"falseticker first", {{10, 1}, {0, 1}, {0.5, 1}}, {false, true, true}, -0.5, 1},
        {"majority split",
         {{0, 0.1}, {0.05, 0.1}, {5, 0.1}, {5.05, 0.1}},
         {false, false, false, false},
         0,
         0},
        {"three against two",
         {{0, 0.1}, {0.05, 0.1}, {0.02, 0.1}, {5, 0.1}, {5.05, 0.1}},
         {true, true, true, false, false},
         -0.05,
         0.1},
        {"single candidate", {{0.25, 0.5}}, {true}, -0.25, 0.75},
        {"two apart", {{0, 0.1}, {1, 0.1}}, {false, false}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto [iv, got] = intersect(c.cands);
        EXPECT_EQ(got, c.truechimers) << c.name;
        if (c.low < c.high) {
            EXPECT_DOUBLE_EQ(iv.low, c.low) << c.name;
            EXPECT_DOUBLE_EQ(iv.high, c.high) << c.name;
        } else {
            // Without a majority the result is an empty interval, with its high end at or below
            // its low end. The rows marked 0, 0 ask for this check.
            EXPECT_LE(iv.high, iv.low) << c.name;
        }
    }
}

TEST(SelectIntersection, NoCandidatesLeavesTheStartValues) {
    const sel_interval iv = intersect_endpoints({}, {}, 0);
    // The start values are inverted, with low far above high, so an untouched result reads as an
    // empty interval and not as one that would take in any offset.
    EXPECT_EQ(iv.low, 1e9);
    EXPECT_EQ(iv.high, -1e9);
}

// The record's fields come in a different order from these parameters: synch, error, the selection
// jitter (zero until clustering fills it in), then offset. The peer pointer may be null here
// because clustering works on the record alone.
peer_select entry(double offset, double synch, double error, bool keep = false) {
    return {nullptr, synch, error, 0, offset, keep};
}

TEST(SelectCluster, PrunesOutlyers) {
    struct Case {
        const char* name;
        std::vector<peer_select> list;
        int minclock, maxclock;
        std::vector<double> dropped; // offsets in the order dropped
        // True when the list was still longer than maxclock at the drop. With five entries and
        // maxclock 3, the drops from five and from four are both backups.
        std::vector<bool> backup;
    };
    const Case cases[] = {
        {"fewer than minclock", {entry(0, 0.01, 0), entry(1, 0.01, 0)}, 3, 10, {}, {}},
        {"outlyer dropped down to minclock",
         {entry(0, 0.01, 1e-4), entry(0.001, 0.01, 1e-4), entry(0.002, 0.01, 1e-4),
          entry(0.1, 0.01, 1e-4)},
         3,
         10,
         {0.1},
         {false}},
        {"spread below the filter jitter",
         {entry(0, 0.01, 0.01), entry(0.001, 0.01, 0.01), entry(0.002, 0.01, 0.01),
          entry(0.003, 0.01, 0.01)},
         1,
         10,
         {},
         {}},
        {"a kept worst stops clustering",
         {entry(0, 0.01, 1e-4), entry(0.001, 0.01, 1e-4), entry(0.002, 0.01, 1e-4),
          entry(0.1, 0.01, 1e-4, true)},
         1,
         10,
         {},
         {}},
        {"beyond maxclock become backups",
         {entry(0, 0.01, 1e-4), entry(0.0011, 0.01, 1e-4), entry(0.0022, 0.01, 1e-4),
          entry(0.5, 0.01, 1e-4), entry(1.0, 0.01, 1e-4)},
         3,
         3,
         {1.0, 0.5},
         {true, true}},
        {"ties drop the first", {entry(0, 0.01, 0), entry(1, 0.01, 0)}, 1, 10, {0}, {false}},
        {"minclock 0 keeps one", {entry(0, 0.01, 0), entry(1, 0.02, 0)}, 0, 10, {1}, {false}},
    };
    for (const auto& c : cases) {
        // Clustering removes entries from the list and writes to it, so it runs on a copy and the
        // case keeps its original size for the count check.
        std::vector<peer_select> list = c.list;
        std::vector<double> dropped;
        std::vector<bool> backup;
        const int n = cluster_candidates(list, static_cast<int>(list.size()), c.minclock,
                                         c.maxclock, std::ldexp(1.0, -20),
                                         [&](const peer_select& e, bool b, double, double) {
                                             // The callback sees the entries in the order they go,
                                             // which is why the worst one, 1.0, is expected before
                                             // 0.5.
                                             dropped.push_back(e.offset);
                                             backup.push_back(b);
                                         });
        EXPECT_EQ(dropped, c.dropped) << c.name;
        EXPECT_EQ(backup, c.backup) << c.name;
        EXPECT_EQ(n, static_cast<int>(c.list.size() - c.dropped.size())) << c.name;
    }
}

TEST(SelectCluster, SelectionJitterOfTheSurvivors) {
    std::vector<peer_select> list = {entry(0, 0.01, 1), entry(0.003, 0.01, 1),
                                     entry(0.006, 0.01, 1)};
    ASSERT_EQ(cluster_candidates(list, 3, 3, 10, 1e-6, nullptr), 3);
    // The selection jitter is the root mean square of the distances to the other entries, divided
    // by n - 1. For the first entry these are 0.003 and 0.006, and for the middle one 0.003 twice.
    EXPECT_NEAR(list[0].seljit, std::sqrt((9e-6 + 36e-6) / 2), 1e-15);
    EXPECT_NEAR(list[1].seljit, std::sqrt((9e-6 + 9e-6) / 2), 1e-15);
    std::vector<peer_select> one = {entry(0.5, 0.01, 0)};
    ASSERT_EQ(cluster_candidates(one, 1, 3, 10, 1e-6, nullptr), 1);
    // A single entry has no others to compare with, and n - 1 would be zero; its jitter must come
    // out as 0.
    EXPECT_EQ(one[0].seljit, 0);
}

TEST(SelectCluster, EmptyListStaysEmpty) {
    std::vector<peer_select> none;
    EXPECT_EQ(cluster_candidates(none, 0, 3, 10, 1e-6, nullptr), 0);
    std::vector<peer_select> one = {entry(0.5, 0.01, 0)};
    // A negative count is treated like an empty list, even though the vector holds an entry.
    EXPECT_EQ(cluster_candidates(one, -1, 3, 10, 1e-6, nullptr), 0);
}

// From zero the threshold starts at mindisp, 0.001, and it is halved on each later call. An offset
// difference of 0.0003 is below 0.001 and 0.0005 but not below 0.00025, so the third call hops and
// resets the threshold to 0. The comparison is strict: a difference equal to the threshold hops.
TEST(SelectClockhop, HysteresisHalvesEachRound) {
    struct Step {
        double x;
        bool keep;
        double clockhop_after;
    };
    struct Case {
        const char* name;
        double clockhop_before;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"close offsets keep the old peer for a while",
         0,
         {{0.0003, true, 0.001},
          {0.0003, true, 0.0005},
          {0.0003, false, 0},
          {0.0003, true, 0.001}}},
        {"far offsets hop at once", 0.0005, {{0.002, false, 0}}},
        {"exactly the threshold hops", 0.001, {{0.0005, false, 0}}},
        {"at mindisp hops", 0, {{0.001, false, 0}}},
    };
    for (const auto& c : cases) {
        // The threshold is passed by reference and carries over from step to step, so the steps of
        // a case must run in the order listed.
        double clockhop = c.clockhop_before;
        for (const auto& s : c.steps) {
            EXPECT_EQ(clockhop_keep(s.x, 0.001, clockhop), s.keep) << c.name;
            EXPECT_DOUBLE_EQ(clockhop, s.clockhop_after) << c.name;
        }
    }
}

// An ordinary survivor adds one vote, limited to the number of survivors. A reference clock raises
// the count to that number at once, so its warning outweighs the others.
TEST(SelectLeapVote, RefclockCastsAllVotes) {
    struct Case {
        int before;
        bool refclock;
        int survivors;
        int after;
    };
    const Case cases[] = {
        {0, false, 3, 1}, {2, false, 3, 3}, {3, false, 3, 3}, {0, true, 3, 3}, {1, true, 2, 2},
    };
    for (const auto& c : cases) {
        int votes = c.before;
        leap_vote(votes, c.refclock, c.survivors);
        EXPECT_EQ(votes, c.after) << c.before << " " << c.refclock;
    }
}

// The result is 1 to insert a leap second, 0 to delete one and -1 for neither. A side needs more
// than half of the survivors, so 3 of 4 is enough and 2 of 4 is not. If both sides reach a
// majority, as with 2 and 2 of 3, neither wins.
TEST(SelectLeapVote, MajorityOfTheSurvivorsDecides) {
    struct Case {
        int ins, del, survivors, result;
    };
    const Case cases[] = {
        {1, 0, 3, -1}, // one of three is not enough
        {2, 0, 3, 1},  {0, 2, 3, 0},  {2, 2, 3, -1},
        {1, 0, 1, 1},  {2, 0, 4, -1}, // half is no majority
        {3, 1, 4, 1},  {0, 0, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leap_vote_result(c.ins, c.del, c.survivors), c.result)
            << c.ins << " " << c.del << " " << c.survivors;
}

TEST(SelectCombine, WeightsByInverseDistance) {
    std::vector<peer_select> list = {entry(0.010, 0.1, 0), entry(0.020, 0.2, 0)};
    // Only the first entry has selection jitter, so the two calls below show that the value is
    // taken from the system peer's entry.
    list[0].seljit = 0.003;
    clock_combine(list.data(), 2, 0);
    // The weights are 1 / synch, here 10 and 5, so the combined offset is (0.1 + 0.1) / 15, about
    // 0.0133.
    EXPECT_NEAR(sys_offset, (10 * 0.010 + 5 * 0.020) / 15, 1e-15);
    // The variance has two parts: the weighted squared differences from the system peer, 5 *
    // 0.01^2 / 15, and the square of its own selection jitter, 0.003^2 = 9e-6.
    EXPECT_NEAR(sys_jitter, std::sqrt(5 * 1e-4 / 15 + 9e-6), 1e-15);

    clock_combine(list.data(), 2, 1); // the spread is taken about entry 1
    EXPECT_NEAR(sys_jitter, std::sqrt(10 * 1e-4 / 15), 1e-15);
}

// An index past the end, an empty list and a negative index must all leave the system offset and
// jitter as they were. The values set beforehand are ones the entry could not produce.
TEST(SelectCombine, SystemPeerOutsideTheListChangesNothing) {
    std::vector<peer_select> list = {entry(0.010, 0.1, 0)};
    sys_offset = 0.5;
    sys_jitter = 0.25;
    clock_combine(list.data(), 1, 1);
    clock_combine(list.data(), 0, 0);
    clock_combine(list.data(), 1, -1);
    EXPECT_EQ(sys_offset, 0.5);
    EXPECT_EQ(sys_jitter, 0.25);
}

// ---- Selection over associations ----

using road::Road;
using road::server;

// Runs the selection on associations that are fit from the start. make() returns them in the order
// of the given servers, so the positions in statuses() match the rows of a case table.
class Select : public Road {
  protected:
    std::vector<peer*> make(const std::vector<server>& set) {
        std::vector<peer*> out;
        for (const server& s : set)
            out.push_back(&fit(s));
        return out;
    }
    static std::vector<int> statuses(const std::vector<peer*>& ps) {
        std::vector<int> out;
        for (const peer* p : ps)
            out.push_back(p->candidate);
        return out;
    }
};

TEST_F(Select, RootDistance) {
    peer& p = fit({"192.0.2.1", 0});
    p.delay = 0.02;
    p.rootdelay = 0.04;
    p.rootdisp = 0.005;
    p.jitter = 0.002;
    p.dispersion = 0.25;
    p.precision = -10;
    p.update = static_cast<uint32_t>(current_time - 1000);
    // The terms are half of both delays, (0.02 + 0.04) / 2 = 0.03, the peer's precision and ours,
    // the clock tolerance over the 1000 s since the last update (0.015), the root dispersion, the
    // dispersion and the jitter.
    const double expected =
        0.03 + std::ldexp(1.0, -10) + std::ldexp(1.0, -20) + 15e-6 * 1000 + 0.005 + 0.25 + 0.002;
    EXPECT_NEAR(root_distance(&p), expected, 1e-12);

    // Never below the minimum distance.
    p.delay = p.rootdelay = p.rootdisp = p.jitter = p.dispersion = 0;
    // With the measured values at zero and no time since the update, only the two precisions
    // remain, which is under a microsecond, so the lower limit takes effect.
    p.precision = -30;
    p.update = static_cast<uint32_t>(current_time);
    EXPECT_DOUBLE_EQ(root_distance(&p), sys_mindisp);
}

TEST_F(Select, PeerUnfit) {
    struct Case {
        const char* name;
        // Spoils one property of a fit association. The second argument is our own interface,
        // which the loop cases need for our address as a reference ID.
        void (*change)(peer&, interface&);
        uint32_t bits;
    };
    const Case cases[] = {
        {"fit", [](peer&, interface&) {}, 0},
        {"unsynchronized", [](peer& p, interface&) { p.leap = 3; }, PEER_TEST_STRATUM},
        {"at the ceiling", [](peer& p, interface&) { p.stratum = 15; }, PEER_TEST_STRATUM},
        {"below the floor",
         [](peer& p, interface&) {
             p.stratum = 2;
             sys_floor = 3;
         },
         PEER_TEST_STRATUM},
        {"too far", [](peer& p, interface&) { p.rootdisp = 1.6; }, PEER_TEST_DIST},
        {"a reference clock is never too far",
         [](peer& p, interface&) {
             // The same root dispersion of 1.6 s that fails the distance test above is accepted
             // once the association is marked as a reference clock.
             p.rootdisp = 1.6;
             p.assoc_flags |= FLAG_REFCLOCK;
         },
         0},
        {"a loop: it synchronizes to us", [](peer& p, interface& ep) { p.refid = ep.addr_refid; },
         PEER_TEST_LOOP},
        {"our address from a primary server is no loop",
         [](peer& p, interface& ep) {
             p.refid = ep.addr_refid;
             // A stratum 1 server takes its time from a clock of its own, so a reference ID equal
             // to our address does not mean that it follows us.
             p.stratum = 1;
         },
         0},
        {"unreachable", [](peer& p, interface&) { p.reach = 0; }, PEER_TEST_UNREACH},
        {"noselect", [](peer& p, interface&) { p.assoc_flags |= FLAG_NOSELECT; },
         PEER_TEST_UNREACH},
        {"several at once",
         [](peer& p, interface&) {
             p.leap = 3;
             p.reach = 0;
         },
         PEER_TEST_STRATUM | PEER_TEST_UNREACH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One case raises the floor, which is a system variable and would otherwise stay in force
        // for the cases after it.
        sys_floor = 0;
        peer& p = fit({"192.0.2.1", 0});
        c.change(p, local_ep);
        // peer_unfit must replace only its own test bits. Stale ones have to vanish, while a bit
        // that reception set must still be there afterwards.
        p.flash = 0x1e00 | PKT_TEST_DUP; // old test bits go, reception's stay
        EXPECT_EQ(static_cast<uint32_t>(peer_unfit(&p)), c.bits);
        EXPECT_EQ(p.flash, c.bits | PKT_TEST_DUP);
        // The fixture is not rebuilt between these cases, so the list is emptied here and the next
        // association starts on an empty one.
        peer_list = nullptr;
    }
}

struct select_case {
    const char* name;
    std::vector<server> servers;
    int minclock, maxclock, minsane;
    std::vector<int> status; // committed selection statuses
    int syspeer;             // index, -1 none
};

TEST_F(Select, PicksTheTruechimers) {
    const int T = SEL_FALSETICK, O = SEL_OUTLYER, C = SEL_CANDIDATE, S = SEL_SYSPEER,
              B = SEL_BACKUP;
    // With a distance of 0.1 the intervals overlap even for offsets 0 and 0.03, so the
    // intersection rejects nobody and only the clustering decides.
    const auto far = [](const char* a, double off) {
        return server{a, off, 0.001, 0.1}; // wide intervals: all truechimers
    };
    // In "clustered down to minclock" the entry at 0.03 goes first. Among the remaining four, the
    // spread is about 0.0026 for 0.0035 and 0.0024 for 0, so 0.0035 goes next and three are left.
    // With maxclock 3 the same two entries become backups. With too few for minsane, the survivor
    // stays a candidate but no system peer is chosen.
    const select_case cases[] = {
        {"all agree",
         {{"192.0.2.1", 0}, {"192.0.2.2", 0.001}, {"192.0.2.3", 0.002}},
         3,
         10,
         1,
         {C, S, C},
         1},
        {"one falseticker",
         {{"192.0.2.1", 0}, {"192.0.2.2", 0.001}, {"192.0.2.3", 0.5}},
         3,
         10,
         1,
         {S, C, T},
         0},
        {"falseticker first",
         {{"192.0.2.1", -0.5}, {"192.0.2.2", 0}, {"192.0.2.3", 0.001}},
         3,
         10,
         1,
         {T, S, C},
         1},
        {"a majority split: nobody",
         {{"192.0.2.1", 0}, {"192.0.2.2", 0.001}, {"192.0.2.3", 0.5}, {"192.0.2.4", 0.501}},
         3,
         10,
         1,
         {T, T, T, T},
         -1},
        {"fewer than minclock: none clustered away",
         {{"192.0.2.1", 0}, {"192.0.2.2", 0.005}},
         3,
         10,
         1,
         {S, C},
         0},
        {"fewer than minsane: no system peer", {{"192.0.2.1", 0}}, 3, 10, 2, {C}, -1},
        {"one is enough with minsane 1", {{"192.0.2.1", 0.003}}, 3, 10, 1, {S}, 0},
        {"clustered down to minclock",
         {far("192.0.2.1", 0), far("192.0.2.2", 0.001), far("192.0.2.3", 0.002),
          far("192.0.2.4", 0.0035), far("192.0.2.5", 0.03)},
         3,
         10,
         1,
         {C, S, C, O, O},
         1},
        {"dropped beyond maxclock are backups",
         {far("192.0.2.1", 0), far("192.0.2.2", 0.001), far("192.0.2.3", 0.002),
          far("192.0.2.4", 0.0035), far("192.0.2.5", 0.03)},
         3,
         3,
         1,
         {C, S, C, B, B},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Selection leaves its mark on system variables and on the association list, so each case
        // starts from a rebuilt fixture. The limits are set after SetUp so that it can't undo
        // them.
        TearDown();
        SetUp();
        sys_minclock = c.minclock;
        sys_maxclock = c.maxclock;
        sys_minsane = c.minsane;
        const std::vector<peer*> ps = make(c.servers);
        clock_select();
        EXPECT_EQ(statuses(ps), c.status);
        EXPECT_EQ(sys_peer, c.syspeer < 0 ? nullptr : ps[static_cast<size_t>(c.syspeer)]);
        if (c.syspeer >= 0) {
            // The survivors are the system peer and the plain candidates; falsetickers, outlyers
            // and backups are not counted.
            EXPECT_EQ(sys_survivors,
                      static_cast<int>(std::count_if(c.status.begin(), c.status.end(),
                                                     [](int st) { return st == C || st == S; })));
        }
    }
}

// Once the only server becomes unreachable, the next selection finds no candidate, gives up the
// system peer and sets the orphan wait to end 300 s from now.
TEST_F(Select, LosingTheSystemPeerStartsTheOrphanWait) {
    const std::vector<peer*> ps = make({{"192.0.2.1", 0}});
    clock_select();
    ASSERT_EQ(sys_peer, ps[0]);
    ps[0]->reach = 0;
    clock_select();
    EXPECT_EQ(sys_peer, nullptr);
    EXPECT_EQ(orphwait, current_time + 300);
    EXPECT_EQ(ps[0]->candidate, SEL_REJECT);
}

// The previous system peer stays while a new candidate is hardly better
// (the hysteresis halving each round), but only if it survived.
TEST_F(Select, ClockHopKeepsOnlyASurvivingSystemPeer) {
    const std::vector<peer*> ps = make({{"192.0.2.1", 0, 0.001, 0.004}, {"192.0.2.2", 0.0002}});
    peer *best = ps[0], *old = ps[1];
    sys_peer = old;
    // The offsets differ by 0.0002, which is below a hop threshold of 0.001, 0.0005 and 0.00025
    // but not below 0.000125. The old peer therefore stays for three rounds and loses its place in
    // the fourth.
    const bool kept[] = {true, true, true, false};
    for (bool keep : kept) {
        for (peer* p : ps)
            p->epoch = static_cast<uint32_t>(++current_time);
        clock_select();
        EXPECT_EQ(sys_peer, keep ? old : best);
        EXPECT_EQ(old->candidate, keep ? SEL_SYSPEER : SEL_CANDIDATE);
    }

    // A previous system peer that is no longer fit is never kept, however
    // close its offset.
    sys_peer = old;
    // Starting the threshold from zero shows that an unfit old peer does not even start the
    // hysteresis: it is still zero after the selection.
    sys_clockhop = 0;
    old->reach = 0;
    for (peer* p : ps)
        p->epoch = static_cast<uint32_t>(++current_time);
    clock_select();
    EXPECT_EQ(sys_peer, best);
    EXPECT_EQ(sys_clockhop, 0);
    EXPECT_EQ(old->candidate, SEL_REJECT);
    EXPECT_NEAR(sys_offset, best->offset, 1e-12);
}

// The preferred server has the offset farthest from the others and would be the first to be
// clustered away, yet it becomes the system peer. Its own offset and jitter are used unchanged
// instead of the combined values.
TEST_F(Select, PreferPeerTakesOverAndIsNeverClusteredAway) {
    const auto far = [](const char* a, double off, uint32_t flags = 0) {
        return server{a, off, 0.001, 0.1, 2, flags};
    };
    const std::vector<peer*> ps =
        make({far("192.0.2.1", 0), far("192.0.2.2", 0.001), far("192.0.2.3", 0.002),
              far("192.0.2.4", 0.003), far("192.0.2.5", 0.03, FLAG_PREFER)});
    clock_select();
    EXPECT_EQ(sys_peer, ps[4]);
    EXPECT_DOUBLE_EQ(sys_offset, 0.03);
    EXPECT_DOUBLE_EQ(sys_jitter, ps[4]->jitter);
    EXPECT_EQ(ps[4]->candidate, SEL_SYSPEER);
}

TEST_F(Select, PpsTakeover) {
    struct Case {
        const char* name;
        uint8_t type;
        bool prefer; // a network server is preferred
        int minsane;
        double offset; // of the network servers
        bool pps;
    };
    const Case cases[] = {
        {"PPS clock with a prefer peer", 22, true, 1, 0.001, true},
        {"PPS clock without a prefer peer", 22, false, 1, 0.001, false},
        {"other PPS-flagged clock", 20, false, 1, 0.001, true},
        {"combined offset too large", 20, false, 1, 0.45, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // With steps disabled, the case with an offset of 0.45 s tests the PPS rule and not the
        // step logic.
        loop_config(LOOP_STEP, 0); // no steps whatever the offset
        sys_minsane = c.minsane;
        const uint32_t pflags = c.prefer ? FLAG_PREFER : 0;
        std::vector<peer*> ps = make({{"192.0.2.1", c.offset, 0.001, 0.4, 2, pflags},
                                      {"192.0.2.2", c.offset + 0.001, 0.001, 0.4}});
        peer& pps = fit({"127.127.22.0", c.offset, 0.0001, 0, 0, FLAG_REFCLOCK | FLAG_PPS});
        pps.clock_type = c.type;
        pps.refid = refid_of_text("PPS");
        clock_select();
        // A refused PPS clock must not cost the system its time source: one of the network servers
        // is still chosen.
        ASSERT_NE(sys_peer, nullptr);
        EXPECT_EQ(sys_peer == &pps, c.pps);
        EXPECT_EQ(pps.candidate, c.pps ? SEL_PPSPEER : SEL_FALSETICK);
        if (c.pps) {
            EXPECT_DOUBLE_EQ(sys_offset, pps.offset);
        }
    }
}

// The local clock is a last resort. It is chosen only when no other source is there and the orphan
// wait has passed; while the wait runs there is no system peer at all.
TEST_F(Select, LocalClockOnlyWhenNothingElse) {
    struct Case {
        const char* name;
        bool network;
        unsigned long orphwait_at;
        int expect; // 0 local clock, 1 network server, -1 none
    };
    const Case cases[] = {
        {"alone, after the orphan wait", false, start - 1, 0},
        {"alone, still waiting", false, start + 10, -1},
        {"with a network server", true, start - 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The wait is over if it lies before the fixture's start time and still running if it lies
        // after, so start - 1 and start + 10 cover the two sides.
        orphwait = c.orphwait_at;
        peer& local = fit({"127.127.1.0", 0, 0.0001, 0, 3, FLAG_REFCLOCK});
        local.clock_type = 1;
        peer* net = c.network ? &fit({"192.0.2.1", 0.001}) : nullptr;
        clock_select();
        peer* expected = c.expect == 0 ? &local : c.expect == 1 ? net : nullptr;
        EXPECT_EQ(sys_peer, expected);
    }
}

// Leap value 1 votes for an insertion and 2 for a deletion. A majority of the three survivors adds
// one entry to the leap second table for either kind, and a reference clock brings that majority
// alone.
TEST_F(Select, LeapVotesOfTheSurvivors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> leaps;
        bool refclock; // the first is a reference clock
        int entries;   // leap seconds added
    };
    const Case cases[] = {
        {"one of three is not enough", {1, 0, 0}, false, 0},
        {"two of three insert", {1, 1, 0}, false, 1},
        {"two of three delete", {2, 2, 0}, false, 1},
        {"split votes", {1, 2, 0}, false, 0},
        {"a reference clock casts every vote", {1, 0, 0}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<peer*> ps;
        for (size_t i = 0; i < c.leaps.size(); ++i) {
            static const char* const addrs[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
            ps.push_back(&fit({addrs[i], 0.001 * static_cast<double>(i), 0.001, 0.01, 2,
                               i == 0 && c.refclock ? FLAG_REFCLOCK : 0U, c.leaps[i]}));
        }
        clock_select();
        ASSERT_NE(sys_peer, nullptr);
        // The votes show up in the table and not here: the first synchronization ends with no
        // warning even when a leap second was scheduled.
        EXPECT_EQ(sys_leap, LEAP_NOWARNING); // the first synchronization
        EXPECT_EQ(leapsec_get_table(0)->count, c.entries);
    }
}

// The system variables follow from the new system peer. The poll exponent is brought into the
// peer's range, so 4 becomes 6, 12 becomes 10, and 8 stays. A server's address becomes our
// reference ID, but a reference clock passes on its own.
TEST_F(Select, ClockUpdateSetsTheSystemVariables) {
    struct Case {
        const char* name;
        uint8_t stratum;
        uint8_t poll_before;
        uint8_t poll_after;
        bool refid_is_address;
    };
    const Case cases[] = {
        {"a secondary server", 2, 4, 6, true},
        {"a primary server", 1, 12, 10, true},
        {"a reference clock", 0, 8, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        peer& p = fit({"192.0.2.1", 0.002, 0.001, 0.02, c.stratum});
        p.dst = {3900000000U, 0x80000000U};
        // An update 100 s in the past makes the age term of the root dispersion visible: 15e-6 *
        // 100 = 0.0015 s.
        p.update = static_cast<uint32_t>(current_time - 100);
        sys_poll = c.poll_before;
        sys_offset = 0.002;
        sys_jitter = 0.0005;
        clock_update(&p);
        EXPECT_EQ(sys_peer, &p);
        EXPECT_EQ(sys_epoch, p.epoch);
        EXPECT_EQ(sys_poll, c.poll_after);
        EXPECT_EQ(sys_stratum, c.stratum + 1);
        EXPECT_EQ(sys_refid, c.refid_is_address ? addr2refid(&p.srcadr) : p.refid);
        EXPECT_DOUBLE_EQ(sys_rootdelay, 0.02 + 0.001);
        // The system jitter of 0.0005 and the system offset of 0.002 are part of the sum, which
        // comes to 0.006 s, so both are set before the call.
        EXPECT_NEAR(sys_rootdisp, 0.001 + 0.001 + 0.0005 + 15e-6 * 100 + 0.002, 1e-12);
        EXPECT_TRUE(sys_reftime == p.dst);
        EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    }
}

// After a step the old measurements no longer describe the clock. The system goes back to
// unsynchronized, and the associations start over with the STEP reference ID.
TEST_F(Select, StepVerdictRestartsEverything) {
    peer& p = fit({"192.0.2.1", 0.002});
    peer& bcast = fit({"192.0.2.2", 0});
    bcast.cast_flags = MDF_BCAST;
    // These variables are given values that differ from the expected ones, so that the checks
    // prove the verdict resets them.
    sys_leap = LEAP_NOWARNING;
    sys_stratum = 3;
    sys_rootdelay = sys_rootdisp = 0.5;
    sys_reftime = {1, 1};
    clock_verdict(2);
    EXPECT_EQ(sys_leap, LEAP_NOTINSYNC);
    EXPECT_EQ(sys_stratum, STRATUM_UNSPEC);
    EXPECT_EQ(sys_refid, refid_of_text("STEP"));
    EXPECT_EQ(sys_rootdelay, 0);
    EXPECT_EQ(sys_rootdisp, 0);
    EXPECT_TRUE(sys_reftime == lfp{});
    // The jitter falls back to the clock's precision and not to zero.
    EXPECT_DOUBLE_EQ(sys_jitter, std::ldexp(1.0, sys_precision));
    EXPECT_EQ(p.refid, refid_of_text("STEP")); // restarted
    EXPECT_EQ(p.stratum, STRATUM_UNSPEC);
    EXPECT_EQ(bcast.stratum, 2); // a broadcast server is not
}

TEST_F(Select, FirstSynchronizationReleasesTheWaitingParent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end is handed to the daemon side and the test keeps the read end in the role of
    // the waiting parent.
    waitsync_fd_to_close = fds[1];
    clock_verdict(1);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_EQ(waitsync_fd_to_close, -1);
    char c;
    // A return value of 0 is end of file, which appears only once the write end is closed. If the
    // verdict left it open, this read would block.
    EXPECT_EQ(read(fds[0], &c, 1), 0); // the parent sees the end
    close(fds[0]);
    // A verdict of 0 means that the discipline did nothing with the sample, so the synchronized
    // state must remain.
    clock_verdict(0); // ignored
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
}

using SelectDeathTest = Select;

TEST_F(SelectDeathTest, PanicVerdictEndsTheDaemon) {
    // The threadsafe style runs the test in a newly started process, so the exit there does not
    // depend on state or threads copied from this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status keeps only the low eight bits, so an exit with -1 is seen as 255.
    EXPECT_EXIT(clock_verdict(-1), ::testing::ExitedWithCode(255), "");
}

} // namespace
