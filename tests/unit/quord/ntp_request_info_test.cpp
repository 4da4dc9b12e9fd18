// The private server's information requests: what each item reports, in
// both forms, for none, one and many associations, restrictions, traps,
// clocks and endpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../libquor/log_capture.h"
#include "ntp_monitor.h"
#include "ntp_restrict.h"
#include "refclock/refclock.h"
#include "refclock/refclock_driver.h"
#include "refusing_clock.h"
#include "request_test_support.h"

namespace {

using namespace reqtest;
using privtest::request;
using privtest::request_of;

// Makes an IPv6 socket address, on the NTP port unless told otherwise.
sockaddr_u v6(const char* text, uint16_t port = 123) {
    return testaddr::addr6(text, port);
}

// Gives the 16 address octets in network order, the form in which the items report IPv6 addresses.
ipv6_octets octets6(const char* text) {
    const sockaddr_u a = v6(text);
    ipv6_octets o{};
    std::memcpy(o.data(), &a.sa6.sin6_addr, o.size());
    return o;
}

// An empty list is answered with an error and not with a reply of zero items. The rest shows how
// the item size of each form decides the number of packets.
TEST_F(RequestTest, ListPeersOfNoneOneAndMany) {
    EXPECT_EQ(error_of(request(REQ_PEER_LIST)), INFO_ERR_NODATA);

    peer* p = client("192.0.2.1", FLAG_PREFER);
    ASSERT_NE(p, nullptr);
    // A candidate value of 4 yields the candidate flag; the statistics test further down uses 6
    // and gets the short-list flag instead.
    p->candidate = 4;
    auto r = ask(request(REQ_PEER_LIST, IMPL_OLD));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].nitems(), 1u);
    EXPECT_EQ(r[0].itemsize(), 8u);
    const auto it = r[0].item_as<peer_list_item>(0);
    EXPECT_EQ(it.addr, 0xc0000201u);
    EXPECT_EQ(it.port, 123);
    EXPECT_EQ(it.hmode, MODE_CLIENT);
    EXPECT_EQ(it.flags, INFO_FLAG_CONFIG | INFO_FLAG_SEL_CANDIDATE); // prefer is not listed

    // Nineteen more associations make 20. In the old form that is 20 * 8 = 160 octets, which fit
    // in one packet.
    for (int i = 2; i <= 20; ++i)
        ASSERT_NE(client(("192.0.2." + std::to_string(i)).c_str()), nullptr);
    r = ask(request(REQ_PEER_LIST, IMPL_OLD));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].nitems(), 20u);
    EXPECT_EQ(r[0].data.size(), 160u);
    EXPECT_FALSE(r[0].more());

    // 32-octet items: 15 a packet.
    r = ask(request(REQ_PEER_LIST));
    // 20 items split as 15 + 5, and the first packet is marked to say that another follows.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].nitems(), 15u);
    EXPECT_TRUE(r[0].more());
    EXPECT_EQ(r[1].nitems(), 5u);
}

// In the old form a list ends at the first IPv6 association, so IPv4 associations behind it are
// left out as well. The current form reports all four.
TEST_F(RequestTest, OldFormListsStopAtAnIPv6Association) {
    ASSERT_NE(client("192.0.2.1"), nullptr);
    ASSERT_NE(client("192.0.2.2"), nullptr);
    ASSERT_NE(client(v6("2001:db8::3")), nullptr);
    ASSERT_NE(client("192.0.2.4"), nullptr);
    // The list runs newest first: find where the IPv6 one stands.
    int before_v6 = 0;
    for (const peer* p = peer_list; p != nullptr && p->srcadr.sa.sa_family == AF_INET; p = p->next)
        ++before_v6;

    for (const uint8_t code : {REQ_PEER_LIST, REQ_PEER_LIST_SUM}) {
        SCOPED_TRACE(int(code));
        const auto old = ask(request(code, IMPL_OLD));
        // With the IPv6 association at the head the old list would be empty, which is answered as
        // no data.
        if (before_v6 == 0) {
            ASSERT_EQ(old.size(), 1u);
            EXPECT_EQ(old[0].error(), INFO_ERR_NODATA);
        } else {
            ASSERT_EQ(old.size(), 1u);
            EXPECT_EQ(old[0].nitems(), static_cast<unsigned>(before_v6));
        }
        const auto cur = ask(request(code));
        ASSERT_EQ(cur.size(), 1u);
        ASSERT_EQ(cur[0].nitems(), 4u);
    }
    const auto cur = ask(request(REQ_PEER_LIST));
    bool seen_v6 = false;
    for (unsigned i = 0; i < 4; ++i) {
        const auto it = cur[0].item_as<peer_list_item>(i);
        // The position of the IPv6 item is not assumed. IPv4 items are skipped, and seen_v6 makes
        // sure that the loop did check one.
        if (it.is_ipv6 == 0) continue;
        seen_v6 = true;
        EXPECT_EQ(it.addr6, octets6("2001:db8::3"));
        EXPECT_EQ(it.addr, 0u);
    }
    EXPECT_TRUE(seen_v6);
}

