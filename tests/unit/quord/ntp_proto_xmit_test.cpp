// Transmission and poll control: association packets checked octet by
// octet (header, basic and interleaved time stamps, MAC), replies without
// an association (server, crypto-NAK, rate Kiss-o'-Death), the poll
// decisions of transmit, poll_update's schedule and peer_clear's restart.
#include "ntp_proto_xmit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "autokey.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_restrict.h"
#include "ntp_timer.h"
#include "proto_test_support.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quord.h"
#include "refusing_clock.h"

namespace {

using namespace prototest;

constexpr uint32_t kNow = 4008988800U; // NTP seconds of the clock at the start
constexpr keyid_t kKey = 7;
constexpr lfp kRecvTime{kNow - 1, 0x40000000};
constexpr lfp kClientXmt{kNow - 2, 0x12345678};

// Pool lookups asked for; each is refused, as by a resolver that cannot
// queue, so no worker is started.
std::vector<std::string> lookups;
int refuse_lookup(const char* node, const char* service, const addrinfo* /*hints*/, int /*retry*/,
                  void (* /*callback*/)(int, int, void*, const char*, const char*, const addrinfo*,
                                        const addrinfo*),
                  void* /*context*/) {
    lookups.push_back(std::string(node) + "/" + service);
    errno = EFAULT;
    return -1;
}

uint32_t text_id(const char* s) {
    uint32_t id;
    std::memcpy(&id, s, 4);
    return id;
}

// Death tests read standard error: the dying child logs there.
void log_to_stderr() {
    syslogit = 0;
    syslog_file = stderr;
}

class Xmit : public ::testing::Test {
  protected:
    ticking_clock clk{int64_t(kNow - JAN_1970)};
    clock_iface* previous = nullptr;
    pool_lookup saved_lookup = nullptr;
    interface ep {};
    recvbuf rb{};

    void SetUp() override {
        previous = set_clock_iface(&clk);
        init_systime();
        set_sys_fuzz(0);
        init_endpoints();
        init_peer();
        init_restrict();
        init_auth();
        trust_md5_key(kKey, "transmit-secret");
        sent.clear();
        proto_sendpkt = catch_send;
        saved_lookup = proto_getaddrinfo;
        proto_getaddrinfo = refuse_lookup;
        lookups.clear();
        ep = test_endpoint("127.0.0.1", 123);
        current_time = 1000;
        debug = 0;
        initializing = 0;
        mode_quorset = 0;
        sys_leap = 0;
        sys_stratum = 2;
        sys_precision = -20;
        sys_refid = text_id("GPS\0");
        sys_rootdelay = 0.5;
        sys_rootdisp = 0.25;
        sys_reftime = lfp{kNow - 100, 0x80000000};
        sys_survivors = 0;
    }
    void TearDown() override {
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_endpoints();
        init_restrict();
        proto_sendpkt = sendpkt;
        proto_getaddrinfo = saved_lookup;
        sys_leap = 3;
        sys_stratum = 16;
        sys_refid = 0;
        sys_rootdelay = sys_rootdisp = 0;
        sys_reftime = lfp{};
        set_clock_iface(previous);
    }

    peer* client_of(const char* server, uint32_t flags = 0, keyid_t key = 0,
                    uint8_t hmode = MODE_CLIENT, uint8_t cast = MDF_UCAST) {
        const sockaddr_u a = testaddr::addr4(server, 123);
        return newpeer(&a, nullptr, &ep, hmode, 4, 6, 10, flags, cast, 0, key, nullptr);
    }

