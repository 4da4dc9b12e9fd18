// The framework: binding, removal, the per-second and per-poll steps,
// clock events, the fudge and status exchange and the debugging record.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_peer.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "refclock/refclock.h"
#include "refclock/refclock_driver.h"
#include "sim_clock.h"

namespace {

// A driver whose every slot counts its calls, put in place of a bound
// clock's driver.
struct slot_calls {
    int shutdown = 0, poll = 0, control = 0, buginfo = 0, timer = 0, action = 0;
    // -1 says that shutdown has not run; the clocks bound here have units from 0 up.
    int unit = -1;
    const clock_stat* in = nullptr;
    clock_stat* out = nullptr;
    // Copied out during the call, since the record itself belongs to the caller.
    uint8_t bug_ntimes = 0;
};
// The slots are plain function pointers, so the lambdas cannot capture anything and have to count
// in a global. SetUp clears it for each test.
slot_calls calls;

// Slots are filled by position, so their order has to match refclock_driver. The start slot is
// null because this driver is put in only after the real one has started.
const refclock_driver counting_driver{
    nullptr,
    [](int unit, peer*) {
        ++calls.shutdown;
        calls.unit = unit;
    },
    [](int, peer*) { ++calls.poll; },
    [](int, const clock_stat* in, clock_stat* out, peer*) {
        ++calls.control;
        calls.in = in;
        calls.out = out;
    },
    nullptr,
    [](int, clock_bug* bug, peer*) {
        ++calls.buginfo;
        calls.bug_ntimes = bug->ntimes;
    },
    [](int, peer*) { ++calls.timer; },
};

// Each test begins with a reset daemon, fresh counters and the simulated clock at 1.8e9. Most bind
// a real local clock and then swap its driver, so the framework's own steps run unaltered while
// the driver calls can be counted.
class Framework : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        calls = slot_calls{};
    }
    // The daemon is reset while the simulated clock is still installed. The pointer is dropped
    // last, before the member it points to is destroyed.
    void TearDown() override {
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    // A bound local clock whose driver is then the counting one.
    static peer* counted_clock(int unit = 3) {
        // Binding goes through the real type 1 driver, so association and state are set up as in
        // the daemon. It has no shutdown slot, so nothing of its own is left to stop after the
        // swap.
        peer* p = rckit::add_clock(1, unit);
        // A failed binding is passed on as null, which the callers have to check before they use
        // the association.
        if (p != nullptr) p->procptr->driver = &counting_driver;
        return p;
    }
};

TEST_F(Framework, TableHasARowForEveryTypeAndUnbuiltTypesBindNothing) {
    // Types run from 0 to 45, so 46 is the first number outside the table.
    EXPECT_EQ(num_refclock_conf, 46);
    for (int t = 0; t < NUM_REFCLOCK_CONF; ++t)
        ASSERT_NE(refclock_conf[t], nullptr) << t;
    const refclock_driver none{};
    // Unbuilt types share one row with every slot empty. The table therefore has no null entries,
    // and a type is recognised as unbuilt by its row.
    EXPECT_EQ(std::memcmp(&refclock_none, &none, sizeof none), 0);
    for (int t : {0, 2, 8, 9, 12, 14, 15, 16, 21, 23, 24, 25, 41, 43, 45})
        EXPECT_EQ(refclock_conf[t], &refclock_none) << t;
    EXPECT_NE(refclock_conf[1]->start, nullptr);
    EXPECT_EQ(refclock_conf[1]->shutdown, nullptr);
    // These two types need the call once a second; the other slots checked here belong to type 1,
    // which starts but has nothing to shut down.
    EXPECT_NE(refclock_conf[22]->timer, nullptr);
    EXPECT_NE(refclock_conf[28]->timer, nullptr);
}

