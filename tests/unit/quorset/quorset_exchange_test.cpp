// quorset's requests and replies: the octets it sends, every reason it
// drops a reply, and the sample arithmetic.
#include <openssl/obj_mac.h>

#include <cmath>

#include "quor/authkeys.h"
#include "quor/systime.h"
#include "quor/wire_bytes.h"
#include "quorset_test_support.h"

namespace {

using namespace quorset_test;
using quorset::opts;
using quorset::run;
using quorset::server_rec;

// Exercises one request and reply cycle after another without a network: transmit hands its packet
// to a capturing sender, reply_to builds the matching answer, and deliver passes it to the
// receiving code. The results are read from the server_rec, mainly its samples, trust bits and
// next event time, and from the run's count of complete servers. transmit has to come before
// reply_to, since an answer must echo the request's transmit time. Options, server list and tick
// counter are global, so a loop that resets them with init_quorset also installs the capturing
// sender again.
class Exchange : public QuorsetTest {};

TEST_F(Exchange, RequestOctets) {
    server_rec& s = add("127.0.0.2");
    opts.sys_version = 3;
    quorset::transmit(s);
    ASSERT_EQ(sent().size(), 1u);
    const std::vector<uint8_t>& o = sent()[0].octets;
    ASSERT_EQ(o.size(), 48u);
    // Leap 3, version 3 and mode 3 share the first octet, which makes 0xDB. Then follow stratum 0,
    // poll 3, precision 0xFA (-6 as a signed octet), and root delay and dispersion of 1 s each as
    // 0x00010000.
    const std::vector<uint8_t> head = {0xC0 + 3 * 8 + 3, 0, 3, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(o.begin(), o.begin() + 12), head);
    // The reference id and the reference, origin and receive times, octets 12 to 39, are all zero
    // in a request.
    EXPECT_EQ(std::vector<uint8_t>(o.begin() + 12, o.begin() + 40), std::vector<uint8_t>(28, 0));
    EXPECT_EQ(get_lfp(o, 40), s.xmt) << "the transmit time stamp is the new xmt";
    EXPECT_FALSE(lfp_is_zero(s.xmt));
    EXPECT_EQ(s.xmtcnt, 1);
    // The time-out is 10 ticks, counted from the moment of sending; a reply shortens it.
    EXPECT_EQ(s.event_time, current_time + 10);

    opts.sys_version = 12; // only the low 3 bits reach the packet
    quorset::transmit(s);
    // 12 is 1100 in binary, so its low three bits give version 4 and the rest does not spill into
    // the leap bits.
    EXPECT_EQ(sent()[1].octets[0], 0xC0 + 4 * 8 + 3);
}

TEST_F(Exchange, AuthenticatedRequestCarriesKeyAndMac) {
    init_auth();
    static const uint8_t secret[] = "quorset";
    // The size less one leaves the terminating null out of the key.
    MD5auth_setkey(7, NID_md5, secret, sizeof secret - 1);
    authtrust(7, 1);
    opts.sys_authenticate = 1;
    opts.sys_authkey = 7;
    // The delay is a binary fraction of a second: 0x80000000 / 2^32 = 0.5.
    opts.sys_authdelay = 0x80000000; // half a second
    server_rec& s = add("127.0.0.2");
    lfp before{};
    // Read before the request is sent, so time spent in between can only raise the difference
    // above 0.5 s and never bring it below.
    get_systime(&before);
    quorset::transmit(s);
    ASSERT_EQ(sent().size(), 1u);
    const std::vector<uint8_t>& o = sent()[0].octets;
    // The 48 octet header is followed by a key id of 4 octets and an MD5 digest of 16.
    ASSERT_EQ(o.size(), 48u + 4 + 16);
    EXPECT_EQ(get_be32(o, 48), 7u);
    EXPECT_TRUE(authdecrypt(7, o, 48, o.size() - 48));
    lfp ahead = s.xmt;
    lfp_sub(ahead, before);
    EXPECT_GE(lfp_to_double(ahead), 0.5) << "the delay is added to the transmit time";
    EXPECT_LT(lfp_to_double(ahead), 5.0);
    init_auth();
}

// A transmit that finds the previous request unanswered first stores a missing sample, which has
// delay 0. The first call has nothing to store, so four samples are reached only in the fifth
// call, which completes the server instead of sending. An event time of 0 means that nothing more
// is scheduled.
TEST_F(Exchange, ASilentServerCompletesWithMissingSamples) {
    opts.sys_samples = 4;
    server_rec& s = add("127.0.0.2");
    for (int i = 0; i < 4; ++i) {
        quorset::transmit(s);
        EXPECT_EQ(run.complete_servers, 0);
    }
    EXPECT_EQ(sent().size(), 4u);
    quorset::transmit(s); // after the fourth time-out: completion, no request
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(run.complete_servers, 1);
    EXPECT_EQ(s.event_time, 0u);
    EXPECT_EQ(s.filter_nextpt, 4);
    EXPECT_EQ(s.xmtcnt, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.filter_delay[i], 0);
}

// A reply stores its sample at once and moves the next request from the time-out to the next tick.
// The reply that brings the last sample wanted completes the server itself, without a further
// transmit.
TEST_F(Exchange, AnsweredServerTakesOneSamplePerReply) {
    opts.sys_samples = 2;
    server_rec& s = add("127.0.0.2");
    quorset::transmit(s);
    deliver(s.addr, reply_to(s, 0.25, 0.1));
    EXPECT_EQ(s.filter_nextpt, 1);
    EXPECT_EQ(s.event_time, current_time + 1) << "the next request at the next tick";
    EXPECT_NEAR(lfp_to_double(s.filter_offset[0]), 0.25, 1e-6);
    // 0.25 s in 16.16 form is 0.25 * 65536 = 16384.
    EXPECT_NEAR(s.filter_soffset[0], 16384, 1);
    // 0.1 s, plus 2^-20 s of precision (0) and 1679.
    EXPECT_NEAR(s.filter_delay[0], 6553 + 0 + 1679, 1);
    EXPECT_EQ(s.stratum, 2);
    // The server's org field takes the transmit time of the reply, not the origin time it echoes.
    EXPECT_EQ(s.org, reply_to(s, 0.25, 0.1).xmt);

    quorset::transmit(s);
    deliver(s.addr, reply_to(s, 0.25, 0.1));
    EXPECT_EQ(run.complete_servers, 1);
    EXPECT_EQ(s.event_time, 0u);
}

// Each case takes a good reply and spoils one thing in the packet, the source address or the
// length. A dropped reply must leave no trace: no sample, no trust bit, no stratum and no
// completion.
TEST_F(Exchange, DropsRepliesThatDoNotAnswer) {
    struct Case {
        const char* what;
        void (*spoil)(pkt&, sockaddr_u&, size_t&);
    };
    const Case cases[] = {
        {"short", [](pkt&, sockaddr_u&, size_t& len) { len = 47; }},
        {"empty", [](pkt&, sockaddr_u&, size_t& len) { len = 0; }},
        {"version 0",
         [](pkt& p, sockaddr_u&, size_t&) { p.leap_version_mode = PKT_LI_VN_MODE(0, 0, 4); }},
        {"version 5",
         [](pkt& p, sockaddr_u&, size_t&) { p.leap_version_mode = PKT_LI_VN_MODE(0, 5, 4); }},
        {"client mode",
         [](pkt& p, sockaddr_u&, size_t&) { p.leap_version_mode = PKT_LI_VN_MODE(0, 4, 3); }},
        {"broadcast mode",
         [](pkt& p, sockaddr_u&, size_t&) { p.leap_version_mode = PKT_LI_VN_MODE(0, 4, 5); }},
        {"stratum 16", [](pkt& p, sockaddr_u&, size_t&) { p.stratum = 16; }},
        {"stratum 200", [](pkt& p, sockaddr_u&, size_t&) { p.stratum = 200; }},
        {"unknown source", [](pkt&, sockaddr_u& a, size_t&) { a = v4("127.0.0.9"); }},
        {"port 1234", [](pkt&, sockaddr_u& a, size_t&) { a = v4("127.0.0.2", 1234); }},
        {"earlier origin", [](pkt& p, sockaddr_u&, size_t&) { p.org.fraction ^= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous case's server, and with it any state a reply might have left.
        quorset::init_quorset();
        quorset::packet_sender = capture_send;
        server_rec& s = add("127.0.0.2");
        quorset::transmit(s);
        pkt p = reply_to(s, 0.1, 0.01);
        sockaddr_u from = s.addr;
        size_t len = 48;
        c.spoil(p, from, len);
        uint8_t buf[48];
        // The packet is put into octets after the spoiling, so changes to its fields reach the
        // receiver. The length is passed separately, which lets it be shorter than what was built.
        pkt_build(p, buf);
        deliver(from, std::span<const uint8_t>(buf, len));
        EXPECT_EQ(s.filter_nextpt, 0);
        EXPECT_EQ(s.trust, 0);
        EXPECT_EQ(s.stratum, 0);
        EXPECT_EQ(run.complete_servers, 0);
    }
}

// Each of the four replies has a single defect, and the whole output is compared, so a drop must
// print its own reason and nothing else.
TEST_F(Exchange, TracesNameEachDrop) {
    debug = 1;
    server_rec& s = add("127.0.0.2");
    testing::internal::CaptureStdout();
    quorset::transmit(s);
    pkt p = reply_to(s, 0.1, 0.01);
    uint8_t buf[48];
    pkt_build(p, buf);
    deliver(s.addr, std::span<const uint8_t>(buf, 20));
    p.leap_version_mode = PKT_LI_VN_MODE(0, 4, 3);
    deliver(s.addr, p);
    // Built afresh to undo the wrong mode, so that only the port is wrong now.
    p = reply_to(s, 0.1, 0.01);
    deliver(v4("127.0.0.2", 1234), p);
    // The source is right again; only the echoed time differs from the one sent.
    p.org.seconds ^= 1;
    deliver(s.addr, p);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "transmit(127.0.0.2)\n"
                   "receive(127.0.0.2)\nreceive: packet length 20\n"
                   "receive(127.0.0.2)\nreceive: mode 3 stratum 2\n"
                   "receive(127.0.0.2)\nreceive: server not found\n"
                   "receive(127.0.0.2)\nreceive: pkt.org and peer.xmt differ\n");
}

TEST_F(Exchange, AnOlderRequestsReplyIsDropped) {
    server_rec& s = add("127.0.0.2");
    quorset::transmit(s);
    const pkt first = reply_to(s, 0.1, 0.01);
    // t4 belongs to the first reply and is kept, so that it can be put back when that reply is
    // delivered late.
    const lfp first_t4 = t4;
    // This stores the missing sample for the first request and gives s.xmt a new time, which the
    // first reply no longer matches.
    quorset::transmit(s); // the first went unanswered meanwhile
    t4 = first_t4;
    deliver(s.addr, first);
    EXPECT_EQ(s.filter_nextpt, 1) << "only the missing sample";
    EXPECT_EQ(s.filter_delay[0], 0);
}

// With two samples wanted, counting the copy would complete the server on a single answer.
TEST_F(Exchange, ADuplicateReplyIsNoSecondSample) {
    opts.sys_samples = 2;
    server_rec& s = add("127.0.0.2");
    quorset::transmit(s);
    const pkt p = reply_to(s, 0.1, 0.01);
    deliver(s.addr, p);
    deliver(s.addr, p);
    EXPECT_EQ(s.filter_nextpt, 1);
    EXPECT_EQ(run.complete_servers, 0) << "a copy must not complete the server";
}

TEST_F(Exchange, RateKissCompletesItsServerOnce) {
    server_rec& s = add("127.0.0.2");
    // A second server that is not yet complete keeps the run from being over after the kiss.
    add("127.0.0.3");
    quorset::transmit(s);
    pkt p = reply_to(s, 0.1, 0.01);
    // The kiss is recognised by three things together: leap not in sync, stratum 0 and the code
    // RATE.
    p.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOTINSYNC, 4, MODE_SERVER);
    p.stratum = 0;
    p.refid = refid_of_text("RATE");
    testing::internal::CaptureStderr();
    deliver(s.addr, p);
    // The kiss again: the server is already complete, and the count must stay at 1.
    deliver(s.addr, p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("127.0.0.2 rate limit response from server."), std::string::npos) << err;
    EXPECT_EQ(run.complete_servers, 1);
    EXPECT_EQ(s.event_time, 0u);
    EXPECT_EQ(s.filter_nextpt, 0) << "nothing is stored";

    // The same kiss code at another leap or stratum is no kiss.
    server_rec& t = *run.sys_servers[1];
    quorset::transmit(t);
    p = reply_to(t, 0.1, 0.01);
    p.refid = refid_of_text("RATE");
    deliver(t.addr, p);
    EXPECT_EQ(t.filter_nextpt, 1);
}

TEST_F(Exchange, ReplyWithoutReceiveTimeIsNoSample) {
    server_rec& s = add("127.0.0.2");
    quorset::transmit(s);
    // Moved on after the request, so the event time checked below is seen to be set by the reply:
    // 3 + 10, a full time-out and not the next tick.
    current_time = 3;
    pkt p = reply_to(s, 0.1, 0.01);
    p.rec = lfp{};
    deliver(s.addr, p);
    EXPECT_EQ(s.filter_nextpt, 0);
    EXPECT_EQ(s.event_time, 3u + 10);
    EXPECT_EQ(s.stratum, 2) << "the header values are still taken";

    p = reply_to(s, 0.1, 0.01);
    lfp_add(p.rec, secs(1)); // sent before it was received
    deliver(s.addr, p);
    EXPECT_EQ(s.filter_nextpt, 0);
}

// The delay stored is the measured delay, the precision 2^p and a pad of 1679, all in units of
// 1/65536 s. For 0.2 s and precision -6 that is 13107 + 1024 + 1679 = 15810. A delay of -0.05 s
// gives -3277 + 1679, which is below zero and makes a missing sample whose offset is 0 as well. A
// delay of -0.01 s gives -655 + 1679 = 1024, positive but under the floor, so 1311 is stored.
TEST_F(Exchange, SampleArithmetic) {
    struct Case {
        double offset, delay;
        int precision;
        sfp want_delay; // 16.16
        double want_offset;
    };
    const Case cases[] = {
        {0.5, 0.2, -20, 13107 + 0 + 1679, 0.5},
        {-2.0, 0.2, -6, 13107 + 1024 + 1679, -2.0}, // precision 2^-6 s = 1024
        {0.0, 0.0, -20, 1679, 0.0},                 // the pad alone
        {0.3, 0.0, -30, 1679, 0.3},
        {0.1, 0.005, -20, 327 + 1679, 0.1},
        {0.1, -0.05, -20, 0, 0.0},                      // no positive delay: a missing sample
        {0.1, -0.01, -20, 1311, 0.1},                   // raised to the floor
        {0.1, 0.01, 3, 655 + (65536 << 3) + 1679, 0.1}, // a coarse precision
        {0.1, 0.01, 100, INT32_MAX, 0.1},               // a hostile one, bounded
        {0.1, 0.01, -100, 655 + 1679, 0.1},
        {40000.0, 50000.0, -20, INT32_MAX, 40000.0}, // beyond 16.16: saturated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.delay << " " << c.precision);
        quorset::init_quorset();
        quorset::packet_sender = capture_send;
        server_rec& s = add("127.0.0.2");
        quorset::transmit(s);
        pkt p = reply_to(s, c.offset, c.delay);
        // The packet holds the precision as a signed octet; 100 and -100 both fit, so the receiver
        // sees them unchanged.
        p.precision = int8_t(c.precision);
        deliver(s.addr, p);
        ASSERT_EQ(s.filter_nextpt, 1);
        // One unit of tolerance covers the fraction lost in conversion, as with 0.2 * 65536 =
        // 13107.2.
        EXPECT_NEAR(double(s.filter_delay[0]), double(c.want_delay), 1.0);
        EXPECT_NEAR(lfp_to_double(s.filter_offset[0]), c.want_offset, 1e-6);
    }
}

// The short form is signed 16.16 and ends just below 32768 s, so 40000 s does not fit. The first
// request was answered, so the second transmit stores no missing sample and the second offset
// lands at index 1.
TEST_F(Exchange, OffsetBeyondSixteenBitsSaturatesItsShortForm) {
    server_rec& s = add("127.0.0.2");
    quorset::transmit(s);
    deliver(s.addr, reply_to(s, 40000.0, 0.01));
    EXPECT_EQ(s.filter_soffset[0], INT32_MAX) << "not wrapped to a negative offset";
    quorset::transmit(s);
    deliver(s.addr, reply_to(s, -40000.0, 0.01));
    EXPECT_EQ(s.filter_soffset[1], INT32_MIN);
}

// The trust field works as a shift register: each sample moves it left by one and puts 1 in the
// low bit if the reply was not authentic. Over the six cases it goes 0, 1, 3, 7, 15, 31.
TEST_F(Exchange, AuthenticationSetsTheTrustBits) {
    init_auth();
    static const uint8_t secret[] = "quorset";
    MD5auth_setkey(7, NID_md5, secret, sizeof secret - 1);
    // Key 8 has the same secret and is trusted as well, so a reply signed with it fails only
    // because the server was asked with key 7.
    MD5auth_setkey(8, NID_md5, secret, sizeof secret - 1);
    authtrust(7, 1);
    authtrust(8, 1);
    opts.sys_authenticate = 1;
    opts.sys_authkey = 7;
    // More than the six cases need, so the server does not complete during the loop.
    opts.sys_samples = 8;
    server_rec& s = add("127.0.0.2");
    struct Case {
        const char* what;
        keyid_t key;    // 0: no MAC
        bool forge;     // flip a digest bit
        size_t cut = 0; // octets taken off the end
        uint8_t want_bit;
    };
    // The MAC is 20 octets long: cutting 16 leaves just the key id, cutting 17 leaves three
    // octets.
    const Case cases[] = {
        {"good MAC", 7, false, 0, 0},      {"no MAC", 0, false, 0, 1},
        {"forged MAC", 7, true, 0, 1},     {"other key", 8, false, 0, 1},
        {"key id alone", 7, false, 16, 1}, {"three octets", 7, false, 17, 1},
    };
    uint8_t want_trust = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quorset::transmit(s);
        const pkt p = reply_to(s, 0.1, 0.01);
        uint8_t buf[LEN_PKT_MAC] = {};
        pkt_build(p, buf);
        size_t len = 48;
        // authencrypt writes the MAC behind the 48 octets and returns its length, which makes len
        // the full packet size.
        if (c.key != 0) len += authencrypt(c.key, std::span<uint8_t>(buf), 48);
        // The last octet belongs to the digest, so the header and the key id stay intact.
        if (c.forge) buf[len - 1] ^= 1;
        len -= c.cut;
        deliver(s.addr, std::span<const uint8_t>(buf, len));
        want_trust = uint8_t(want_trust << 1 | c.want_bit);
        EXPECT_EQ(s.trust, want_trust);
    }
    EXPECT_EQ(s.filter_nextpt, 6) << "unauthentic replies are still samples";
    init_auth();
}