TEST_F(RequestTest, PeerSummaryFields) {
    // The endpoint is a local variable that the association will point to, so it has to be
    // detached before the test returns.
    interface local = prototest::test_endpoint("192.0.2.100", 123);
    peer* p = client("192.0.2.1", FLAG_IBURST);
    ASSERT_NE(p, nullptr);
    set_peerdstadr(p, &local);
    p->stratum = 2;
    p->hpoll = 6;
    p->ppoll = 7;
    // Octal 377 is eight one bits, the full reach register.
    p->reach = 0377;
    p->delay = 0.5;
    p->offset = -0.25;
    p->dispersion = 0.0625;
    // Being the system peer is what gives the association its INFO_FLAG_SYSPEER below.
    sys_peer = p;
    const auto r = ask(request(REQ_PEER_LIST_SUM));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].itemsize(), 72u);
    const auto it = r[0].item_as<peer_summary_item>(0);
    EXPECT_EQ(it.dstadr, 0xc0000264u); // no packet processed yet: the endpoint's own
    EXPECT_EQ(it.srcadr, 0xc0000201u);
    EXPECT_EQ(it.srcport, 123);
    EXPECT_EQ(it.stratum, 2);
    EXPECT_EQ(it.hpoll, 6);
    EXPECT_EQ(it.ppoll, 7);
    EXPECT_EQ(it.reach, 0377);
    EXPECT_EQ(it.flags, INFO_FLAG_CONFIG | INFO_FLAG_SYSPEER); // never the initial burst
    EXPECT_EQ(it.hmode, MODE_CLIENT);
    // Delay is a 16.16 fixed-point number: 0.5 * 65536 = 0x8000.
    EXPECT_EQ(it.delay, 0x8000);
    // The integer half is signed and the fraction counts upward: -1 + 0.75 = -0.25.
    EXPECT_EQ(it.offset, (lfp{0xffffffff, 0xc0000000}));
    // The square root of 0.0625 is 0.25, and 0.25 * 65536 = 0x4000.
    EXPECT_EQ(it.dispersion, 0x4000u); // square root of the dispersion
    EXPECT_EQ(it.is_ipv6, 0u);
    // The global must not keep pointing to an association of this test.
    sys_peer = nullptr;
    set_peerdstadr(p, nullptr);
}

// Walks through the choice of the local address reported for an association: it depends on the
// endpoint, on whether a packet has been processed and on the cast flags.
TEST_F(RequestTest, LocalAddressOfAnIPv4Association) {
    interface local = prototest::test_endpoint("192.0.2.100", 123);
    local.bcast = testaddr::addr4("192.0.2.255", 123);
    interface zero = prototest::test_endpoint("0.0.0.0", 123);
    zero.bcast = testaddr::addr4("192.0.2.255", 123);
    peer* p = client("192.0.2.1");
    ASSERT_NE(p, nullptr);
    struct Case {
        const char* what;
        interface* ep;
        uint32_t processed;
        uint8_t cast;
        uint32_t want;
    };
    const Case cases[] = {
        {"no endpoint", nullptr, 5, MDF_UCAST, 0},
        {"nothing processed", &local, 0, 0, 0xc0000264},
        {"broadcast only", &local, 5, MDF_BCAST, 0xc00002ff},
        {"unicast", &local, 5, MDF_UCAST, 0xc0000264},
        {"unicast on an endpoint without address", &zero, 5, MDF_UCAST, 0xc00002ff},
        {"no cast flag", &local, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_peerdstadr(p, c.ep);
        p->processed = c.processed;
        p->cast_flags = c.cast;
        const auto r = ask(request(REQ_PEER_LIST_SUM, IMPL_OLD));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].item_as<peer_summary_item>(0).dstadr, c.want);
    }
    // Both endpoints are local variables, so the association must let go of the last one.
    set_peerdstadr(p, nullptr);
}

