// Trap receivers and events: slot replacement, refreshing and staleness,
// the trap opcodes, the event counters and log lines, and the messages
// that receivers get (also while a reply is being built).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "control_test_support.h"
#include "ntp_control.h"
#include "ntp_proto_select.h"

namespace {

using namespace ctltest;

sockaddr_u receiver(int i) {
    return testaddr::addr4("127.0.0.9", static_cast<uint16_t>(5000 + i));
}

class ControlTraps : public ControlTest {
  protected:
    std::vector<Msg> set_trap_from(uint16_t port, int mask = 0, uint8_t version = 2) {
        return ask(request(CTL_OP_SETTRAP, "", 0, 1, version), "127.0.0.9", port, mask);
    }
    int traps_in_use() const {
        int n = 0;
        for (const ctl_trap& t : ctl_traps)
            n += (t.tr_flags & TRAP_INUSE) != 0;
        return n;
    }
};

TEST_F(ControlTraps, SetTrapRepliesAndTakesASlot) {
    const auto r = set_trap_from(5001);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].is_error());
    EXPECT_EQ(r[0].h.count, 0);
    EXPECT_EQ(num_ctl_traps, 1);
    const sockaddr_u a = receiver(1);
    ctl_trap* t = ctlfindtrap(&a, &ep);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tr_sequence, 1);
    EXPECT_EQ(t->tr_version, 2);
    EXPECT_EQ(t->tr_flags, TRAP_INUSE);
    // notrap: error 1 and nothing else; lowpriotrap: a low-priority slot.
    const auto refused = set_trap_from(5002, RES_NOTRAP);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].error(), CERR_PERMISSION);
    set_trap_from(5003, RES_LPTRAP);
    const sockaddr_u low = receiver(3);
    ASSERT_NE(ctlfindtrap(&low, &ep), nullptr);
    EXPECT_EQ(ctlfindtrap(&low, &ep)->tr_flags, TRAP_INUSE | TRAP_NONPRIO);
    // Another endpoint is another receiver.
    interface other = prototest::test_endpoint("127.0.0.1", 123);
    EXPECT_EQ(ctlfindtrap(&a, &other), nullptr);
}

TEST_F(ControlTraps, AFourthReceiverReplacesOnlyLowPriorityOnes) {
    for (uint16_t port : {5001, 5002, 5003})
        set_trap_from(port);
    auto r = set_trap_from(5004);
    ASSERT_EQ(r.size(), 2u); // error 1, then the normal reply
    EXPECT_EQ(r[0].error(), CERR_PERMISSION);
    EXPECT_FALSE(r[1].is_error());
    EXPECT_EQ(traps_in_use(), 3);

    // With one low-priority receiver, a priority request replaces it; a
    // low-priority request never replaces anyone.
    init_control();
    set_trap_from(5001);
    set_trap_from(5002, RES_LPTRAP);
    set_trap_from(5003);
    r = set_trap_from(5005, RES_LPTRAP);
    EXPECT_EQ(r[0].error(), CERR_PERMISSION);
    r = set_trap_from(5004);
    ASSERT_EQ(r.size(), 1u);
    const sockaddr_u gone = receiver(2);
    const sockaddr_u came = receiver(4);
    EXPECT_EQ(ctlfindtrap(&gone, &ep), nullptr);
    EXPECT_NE(ctlfindtrap(&came, &ep), nullptr);
    EXPECT_EQ(num_ctl_traps, 3);
}