TEST_F(Framework, OnlyClockAddressesOfBuiltTypesBind) {
    struct Case {
        const char* addr;
        int family;
        const char* logged; // null: binds
    } const cases[] = {
        {"127.127.1.0", AF_INET, nullptr},
        {"127.127.2.0", AF_INET, "refclock_newpeer: clock type 2 invalid"},
        {"127.127.46.0", AF_INET, "refclock_newpeer: clock type 46 invalid"},
        {"127.127.255.1", AF_INET, "refclock_newpeer: clock type 255 invalid"},
        {"127.0.0.1", AF_INET, "refclock_newpeer: clock address 127.0.0.1 invalid"},
        {"::1", AF_INET6, "refclock_newpeer: clock address ::1 invalid"},
    };
    for (const Case& c : cases) {
        // One capture per case, so a message from an earlier address cannot satisfy a later check.
        LogCapture log;
        // Filled in by hand and not through add_clock, so that the association can still be looked
        // at after a refusal.
        peer p{};
        p.hmode = MODE_CLIENT;
        p.maxpoll = 6;
        p.srcadr.sa.sa_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET)
            inet_pton(AF_INET, c.addr, &p.srcadr.sa4.sin_addr);
        else
            inet_pton(AF_INET6, c.addr, &p.srcadr.sa6.sin6_addr);
        const int bound = refclock_newpeer(&p);
        EXPECT_EQ(bound, c.logged == nullptr ? 1 : 0) << c.addr;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.addr << "\n" << log.text();
            EXPECT_EQ(p.procptr, nullptr) << c.addr;
        }
        // Runs after refusals too: without a state there is nothing to stop or free. For the bound
        // address it releases the state before p goes out of scope.
        refclock_unpeer(&p);
    }
}

TEST_F(Framework, BindingSetsUpTheAssociationAndTheState) {
    current_time = 77;
    // The peer mode is the counterpart of the host mode: active is answered by passive, client by
    // server.
    for (uint8_t hmode : {MODE_ACTIVE, MODE_CLIENT}) {
        peer p{};
        p.srcadr = rckit::clock_address(1, 7);
        p.hmode = hmode;
        p.maxpoll = 9;
        // Set to 0 so that the check below proves that binding itself marks the clock as not
        // synchronized.
        p.leap = 0;
        p.stratum = 3;
        ASSERT_EQ(refclock_newpeer(&p), 1);
        EXPECT_EQ(p.clock_type, 1);
        EXPECT_EQ(p.clock_unit, 7);
        EXPECT_TRUE(p.assoc_flags & FLAG_REFCLOCK);
        EXPECT_EQ(p.leap, LEAP_NOTINSYNC);
        // The peer's poll exponent is taken from maxpoll.
        EXPECT_EQ(p.ppoll, 9);
        EXPECT_EQ(p.pmode, hmode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER);
        EXPECT_EQ(std::memcmp(&p.refid, "LOCL", 4), 0); // the driver's, copied after start
        ASSERT_NE(p.procptr, nullptr);
        EXPECT_EQ(p.procptr->type, 1);
        EXPECT_EQ(p.procptr->driver, refclock_conf[1]);
        // The start time is current_time at binding; the status report later subtracts it to tell
        // how long the clock has run.
        EXPECT_EQ(p.procptr->time_started, 77U);
        // The local clock opens no device, and -1 marks that there is no descriptor to read or
        // close.
        EXPECT_EQ(p.procptr->io.fd, -1);
        refclock_unpeer(&p);
        EXPECT_EQ(p.procptr, nullptr);
    }
}

TEST_F(Framework, AStartThatFailsLeavesNoState) {
    // No /dev/pps250 here: the PPS driver cannot start.
    LogCapture log;
    // The unit number picks the device, 250 giving /dev/pps250. After the failed start neither an
    // association is returned nor one left on the peer list.
    EXPECT_EQ(rckit::add_clock(22, 250), nullptr);
    EXPECT_TRUE(log.contains("refclock_atom: /dev/pps250:")) << log.text();
    EXPECT_EQ(peer_list, nullptr);
}