// Items that match no association are passed over, and the request fails only if none matches.
// Fields wider in the association than in the item are cut to their low bits.
TEST_F(RequestTest, PeerInfoLooksUpEachItem) {
    // The item carries the address in host order, hence the ntohl on the socket address.
    const auto item = [](const char* a, uint16_t port = 123) {
        return peer_list_item{ntohl(testaddr::addr4(a).sa4.sin_addr.s_addr), port};
    };
    // Neither request finds an association, yet the old form gets a format error: this request
    // exists in the current form alone.
    EXPECT_EQ(error_of(request_of<peer_list_item>(REQ_PEER_INFO, {item("192.0.2.1")}, IMPL_OLD)),
              INFO_ERR_FMT);
    EXPECT_EQ(error_of(request_of<peer_list_item>(REQ_PEER_INFO, {item("192.0.2.1")})),
              INFO_ERR_NODATA);

    peer* p = client("192.0.2.1");
    ASSERT_NE(p, nullptr);
    // A second association that is not asked for, so a reply with one item shows that the lookup
    // was selective.
    ASSERT_NE(client("192.0.2.2"), nullptr);
    p->leap = LEAP_NOTINSYNC;
    p->stratum = 3;
    p->precision = -20;
    // Nine bits set, of which the item has room for eight: 0x1ff is reported as 0xff.
    p->unreach = 0x1ff;
    // Reported twice: flash takes the low 8 bits, 0x45, and flash2 the low 16 bits, 0x2345.
    p->flash = 0x12345;
    p->ttl = 0x107;
    p->keyid = 0;
    // The id is held as octets in network order, so "GPS" and a NUL read as 0x47505300 in host
    // order.
    std::memcpy(&p->refid, "GPS\0", 4);
    p->rootdelay = 0.25;
    p->rootdisp = 0.5;
    p->reftime = lfp{0xe8000000, 1};
    p->aorg = lfp{2, 3};
    p->rec = lfp{4, 5};
    p->xmt = lfp{6, 7};
    // Each filter stage gets its own delay and offset, so a wrong order in the reply cannot go
    // unnoticed. Stage 2, for example, holds 0.25 and -0.5.
    for (int i = 0; i < NTP_SHIFT; ++i) {
        p->filtdelay[i] = i / 8.0;
        p->filtoffset[i] = -i / 4.0;
        p->filter_order[i] = static_cast<uint8_t>(i);
    }
    // The stage to be written next, which makes stage 2 the newest one.
    p->filter_nextpt = 3;
    p->delay = 0.125;
    p->offset = 1.5;
    p->dispersion = 0.25;
    p->jitter = 0.0625;

    // An unknown address and a port that differs are left out; the one
    // found is reported in the IPv4 fields also to an IPv6 client.
    const auto r =
        ask(request_of<peer_list_item>(
                REQ_PEER_INFO, {item("192.0.2.9"), item("192.0.2.1", 124), item("192.0.2.1")}),
            v6("::1", 40000));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].nitems(), 1u);
    ASSERT_EQ(r[0].itemsize(), 280u);
    const auto it = r[0].item_as<peer_info_item>(0);
    EXPECT_EQ(it.srcadr, 0xc0000201u);
    EXPECT_EQ(it.is_ipv6, 0u);
    EXPECT_EQ(it.srcadr6, ipv6_octets{});
    EXPECT_EQ(it.leap, LEAP_NOTINSYNC);
    EXPECT_EQ(it.hmode, MODE_CLIENT);
    EXPECT_EQ(it.stratum, 3);
    EXPECT_EQ(it.precision, -20);
    EXPECT_EQ(it.version, 4);
    EXPECT_EQ(it.unreach, 0xff);
    EXPECT_EQ(it.flash, 0x45);
    EXPECT_EQ(it.flash2, 0x2345);
    EXPECT_EQ(it.ttl, 0x07);
    EXPECT_EQ(it.associd, p->associd);
    EXPECT_EQ(it.refid, 0x47505300u);
    // 0.25 * 65536 = 0x4000, and the dispersion of 0.5 gives 0x8000.
    EXPECT_EQ(it.rootdelay, 0x4000u);
    EXPECT_EQ(it.rootdispersion, 0x8000u);
    EXPECT_EQ(it.reftime, (lfp{0xe8000000, 1}));
    EXPECT_EQ(it.org, (lfp{2, 3}));
    EXPECT_EQ(it.rec, (lfp{4, 5}));
    EXPECT_EQ(it.xmt, (lfp{6, 7}));
    // Newest first: stages 2, 1, 0, 7, 6, ...
    const int stages[] = {2, 1, 0, 7, 6, 5, 4, 3};
    for (int j = 0; j < NTP_SHIFT; ++j) {
        EXPECT_EQ(it.filtdelay[j], double_to_sfp(stages[j] / 8.0)) << j;
        EXPECT_EQ(it.filtoffset[j], lfp_from_double(-stages[j] / 4.0)) << j;
        // The order entries are translated from stage numbers into positions in the reported,
        // newest-first list. Stage j stands at (3 + 7 - j) % 8: stage 0 at 10 % 8 = 2, which
        // agrees with the table above, and stage 3 at 7.
        EXPECT_EQ(it.order[j], (3 + 7 - j) % 8) << j;
    }
    // 0.125 * 65536 = 0x2000.
    EXPECT_EQ(it.delay, 0x2000);
    EXPECT_EQ(it.estbdelay, 0x2000);
    EXPECT_EQ(it.offset, (lfp{1, 0x80000000}));
    // The square root of 0.25 is 0.5, hence 0x8000.
    EXPECT_EQ(it.dispersion, 0x8000u);
    // Taken from the jitter by the same rule: the square root of 0.0625 is 0.25, hence 0x4000.
    EXPECT_EQ(it.selectdisp, 0x4000u);
}

TEST_F(RequestTest, PeerInfoOfAnIPv6Association) {
    peer* p = client(v6("2001:db8::1"));
    ASSERT_NE(p, nullptr);
    // The IPv4 address is left unset, as is_ipv6 directs the lookup to addr6.
    peer_list_item q;
    q.is_ipv6 = 1;
    q.addr6 = octets6("2001:db8::1");
    q.port = 123;
    const auto r = ask(request_of<peer_list_item>(REQ_PEER_INFO, {q}));
    ASSERT_EQ(r.size(), 1u);
    const auto it = r[0].item_as<peer_info_item>(0);
    EXPECT_EQ(it.is_ipv6, 1u);
    EXPECT_EQ(it.srcadr6, octets6("2001:db8::1"));
    // The IPv4 field stays 0 when the IPv6 one is in use.
    EXPECT_EQ(it.srcadr, 0u);
    // The old form names IPv4 addresses only: the same item asks for 0.0.0.0.
    EXPECT_EQ(error_of(request(REQ_PEER_STATS, IMPL_OLD, 1, 8)), INFO_ERR_NODATA);
}