    // A received request in rb, as reception hands it to fast_xmit.
    void request(std::vector<uint8_t> data) {
        rb = recvbuf{};
        rb.recv_srcadr = testaddr::addr4("127.0.0.2", 40000);
        rb.dstadr = &ep;
        rb.recv_time = kRecvTime;
        rb.recv_length = static_cast<int>(data.size());
        std::memcpy(rb.recv_buffer, data.data(), data.size());
    }
};

std::vector<uint8_t> client_request(uint8_t version, uint8_t ppoll) {
    std::vector<uint8_t> b(48, 0);
    b[0] = PKT_LI_VN_MODE(0, version, MODE_CLIENT);
    b[1] = 0;
    b[2] = ppoll;
    b[3] = 0xe9;
    b[4] = 0x00, b[5] = 0x01, b[6] = 0x02, b[7] = 0x03;   // root delay
    b[8] = 0x00, b[9] = 0x04, b[10] = 0x05, b[11] = 0x06; // root dispersion
    put_lfp(b, 16, lfp{kNow - 5000, 1});                  // reference time
    put_lfp(b, 40, kClientXmt);
    return b;
}

// ---- peer_xmit ----

TEST_F(Xmit, ClientPacketOctetByOctet) {
    peer* p = client_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    p->rec = lfp{kNow - 10, 0x11111111};
    p->dst = lfp{kNow - 9, 0x22222222};
    const int headway = p->headway;
    peer_xmit(p);
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& b = sent[0].data;
    ASSERT_EQ(b.size(), 48U);
    EXPECT_EQ(b[0], 0x23);                  // leap 0, version 4, mode 3
    EXPECT_EQ(b[1], 2);                     // stratum
    EXPECT_EQ(b[2], p->hpoll);              // poll
    EXPECT_EQ(b[3], 0xec);                  // precision -20
    EXPECT_EQ(get_be32(b, 4), 0x00008000U); // 0.5 s
    EXPECT_EQ(get_be32(b, 8), 0x00004000U); // 0.25 s
    EXPECT_EQ(std::memcmp(&b[12], "GPS\0", 4), 0);
    EXPECT_TRUE(get_lfp(b, 16) == sys_reftime);
    EXPECT_TRUE(get_lfp(b, 24) == p->rec);  // origin: the peer's last transmit time
    EXPECT_TRUE(get_lfp(b, 32) == p->dst);  // receive: when that arrived
    EXPECT_TRUE(get_lfp(b, 40) == p->aorg); // basic mode keeps what it sent
    EXPECT_EQ(get_lfp(b, 40).seconds, kNow);
    EXPECT_TRUE(sockaddr_eq(&sent[0].dest, &p->srcadr));
    EXPECT_EQ(sent[0].ep, &ep);
    EXPECT_EQ(sent[0].ttl, 0);
    EXPECT_EQ(p->sent, 1U);
    EXPECT_EQ(p->headway, headway + (1 << p->minpoll) - 2);
    EXPECT_GT(p->xleave, 0.0); // the time the send took
}

TEST_F(Xmit, UnsynchronizedStratumGoesOutAsZero) {
    sys_leap = 3;
    sys_stratum = 16;
    sys_rootdelay = -1.0; // a signed field
    peer* p = client_of("127.0.0.2");
    peer_xmit(p);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].data[0], 0xe3);
    EXPECT_EQ(sent[0].data[1], 0);
    EXPECT_EQ(get_be32(sent[0].data, 4), 0xffff0000U);
}

// Root delay (signed) and root dispersion (unsigned) go out as 16.16
// fixed point, truncated; values beyond a field's range give its end.
TEST_F(Xmit, RootDelayAndDispersionFields) {
    struct Case {
        double rootdelay, rootdisp;
        uint32_t delay_field, disp_field;
    } const cases[] = {
        {0.5, 0.25, 0x00008000U, 0x00004000U},
        {-1.0, 0.0, 0xffff0000U, 0},
        {1.0 / 65536 * 1.5, 1.0 / 65536 * 1.5, 1, 1},
        {32767.99999, 65535.99999, 0x7fffffffU, 0xffffffffU},
        {1e12, 1e12, 0x7fffffffU, 0xffffffffU},
        {-1e12, -5.0, 0x80000000U, 0},
    };
    peer* p = client_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rootdelay);
        sent.clear();
        sys_rootdelay = c.rootdelay;
        sys_rootdisp = c.rootdisp;
        peer_xmit(p);
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(get_be32(sent[0].data, 4), c.delay_field);
        EXPECT_EQ(get_be32(sent[0].data, 8), c.disp_field);
    }
}

TEST_F(Xmit, NothingWithoutEndpoint) {
    peer* p = client_of("127.0.0.2");
    set_peerdstadr(p, nullptr);
    peer_xmit(p);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(p->sent, 0U);
}

TEST_F(Xmit, MacTrailer) {
    peer* p = client_of("127.0.0.2", 0, kKey);
    ASSERT_EQ(p->keyid, kKey);
    peer_xmit(p);
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& b = sent[0].data;
    ASSERT_EQ(b.size(), 48U + 4 + 16);
    EXPECT_EQ(get_be32(b, 48), kKey);
    EXPECT_TRUE(authdecrypt(kKey, b, 48, b.size() - 48));
    std::vector<uint8_t> forged = b;
    forged[41] ^= 1;
    EXPECT_FALSE(authdecrypt(kKey, forged, 48, forged.size() - 48));
}