TEST_F(Framework, RemovalRunsShutdownOnceAndFreesTheState) {
    peer* p = counted_clock(9);
    ASSERT_NE(p, nullptr);
    // Frees the state but not the association, so p can still be read afterwards. The null procptr
    // is what makes the second call harmless.
    refclock_unpeer(p);
    EXPECT_EQ(calls.shutdown, 1);
    EXPECT_EQ(calls.unit, 9);
    EXPECT_EQ(p->procptr, nullptr);
    refclock_unpeer(p); // nothing left to stop
    EXPECT_EQ(calls.shutdown, 1);
}

TEST_F(Framework, TimerRunsTheDriverThenADueActionWhichStaysSet) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    // Static because the action is a plain function pointer and its lambda can capture nothing. It
    // outlives the test, hence the separate assignment of 0.
    static int actions;
    actions = 0;
    p->procptr->action = [](peer*) { ++actions; };
    current_time = 100;
    p->procptr->action_time = 101;
    refclock_timer(p);
    EXPECT_EQ(calls.timer, 1);
    EXPECT_EQ(actions, 0); // not yet due
    current_time = 101;
    // A time equal to current_time counts as due. The two calls run the action twice, so an action
    // meant to run once has to clear itself.
    refclock_timer(p);
    refclock_timer(p);
    EXPECT_EQ(actions, 2); // due, and not cleared by the framework
    EXPECT_NE(p->procptr->action, nullptr);
    EXPECT_EQ(calls.timer, 3);
}

// Each poll shifts the reach register left before looking at it. From 0x01 it goes 0x02, 0x04,
// 0x08, and at the fourth poll 0x10: the low four bits are empty and an empty sample is fed. The
// eighth shift pushes the bit out of the octet, which raises the one unreachable event. At polls 9
// and 10 the register is 0 already, so no further event comes.
TEST_F(Framework, SilentPollsFeedEmptySamplesFromTheFourthAndUnreachOnce) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    p->reach = 0x01; // one reply, then silence
    for (int poll = 1; poll <= 10; ++poll) {
        current_time = 16 * static_cast<unsigned long>(poll);
        // Cleared before each poll, so the counts below are for this poll alone, while sent and
        // calls.poll keep adding up.
        rec.clear();
        refclock_transmit(p);
        const bool empty = poll >= 4;
        ASSERT_EQ(rec.samples.size(), empty ? 1U : 0U) << poll;
        if (empty) {
            EXPECT_EQ(rec.samples[0].offset, 0.0);
            EXPECT_EQ(rec.samples[0].delay, 0.0);
            // Zero offset and delay with a dispersion of 16 tell the filter that nothing was
            // heard.
            EXPECT_EQ(rec.samples[0].disp, 16.0);
        }
        const int unreach = poll == 8 ? 1 : 0; // the poll that shifts the last bit out
        EXPECT_EQ(static_cast<int>(rec.events.size()), unreach) << poll;
        if (unreach) {
            EXPECT_EQ(rec.events[0].code, PEVNT_UNREACH);
            EXPECT_EQ(p->timereach, current_time);
        }
        EXPECT_EQ(p->outdate, current_time);
        EXPECT_EQ(p->sent, static_cast<uint32_t>(poll));
        EXPECT_EQ(calls.poll, poll);
        ASSERT_EQ(rec.polls.size(), 1U);
        EXPECT_EQ(rec.polls[0], p->hpoll);
    }
}