// The same request is sent in both forms. The items differ in size, but the fields checked here
// are present in both.
TEST_F(RequestTest, PeerStatsTakesEitherItemSize) {
    peer* p = client("192.0.2.1", FLAG_IBURST | FLAG_BURST);
    ASSERT_NE(p, nullptr);
    // Times are stored as absolute seconds and reported relative to the current time, which the
    // expected values put at 1000: 1000 - 990 = 10 since the last packet, 1000 - 900 = 100
    // reachable, and 1064 - 1000 = 64 until the next poll.
    p->timerec = 990;
    p->timereach = 900;
    p->nextdate = 1064;
    p->sent = 11;
    p->processed = 12;
    p->badauth = 13;
    p->bogusorg = 14;
    p->oldpkt = 15;
    p->seldisp = 16;
    p->selbroken = 17;
    // High enough for the short-list flag, which takes the place of the candidate flag.
    p->candidate = 6;
    const peer_list_item q{0xc0000201, 123};
    for (const uint8_t impl : {IMPL_OLD, IMPL_CURRENT}) {
        SCOPED_TRACE(int(impl));
        const auto r = ask(request_of<peer_list_item>(REQ_PEER_STATS, {q}, impl));
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].nitems(), 1u);
        // Old items are 80 octets long and current ones 120.
        EXPECT_EQ(r[0].itemsize(), impl == IMPL_OLD ? 80u : 120u);
        const auto it = r[0].item_as<peer_stats_item>(0);
        EXPECT_EQ(it.srcadr, 0xc0000201u);
        EXPECT_EQ(it.flags,
                  INFO_FLAG_CONFIG | INFO_FLAG_BURST | INFO_FLAG_SHORTLIST | INFO_FLAG_IBURST);
        EXPECT_EQ(it.timereceived, 10u);
        EXPECT_EQ(it.timetosend, 64u);
        EXPECT_EQ(it.timereachable, 100u);
        EXPECT_EQ(it.sent, 11u);
        EXPECT_EQ(it.processed, 12u);
        EXPECT_EQ(it.badauth, 13u);
        EXPECT_EQ(it.bogusorg, 14u);
        EXPECT_EQ(it.oldpkt, 15u);
        EXPECT_EQ(it.seldisp, 16u);
        EXPECT_EQ(it.selbroken, 17u);
        EXPECT_EQ(it.candidate, 6);
    }
}

// Sets each global behind the system item to a recognisable value and reads them all back through
// one reply, with an IPv6 association as system peer.
TEST_F(RequestTest, SystemInformation) {
    peer* p = client(v6("2001:db8::1"));
    ASSERT_NE(p, nullptr);
    sys_peer = p;
    sys_leap = LEAP_ADDSECOND;
    sys_stratum = 3;
    sys_precision = -22;
    sys_rootdelay = -0.5; // signed in this item
    sys_rootdisp = 0.25;
    std::memcpy(&sys_refid, "\x0a\x00\x00\x01", 4);
    sys_reftime = lfp{0xe8000000, 0x80000000};
    sys_poll = 10;
    sys_authenticate = 1;
    ntp_enable = 1;
    // Left off while the neighbouring switches are on, so its flag must be missing from the reply.
    kern_enable = 0;
    stats_control = 1;
    sys_bdelay = 0.004;
    sys_jitter = 0.001;
    sys_authdelay = 0.5;
    clock_stability = 0.5e-6;

    const auto cur = ask(request(REQ_SYS_INFO));
    ASSERT_EQ(cur.size(), 1u);
    ASSERT_EQ(cur[0].itemsize(), 80u);
    const auto it = cur[0].item_as<sys_info_item>(0);
    // The IPv4 field is 0 and is_ipv6 says that the address is in peer6.
    EXPECT_EQ(it.peer, 0u);
    EXPECT_EQ(it.is_ipv6, 1u);
    EXPECT_EQ(it.peer6, octets6("2001:db8::1"));
    EXPECT_EQ(it.peer_mode, MODE_CLIENT);
    EXPECT_EQ(it.leap, LEAP_ADDSECOND);
    EXPECT_EQ(it.stratum, 3);
    EXPECT_EQ(it.precision, -22);
    // -0.5 * 65536 = -0x8000; an unsigned field could not carry it.
    EXPECT_EQ(it.rootdelay, -0x8000);
    EXPECT_EQ(it.rootdispersion, 0x4000u);
    EXPECT_EQ(it.refid, 0x0a000001u);
    EXPECT_EQ(it.reftime, (lfp{0xe8000000, 0x80000000}));
    EXPECT_EQ(it.poll, 10u);
    EXPECT_EQ(it.flags, INFO_FLAG_AUTHENABLE | INFO_FLAG_NTP | INFO_FLAG_FILEGEN);
    // 0.004 has no exact 16.16 value, so the expected number comes from the same conversion
    // instead of a literal.
    EXPECT_EQ(it.bdelay, double_to_sfp(0.004));
    EXPECT_EQ(it.jitter, double_to_sfp(0.001));
    EXPECT_EQ(it.authdelay, (lfp{0, 0x80000000}));
    EXPECT_EQ(it.stability, 0x8000u); // 0.5 ppm

    // The old form has no place for an IPv6 system peer.
    const auto old = ask(request(REQ_SYS_INFO, IMPL_OLD));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].itemsize(), 56u);
    // Address 0 is all the old form can say here, although there is a system peer.
    EXPECT_EQ(old[0].item_as<sys_info_item>(0).peer, 0u);
    // The global is cleared so that it does not outlast the association.
    sys_peer = nullptr;
}