TEST_F(ControlTraps, ConfiguredTrapsDisplaceLowPriorityThenNewest) {
    sockaddr_u a[4];
    for (int i = 0; i < 4; ++i)
        a[i] = receiver(i);
    current_time = 100;
    ASSERT_EQ(ctlsettrap(&a[0], &ep, TRAP_TYPE_PRIO, 2), 1);
    current_time = 200;
    ASSERT_EQ(ctlsettrap(&a[1], &ep, TRAP_TYPE_PRIO, 2), 1);
    current_time = 300;
    ASSERT_EQ(ctlsettrap(&a[2], &ep, TRAP_TYPE_NONPRIO, 2), 1);
    ASSERT_EQ(ctlsettrap(&a[3], &ep, TRAP_TYPE_CONFIG, 4), 1);
    EXPECT_EQ(ctlfindtrap(&a[2], &ep), nullptr); // the low-priority one went
    sockaddr_u b = receiver(9);
    ASSERT_EQ(ctlsettrap(&b, &ep, TRAP_TYPE_CONFIG, 4), 1);
    EXPECT_EQ(ctlfindtrap(&a[1], &ep), nullptr); // then the most recently taken
    EXPECT_NE(ctlfindtrap(&a[0], &ep), nullptr);
    EXPECT_EQ(num_ctl_traps, 3);
    // Configured slots are never taken.
    sockaddr_u c = receiver(10);
    ASSERT_EQ(ctlsettrap(&c, &ep, TRAP_TYPE_CONFIG, 4), 1);
    sockaddr_u d = receiver(11);
    EXPECT_EQ(ctlsettrap(&d, &ep, TRAP_TYPE_CONFIG, 4), 0);
}

TEST_F(ControlTraps, RefreshKeepsTheSlotAndStaleOnesGo) {
    set_trap_from(5001);
    const sockaddr_u a = receiver(1);
    ctl_trap* t = ctlfindtrap(&a, &ep);
    ASSERT_NE(t, nullptr);
    t->tr_sequence = 9;
    current_time += 3599;
    set_trap_from(5001);
    EXPECT_EQ(ctlfindtrap(&a, &ep), t);
    EXPECT_EQ(t->tr_sequence, 9);
    EXPECT_EQ(t->tr_resets, 1u);
    EXPECT_EQ(t->tr_settime, current_time);
    EXPECT_EQ(num_ctl_traps, 1);
    // Not heard again for an hour: freed when another receiver sets up.
    current_time += 3600;
    set_trap_from(5002);
    EXPECT_EQ(ctlfindtrap(&a, &ep), nullptr);
    EXPECT_EQ(num_ctl_traps, 1);
}

TEST_F(ControlTraps, UnsetTrap) {
    set_trap_from(5001);
    auto r = ask(request(CTL_OP_UNSETTRAP), "127.0.0.9", 5001);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].is_error());
    EXPECT_EQ(num_ctl_traps, 0);
    r = ask(request(CTL_OP_UNSETTRAP), "127.0.0.9", 5001);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].error(), CERR_BADASSOC);
    // A configured trap is cleared by the configuration only.
    const sockaddr_u a = receiver(2);
    ASSERT_EQ(ctlsettrap(&a, &ep, TRAP_TYPE_CONFIG, 4), 1);
    r = ask(request(CTL_OP_UNSETTRAP), "127.0.0.9", 5002);
    EXPECT_EQ(r[0].error(), CERR_BADASSOC);
    EXPECT_EQ(ctlclrtrap(&a, &ep, TRAP_TYPE_CONFIG), 1);
    EXPECT_EQ(num_ctl_traps, 0);
    // A refresh by a control request leaves a configured slot as it is.
    ASSERT_EQ(ctlsettrap(&a, &ep, TRAP_TYPE_CONFIG, 4), 1);
    set_trap_from(5002, RES_LPTRAP);
    EXPECT_EQ(ctlfindtrap(&a, &ep)->tr_flags, TRAP_INUSE | TRAP_CONFIGURED);
}

// ---- events ----

TEST_F(ControlTraps, SystemEventsCountUpToFifteenInARow) {
    LogCapture log;
    for (int i = 0; i < 20; ++i)
        report_event(EVNT_KERN, nullptr, "again");
    EXPECT_EQ(ctl_sys_num_events, 15);
    EXPECT_EQ(log.count(" 0d kern again"), 15);
    EXPECT_EQ(CTL_SYS_NEVNT(ctlsysstatus()), 15u);
    report_event(EVNT_CLOCKRESET, nullptr, nullptr);
    EXPECT_EQ(ctl_sys_num_events, 1);
    EXPECT_EQ(ctl_sys_last_event, EVNT_CLOCKRESET);
    EXPECT_TRUE(log.contains("0.0.0.0 c01c 0c clock_step"));
}