TEST_F(Xmit, UnusableKeySendsNothing) {
    struct row {
        const char* name;
        keyid_t key;
        bool trusted;
    };
    const row rows[] = {{"unknown key", 99, false}, {"untrusted key", kKey, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        authtrust(kKey, r.trusted ? 1 : 0);
        peer* p = client_of("127.0.0.2", 0, r.key);
        ASSERT_NE(p, nullptr);
        peer_xmit(p);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(p->badauth, 1U);
        EXPECT_TRUE(p->flash & PKT_TEST_AUTH);
        unpeer(p);
    }
}

// Interleaved symmetric mode sends the precise transmit time of the
// previous packet, taken after it was sent, alternating the two slots.
TEST_F(Xmit, InterleavedSymmetricTimeStamps) {
    peer* p = client_of("127.0.0.2", FLAG_XLEAVE, 0, MODE_ACTIVE);
    ASSERT_EQ(p->flip, 1);
    p->borg = lfp{kNow - 3, 5};
    peer_xmit(p);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_TRUE(get_lfp(sent[0].data, 40) == (lfp{kNow - 3, 5}));
    EXPECT_EQ(p->flip, -1);
    const lfp first_after = p->aorg; // T' of the first packet
    EXPECT_EQ(first_after.seconds, kNow);

    peer_xmit(p);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_TRUE(get_lfp(sent[1].data, 40) == first_after);
    EXPECT_EQ(p->flip, 1);
    EXPECT_FALSE(p->borg == first_after); // the second packet's T'
    EXPECT_EQ(sent[1].data[0] & 7, MODE_ACTIVE);
}

TEST_F(Xmit, InterleavedBroadcastTimeStamps) {
    peer* p = client_of("127.0.0.2", FLAG_XLEAVE, 0, MODE_BROADCAST, MDF_BCAST);
    set_peerdstadr(p, &ep);
    ASSERT_EQ(p->flip, 1);
    p->borg = lfp{kNow - 3, 5};
    peer_xmit(p);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_TRUE(get_lfp(sent[0].data, 24) == (lfp{kNow - 3, 5})); // origin: the previous one
    EXPECT_EQ(get_lfp(sent[0].data, 40).seconds, kNow);           // transmit: now
}

// ---- fast_xmit ----

TEST_F(Xmit, ServerReplyEchoesOrigin) {
    struct row {
        uint8_t version;
        uint8_t ppoll;
        uint8_t want_ppoll;
    };
    const row rows[] = {{4, 6, 6}, {3, 10, 10}, {4, 0, ntp_minpoll}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.version) * 100 + r.ppoll);
        sent.clear();
        request(client_request(r.version, r.ppoll));
        fast_xmit(&rb, MODE_SERVER, 0, 0);
        ASSERT_EQ(sent.size(), 1U);
        const std::vector<uint8_t>& b = sent[0].data;
        ASSERT_EQ(b.size(), 48U);
        EXPECT_EQ(b[0], PKT_LI_VN_MODE(0, r.version, MODE_SERVER));
        EXPECT_EQ(b[1], 2);
        EXPECT_EQ(b[2], r.want_ppoll);
        EXPECT_EQ(b[3], 0xec);
        EXPECT_EQ(get_be32(b, 4), 0x00008000U);
        EXPECT_EQ(std::memcmp(&b[12], "GPS\0", 4), 0);
        EXPECT_TRUE(get_lfp(b, 16) == sys_reftime);
        EXPECT_TRUE(get_lfp(b, 24) == kClientXmt);
        EXPECT_TRUE(get_lfp(b, 32) == kRecvTime);
        EXPECT_EQ(get_lfp(b, 40).seconds, kNow);
        EXPECT_TRUE(sockaddr_eq(&sent[0].dest, &rb.recv_srcadr));
        EXPECT_EQ(sent[0].ep, &ep);
    }
}

TEST_F(Xmit, RateKissOfDeath) {
    const unsigned long kod_before = sys_kodsent;
    const std::vector<uint8_t> req = client_request(4, 8);
    request(req);
    fast_xmit(&rb, MODE_SERVER, 0, RES_KOD);
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& b = sent[0].data;
    ASSERT_EQ(b.size(), 48U);
    EXPECT_EQ(b[0], PKT_LI_VN_MODE(3, 4, MODE_SERVER));
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 8);
    EXPECT_EQ(std::memcmp(&b[3], &req[3], 9), 0); // precision, root delay and dispersion
    EXPECT_EQ(std::memcmp(&b[12], "RATE", 4), 0);
    EXPECT_EQ(std::memcmp(&b[16], &req[16], 8), 0); // reference time
    for (std::size_t off : {24U, 32U, 40U})
        EXPECT_TRUE(get_lfp(b, off) == kClientXmt) << off;
    EXPECT_EQ(sys_kodsent, kod_before + 1);
}

TEST_F(Xmit, CryptoNakAndMacReplies) {
    struct row {
        const char* name;
        keyid_t key;
        std::size_t len;
    };
    const row rows[] = {{"crypto-NAK", 0, 52}, {"MAC", kKey, 68}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sent.clear();
        std::vector<uint8_t> req = client_request(4, 6);
        req.resize(r.key == 0 ? 52 : 68, 0);
        request(req);
        fast_xmit(&rb, MODE_SERVER, r.key, 0);
        ASSERT_EQ(sent.size(), 1U);
        const std::vector<uint8_t>& b = sent[0].data;
        ASSERT_EQ(b.size(), r.len);
        EXPECT_EQ(get_be32(b, 48), r.key);
        if (r.key != 0) {
            EXPECT_TRUE(authdecrypt(r.key, b, 48, b.size() - 48));
        }
        EXPECT_TRUE(get_lfp(b, 24) == kClientXmt);
    }
}