// Each counter item carries the seconds since its group was last reset, computed as the current
// time less the stored reset time. The groups get different reset times and counters, so that a
// value taken from the wrong group is seen.
TEST_F(RequestTest, CounterItems) {
    current_time = 5000;
    sys_stattime = 4000;
    sys_received = 21;
    sys_limitrejected = 22;
    io_timereset = 4500;
    packets_received = 23;
    handler_pkts = 24;
    peer_timereset = 4900;
    peer_allocations = 25;
    // Set by hand without real associations, since the item only copies the lengths of the hash
    // chains. They are put back to 0 at the end.
    peer_hash_count[3] = 300;
    peer_hash_count[4] = 7;
    timer_timereset = 4990;
    alarm_overflow = 2;
    timer_xmtcalls = 26;
    auth_timereset = 4999;
    last_offset = -0.5;
    drift_comp = 12.5e-6;
    tc_counter = 9;
    sys_epoch = 4000;
    numctlreq = 27;
    numasyncmsgs = 28;
    ctltimereset = 4000;

    // Returns the one reply to a request. It uses EXPECT because the ASSERT macros cannot be used
    // in a function that returns a value, and gives back an empty reply when there was none.
    const auto one = [&](uint8_t code) {
        const auto r = ask(request(code, IMPL_OLD));
        EXPECT_EQ(r.size(), 1u);
        EXPECT_EQ(r.empty() ? 0u : r[0].nitems(), 1u);
        return r.empty() ? privtest::reply{} : r[0];
    };
    const auto ss = one(REQ_SYS_STATS).item_as<sys_stats_item>(0);
    EXPECT_EQ(ss.timeup, 5000u);
    // 5000 - 4000 = 1000; the other reset times below follow in the same way.
    EXPECT_EQ(ss.timereset, 1000u);
    EXPECT_EQ(ss.received, 21u);
    EXPECT_EQ(ss.limitrejected, 22u);
    const auto io = one(REQ_IO_STATS).item_as<io_stats_item>(0);
    EXPECT_EQ(io.timereset, 500u);
    EXPECT_EQ(io.received, 23u);
    EXPECT_EQ(io.int_received, 24u);
    // The expected count is narrowed to 16 bits, the width of the field.
    EXPECT_EQ(io.totalrecvbufs, static_cast<uint16_t>(total_recvbuffs()));
    const auto mem = one(REQ_MEM_STATS).item_as<mem_stats_item>(0);
    EXPECT_EQ(mem.timereset, 100u);
    EXPECT_EQ(mem.allocations, 25u);
    EXPECT_EQ(mem.hashcount[3], 255); // a chain of 300 saturates
    EXPECT_EQ(mem.hashcount[4], 7);
    EXPECT_EQ(mem.totalpeermem, static_cast<uint16_t>(total_peer_structs));
    const auto loop = one(REQ_LOOP_INFO).item_as<loop_info_item>(0);
    // -1 + 0.5 = -0.5 as a signed 32.32 number.
    EXPECT_EQ(loop.last_offset, (lfp{0xffffffff, 0x80000000}));
    // The drift is kept as a plain fraction and reported in parts per million: 12.5e-6 * 1e6 =
    // 12.5. The scaling need not be exact, hence the tolerance.
    EXPECT_NEAR(lfp_to_double(loop.drift_comp), 12.5, 1e-6); // ppm
    EXPECT_EQ(loop.compliance, 9u);
    // Seconds since sys_epoch: 5000 - 4000.
    EXPECT_EQ(loop.watchdog_timer, 1000u);
    const auto tim = one(REQ_TIMER_STATS).item_as<timer_stats_item>(0);
    EXPECT_EQ(tim.timereset, 10u);
    // The number of alarms equals the seconds since the timer's reset, 5000 - 4990 = 10.
    EXPECT_EQ(tim.alarms, 10u);
    EXPECT_EQ(tim.overflows, 2u);
    EXPECT_EQ(tim.xmtcalls, 26u);
    const auto auth = one(REQ_AUTHINFO).item_as<auth_info_item>(0);
    EXPECT_EQ(auth.timereset, 1u);
    // Compared with the globals, because the number of keys and lookups depends on what was loaded
    // and sent before.
    EXPECT_EQ(auth.numkeys, authnumkeys);
    EXPECT_EQ(auth.keylookups, authkeylookups);
    const auto ctl = one(REQ_GET_CTLSTATS).item_as<ctl_stats_item>(0);
    EXPECT_EQ(ctl.ctltimereset, 1000u);
    EXPECT_EQ(ctl.numctlreq, 27u);
    EXPECT_EQ(ctl.numasyncmsgs, 28u);
    peer_hash_count[3] = 0;
    peer_hash_count[4] = 0;
}