// The register is 0 from the start, so its low bits are empty at once. No event is raised, because
// a clock that was not reachable cannot become unreachable.
TEST_F(Framework, AClockThatNeverAnsweredFeedsEmptySamplesFromItsFirstPoll) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    refclock_transmit(p);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(rec.samples[0].disp, 16.0);
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(Framework, BurstPollsNeitherShiftNorFeedButStillPollTheDriver) {
    // Bound directly because counted_clock takes no poll or flag settings; the driver is then
    // swapped in the same way.
    peer* p = rckit::add_clock(1, 0, {.minpoll = 4, .flags = FLAG_BURST});
    ASSERT_NE(p, nullptr);
    p->procptr->driver = &counting_driver;
    p->reach = 0x03;
    current_time = 50;
    // Without moving the clock the transmit stamps would be equal and the comparison at the end
    // would fail.
    clock.advance(1);
    refclock_transmit(p);
    // The first poll is an ordinary one: it shifts 0x03 to 0x06, notes the time and leaves five
    // burst polls to come. Those five leave register and outdate alone, yet each counts as sent
    // and reaches the driver, six in all.
    EXPECT_EQ(p->burst_left, 5);
    EXPECT_EQ(p->reach, 0x06);
    const lfp first_xmt = p->xmt;
    for (int i = 0; i < 5; ++i) {
        current_time = 51 + static_cast<unsigned long>(i);
        clock.advance(1);
        refclock_transmit(p);
        EXPECT_EQ(p->reach, 0x06) << i;
        EXPECT_EQ(p->outdate, 50U) << i;
    }
    EXPECT_EQ(p->burst_left, 0);
    EXPECT_EQ(p->sent, 6U);
    EXPECT_EQ(calls.poll, 6);
    EXPECT_TRUE(lfp_gt_unsigned(p->xmt, first_xmt));
    EXPECT_TRUE(rec.samples.empty());
}

TEST_F(Framework, ReportsCountTheirCodeAndRaiseAnEventOnlyOnAChange) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    // Bad date and bad time share one counter, which ends at 2. Fault, propagation, nominal and
    // the nameless 9 have no counter among those checked; 9 is reported as clk_unspec.
    const int codes[] = {CEVNT_TIMEOUT, CEVNT_TIMEOUT, CEVNT_BADREPLY, CEVNT_FAULT,
                         CEVNT_PROP,    CEVNT_BADDATE, CEVNT_BADTIME,  9,
                         CEVNT_NOMINAL};
    for (int c : codes)
        refclock_report(p, c);
    EXPECT_EQ(pp->noreply, 2U);
    EXPECT_EQ(pp->badformat, 1U);
    EXPECT_EQ(pp->baddata, 2U);
    // Counts reports, not changes: nine codes give 9, although the repeated timeout raised no
    // event of its own.
    EXPECT_EQ(pp->event_count, 9);
    EXPECT_EQ(pp->status, CEVNT_NOMINAL);
    // The repeated no-reply raised one event; every change one more.
    ASSERT_EQ(rec.events.size(), 8U);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(rec.clock_events("clk_bad_time"), 1);
    EXPECT_EQ(rec.clock_events("clk_unspec"), 1);
    for (int i = 0; i < 20; ++i)
        refclock_report(p, CEVNT_FAULT);
    // The counter stops at 15 and does not wrap: 9 + 20 would be 29.
    EXPECT_EQ(pp->event_count, 15);
}

TEST_F(Framework, ReportWithoutStateDoesNothing) {
    peer p{};
    refclock_report(&p, CEVNT_TIMEOUT);
    EXPECT_TRUE(rec.events.empty());
}