// The group's request goes out once, and a reply is matched to it by the echoed time and not by
// its source address. Each new source becomes a server of its own with its own request, and the
// first one also completes the group.
TEST_F(Exchange, MulticastMembersBecomeServers) {
    opts.sys_samples = 2;
    server_rec& group = add("224.0.1.1");
    quorset::transmit(group);
    // Kept to show at the end that the group sent no second request; all the replies below echo
    // this time.
    const lfp asked = group.xmt;
    pkt p = reply_to(group, 0.1, 0.01);

    // A stranger's reply to something else is no member.
    pkt other = p;
    other.org.fraction ^= 1;
    deliver(v4("127.0.0.5"), other);
    EXPECT_EQ(run.sys_numservers, 1);

    deliver(v4("127.0.0.5"), p);
    ASSERT_EQ(run.sys_numservers, 2);
    EXPECT_EQ(group.event_time, 0u) << "the group is complete";
    EXPECT_EQ(run.complete_servers, 1);
    // The list holds pointers, so the reference to the group stays good while members are added.
    server_rec& member = *run.sys_servers[1];
    const sockaddr_u stranger = v4("127.0.0.5");
    EXPECT_TRUE(sockaddr_eq(&member.addr, &stranger));
    EXPECT_EQ(member.xmtcnt, 1) << "asked at once";
    EXPECT_EQ(member.filter_nextpt, 0) << "the member's first reply is no sample";
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_TRUE(sockaddr_eq(&sent()[1].dest, &member.addr));

    // More members of the same request, up to the bound.
    for (int i = 0; i < 20; ++i) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "127.0.1.%d", i + 1);
        deliver(v4(addr), p);
    }
    EXPECT_EQ(run.sys_numservers, 1 + quorset::MAX_MCAST_MEMBERS);
    EXPECT_EQ(group.xmt, asked);
    EXPECT_EQ(run.complete_servers, 1);
}