// The reply lists the entries in the reverse of the server's list, IPv4 entries before IPv6 ones.
// The old form has the IPv4 part alone.
TEST_F(RequestTest, RestrictionsLastEntryFirst) {
    const auto add = [](const char* a, const char* m, uint16_t flags) {
        const sockaddr_u addr = testaddr::parse(a);
        const sockaddr_u mask = testaddr::parse(m);
        hack_restrict(RESTRICT_ADD_FLAGS, &addr, &mask, 0, flags, 0);
    };
    add("192.0.2.0", "255.255.255.0", RES_NOQUERY);
    add("192.0.2.7", "255.255.255.255", RES_NOMODIFY);
    add("2001:db8::", "ffff:ffff::", RES_KOD);

    // Inserting at the front while walking the server's list builds the reversed order that the
    // reply should have.
    std::vector<uint32_t> want4;
    for (const restrict_entry* r = restrictlist4; r != nullptr; r = r->link)
        want4.insert(want4.begin(), r->u.v4.addr);
    const auto old = ask(request(REQ_GET_RESTRICT, IMPL_OLD));
    ASSERT_EQ(old.size(), 1u);
    ASSERT_EQ(old[0].nitems(), want4.size());
    EXPECT_EQ(old[0].itemsize(), 16u);
    for (unsigned i = 0; i < want4.size(); ++i)
        EXPECT_EQ(old[0].item_as<restrict_list_item>(i).addr, want4[i]) << i;
    EXPECT_EQ(old[0].item_as<restrict_list_item>(0).addr, 0u); // the default entry last of all

    const auto cur = ask(request(REQ_GET_RESTRICT));
    ASSERT_EQ(cur.size(), 1u);
    // The two extra items are the IPv6 entry added above and the IPv6 default.
    ASSERT_EQ(cur[0].nitems(), want4.size() + 2); // and the IPv6 entry and default
    // The IPv6 part is reversed too, so its default comes first and the added network is the last
    // item of all.
    const auto last_v6 = cur[0].item_as<restrict_list_item>(cur[0].nitems() - 1);
    EXPECT_EQ(last_v6.is_ipv6, 1u);
    EXPECT_EQ(last_v6.addr6, octets6("2001:db8::"));
    EXPECT_EQ(last_v6.mask6, octets6("ffff:ffff::"));
    EXPECT_EQ(last_v6.flags, RES_KOD);
    bool seen = false;
    for (unsigned i = 0; i < want4.size(); ++i) {
        const auto it = cur[0].item_as<restrict_list_item>(i);
        if (it.addr != 0xc0000207u) continue;
        seen = true;
        EXPECT_EQ(it.mask, 0xffffffffu);
        EXPECT_EQ(it.flags, RES_NOMODIFY);
        EXPECT_EQ(it.is_ipv6, 0u);
    }
    EXPECT_TRUE(seen);
}

// The trap table is filled by hand instead of by requests, so that times and counters are known
// exactly.
TEST_F(RequestTest, TrapsInUse) {
    EXPECT_EQ(error_of(request(REQ_TRAPS)), INFO_ERR_NODATA);
    interface local = prototest::test_endpoint("192.0.2.100", 123);
    interface wild = prototest::test_endpoint("0.0.0.0", 123);
    any_interface = &wild;
    // Slots 0 and 2 are in use and slot 1 stays free, so the listing has to step over a gap.
    ctl_traps[0] = ctl_trap{};
    ctl_traps[0].tr_addr = testaddr::addr4("192.0.2.50", 18447);
    ctl_traps[0].tr_localaddr = &wild;
    // Reported as an age: with the current time at 1000, settime becomes 1000 - 900 = 100 and
    // origtime 1000 - 100 = 900.
    ctl_traps[0].tr_settime = 900;
    ctl_traps[0].tr_origtime = 100;
    ctl_traps[0].tr_resets = 3;
    ctl_traps[0].tr_sequence = 44;
    ctl_traps[0].tr_flags = TRAP_INUSE | TRAP_CONFIGURED;
    ctl_traps[2] = ctl_trap{};
    // An IPv6 receiver, which the old form leaves out; its reply therefore has one item.
    ctl_traps[2].tr_addr = v6("2001:db8::50", 2000);
    ctl_traps[2].tr_localaddr = &local;
    ctl_traps[2].tr_flags = TRAP_INUSE;
    num_ctl_traps = 2;

    const auto old = ask(request(REQ_TRAPS, IMPL_OLD));
    ASSERT_EQ(old.size(), 1u);
    ASSERT_EQ(old[0].nitems(), 1u);
    EXPECT_EQ(old[0].itemsize(), 28u);
    const auto t = old[0].item_as<trap_info_item>(0);
    EXPECT_EQ(t.local_address, 0u); // the wildcard endpoint
    EXPECT_EQ(t.trap_address, 0xc0000232u);
    EXPECT_EQ(t.trap_port, 18447);
    EXPECT_EQ(t.sequence, 44);
    EXPECT_EQ(t.settime, 100u);
    EXPECT_EQ(t.origtime, 900u);
    EXPECT_EQ(t.resets, 3u);
    EXPECT_EQ(t.flags, TRAP_INUSE | TRAP_CONFIGURED);

    const auto cur = ask(request(REQ_TRAPS));
    ASSERT_EQ(cur.size(), 1u);
    ASSERT_EQ(cur[0].nitems(), 2u);
    // Slot 2 becomes item 1, since unused slots take no place in the reply.
    const auto t6 = cur[0].item_as<trap_info_item>(1);
    EXPECT_EQ(t6.is_ipv6, 1u);
    EXPECT_EQ(t6.trap_address6, octets6("2001:db8::50"));
    EXPECT_EQ(t6.trap_port, 2000);

    // The slots point to endpoints that are local variables, so they are emptied before the test
    // returns.
    ctl_traps[0] = ctl_trap{};
    ctl_traps[2] = ctl_trap{};
    num_ctl_traps = 0;
    any_interface = nullptr;
}