TEST_F(ControlTraps, AssociationEventsCountDifferentOnes) {
    LogCapture log;
    sockaddr_u a = testaddr::addr4("10.0.0.1", 123);
    peer* p = newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    const std::string logged_before = log.text();
    // The same event 20 times: logged every time, the counter stays at 1.
    for (int i = 0; i < 20; ++i)
        report_event(PEVNT_REACH, p, nullptr);
    EXPECT_EQ(p->num_events, 1);
    EXPECT_EQ(log.count(" 84 reachable"), 20);
    EXPECT_EQ(log.count("10.0.0.1 0014 84 reachable"), 19); // the first followed mobilize
    // Fifteen different events in a row fill the counter: the next ones are
    // dropped until the last event repeats.
    p->last_event = 0;
    p->num_events = 0;
    for (int code = 1; code <= 15; ++code)
        report_event(PEER_EVENT | code, p, nullptr);
    EXPECT_EQ(p->num_events, 15);
    const int lines = log.count("10.0.0.1 ");
    report_event(PEVNT_RESTART, p, "dropped");
    EXPECT_EQ(log.count("10.0.0.1 "), lines);
    EXPECT_FALSE(log.contains("dropped"));
    report_event(PEVNT_XERR, p, "repeat");
    EXPECT_EQ(p->num_events, 1);
    EXPECT_TRUE(log.contains("10.0.0.1 001f 8f interleave_error repeat"));
    // A signed status read of the association clears the counter too.
    for (int code = 1; code <= 15; ++code)
        report_event(PEER_EVENT | code, p, nullptr);
    ask(sign(request(CTL_OP_READSTAT, "", p->associd), kOtherKey));
    EXPECT_EQ(p->num_events, 0);
}

TEST_F(ControlTraps, EventsThatPacketsDriveAreHeldBackAfterTenAMinute) {
    LogCapture log;
    sockaddr_u a = testaddr::addr4("10.0.0.1", 123);
    peer* p = newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    set_trap_from(5001);
    sent.clear();
    // A flood of forged replies: each would log, record and trap.
    for (int i = 0; i < 100; ++i)
        report_event(PEVNT_AUTH, p, "digest");
    EXPECT_EQ(log.count("bad_auth digest"), 10);
    EXPECT_EQ(log.count("event reports held back: more than 10 bad_auth a minute"), 1);
    std::set<uint16_t> messages;
    for (const Msg& m : sent)
        messages.insert(m.h.sequence);
    EXPECT_EQ(messages.size(), 10u);
    // Still counted in the status word; other events are not held back.
    EXPECT_EQ(p->last_event, PEVNT_AUTH & 0xf);
    report_event(PEVNT_REACH, p, nullptr);
    EXPECT_EQ(log.count(" 84 reachable"), 1);
    // A new minute reports again.
    current_time += 60;
    report_event(PEVNT_AUTH, p, "later");
    EXPECT_EQ(log.count("bad_auth later"), 1);
}

TEST_F(ControlTraps, LogMaskDecidesTheLinesNotTheCounters) {
    LogCapture log;
    ntp_syslogmask = 0;
    report_event(EVNT_KERN, nullptr, "quiet");
    EXPECT_FALSE(log.contains("quiet"));
    EXPECT_EQ(ctl_sys_num_events, 1);
    EXPECT_TRUE(sent.empty()); // no receiver, no message
}