// ---- transmit ----

TEST_F(Xmit, UnreachableOnceAtTheEighthSilentPoll) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG | FLAG_IBURST);
    p->reach = 0x01;
    p->retry = 0;
    for (int poll = 1; poll <= 8; ++poll) {
        p->retry = 0;
        transmit(p);
        SCOPED_TRACE(poll);
        EXPECT_EQ(p->reach, static_cast<uint8_t>(0x01 << poll));
        if (poll == 8) {
            EXPECT_EQ(p->retry, NTP_RETRY - 1); // armed, and this poll used one
        }
    }
    EXPECT_EQ(sent.size(), 8U);
}

TEST_F(Xmit, TimeoutAfterTenSilentPolls) {
    struct row {
        const char* name;
        uint32_t flags;
        bool removed;
    };
    const row rows[] = {{"ephemeral is removed", 0, true},
                        {"configured polls slower", FLAG_CONFIG, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        peer* p = client_of("127.0.0.3", r.flags);
        ASSERT_NE(p, nullptr);
        const associd_t id = p->associd;
        p->unreach = NTP_UNREACH - 1;
        p->hpoll = 7;
        transmit(p);
        if (r.removed) {
            EXPECT_EQ(findpeerbyassoc(id), nullptr);
        } else {
            ASSERT_EQ(findpeerbyassoc(id), p);
            EXPECT_EQ(p->hpoll, 8);
            unpeer(p);
        }
    }
}

// A preemptible association that times out while still answering now and
// then is removed only when there are more associations than maxclock and
// it scores lowest of the preemptible ones (ties count as lowest);
// otherwise it polls one step slower. Score: one point for each peer test
// passed, one for a committed status of outlyer or better, one for any
// status but backup.
TEST_F(Xmit, TimedOutPreemptibleGoesOnlyWhenLowestAndCrowded) {
    struct Score {
        uint32_t flash;
        uint8_t candidate;
    };
    const Score worst{0x1e00, SEL_REJECT}; // 1 point
    const Score best{0, SEL_CANDIDATE};    // 6 points
    struct Case {
        const char* what;
        int maxclock;
        Score own, others;
        bool removed;
    } const cases[] = {
        {"lowest, crowded", 2, worst, best, true},
        {"tied lowest, crowded", 2, worst, worst, true},
        {"lowest, room for all", 3, worst, best, false},
        {"not the lowest", 2, best, worst, false},
    };
    const int saved_maxclock = sys_maxclock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (peer_list != nullptr)
            unpeer(peer_list);
        sys_maxclock = c.maxclock;
        peer* q = client_of("127.0.0.4", FLAG_PREEMPT);
        peer* r = client_of("127.0.0.5", FLAG_PREEMPT);
        peer* p = client_of("127.0.0.3", FLAG_PREEMPT);
        ASSERT_TRUE(p != nullptr && q != nullptr && r != nullptr);
        for (peer* o : {q, r}) {
            o->flash = c.others.flash;
            o->candidate = c.others.candidate;
        }
        p->flash = c.own.flash;
        p->candidate = c.own.candidate;
        p->reach = 0x01; // still answering: no selection runs on this poll
        p->unreach = NTP_UNREACH - 1;
        const associd_t id = p->associd;
        transmit(p);
        if (c.removed) {
            EXPECT_EQ(findpeerbyassoc(id), nullptr);
            EXPECT_EQ(peer_associations, 2);
        } else {
            ASSERT_EQ(findpeerbyassoc(id), p);
            EXPECT_EQ(p->unreach, NTP_UNREACH);
            // A reachable poll uses the system poll, one step up.
            EXPECT_EQ(p->hpoll, std::clamp(sys_poll + 1, int{p->minpoll}, int{p->maxpoll}));
        }
    }
    sys_maxclock = saved_maxclock;
}

TEST_F(Xmit, BurstPacketsAndReachablePoll) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG);
    p->burst_left = 2;
    p->reach = 0x01;
    transmit(p);
    EXPECT_EQ(p->burst_left, 1);
    EXPECT_EQ(p->reach, 0x01); // a burst packet is not a poll
    EXPECT_EQ(sent.size(), 1U);
    EXPECT_LE(p->nextdate, current_time + static_cast<unsigned long>(ntp_minpkt) + 64);
}