// A kernel that answers every read with fixed values, or fails.
class kernel_clock final : public refusing_clock {
  public:
    // Makes reads fail; attempts to set something are refused by the base class whatever this
    // says.
    bool fail = false;
    // A fixed time, so nothing read from this clock depends on the real one.
    int clock_gettime(clockid_t, timespec* ts) override {
        *ts = timespec{1700000000, 0};
        return 0;
    }
    int ntp_adjtime(struct timex* tx) override {
        // A nonzero modes field means that the caller wants to change something. That goes to the
        // base class, which refuses and counts it.
        if (tx->modes != 0) return refusing_clock::ntp_adjtime(tx);
        if (fail) {
            // The caller logs the reason for the failure, so errno is set as a real call would set
            // it.
            errno = EPERM;
            return -1;
        }
        tx->offset = -5;
        tx->freq = 1 << 16;
        tx->status = 0x2001;
        tx->shift = 4;
        tx->stbcnt = 9;
        return 0;
    }
};

// Runs through three states: no kernel loop, a kernel that can be read but not set, and one whose
// reads fail too.
TEST_F(RequestTest, KernelInformation) {
    EXPECT_EQ(error_of(request(REQ_GET_KERNEL)), INFO_ERR_NODATA);
    kernel_clock k;
    set_clock_iface(&k);
    // A kernel that refuses the probe's setting (EPERM, as where the daemon
    // may not set the clock) still has its loop, and its state is read.
    {
        // A capture of its own, in its own scope, keeps the messages of the probe out of the log
        // examined later.
        LogCapture probe_log;
        start_kern_loop();
    }
    ASSERT_EQ(pll_control, 1);
    // The single attempt to set something is the probe itself.
    EXPECT_EQ(k.settime_calls, 1);
    auto r = ask(request(REQ_GET_KERNEL));
    ASSERT_EQ(r.size(), 1u);
    auto it = r[0].item_as<kernel_info_item>(0);
    EXPECT_EQ(it.offset, -5);
    EXPECT_EQ(it.freq, 1 << 16);
    EXPECT_EQ(it.status, 0x2001);
    EXPECT_EQ(it.shift, 4);
    EXPECT_EQ(it.stbcnt, 9);

    LogCapture log;
    // A failed read is still answered with an item, but its fields are 0 and the failure goes to
    // the log.
    k.fail = true;
    r = ask(request(REQ_GET_KERNEL));
    ASSERT_EQ(r.size(), 1u);
    it = r[0].item_as<kernel_info_item>(0);
    EXPECT_EQ(it.offset, 0);
    EXPECT_EQ(it.stbcnt, 0);
    EXPECT_TRUE(log.contains("get_kernel_info: ntp_adjtime() failed: "));
    // The kernel object is local to the test, so the usual clock is put back before it goes away.
    set_clock_iface(&clock);
    pll_control = 0;
    EXPECT_EQ(k.settime_calls, 1) << "the reads set nothing";
}

TEST_F(RequestTest, ClocksThatDoNotExist) {
    // A reference-clock address without a clock, and an address that is no
    // clock's: no data, for either request.
    ASSERT_NE(client("10.0.0.1"), nullptr);
    for (const uint8_t code : {REQ_GET_CLOCKINFO, REQ_GET_CLKBUGINFO}) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(error_of(request_of<clock_addr_item>(code, {clock_addr_item{0x7f7f1400}})),
                  INFO_ERR_NODATA);
        EXPECT_EQ(error_of(request_of<clock_addr_item>(code, {clock_addr_item{0x0a000001}})),
                  INFO_ERR_NODATA);
    }
}

// Sets values through the framework and reads them back through both clock requests, so the test
// covers the conversion from the framework's form to the items.
TEST_F(RequestTest, ClockRequestsShowTheClockAsTheFrameworkKeepsIt) {
    peer* p = client("127.127.1.0"); // the local clock
    ASSERT_NE(p, nullptr);
    clock_stat in{};
    // Only fields announced here are taken over from the block. One flag bit is announced, and
    // that same bit is set below.
    in.have_flags = HAVE_VAL1 | HAVE_VAL2 | HAVE_TIME1 | HAVE_FLAG3;
    in.fudgeval1 = 1;
    std::memcpy(&in.fudgeval2, "TEST", 4);
    in.fudgetime1 = 0.5;
    in.flags = CLK_FLAG3;
    // Input without an output block: the call only sets.
    refclock_control(&p->srcadr, &in, nullptr);

    auto r = ask(request_of<clock_addr_item>(REQ_GET_CLOCKINFO, {clock_addr_item{0x7f7f0100}}));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].nitems(), 1u);
    const auto it = r[0].item_as<clock_info_item>(0);
    EXPECT_EQ(it.clockadr, 0x7f7f0100u);
    // The clock type is the third octet of 127.127.1.0.
    EXPECT_EQ(it.type, 1);
    EXPECT_EQ(it.flags, CLK_FLAG3);
    EXPECT_EQ(it.fudgeval1, 1);
    EXPECT_EQ(it.fudgeval2, 0x54455354u); // "TEST", its characters in their order
    EXPECT_EQ(it.fudgetime1, (lfp{0, 0x80000000}));

    r = ask(request_of<clock_addr_item>(REQ_GET_CLKBUGINFO, {clock_addr_item{0x7f7f0100}}));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].nitems(), 1u);
    const auto bug = r[0].item_as<clock_bug_item>(0);
    EXPECT_EQ(bug.nvalues, 8);
    EXPECT_EQ(bug.ntimes, 0);
    EXPECT_EQ(bug.svalues, 0x3f);
    // The bits for the times are reported as they are, even though ntimes is 0.
    EXPECT_EQ(bug.stimes, 0xfffffffcu);
}