// have_flags says which fields of the record count, and the rest is left alone. Flags 1 and 4 are
// set at first; giving flag 2 alone adds it, keeps those two and ignores the unmarked flag 3. A
// flag that is marked but 0 in flags is cleared.
TEST_F(Framework, SettingsApplyBitByBit) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    pp->fudge_flags = CLK_FLAG1 | CLK_FLAG4;

    clock_stat in{};
    in.have_flags = HAVE_FLAG2;
    in.flags = CLK_FLAG1 | CLK_FLAG2 | CLK_FLAG3; // only flag2 is given
    in.fudgetime1 = 5.0;                          // not given
    rckit::fudge(p, in);
    EXPECT_EQ(pp->fudge_flags, CLK_FLAG1 | CLK_FLAG2 | CLK_FLAG4);
    EXPECT_EQ(pp->fudgetime1, 0.0);

    in = clock_stat{};
    in.have_flags = HAVE_FLAG1 | HAVE_FLAG4; // both cleared
    rckit::fudge(p, in);
    EXPECT_EQ(pp->fudge_flags, CLK_FLAG2);

    in = clock_stat{};
    in.have_flags = HAVE_TIME1 | HAVE_TIME2 | HAVE_VAL1 | HAVE_VAL2;
    in.fudgetime1 = 0.25;
    in.fudgetime2 = -0.5;
    in.fudgeval1 = 10;
    // The reference identifier travels in the second value. Stratum and identifier are written
    // both to the clock's state and to the association, and the two copies have to agree.
    in.fudgeval2 = refclock_refid("GPS");
    rckit::fudge(p, in);
    EXPECT_EQ(pp->fudgetime1, 0.25);
    EXPECT_EQ(pp->fudgetime2, -0.5);
    EXPECT_EQ(pp->stratum, 10);
    EXPECT_EQ(p->stratum, 10);
    EXPECT_EQ(std::memcmp(&pp->refid, "GPS", 4), 0);
    EXPECT_EQ(p->refid, pp->refid);
    // The driver's control slot runs once per exchange, after three fudges three times. No status
    // record was asked for, so it gets a null one.
    EXPECT_EQ(calls.control, 3);
    EXPECT_EQ(calls.out, nullptr);
}

TEST_F(Framework, AFudgeStratumOutsideZeroToSixteenIsRefused) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    struct Case {
        int32_t stratum;
        bool taken;
    } const cases[] = {{0, true}, {16, true}, {-1, false}, {17, false}, {300, false}, {266, false}};
    for (const Case& c : cases) {
        LogCapture log;
        // 7 appears in no case, so finding it afterwards means that the refused value was not
        // stored.
        p->procptr->stratum = 7;
        p->stratum = 7;
        clock_stat in{};
        in.have_flags = HAVE_VAL1 | HAVE_TIME1;
        in.fudgeval1 = c.stratum;
        in.fudgetime1 = 0.125;
        rckit::fudge(p, in);
        EXPECT_EQ(p->procptr->stratum, c.taken ? c.stratum : 7) << c.stratum;
        EXPECT_EQ(p->stratum, c.taken ? c.stratum : 7) << c.stratum;
        EXPECT_EQ(p->procptr->fudgetime1, 0.125) << c.stratum; // the rest still applies
        const std::string line = "fudge LOCAL(3) stratum " + std::to_string(c.stratum) +
                                 " out of range (0 to 16), ignored";
        EXPECT_EQ(log.contains(line), !c.taken) << log.text();
    }
}