TEST_F(Xmit, BroadcastServerSilentWhileUnsynchronized) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG, 0, MODE_BROADCAST, MDF_BCAST);
    set_peerdstadr(p, &ep);
    sys_leap = 3;
    transmit(p);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(p->outdate, current_time);
    sys_leap = 0;
    transmit(p);
    EXPECT_EQ(sent.size(), 1U);
}

TEST_F(Xmit, BroadcastClientSendsNothing) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG, 0, MODE_BCLIENT, MDF_BCLNT);
    p->reach = 1;
    transmit(p);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Xmit, PoolSolicitsOnlyWhileServersAreWanted) {
    peer* pool = client_of("127.0.0.9", FLAG_CONFIG, 0, MODE_CLIENT, MDF_POOL);
    const int saved = peer_associations;
    struct row {
        int associations;
        bool lookup;
    };
    const row rows[] = {{2 * sys_maxclock + 1, false}, {2 * sys_maxclock, true}, {1, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.associations);
        LogCapture log;
        peer_associations = r.associations;
        sys_survivors = 0;
        lookups.clear();
        transmit(pool);
        // The refused lookup shows it was tried.
        EXPECT_EQ(lookups.size(), r.lookup ? 1U : 0U);
        EXPECT_EQ(log.contains("unable to start pool DNS"), r.lookup);
    }
    peer_associations = saved;
}

TEST_F(Xmit, PoolSolicitationAfterLookup) {
    peer* pool = client_of("127.0.0.9", FLAG_CONFIG, 0, MODE_CLIENT, MDF_POOL);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.5", "123", &hints, &res), 0);
    LogCapture log;
    pool_name_resolved(0, 0, reinterpret_cast<void*>(uintptr_t(pool->associd)), "pool.test", "ntp",
                       &hints, res);
    freeaddrinfo(res); // the pool keeps its own copy
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& b = sent[0].data;
    ASSERT_EQ(b.size(), 48U);
    EXPECT_EQ(b[0] & 7, MODE_CLIENT);
    EXPECT_TRUE(get_lfp(b, 40) == pool->aorg);
    const sockaddr_u server = testaddr::addr4("127.0.0.5", 123);
    EXPECT_TRUE(sockaddr_eq(&sent[0].dest, &server));
    EXPECT_TRUE(log.contains("Soliciting pool server 127.0.0.5"));
    EXPECT_EQ(pool->sent, 1U);

    LogCapture log2;
    pool_name_resolved(EAI_NONAME, 0, reinterpret_cast<void*>(uintptr_t(pool->associd)),
                       "pool.test", "ntp", &hints, nullptr);
    EXPECT_TRUE(log2.contains("error resolving pool pool.test"));
}

TEST_F(Xmit, SetAndQuitEndsWhenNoServerAnswered) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG);
    mode_quorset = 1;
    peer_quorset = 1;
    p->burst_left = 1;
    EXPECT_EXIT(log_to_stderr();
                transmit(p), ::testing::ExitedWithCode(0), "quord: no servers found");
    mode_quorset = 0;
}

// ---- poll_update ----

TEST_F(Xmit, PollUpdateSchedule) {
    struct row {
        const char* name;
        uint8_t mpoll;
        int burst_left;
        int retry;
        uint8_t reach;
        uint8_t ppoll;
        int headway;
        uint8_t want_hpoll;
        unsigned long low; // nextdate range, seconds after current_time
        unsigned long high;
    };
    // minpoll 6, maxpoll 10, outdate = current_time.
    const row rows[] = {
        {"clamped up", 2, 0, 0, 0, 10, 0, 6, 64, 67},
        {"clamped down", 14, 0, 0, 0, 17, 0, 10, 1024, 1087},
        {"unreachable uses hpoll", 8, 0, 0, 0, 6, 0, 8, 256, 271},
        {"reachable uses the smaller poll", 8, 0, 0, 1, 7, 0, 8, 128, 135},
        {"retry uses minpoll", 8, 0, 2, 1, 10, 0, 8, 64, 67},
        {"burst after ntp_minpkt", 8, 2, 0, 1, 10, 0, 8, 2, 2},
        {"large headway waits", 8, 2, 0, 1, 10, 7 * 64 + 10, 8, 10, 10},
        {"headway above minpoll adds ntp_minpkt", 6, 0, 0, 0, 6, 65, 6, 66, 69},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        peer* p = client_of("127.0.0.2", FLAG_CONFIG);
        p->burst_left = r.burst_left;
        p->retry = r.retry;
        p->reach = r.reach;
        p->ppoll = r.ppoll;
        p->headway = r.headway;
        p->outdate = static_cast<uint32_t>(current_time);
        p->nextdate = static_cast<uint32_t>(current_time);
        poll_update(p, r.mpoll);
        EXPECT_EQ(p->hpoll, r.want_hpoll);
        EXPECT_GE(p->nextdate, current_time + r.low);
        EXPECT_LE(p->nextdate, current_time + r.high);
        unpeer(p);
    }
}