TEST_F(ControlTraps, SystemEventMessageGoesToEveryReceiver) {
    set_trap_from(5001, 0, 2);
    set_trap_from(5002, 0, 4);
    const sockaddr_u second = receiver(2);
    ctlfindtrap(&second, &ep)->tr_sequence = 40;
    sent.clear();
    report_event(EVNT_KERN, nullptr, nullptr);
    // Each fragment goes to each receiver in turn.
    std::vector<Msg> to[2];
    for (const Msg& m : sent) {
        ASSERT_TRUE(m.dest.sa4.sin_port == htons(5001) || m.dest.sa4.sin_port == htons(5002));
        to[m.dest.sa4.sin_port == htons(5001) ? 0 : 1].push_back(m);
        EXPECT_EQ(CTL_OP(m.h.r_m_e_op), CTL_OP_ASYNCMSG);
        EXPECT_TRUE(CTL_ISRESPONSE(m.h.r_m_e_op));
        EXPECT_EQ(m.h.associd, 0);
        EXPECT_EQ(m.h.status, ctlsysstatus());
        EXPECT_EQ(m.raw.size(), ctl_padded_len(m.h.count)); // no MAC
    }
    ASSERT_FALSE(to[0].empty());
    ASSERT_EQ(to[0].size(), to[1].size());
    EXPECT_EQ(joined(to[0]), joined(to[1]));
    const auto names = names_of(items(joined(to[0])));
    ASSERT_EQ(names.size(), 19u);
    EXPECT_EQ(names.front(), "leap");
    EXPECT_EQ(names.back(), "sys_var_list");
    for (const Msg& m : to[0]) {
        EXPECT_EQ(m.h.sequence, 1);
        EXPECT_EQ(CTL_VERSION(m.h.li_vn_mode), 2);
    }
    for (const Msg& m : to[1]) {
        EXPECT_EQ(m.h.sequence, 40);
        EXPECT_EQ(CTL_VERSION(m.h.li_vn_mode), 4);
    }
    EXPECT_EQ(numasyncmsgs, sent.size());
    // Each receiver's sequence moves on after the message.
    EXPECT_EQ(ctlfindtrap(&second, &ep)->tr_sequence, 41);
}

TEST_F(ControlTraps, AssociationEventMessageCarriesTheAssociation) {
    sockaddr_u a = testaddr::addr4("10.0.0.1", 123);
    peer* p = newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    set_trap_from(5001);
    sent.clear();
    report_event(PEVNT_REACH, p, nullptr);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].h.associd, p->associd);
    EXPECT_EQ(sent[0].h.status, ctlpeerstatus(p));
    const auto names = names_of(items(joined(sent)));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "config");
    EXPECT_EQ(names.back(), "candidate");
}

TEST_F(ControlTraps, AnEventNamingAnAbsentSystemPeerIsASystemEvent) {
    set_trap_from(5001);
    sys_peer = nullptr;
    sent.clear();
    report_event(PEVNT_ARMED, sys_peer, nullptr);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].h.associd, 0);
    EXPECT_EQ(CTL_SYS_EVENT(sent[0].h.status), 9u);
    EXPECT_EQ(names_of(items(joined(sent))).front(), "leap");
}

TEST_F(ControlTraps, AMessageBuiltDuringAReplyLeavesTheReplyWhole) {
    set_trap_from(5001);
    sent.clear();
    // A reply half built (as a configure that mobilizes an association
    // is when the association reports its event).
    ctl_reply reply;
    sockaddr_u to = testaddr::addr4("127.0.0.2", 40000);
    reply.res_opcode = CTL_OP_READVAR;
    reply.rmt_addr = &to;
    {
        const ctl_reply_scope scope(reply);
        ctl_putuint("before", 1);
        report_event(EVNT_KERN, nullptr, nullptr);
        ctl_putuint("after", 2);
        ctl_flushpkt(0);
    }
    ASSERT_GE(sent.size(), 2u);
    const Msg& r = sent.back();
    EXPECT_EQ(CTL_OP(r.h.r_m_e_op), CTL_OP_READVAR);
    EXPECT_EQ(r.h.offset, 0);
    EXPECT_EQ(r.text(), "before=1, after=2\r\n");
    EXPECT_EQ(r.dest.sa4.sin_port, htons(40000));
    for (std::size_t i = 0; i + 1 < sent.size(); ++i)
        EXPECT_EQ(CTL_OP(sent[i].h.r_m_e_op), CTL_OP_ASYNCMSG);
}

TEST_F(ControlTraps, FormattedEventsAreCutTo256) {
    LogCapture log;
    const std::string big(600, 'w');
    const int n = mprintf_event(EVNT_KERN, nullptr, "%s", big.c_str());
    EXPECT_EQ(n, 600);
    const std::string t = log.text();
    const auto at = t.find("0.0.0.0 ");
    ASSERT_NE(at, std::string::npos);
    const auto end = t.find('\n', at);
    EXPECT_EQ(end - at, 255u);
}

} // namespace