TEST_F(Framework, StatusTellsWhatTheClockHas) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    // 500 now less 120 at the start gives the 380 seconds reported as time_reset.
    current_time = 500;
    pp->time_started = 120;
    pp->polls = 4;
    pp->noreply = 3;
    pp->badformat = 2;
    pp->baddata = 1;
    pp->fudge_flags = CLK_FLAG1 | CLK_FLAG3;
    pp->stratum = 10;
    std::strcpy(pp->a_lastcode, "2001-09-09T01:46:40.000000000Z");
    pp->lencode = 30;
    // The report adds one to baddata, which is why 1 above reads 2 below, and sets the status and
    // an event count of 1.
    refclock_report(p, CEVNT_BADTIME);

    clock_stat out{};
    refclock_control(&p->srcadr, nullptr, &out);
    // Both fudge times are still 0 and are left unmarked, and so are the cleared flags 2 and 4. A
    // reader has to take an unmarked flag as not set.
    EXPECT_EQ(out.have_flags, HAVE_VAL1 | HAVE_VAL2 | HAVE_FLAG1 | HAVE_FLAG3);
    EXPECT_EQ(out.flags, CLK_FLAG1 | CLK_FLAG3);
    EXPECT_EQ(out.fudgeval1, 10);
    EXPECT_EQ(out.fudgeval2, pp->refid);
    EXPECT_EQ(out.time_reset, 380U);
    EXPECT_EQ(out.polls, 4U);
    EXPECT_EQ(out.noreply, 3U);
    EXPECT_EQ(out.badformat, 2U);
    EXPECT_EQ(out.baddata, 2U);
    EXPECT_EQ(out.status, CEVNT_BADTIME);
    EXPECT_EQ(out.event_count, 1);
    EXPECT_EQ(out.type, 1);
    EXPECT_STREQ(out.description, "Undisciplined local clock");
    EXPECT_EQ(out.lencode, 30);
    EXPECT_EQ(out.lastcode, pp->a_lastcode);
    EXPECT_EQ(out.extra_vars, nullptr);
    EXPECT_EQ(calls.control, 1);
    EXPECT_EQ(calls.in, nullptr);
    EXPECT_EQ(calls.out, &out);

    // Once they are not zero, the two times are marked and reported as well; a negative one counts
    // too.
    pp->fudgetime1 = 0.001;
    pp->fudgetime2 = -0.002;
    refclock_control(&p->srcadr, nullptr, &out);
    EXPECT_EQ(out.have_flags & (HAVE_TIME1 | HAVE_TIME2), HAVE_TIME1 | HAVE_TIME2);
    EXPECT_EQ(out.fudgetime1, 0.001);
    EXPECT_EQ(out.fudgetime2, -0.002);

    // Neither record: the driver's control slot still runs.
    refclock_control(&p->srcadr, nullptr, nullptr);
    EXPECT_EQ(calls.control, 3);
}

TEST_F(Framework, AddressesThatNameNoClockAreIgnored) {
    peer* p = counted_clock(3);
    ASSERT_NE(p, nullptr);
    const sockaddr_u other = rckit::clock_address(1, 4);
    sockaddr_u net{};
    net.sa4.sin_family = AF_INET;
    net.sa4.sin_addr.s_addr = htonl(0x7f000001);
    clock_stat out{};
    clock_bug bug{};
    // The cast gives both list elements the same pointer type; without it the type of the list
    // could not be deduced.
    for (const sockaddr_u* a : {&other, static_cast<const sockaddr_u*>(&net)}) {
        refclock_control(a, nullptr, &out);
        refclock_buginfo(a, &bug);
    }
    refclock_control(nullptr, nullptr, &out);
    EXPECT_EQ(calls.control, 0);
    EXPECT_EQ(calls.buginfo, 0);
    EXPECT_EQ(out.type, 0);
    EXPECT_EQ(bug.nvalues, 0);
    // Any port names the clock.
    sockaddr_u any_port = p->srcadr;
    any_port.sa4.sin_port = 0;
    refclock_control(&any_port, nullptr, &out);
    EXPECT_EQ(calls.control, 1);
}