TEST_F(Exchange, NoMembersOnceTheRunIsOver) {
    server_rec& group = add("224.0.1.1");
    quorset::transmit(group);
    const pkt p = reply_to(group, 0.1, 0.01);
    // Completing the only server ends the run; the reply still echoes the right time but must not
    // add a member that would be asked again.
    quorset::complete_server(group);
    deliver(v4("127.0.0.5"), p);
    EXPECT_EQ(run.sys_numservers, 1);
}

// Each added server gets its first turn one tick after the one before, so requests to several
// servers do not leave together. timer advances the tick count by one per call: the eight calls in
// the loop reach tick 10, and the next is 1 + 10 = 11.
TEST_F(Exchange, TimerSendsEachServerInItsTurn) {
    add("127.0.0.2");
    add("127.0.0.3");
    current_time = 0;
    quorset::timer();
    ASSERT_EQ(sent().size(), 1u) << "the first server at tick 1";
    EXPECT_TRUE(sockaddr_eq(&sent()[0].dest, &run.sys_servers[0]->addr));
    quorset::timer();
    ASSERT_EQ(sent().size(), 2u) << "the second at tick 2";
    EXPECT_TRUE(sockaddr_eq(&sent()[1].dest, &run.sys_servers[1]->addr));
    for (int i = 0; i < 8; ++i)
        quorset::timer();
    EXPECT_EQ(sent().size(), 2u) << "nothing before the time-out";
    quorset::timer();
    EXPECT_EQ(sent().size(), 3u) << "tick 11: the first again";
}