TEST_F(Xmit, PollUpdateKeepsAFutureBurstTime) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG);
    p->burst_left = 3;
    p->nextdate = static_cast<uint32_t>(current_time + 5);
    poll_update(p, 6);
    EXPECT_EQ(p->nextdate, current_time + 5);
}

// ---- peer_clear ----

TEST_F(Xmit, PeerClearKissCodes) {
    const char* const codes[] = {"INIT", "POOL", "MCST", "BCST", "ACST", "TIME",
                                 "AUTH", "CRYP", "STEP", "XFAC", "GONE"};
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        peer* p = client_of("127.0.0.2", FLAG_CONFIG);
        p->reach = 0xff;
        p->offset = 0.25;
        p->burst_left = 3;
        p->leap = 0;
        p->stratum = 2;
        p->filtdisp[3] = 0.1;
        p->filter_order[0] = 5;
        p->hpoll = 9;
        p->ppoll = 7;
        peer_clear(p, code);
        EXPECT_EQ(std::memcmp(&p->refid, code, 4), 0);
        EXPECT_EQ(p->leap, 3);
        EXPECT_EQ(p->stratum, 16);
        EXPECT_EQ(p->reach, 0);
        EXPECT_EQ(p->offset, 0.0);
        EXPECT_EQ(p->burst_left, 0);
        EXPECT_EQ(p->hpoll, p->minpoll);
        EXPECT_EQ(p->ppoll, p->maxpoll);
        EXPECT_EQ(p->dispersion, 16.0);
        EXPECT_DOUBLE_EQ(p->jitter, 1.0 / (1 << 20));
        EXPECT_TRUE(p->flash & PEER_TEST_UNREACH);
        for (int i = 0; i < NTP_SHIFT; ++i) {
            EXPECT_EQ(p->filter_order[i], i);
            EXPECT_EQ(p->filtdisp[i], 16.0);
        }
        EXPECT_EQ(p->update, current_time);
        EXPECT_EQ(p->outdate, current_time);
        EXPECT_GE(p->nextdate, current_time);
        EXPECT_LT(p->nextdate, current_time + p->minpoll);
        EXPECT_EQ(p->refresh, current_time + 524288);
        unpeer(p);
    }
}

// The restart clears the transient part, from its first field to its last,
// and keeps what configures and counts the association.
TEST_F(Xmit, PeerClearKeepsTheConfiguredPart) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG, kKey);
    ASSERT_NE(p, nullptr);
    const associd_t associd = p->associd;
    p->lastreq = 0x02010000;
    p->pcookie = 7;
    p->out = 1.5;
    p->xleave = 0.25;
    p->aorg = lfp{1, 2};
    p->sent = 11;
    p->received = 12;
    p->badauth = 13;
    p->unreach = 4;
    // The four Autokey values are released, not just forgotten.
    for (autokey_value* v : {&p->cookval, &p->recval, &p->encrypt, &p->sndval}) {
        v->value = static_cast<uint8_t*>(std::malloc(8));
        v->vallen = 8;
        v->sig = static_cast<uint8_t*>(std::malloc(4));
        v->siglen = 4;
    }
    peer_clear(p, "INIT");
    for (const autokey_value* v : {&p->cookval, &p->recval, &p->encrypt, &p->sndval}) {
        EXPECT_EQ(v->value, nullptr);
        EXPECT_EQ(v->sig, nullptr);
    }
    EXPECT_EQ(p->lastreq, 0U);
    EXPECT_EQ(p->pcookie, 0U);
    EXPECT_EQ(p->out, 0.0);
    EXPECT_EQ(p->xleave, 0.0);
    EXPECT_TRUE(lfp_is_zero(p->aorg));
    EXPECT_EQ(p->associd, associd);
    EXPECT_EQ(p->keyid, kKey);
    EXPECT_TRUE(p->assoc_flags & FLAG_CONFIG);
    EXPECT_EQ(p->sent, 11U);
    EXPECT_EQ(p->received, 12U);
    EXPECT_EQ(p->badauth, 13U);
    EXPECT_EQ(p->unreach, 4);
    const sockaddr_u server = testaddr::addr4("127.0.0.2", 123);
    EXPECT_TRUE(sockaddr_eq(&p->srcadr, &server));
    unpeer(p);
}

TEST_F(Xmit, PeerClearNextPoll) {
    peer* passive = client_of("127.0.0.2", FLAG_CONFIG, 0, MODE_PASSIVE);
    peer_clear(passive, "INIT");
    EXPECT_EQ(passive->nextdate, current_time + static_cast<unsigned long>(ntp_minpkt));

    peer* starting = client_of("127.0.0.3", FLAG_CONFIG);
    initializing = 1;
    peer_clear(starting, "INIT");
    initializing = 0;
    EXPECT_EQ(starting->nextdate, current_time + static_cast<unsigned long>(peer_associations));

    peer* xl = client_of("127.0.0.4", FLAG_CONFIG | FLAG_XLEAVE);
    xl->flip = -1;
    peer_clear(xl, "STEP");
    EXPECT_EQ(xl->flip, 1);
}

