/*
 * Checks the life of an association record, from the free list through creation, lookup and moves
 * between endpoints back to the free list. The tests build records through newpeer or peer_config
 * and then read the daemon's globals: the peer list, the counters, the system peer and the
 * captured log. Since that state is shared by the whole process, the fixture initialises it before
 * a test and unlinks what remains in the peer list afterwards. Tests that loop over a case table
 * either use a new address per case or remove the associations between cases, because a second
 * request for the same server is refused.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "proto_test_support.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"

namespace {

using prototest::test_endpoint;

// Addresses on the NTP port unless given.
sockaddr_u v4(const char* text, uint16_t port = 123) {
    return testaddr::addr4(text, port);
}

class Peers : public ::testing::Test {
  protected:
    // Endpoints outlive the associations bound to them (TearDown unbinds).
    interface ep1 = test_endpoint("127.0.0.1", 123);
    interface ep2 = test_endpoint("127.0.0.2", 123);
    interface ep3 = test_endpoint("127.0.0.3", 123, -1, EP_UP | EP_MCASTIF);

    void SetUp() override {
        init_endpoints();
        init_peer();
        // A fixed clock makes derived times exact: a record made now has timereset 1000, and an
        // orphan wait of 300 ends at 1300.
        current_time = 1000;
        debug = 0;
    }
    void TearDown() override {
        // Takes the head until the list is empty, which ends because unpeer unlinks the record it
        // is given. It has to run before the fixture's endpoints are destroyed, as bound records
        // are chained from them.
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_endpoints();
    }
    // Version 4 and the unicast cast flag are fixed here, and both poll limits are 0, which
    // newpeer turns into its defaults of 6 and 10. A null ep leaves the choice of endpoint to
    // newpeer. The result is null when the association already exists, so callers assert on it
    // before using it.
    static peer* client(const char* addr, interface* ep = nullptr, uint16_t port = 123,
                        uint32_t flags = 0) {
        const sockaddr_u a = v4(addr, port);
        return newpeer(&a, nullptr, ep, MODE_CLIENT, 4, 0, 0, flags, MDF_UCAST, 0, 0, nullptr);
    }
};

TEST_F(Peers, InitFillsTheFreeListWithTheStaticRecords) {
    EXPECT_EQ(peer_free_count, INIT_PEER_ALLOC);
    EXPECT_EQ(total_peer_structs, INIT_PEER_ALLOC);
    EXPECT_NE(current_association_ID, 0);
    int n = 0;
    // Walks the chain itself, so that a counter that disagrees with the real list is noticed.
    for (peer* p = peer_free; p != nullptr; p = p->next)
        ++n;
    EXPECT_EQ(n, INIT_PEER_ALLOC);
}

TEST_F(Peers, FreeListGrowsInBlocksOfFour) {
    // One more association than there are static records forces a single allocation. That block
    // adds INC_PEER_ALLOC records and the extra association takes one of them. Each address
    // differs, or newpeer would return null for a duplicate.
    for (int i = 0; i < INIT_PEER_ALLOC + 1; ++i)
        ASSERT_NE(client(("10.0.0." + std::to_string(i + 1)).c_str()), nullptr);
    EXPECT_EQ(total_peer_structs, INIT_PEER_ALLOC + INC_PEER_ALLOC);
    EXPECT_EQ(peer_free_count, INC_PEER_ALLOC - 1);
    EXPECT_EQ(peer_associations, INIT_PEER_ALLOC + 1);
}

TEST_F(Peers, PollLimitsAreClampedToTheProtocolRange) {
    // Zero asks for the default and is not treated as a value below the range: 0 becomes 6 or 10,
    // while 1 is raised to 3. In the crossed case 12/4 the upper limit wins and minpoll comes down
    // to 4. In 0/255 the two rules meet: the default 6 below, the cap 17 above.
    struct Case {
        uint8_t minpoll, maxpoll, want_min, want_max;
    } const cases[] = {
        {0, 0, 6, 10},    // defaults
        {4, 12, 4, 12},   // as given
        {1, 1, 3, 3},     // below the range
        {20, 30, 17, 17}, // above the range
        {12, 4, 4, 4},    // minpoll above maxpoll
        {0, 255, 6, 17},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Associations of earlier cases stay until TearDown, so each case needs an address of its
        // own.
        const sockaddr_u a = v4(("10.1.0." + std::to_string(++i)).c_str());
        peer* p = newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, c.minpoll, c.maxpoll, 0, MDF_UCAST,
                          0, 0, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->minpoll, c.want_min) << int(c.minpoll) << "/" << int(c.maxpoll);
        EXPECT_EQ(p->maxpoll, c.want_max) << int(c.minpoll) << "/" << int(c.maxpoll);
        EXPECT_EQ(p->hpoll, p->minpoll);
    }
}

TEST_F(Peers, NewAssociationIsLinkedCountedAndStarted) {
    interface& ep = ep1;
    peer* p = client("10.0.0.1", &ep, 123, FLAG_PREEMPT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(peer_list, p);
    EXPECT_EQ(findpeerbyassoc(p->associd), p);
    EXPECT_EQ(p->dstadr, &ep);
    EXPECT_EQ(ep.peers, p);
    EXPECT_EQ(ep.peercnt, 1U);
    EXPECT_EQ(peer_preempt, 1);
    // Compares exactly four bytes, because the reference ID holds the characters without a
    // terminating null.
    EXPECT_EQ(std::memcmp(&p->refid, "INIT", 4), 0);
    EXPECT_EQ(p->timereset, 1000U);
    EXPECT_EQ(p->precision, sys_precision);
}

TEST_F(Peers, SameServerTwiceOnOneEndpointGivesOneAssociation) {
    interface& a = ep1;
    interface& b = ep2;
    ASSERT_NE(client("10.0.0.1", &a), nullptr);
    EXPECT_EQ(client("10.0.0.1", &a), nullptr);
    EXPECT_NE(client("10.0.0.1", &b), nullptr) << "another endpoint is another association";
    EXPECT_NE(client("10.0.0.1", &a, 124), nullptr) << "another port is another association";
    // Of the four requests one was refused, and the refused one must not be counted.
    EXPECT_EQ(peer_associations, 3);
}

// Whether newpeer finds the association already there depends on the
// endpoint: the same one, or the wildcard while the first is bound where
// findinterface would send, or any endpoint for two broadcast clients.
TEST_F(Peers, ExistingAssociationDependsOnTheEndpoint) {
    // The values index the array at[] in the loop below, so the two must keep the same order.
    enum Where { NONE, LO, OTHER, WILD };
    struct Case {
        const char* what;
        Where first, second;
        uint8_t hmode, cast;
        bool exists;
    } const cases[] = {
        {"same endpoint", LO, LO, MODE_CLIENT, MDF_UCAST, true},
        {"another endpoint", LO, OTHER, MODE_CLIENT, MDF_UCAST, false},
        {"wildcard, first on findinterface's choice", LO, WILD, MODE_CLIENT, MDF_UCAST, true},
        {"wildcard, first elsewhere", OTHER, WILD, MODE_CLIENT, MDF_UCAST, false},
        {"no endpoint given", LO, NONE, MODE_CLIENT, MDF_UCAST, true},
        {"broadcast clients on two endpoints", LO, OTHER, MODE_BCLIENT, MDF_BCLNT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unbinds the previous case's associations before the endpoint list is initialised again,
        // so that no record is still chained to an endpoint from the old list.
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_endpoints();
        // Endpoints of the daemon's own list, so that findinterface sees
        // them: the kernel sends to 127.0.0.2 from 127.0.0.1.
        const auto endpoint = [](const char* addr, uint32_t flags) {
            endpt* e = new_interface(nullptr);
            e->sin = v4(addr);
            e->family = AF_INET;
            e->flags = flags;
            add_addr_to_list(&e->sin, e);
            add_interface(e);
            return e;
        };
        endpt* lo = endpoint("127.0.0.1", EP_UP | EP_LOOPBACK);
        endpt* other = endpoint("127.0.0.3", EP_UP);
        any_interface = endpoint("0.0.0.0", EP_UP | EP_WILDCARD);
        const sockaddr_u a = v4("127.0.0.2");
        // The two wildcard cases depend on this choice. With the first association on lo, a
        // wildcard request resolves to the same endpoint and is refused. With the first on other,
        // it does not match and a second association is made. If the host routed differently, the
        // test stops here instead of failing later with a misleading result.
        ASSERT_EQ(findinterface(&a), lo);
        endpt* const at[] = {nullptr, lo, other, any_interface};

        peer* first = newpeer(&a, nullptr, at[c.first], c.hmode, 4, 0, 0, 0, c.cast, 0, 0, nullptr);
        ASSERT_NE(first, nullptr);
        // The endpoint of a broadcast client is left unchecked; for unicast the case means nothing
        // unless the first association really sits where the table says.
        if (c.cast == MDF_UCAST) {
            ASSERT_EQ(first->dstadr, at[c.first]);
        }
        peer* second =
            newpeer(&a, nullptr, at[c.second], c.hmode, 4, 0, 0, 0, c.cast, 0, 0, nullptr);
        EXPECT_EQ(second == nullptr, c.exists);
        EXPECT_EQ(peer_associations, c.exists ? 1 : 2);
    }
    while (peer_list != nullptr)
        unpeer(peer_list);
}

TEST_F(Peers, AssociationIdSkipsZero) {
    // Starts at the top of the 16-bit range: the first association takes 65535, the next number
    // would wrap to 0, and the second association must get 1.
    current_association_ID = 65535;
    peer* p = client("10.0.0.1");
    peer* q = client("10.0.0.2");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(p->associd, 65535);
    EXPECT_EQ(q->associd, 1);
}

TEST_F(Peers, AutokeyRequestsAreRefusedWithoutAutokey) {
    LogCapture log;
    const sockaddr_u a = v4("10.0.0.1");
    // Two separate ways to ask for Autokey: here a key number, 70000, that does not fit in 16
    // bits, and below FLAG_SKEY with key 0. Neither may use up a record from the free list.
    EXPECT_EQ(newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, 0, 0, 0, MDF_UCAST, 0, 70000, nullptr),
              nullptr);
    EXPECT_EQ(
        newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, 0, 0, FLAG_SKEY, MDF_UCAST, 0, 0, nullptr),
        nullptr);
    EXPECT_NE(log.text().find("Autokey not configured"), std::string::npos);
    EXPECT_EQ(peer_associations, 0);
    EXPECT_EQ(peer_free_count, INIT_PEER_ALLOC);
}

TEST_F(Peers, ClockThatCannotStartLeavesNoAssociation) {
    LogCapture log;
    // Addresses of the form 127.127.t.u name a reference clock, here type 99, unit 0. FLAG_PREEMPT
    // is passed so that peer_preempt is covered as well: a failure path that forgot to take it
    // back would leave 1.
    const sockaddr_u a = v4("127.127.99.0");
    EXPECT_EQ(peer_config(&a, nullptr, nullptr, MODE_CLIENT, 4, 4, 0, FLAG_PREEMPT, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(peer_associations, 0);
    EXPECT_EQ(peer_preempt, 0);
    EXPECT_EQ(peer_free_count, INIT_PEER_ALLOC);
    EXPECT_EQ(peer_list, nullptr);
}

TEST_F(Peers, PeerConfigChoosesTheCastFlags) {
    struct Case {
        const char* addr;
        const char* host;
        uint8_t hmode;
        uint8_t want_cast;
    } const cases[] = {
        {"224.0.1.1", nullptr, MODE_BROADCAST, MDF_MCAST},
        {"10.0.0.255", nullptr, MODE_BROADCAST, MDF_BCAST},
        {"0.0.0.0", "pool.example", MODE_CLIENT, MDF_POOL},
        {"239.1.1.1", nullptr, MODE_CLIENT, MDF_ACAST},
        {"10.0.0.1", nullptr, MODE_CLIENT, MDF_UCAST},
        {"10.0.0.2", nullptr, MODE_ACTIVE, MDF_UCAST},
    };
    for (const Case& c : cases) {
        const sockaddr_u a = v4(c.addr);
        peer* p = peer_config(&a, c.host, nullptr, c.hmode, 4, 0, 0, FLAG_PREEMPT, 0, 0, nullptr);
        ASSERT_NE(p, nullptr) << c.addr;
        EXPECT_EQ(p->cast_flags, c.want_cast) << c.addr;
        EXPECT_TRUE(p->assoc_flags & FLAG_CONFIG) << c.addr;
        // Pool and manycast associations solicit servers and do not keep FLAG_PREEMPT even when
        // the caller passes it; the other kinds do.
        const bool solicitor = c.want_cast & (MDF_POOL | MDF_ACAST);
        EXPECT_EQ((p->assoc_flags & FLAG_PREEMPT) != 0, !solicitor) << c.addr;
    }
    // The six associations all still exist, and two of them are solicitors, which leaves four
    // counted as preemptible.
    EXPECT_EQ(peer_preempt, 4);
}

TEST_F(Peers, PoolWithoutAddressFamilyIsAPool) {
    sockaddr_u any{};
    any.sa.sa_family = AF_UNSPEC;
    peer* p = peer_config(&any, "pool.example", nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cast_flags, MDF_POOL);
}

TEST_F(Peers, FindExistingPeerByNameIgnoresCaseByAddressMatchesPort) {
    const sockaddr_u any = v4("0.0.0.0");
    peer* pool = peer_config(&any, "Pool.Example", nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(pool, nullptr);
    // Mode -1 matches an association of any mode; a real mode must be equal to the association's
    // own, as the MODE_ACTIVE lookups show.
    EXPECT_EQ(findexistingpeer(&any, "pool.EXAMPLE", nullptr, -1, 0), pool);
    EXPECT_EQ(findexistingpeer(&any, "pool.example", nullptr, MODE_ACTIVE, 0), nullptr);
    EXPECT_EQ(findexistingpeer(&any, "other.example", nullptr, -1, 0), nullptr);

    peer* p = client("10.0.0.1", nullptr, 123);
    const sockaddr_u same = v4("10.0.0.1", 123);
    const sockaddr_u other_port = v4("10.0.0.1", 1234);
    EXPECT_EQ(findexistingpeer(&same, nullptr, nullptr, -1, 0), p);
    EXPECT_EQ(findexistingpeer(&same, nullptr, nullptr, MODE_CLIENT, 0), p);
    EXPECT_EQ(findexistingpeer(&same, nullptr, nullptr, MODE_ACTIVE, 0), nullptr);
    EXPECT_EQ(findexistingpeer(&other_port, nullptr, nullptr, -1, 0), nullptr);
    EXPECT_EQ(findexistingpeer(&same, nullptr, p, -1, 0), nullptr)
        << "search continues after start";
}

TEST_F(Peers, UnpeerReturnsTheRecordAndForgetsIt) {
    interface& ep = ep1;
    peer* p = client("10.0.0.1", &ep, 123, FLAG_PREEMPT);
    ASSERT_NE(p, nullptr);
    // The ID is saved first because the record belongs to the free list after unpeer and must not
    // be read through p.
    const associd_t id = p->associd;
    LogCapture log;
    unpeer(p);
    EXPECT_EQ(findpeerbyassoc(id), nullptr);
    EXPECT_EQ(peer_list, nullptr);
    EXPECT_EQ(ep.peers, nullptr);
    EXPECT_EQ(ep.peercnt, 0U);
    EXPECT_EQ(peer_associations, 0);
    EXPECT_EQ(peer_preempt, 0);
    EXPECT_EQ(peer_demobilizations, 1UL);
    EXPECT_EQ(peer_free_count, INIT_PEER_ALLOC);
    // free_peer logs "not in ..." when a chain does not contain the record, so silence shows that
    // it was found in every chain it was removed from.
    EXPECT_EQ(log.text().find("not in"), std::string::npos) << log.text();
}

// Removing the system peer's association leaves no system peer behind (its
// record goes back to the free list) and starts the orphan wait, as losing
// it in the selection would; removing any other association changes
// neither.
TEST_F(Peers, UnpeerOfTheSystemPeerLeavesNone) {
    struct Case {
        const char* name;
        bool remove_sys_peer;
        int orphwait_setting;
        unsigned long want_orphwait;
    };
    const Case cases[] = {
        {"system peer", true, 300, 1300},
        {"system peer, no orphan wait", true, 0, 5},
        {"other association", false, 300, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer* syspeer = client("10.0.0.1");
        peer* other = client("10.0.0.2");
        ASSERT_NE(syspeer, nullptr);
        ASSERT_NE(other, nullptr);
        sys_peer = syspeer;
        sys_orphwait = c.orphwait_setting;
        // A marker value: 5 afterwards means the wait was not touched, whereas a started wait is
        // current_time plus the setting, 1000 + 300 = 1300. A setting of 0 starts none.
        orphwait = 5;
        unpeer(c.remove_sys_peer ? syspeer : other);
        EXPECT_EQ(sys_peer, c.remove_sys_peer ? nullptr : syspeer);
        EXPECT_EQ(orphwait, c.want_orphwait);
        // The freed record heads the free list: a new association takes it
        // and must not become the system peer by accident.
        peer* reused = client("10.0.0.3");
        EXPECT_NE(sys_peer, reused);
        // In the last case the system peer is still set; clearing it lets the cleanup below remove
        // ordinary associations.
        sys_peer = nullptr;
        while (peer_list != nullptr)
            unpeer(peer_list);
    }
    // The fixture does not restore this setting, so it is put back here for the tests that follow.
    sys_orphwait = 300;
}

TEST_F(Peers, FreePeerLogsChainsThatLostTheRecord) {
    peer* p = client("10.0.0.1");
    ASSERT_NE(p, nullptr);
    peer_list = nullptr; // a corrupted list
    LogCapture log;
    // Only the peer list was broken, so one message is expected and the address table lookup still
    // succeeds. The record must return to the free list even so.
    free_peer(p, 1);
    EXPECT_NE(log.text().find("not in peer list!"), std::string::npos);
    EXPECT_EQ(log.text().find("not in address table!"), std::string::npos);
    EXPECT_EQ(peer_free_count, INIT_PEER_ALLOC);
}

TEST_F(Peers, SetPeerDstadrMovesBetweenEndpointLists) {
    interface& a = ep1;
    interface& b = ep2;
    interface& mc = ep3;
    peer* p = client("10.0.0.1", &a);
    peer* q = client("10.0.0.2", &a);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(a.peercnt, 2U);
    LogCapture log;
    set_peerdstadr(p, &b);
    EXPECT_EQ(a.peercnt, 1U);
    EXPECT_EQ(a.peers, q);
    EXPECT_EQ(b.peers, p);
    EXPECT_NE(log.text().find("10.0.0.1 local addr 127.0.0.1 -> 127.0.0.2"), std::string::npos);

    // A broadcast client in its volley stays off receive-only endpoints.
    p->assoc_flags |= FLAG_BC_VOL;
    // ep3 carries EP_MCASTIF. While FLAG_BC_VOL is set the call leaves the association on b; once
    // the flag is cleared the same call moves it.
    set_peerdstadr(p, &mc);
    EXPECT_EQ(p->dstadr, &b);
    p->assoc_flags &= ~FLAG_BC_VOL;
    set_peerdstadr(p, &mc);
    EXPECT_EQ(p->dstadr, &mc);
    // A null endpoint unbinds the association and takes it off the old endpoint's list and count.
    set_peerdstadr(p, nullptr);
    EXPECT_EQ(mc.peercnt, 0U);
    EXPECT_EQ(p->dstadr, nullptr);
}

TEST_F(Peers, ScoreAllReportsLowestApartFromTheScore) {
    peer* good = client("10.0.0.1", nullptr, 123, FLAG_PREEMPT);
    peer* bad = client("10.0.0.2", nullptr, 123, FLAG_PREEMPT);
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    good->flash = 0;
    good->candidate = CTL_PST_SEL_SYNCCAND;
    bad->flash = PEER_TEST_STRATUM | PEER_TEST_UNREACH | PEER_TEST_LOOP | PEER_TEST_DIST;
    bad->candidate = CTL_PST_SEL_EXCESS;

    struct Case {
        peer* p;
        int want_score;
        bool want_lowest;
    } const cases[] = {{good, 6, false}, {bad, 1, true}};
    for (const Case& c : cases) {
        // Preset to the opposite of the expected answer, so that a call that never wrote it would
        // fail.
        bool lowest = !c.want_lowest;
        EXPECT_EQ(score_all(c.p, &lowest), c.want_score);
        EXPECT_EQ(lowest, c.want_lowest);
    }
}

TEST_F(Peers, ClearAllRestartsAllButTheSenders) {
    peer* p = client("10.0.0.1");
    const sockaddr_u b = v4("10.0.0.255");
    peer* bc = peer_config(&b, nullptr, nullptr, MODE_BROADCAST, 4, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(bc, nullptr);
    clear_all();
    EXPECT_EQ(std::memcmp(&p->refid, "STEP", 4), 0);
    // The broadcast sender keeps the reference ID it was given at creation, while the client's
    // changes to STEP.
    EXPECT_EQ(std::memcmp(&bc->refid, "BCST", 4), 0);
}

TEST_F(Peers, FindManycastPeerMatchesTheOriginTimeStamp) {
    const sockaddr_u m = v4("239.1.1.1");
    peer* sol = peer_config(&m, nullptr, nullptr, MODE_CLIENT, 4, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(sol, nullptr);
    sol->aorg = lfp{0x01020304, 0x05060708};
    recvbuf rb{};
    rb.recv_length = 48;
    const uint8_t org[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The origin time stamp fills bytes 24 to 31 of the NTP header in network order, so the bytes
    // 1 to 8 equal the two words stored in aorg. Changing byte 31, the lowest of the fraction, is
    // enough to lose the match.
    std::memcpy(rb.recv_buffer + 24, org, 8);
    EXPECT_EQ(findmanycastpeer(&rb), sol);
    rb.recv_buffer[31] = 9;
    EXPECT_EQ(findmanycastpeer(&rb), nullptr);
    rb.recv_length = 20; // too short to hold an origin time stamp
    EXPECT_EQ(findmanycastpeer(&rb), nullptr);
}

TEST_F(Peers, ResetsClearTheCounters) {
    peer* p = client("10.0.0.1");
    ASSERT_NE(p, nullptr);
    p->sent = p->received = p->selbroken = 5;
    findpeer_calls = assocpeer_calls = peer_demobilizations = 3;
    // Moves the clock on from the 1000 at which the record was made, so that a timereset of 2000
    // can only come from the reset.
    current_time = 2000;
    peer_all_reset();
    peer_clr_stats();
    // A null peer must be accepted and do nothing.
    peer_reset(nullptr);
    EXPECT_EQ(p->sent + p->received + p->selbroken, 0U);
    EXPECT_EQ(p->timereset, 2000U);
    EXPECT_EQ(findpeer_calls + assocpeer_calls + peer_demobilizations, 0UL);
    EXPECT_EQ(peer_timereset, 2000UL);
}

} // namespace