// Calls the conversion directly, since counts as large as these are easier to set in a block than
// to get from a clock. Counts beyond the 16 values and 32 times must be cut down before anything
// is copied.
TEST_F(RequestTest, ClockBugItemsKeepToTheirArrays) {
    clock_bug bug{};
    bug.nvalues = 200;
    bug.ntimes = 255;
    bug.svalues = 0xffff;
    bug.stimes = 0xfffffffc;
    // Entry i holds i + 1, so 0 can only mean an entry that was not filled.
    for (int i = 0; i < 16; ++i)
        bug.values[i] = static_cast<uint32_t>(i + 1);
    for (int i = 0; i < 32; ++i)
        bug.times[i] = lfp{static_cast<uint32_t>(i + 1), 0};
    auto it = clock_bug_item_of(0x7f7f1400, bug);
    EXPECT_EQ(it.clockadr, 0x7f7f1400u);
    EXPECT_EQ(it.nvalues, 16);
    EXPECT_EQ(it.ntimes, 32);
    EXPECT_EQ(it.svalues, 0xffff);
    EXPECT_EQ(it.stimes, 0xfffffffcu);
    EXPECT_EQ(it.values[15], 16u);
    EXPECT_EQ(it.times[31], (lfp{32, 0}));

    bug.nvalues = 3;
    bug.ntimes = 2;
    it = clock_bug_item_of(0x7f7f1400, bug);
    // The mask is cut to the values present: three values leave 0xffff & 0x7 = 0x7.
    EXPECT_EQ(it.svalues, 0x7);
    EXPECT_EQ(it.values[2], 3u);
    EXPECT_EQ(it.values[3], 0u); // the rest not filled
    EXPECT_EQ(it.times[1], (lfp{2, 0}));
    EXPECT_EQ(it.times[2], (lfp{}));
}

// Uses one IPv4 and one IPv6 endpoint with different features, and checks that the request is
// refused unless signed even though it only reads.
TEST_F(RequestTest, EndpointStatistics) {
    endpt* a = new_interface(nullptr);
    std::snprintf(a->name, sizeof a->name, "%s", "eth0");
    a->sin = testaddr::addr4("192.0.2.100", 123);
    a->bcast = testaddr::addr4("192.0.2.255", 123);
    a->mask = testaddr::addr4("255.255.255.0", 0);
    a->family = AF_INET;
    a->flags = EP_UP | EP_BROADCAST;
    a->received = 31;
    // With the current time at 1000 the reported uptime is 1000 - 400 = 600.
    a->starttime = 400;
    a->ifindex = 2;
    add_interface(a);
    endpt* b = new_interface(nullptr);
    // Fills the name to its last octet, to show that the item ends it with a NUL all the same.
    std::memset(b->name, 'x', sizeof b->name); // no terminating NUL of its own
    b->sin = v6("2001:db8::100");
    b->family = AF_INET6;
    b->flags = EP_UP;
    b->ignore_packets = 1;
    add_interface(b);

    const auto unsigned_req = ask(request(REQ_IF_STATS));
    ASSERT_EQ(unsigned_req.size(), 1u);
    EXPECT_EQ(unsigned_req[0].error(), INFO_ERR_FMT); // it must be authenticated

    const auto old = ask(signed_req(request(REQ_IF_STATS, IMPL_OLD)));
    ASSERT_EQ(old.size(), 1u);
    // The old form has no room for the IPv6 endpoint, so only eth0 is listed.
    ASSERT_EQ(old[0].nitems(), 1u);
    EXPECT_EQ(old[0].itemsize(), 48u);
    const auto o = old[0].item_as<if_stats_item>(0);
    // An IPv4 address occupies the first octets of the field in network order: 192 comes first and
    // 100 fourth.
    EXPECT_EQ(o.addr[0], 192);
    EXPECT_EQ(o.addr[3], 100);
    EXPECT_EQ(o.bcast[3], 255);
    EXPECT_EQ(o.mask[2], 255);
    EXPECT_EQ(o.peercnt, 0u); // beyond the old form

    const auto cur = ask(signed_req(request(REQ_IF_STATS)));
    ASSERT_EQ(cur.size(), 1u);
    ASSERT_EQ(cur[0].nitems(), 2u);
    EXPECT_EQ(cur[0].itemsize(), 136u);
    // The order of the two endpoints is not assumed; each item is told apart by its is_ipv6 field.
    for (unsigned i = 0; i < 2; ++i) {
        const auto it = cur[0].item_as<if_stats_item>(i);
        EXPECT_EQ(it.action, PRIV_IFS_EXISTS);
        if (it.is_ipv6 == 0) {
            EXPECT_STREQ(it.name.data(), "eth0");
            EXPECT_EQ(it.flags, EP_UP | EP_BROADCAST);
            EXPECT_EQ(it.received, 31u);
            EXPECT_EQ(it.uptime, 600u);
            EXPECT_EQ(it.scopeid, 2u);
            EXPECT_EQ(it.ifindex, 2u);
            EXPECT_EQ(it.family, AF_INET);
        } else {
            EXPECT_EQ(it.addr, octets6("2001:db8::100"));
            // The copied name is cut to 31 characters, which leaves the last octet for the NUL.
            EXPECT_EQ(std::string(it.name.data()), std::string(31, 'x'));
            EXPECT_EQ(it.ignore_packets, 1);
            EXPECT_EQ(it.family, AF_INET6);
        }
    }
}

} // namespace