TEST_F(Xmit, KeyExpireWalksTheList) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    p->assoc_flags |= FLAG_SKEY | FLAG_ASSOC;
    constexpr keyid_t session[] = {70001, 70002, 70003};
    for (keyid_t k : session)
        authtrust(k, 100);
    auto* keys = static_cast<keyid_t*>(std::malloc(sizeof session));
    std::memcpy(keys, session, sizeof session);
    p->keylist = keys;
    p->keynumber = 2; // index of the last key
    key_expire(p);
    for (keyid_t k : session)
        EXPECT_FALSE(authistrusted(k)) << k;
    EXPECT_EQ(p->keylist, nullptr);
    EXPECT_EQ(p->keynumber, 0);
    EXPECT_FALSE(p->assoc_flags & FLAG_ASSOC);
}

// Only the keys the list holds are forgotten: the walk ends at the index
// of the last key, so a list of one key is read at one entry only.
TEST_F(Xmit, KeyExpireWalksExactlyTheListedKeys) {
    struct row {
        int listed;    // entries allocated
        int keynumber; // index of the last key still listed
    };
    constexpr row rows[] = {{1, 0}, {2, 1}, {4, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.listed * 10 + r.keynumber);
        peer* p = client_of("127.0.0.2", FLAG_CONFIG);
        ASSERT_NE(p, nullptr);
        p->assoc_flags |= FLAG_SKEY;
        auto* keys = static_cast<keyid_t*>(std::malloc(sizeof(keyid_t) * r.listed));
        for (int i = 0; i < r.listed; ++i) {
            keys[i] = 80001 + i;
            authtrust(keys[i], 100);
        }
        constexpr keyid_t unlisted = 80100;
        authtrust(unlisted, 100);
        p->keylist = keys;
        p->keynumber = r.keynumber;
        key_expire(p);
        for (int i = 0; i < r.listed; ++i)
            EXPECT_EQ(authistrusted(80001 + i), i > r.keynumber) << i; // used keys went already
        EXPECT_TRUE(authistrusted(unlisted));
        authtrust(unlisted, 0);
        for (int i = 0; i < r.listed; ++i)
            authtrust(80001 + i, 0);
        unpeer(p);
    }
}