// Driven by the alarm: an answered request is followed at the next tick,
// an unanswered one after the time-out (10 ticks); the server completes
// with its fourth sample, or at the turn after its last time-out.
TEST_F(Exchange, AnsweredRequestsLeaveAtTheNextTick) {
    // In "one lost" the request at tick 2 gets no answer and the next leaves at 12; that one is
    // answered, so the last leaves at 13 and its reply completes the server.
    struct Case {
        const char* what;
        std::vector<bool> answers; // per request: answered or not
        std::vector<unsigned long> want_ticks;
        unsigned long want_complete;
        int want_missing;
    };
    const Case cases[] = {
        {"all answered", {true, true, true, true}, {1, 2, 3, 4}, 4, 0},
        {"silent", {false, false, false, false}, {1, 11, 21, 31}, 41, 4},
        {"silent after two", {true, true, false, false}, {1, 2, 3, 13}, 23, 2},
        {"one lost", {true, false, true, true}, {1, 2, 12, 13}, 13, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quorset::init_quorset();
        quorset::packet_sender = capture_send;
        // The captured packets belong to the test support and are emptied separately from
        // quorset's own state.
        sent().clear();
        current_time = 0;
        opts.sys_samples = 4;
        server_rec& s = add("127.0.0.2");
        std::vector<unsigned long> ticks;
        unsigned long complete_at = 0;
        // The bound ends the loop if a server never completes; the slowest case needs 41 ticks.
        while (complete_at == 0 && current_time < 100) {
            const size_t before = sent().size();
            quorset::timer();
            if (sent().size() > before) {
                ticks.push_back(current_time);
                // The newest entry in ticks is the request just sent, so its index picks the
                // matching answer. Delivering within the same tick lets the next request leave one
                // tick later.
                if (c.answers[ticks.size() - 1]) deliver(s.addr, reply_to(s, 0.1, 0.01));
            }
            if (run.complete_servers == 1) complete_at = current_time;
        }
        EXPECT_EQ(ticks, c.want_ticks);
        EXPECT_EQ(complete_at, c.want_complete);
        EXPECT_EQ(s.filter_nextpt, 4);
        int missing = 0;
        // A zero delay marks a missing sample; an answered request stores about 655 + 1679 here
        // and cannot be taken for one.
        for (int i = 0; i < 4; ++i)
            missing += s.filter_delay[i] == 0;
        EXPECT_EQ(missing, c.want_missing);
    }
}

} // namespace