// The record holds 32 times: the reference and receive stamps, then samples shifted by two, so
// times[i] is samples[i - 2]. A request for 10 copies samples 0 to 7, and one for 32 or more
// copies samples 0 to 29.
TEST_F(Framework, DebugRecordCopiesAtMostThirtyTwoTimes) {
    peer* p = counted_clock();
    ASSERT_NE(p, nullptr);
    refclock_state* pp = p->procptr;
    pp->year = 2024;
    pp->day = 61;
    pp->hour = 12;
    pp->minute = 34;
    pp->second = 56;
    pp->nsec = -5;
    pp->year_start = 3913056000U;
    pp->ring_put = 42;
    pp->last_ref = {100, 1};
    pp->last_rec = {200, 2};
    for (int i = 0; i < MAXSTAGE; ++i)
        pp->samples[i] = i % 2 ? -0.5 * i : 0.25 * i;

    // A record that says nothing gets the values and the first two times.
    clock_bug bug{};
    refclock_buginfo(&p->srcadr, &bug);
    EXPECT_EQ(bug.nvalues, 8);
    EXPECT_EQ(bug.ntimes, 0);
    // One bit per value that is to be read as signed: the low six cover year to nsec, so
    // 4294967291 is read as -5. The year start and the ring index stay unsigned.
    EXPECT_EQ(bug.svalues, 0x3f);
    // Bits 2 to 31 mark the samples as signed; the two low bits are clear because those entries
    // are time stamps.
    EXPECT_EQ(bug.stimes, 0xfffffffcU);
    const uint32_t values[] = {2024, 61, 12, 34, 56, static_cast<uint32_t>(-5), 3913056000U, 42};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bug.values[i], values[i]) << i;
    EXPECT_EQ(bug.times[0], pp->last_ref);
    EXPECT_EQ(bug.times[1], pp->last_rec);
    EXPECT_TRUE(lfp_is_zero(bug.times[2]));
    EXPECT_EQ(calls.buginfo, 1);

    // However many the caller asks for, the record's 32 bound the copy.
    for (uint8_t ntimes : {uint8_t{10}, uint8_t{32}, uint8_t{33}, uint8_t{255}}) {
        // The pattern behind the record shows an overrun: a 33rd time would be written past the 32
        // there is room for.
        struct guarded {
            clock_bug bug;
            unsigned char after[64];
        } g{};
        std::memset(g.after, 0xa5, sizeof g.after);
        g.bug.ntimes = ntimes;
        refclock_buginfo(&p->srcadr, &g.bug);
        // The count asked for is handed back and passed to the driver unchanged, even 255, so
        // whoever reads the times has to apply the limit of 32 as well.
        EXPECT_EQ(g.bug.ntimes, ntimes);
        EXPECT_EQ(calls.bug_ntimes, ntimes);
        const int copied = std::min<int>(ntimes, 32);
        for (int i = 2; i < 32; ++i) {
            if (i < copied)
                EXPECT_EQ(lfp_to_double(g.bug.times[i]), pp->samples[i - 2])
                    << int{ntimes} << " " << i;
            else
                EXPECT_TRUE(lfp_is_zero(g.bug.times[i])) << int{ntimes} << " " << i;
        }
        for (unsigned char c : g.after)
            ASSERT_EQ(c, 0xa5) << int{ntimes};
    }
}

// A hook that returns 0 has dealt with the buffer: it is freed, not queued, and the call returns
// 1. Without a hook, or when it returns anything else, the buffer goes on the queue and the call
// returns 0. Either way the caller has given it up.
TEST_F(Framework, BuffersGoToTheQueueUnlessTheInputHookTakesThem) {
    init_recvbuff(4);
    struct Case {
        int (*hook)(recvbuf*);
        int result;
        unsigned long queued;
    } const cases[] = {
        {nullptr, 0, 1},
        {[](recvbuf*) { return 1; }, 0, 1},
        {[](recvbuf*) { return 0; }, 1, 0},
    };
    for (const Case& c : cases) {
        refclock_io io{};
        io.input_hook = c.hook;
        recvbuf* rb = get_free_recv_buffer();
        ASSERT_NE(rb, nullptr);
        // Taken while rb is in use: queueing leaves the number as it is, and freeing raises it by
        // one.
        const unsigned long free_before = free_recvbuffs();
        EXPECT_EQ(indicate_refclock_packet(&io, rb), c.result);
        EXPECT_EQ(full_recvbuffs(), c.queued);
        EXPECT_EQ(free_recvbuffs(), free_before + (c.queued ? 0 : 1));
        // Empties the queue, so the next case counts from 0 and the pool of four gets its buffers
        // back.
        while (recvbuf* q = get_full_recv_buffer())
            freerecvbuf(q);
    }
    uninit_recvbuff();
}

} // namespace