// A poll of a client association: the packet transmit sends, octet by
// octet, and the state the poll leaves.
TEST_F(Xmit, PollSendsAClientPacketOctetByOctet) {
    peer* p = client_of("127.0.0.2", FLAG_CONFIG);
    ASSERT_NE(p, nullptr);
    p->rec = lfp{kNow - 10, 0x11111111};
    p->dst = lfp{kNow - 9, 0x22222222};
    p->reach = 0x01;
    p->hpoll = 7;
    p->burst_left = 0;
    transmit(p);
    ASSERT_EQ(sent.size(), 1U);
    const lfp x = p->aorg; // what the poll sent as its transmit time
    EXPECT_EQ(x.seconds, kNow);
    const std::vector<uint8_t> want = {
        0x23,
        0x02,
        0x07,
        0xec, // leap 0 version 4 mode 3, stratum 2, poll 7, precision -20
        0x00,
        0x00,
        0x80,
        0x00, // root delay 0.5 s
        0x00,
        0x00,
        0x40,
        0x00, // root dispersion 0.25 s
        'G',
        'P',
        'S',
        0x00, // reference ID
        0xee,
        0xf4,
        0x50,
        0x1c,
        0x80,
        0x00,
        0x00,
        0x00, // reference time kNow - 100 and a half
        0xee,
        0xf4,
        0x50,
        0x76,
        0x11,
        0x11,
        0x11,
        0x11, // origin: the server's last transmit time
        0xee,
        0xf4,
        0x50,
        0x77,
        0x22,
        0x22,
        0x22,
        0x22, // receive: when that arrived
        uint8_t(x.seconds >> 24),
        uint8_t(x.seconds >> 16),
        uint8_t(x.seconds >> 8),
        uint8_t(x.seconds),
        uint8_t(x.fraction >> 24),
        uint8_t(x.fraction >> 16),
        uint8_t(x.fraction >> 8),
        uint8_t(x.fraction),
    };
    ASSERT_EQ(sent[0].data.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(sent[0].data[i], want[i]) << "octet " << i;
    const sockaddr_u server = testaddr::addr4("127.0.0.2", 123);
    EXPECT_TRUE(sockaddr_eq(&sent[0].dest, &server));
    EXPECT_EQ(p->reach, 0x02); // shifted: one more poll
    EXPECT_EQ(p->unreach, 0);  // reachable and not preemptible
    EXPECT_EQ(p->outdate, 1000U);
    EXPECT_EQ(p->hpoll,
              sys_poll < p->minpoll ? p->minpoll : sys_poll); // the system poll while reachable
    EXPECT_GE(p->nextdate, 1000U + unsigned(ntp_minpkt));
}

// A pending Autokey field is handed on only when it fits the room the
// packet has for fields (the header, the fields and a full MAC within the
// transmit buffer); a longer one is left out and counted, and the packet
// goes without it. The pending certificate request names nothing, so its
// answer is an 8-octet error field; the association request follows (24
// octets: Autokey is not set up, so there is no host name).
TEST_F(Xmit, FieldRoomCheckedBeforeTheFieldAndTheMac) {
    struct row {
        unsigned length;
        unsigned long dropped;
    };
    constexpr row rows[] = {
        {PKT_XMIT_MAX - 48 - MAX_MAC_LEN, 0}, {PKT_XMIT_MAX - 48 - MAX_MAC_LEN + 4, 1}, {4000, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        sent.clear();
        autokey_fields_dropped = 0;
        peer* p = client_of("127.0.0.2");
        ASSERT_NE(p, nullptr);
        p->assoc_flags |= FLAG_SKEY; // Autokey is not set up, so set by hand
        auto* cmd = static_cast<uint8_t*>(std::calloc(r.length, 1));
        cmd[0] = 0x02, cmd[1] = 0x02, cmd[2] = uint8_t(r.length >> 8), cmd[3] = uint8_t(r.length);
        p->cmmd = cmd;
        peer_xmit(p);
        ASSERT_EQ(sent.size(), 1U);
        const std::size_t fields = (r.dropped != 0 ? 0 : 8) + 24;
        ASSERT_EQ(sent[0].data.size(), 48U + fields + 4 + 16); // a session key's MD5 MAC
        if (r.dropped == 0) {
            EXPECT_EQ(get_be32(sent[0].data, 48), 0xc2020008U);
        }
        EXPECT_EQ(get_be32(sent[0].data, 48 + fields - 24), CRYPTO_ASSOC | 24);
        EXPECT_GT(get_be32(sent[0].data, 48 + fields), NTP_MAXKEY);
        EXPECT_EQ(autokey_fields_dropped, r.dropped);
        EXPECT_EQ(p->cmmd, nullptr);
        unpeer(p);
    }
}

} // namespace

namespace {

// An orphan parent (no system peer, orphan stratum set) answers with its
// own clock as the reference time, refreshed by each orphan update.
TEST_F(Xmit, OrphanParentRepliesCarryItsClockAsReferenceTime) {
    const int saved_interval = interface_interval;
    interface_interval = 0;
    sys_orphan = 5;
    orphwait = 0;
    sys_peer = nullptr;
    sys_leap = LEAP_NOTINSYNC;
    sys_reftime = lfp{};
    for (int second = 0; second < 3; ++second) {
        SCOPED_TRACE(second);
        clk.ns += 1000000000LL; // a second passes between updates
        timer();
        sent.clear();
        request(client_request(4, 6));
        fast_xmit(&rb, MODE_SERVER, 0, 0);
        ASSERT_EQ(sent.size(), 1U);
        const std::vector<uint8_t>& b = sent[0].data;
        EXPECT_EQ(PKT_LEAP(b[0]), LEAP_NOWARNING);
        EXPECT_EQ(b[1], 5);
        lfp age = get_lfp(b, 40);
        lfp_sub(age, get_lfp(b, 16));
        EXPECT_GE(lfp_to_double(age), 0.0) << "no reference time after the transmit time";
        EXPECT_LT(lfp_to_double(age), 1.0);
    }
    sys_orphan = 17;
    interface_interval = saved_interval;
}

// The timer polls each association when its next poll time has come and
// drains its headway by one a second.
TEST_F(Xmit, TimerPollsDueAssociations) {
    const int saved_interval = interface_interval;
    interface_interval = 0;
    peer* due = client_of("127.0.0.2", FLAG_CONFIG);
    peer* later = client_of("127.0.0.3", FLAG_CONFIG);
    due->nextdate = static_cast<uint32_t>(current_time + 1);
    due->headway = 5;
    later->nextdate = static_cast<uint32_t>(current_time + 100);
    later->headway = 0;
    timer();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_TRUE(sockaddr_eq(&sent[0].dest, &due->srcadr));
    EXPECT_EQ(due->headway, 4 + (1 << due->minpoll) - 2);
    EXPECT_EQ(later->headway, 0);
    EXPECT_GT(due->nextdate, current_time);
    interface_interval = saved_interval;
}

} // namespace
