// Reception fed with built datagrams on a test endpoint; replies are caught
// where they would be sent.
#include <arpa/inet.h>
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "autokey.h"
#include "control_server.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_restrict.h"
#include "proto_test_support.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refusing_clock.h"

namespace {

using namespace prototest;

// Subtracting JAN_1970 turns this into the Unix time the fake clock reports: 4008988800 -
// 2208988800 = 1800000000. The other stamps are set a few seconds before it, so every packet lies
// in the past of the clock.
constexpr uint32_t kNow = 4008988800U; // NTP seconds of the fake clock
// The fraction 0x40000000 is a quarter of a second, so a datagram arrives 0.75 s before the clock
// reading. A reply stamped from the clock therefore never precedes the arrival.
constexpr lfp kRecvTime{kNow - 1, 0x40000000};
// Lies before kRecvTime and has a distinctive fraction, so a test can tell an echoed client stamp
// from any of the server's own.
constexpr lfp kClientXmt{kNow - 2, 0x12345678};
constexpr keyid_t kKey = 1;

// A clock that always reads the same second and refuses to be set.
class FixedClock final : public refusing_clock {
  public:
    // Ignores the clock id and returns whole seconds, so repeated readings within a test are equal
    // and no time passes between packets.
    int clock_gettime(clockid_t, struct timespec* ts) override {
        ts->tv_sec = static_cast<time_t>(kNow - JAN_1970);
        ts->tv_nsec = 0;
        return 0;
    }
};

// A 48-octet header.
std::vector<uint8_t> header(uint8_t version, uint8_t mode, lfp xmt = kClientXmt, uint8_t leap = 0,
                            uint8_t stratum = 0, uint8_t ppoll = 6) {
    // Starts from zeros, so the reference, origin and receive stamps are unset unless a test
    // writes them later at offsets 16, 24 and 32.
    std::vector<uint8_t> b(48, 0);
    // Leap takes the top two bits, version the next three and mode the low three: leap 0, version
    // 4, mode 3 gives 0x23.
    b[0] = PKT_LI_VN_MODE(leap, version, mode);
    b[1] = stratum;
    b[2] = ppoll;
    // Precision is a signed octet holding a power of two: 0xec is -20, about a microsecond.
    b[3] = 0xec;
    put_lfp(b, 40, xmt);
    return b;
}

// Works on its own copy, so the packet passed in keeps its full length.
std::vector<uint8_t> truncated(std::vector<uint8_t> b, std::size_t n) {
    b.resize(n);
    return b;
}

// Appends a MAC with the key, or a trailer of the given raw length.
void add_mac(std::vector<uint8_t>& b, keyid_t key) {
    // The digest covers exactly the octets present now, so extension fields must be in place
    // before the MAC is added.
    const std::size_t len = b.size();
    // Makes room for the largest MAC first, because authencrypt writes into the buffer behind the
    // packet; the unused tail is cut off once the real length is known.
    b.resize(len + MAX_MAC_LEN);
    const std::size_t mac = authencrypt(key, b, len);
    // A length of 0 means no MAC was made. This assertion leaves only add_mac, so the calling test
    // carries on with the padded buffer but is marked as failed.
    ASSERT_GT(mac, 0U);
    b.resize(len + mac);
}

// Reception works on process-wide state: the clock, counters, peer list, restrictions and send
// hook. SetUp puts all of it in a known state and TearDown puts it back, so a test may change
// these freely, but must itself restore any global not named there.
class Receive : public ::testing::Test {
  protected:
    FixedClock clk;
    // The clock in use before the test. It is put back in TearDown because clk dies with the
    // fixture.
    clock_iface* previous = nullptr;
    // Associations and received buffers point at this endpoint, so it must outlive them; TearDown
    // removes the associations while it still exists.
    interface ep {};
    recvbuf rb{};

    void SetUp() override {
        previous = set_clock_iface(&clk);
        reset_receive_path();
        trust_md5_key(kKey, "quor-test-secret");
        sent.clear();
        // proto_sendpkt is a function pointer, so replies land in sent instead of on a socket.
        proto_sendpkt = catch_send;
        ep = test_endpoint("127.0.0.1", 123);
        // Authentication is required by default here; tests that expect an unauthenticated packet
        // to create an association switch it off.
        sys_authenticate = 1;
        sys_groupname = nullptr;
        ntp_mode7 = 0;
        // The base for the poll times checked below: nextdate is compared with 100 plus a delay.
        current_time = 100;
        debug = 0;
    }
    void TearDown() override {
        // Relies on unpeer taking the head off the list; otherwise the loop would not end.
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_endpoints();
        proto_sendpkt = sendpkt;
        init_mon();
        init_restrict();
        sys_authenticate = 1;
        sys_groupname = nullptr;
        set_clock_iface(previous);
    }

    // Passes one datagram through receive() before returning, so the effects can be checked at
    // once. Counters and sent are not cleared, so results add up over several calls unless the
    // test resets them. The data must fit in recv_buffer.
    void feed(const std::vector<uint8_t>& data, const char* from = "127.0.0.2",
              uint16_t port = 40000) {
        // Clears the whole buffer, so octets of a longer earlier datagram cannot show up behind a
        // shorter one.
        rb = recvbuf{};
        rb.recv_srcadr = testaddr::addr4(from, port);
        rb.dstadr = &ep;
        rb.recv_time = kRecvTime;
        rb.recv_length = static_cast<int>(data.size());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of 0.
        if (!data.empty()) std::memcpy(rb.recv_buffer, data.data(), data.size());
        receive(&rb);
    }

    // Makes a version 4 unicast client association with polls 6 to 10. Since the server address
    // has port 123, replies must be fed from port 123 to match it. The association belongs to the
    // peer list; the result can be null, so callers check it.
    peer* client_of(const char* server, uint32_t flags = 0, keyid_t key = 0) {
        const sockaddr_u a = testaddr::addr4(server, 123);
        return newpeer(&a, nullptr, &ep, MODE_CLIENT, 4, 6, 10, flags, MDF_UCAST, 0, key, nullptr);
    }
};

// What follows the header is sorted by its length and first word. 4 octets can only be a
// crypto-NAK, 24 are a key identifier and a 20-octet digest, and 28 are too long for a MAC and
// must begin with an extension field.
TEST_F(Receive, TrailerLengthRule) {
    struct Case {
        const char* what;
        std::size_t extra;   // octets after the header
        // In an extension field the low 16 bits are its length. 0x00020100 claims 256 octets where
        // 28 remain, 0x0002001a claims 26, and 0x00020008 takes 8 and leaves 20 for a MAC.
        uint32_t first_word; // first word after the header
        unsigned long badlength, restricted, badauth;
        std::size_t reply_len; // 0: no reply
        // 0 marks a crypto-NAK: a header followed by key identifier 0 and no digest, 52 octets in
        // all.
        keyid_t reply_key;
    } const cases[] = {
        {"basic packet", 0, 0, 0, 0, 0, 48, 0},
        {"not a multiple of four", 2, 0, 1, 0, 0, 0, 0},
        {"crypto-NAK from a client", 4, 7, 0, 1, 0, 0, 0},
        {"unknown key, 20-octet digest", 24, 99, 0, 0, 1, 52, 0},
        {"extension field of length 0", 28, 0x00000000, 1, 0, 0, 0, 0},
        {"extension field past the end", 28, 0x00020100, 1, 0, 0, 0, 0},
        {"extension field length not a multiple of four", 28, 0x0002001a, 1, 0, 0, 0, 0},
        {"extension field that fits, then a MAC", 28, 0x00020008, 0, 0, 1, 52, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init_receive_counters();
        sent.clear();
        std::vector<uint8_t> b = header(4, MODE_CLIENT);
        // Only the added octets get the filler. After the 8-octet extension field the MAC's key
        // identifier therefore reads 0xa5a5a5a5, which is not a key installed here, so that case
        // ends as a bad authentication.
        b.resize(48 + c.extra, 0xa5);
        // Trailers of 0 and 2 octets have no room for a whole word.
        if (c.extra >= 4) put_be32(b, 48, c.first_word);
        feed(b);
        EXPECT_EQ(sys_received, 1UL);
        EXPECT_EQ(sys_badlength, c.badlength);
        EXPECT_EQ(sys_restricted, c.restricted);
        EXPECT_EQ(sys_badauth, c.badauth);
        // An assertion, not an expectation, because sent[0] is read next and must exist.
        ASSERT_EQ(sent.size(), c.reply_len ? 1U : 0U);
        if (c.reply_len) {
            EXPECT_EQ(sent[0].data.size(), c.reply_len);
            if (c.reply_len > 48) {
                EXPECT_EQ(get_be32(sent[0].data, 48), c.reply_key);
            }
        }
    }
}

// Three refusals that come before any look at the mode: no data, one octet less than a header, and
// a complete header from source port 0, to which no reply could go.
TEST_F(Receive, ShortOrPortlessDatagramsAreBadLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint16_t port;
    } const cases[] = {
        {"empty", {}, 40000},
        {"truncated header", truncated(header(4, MODE_CLIENT), 47), 40000},
        {"source port 0", header(4, MODE_CLIENT), 0},
    };
    // sent is not cleared between cases: it starts empty and must stay so, since none of them is
    // answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init_receive_counters();
        feed(c.data, "127.0.0.2", c.port);
        EXPECT_EQ(sys_badlength, 1UL);
        EXPECT_TRUE(sent.empty());
    }
}

// Only version 4 counts as new; versions 1 to 3 and also 5 count as old, and version 0 is a bad
// length. Mode 0 is taken as a client request in version 1 alone; in version 2 it is counted both
// as old and as a bad length.
TEST_F(Receive, VersionsAndModeZero) {
    struct Case {
        uint8_t version, mode;
        unsigned long newv, oldv, badlength;
        bool answered;
    } const cases[] = {
        {4, MODE_CLIENT, 1, 0, 0, true},  {3, MODE_CLIENT, 0, 1, 0, true},
        {5, MODE_CLIENT, 0, 1, 0, true},  {1, MODE_CLIENT, 0, 1, 0, true},
        {0, MODE_CLIENT, 0, 0, 1, false}, {1, MODE_UNSPEC, 0, 1, 0, true},
        {2, MODE_UNSPEC, 0, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " mode " << int(c.mode));
        init_receive_counters();
        sent.clear();
        feed(header(c.version, c.mode));
        EXPECT_EQ(sys_newversion, c.newv);
        EXPECT_EQ(sys_oldversion, c.oldv);
        EXPECT_EQ(sys_badlength, c.badlength);
        ASSERT_EQ(sent.size(), c.answered ? 1U : 0U);
        if (c.answered) {
            EXPECT_EQ(PKT_MODE(sent[0].data[0]), MODE_SERVER);
            // The reply carries the version of the request, even when that is 5, so that old
            // clients recognise it.
            EXPECT_EQ(PKT_VERSION(sent[0].data[0]), c.version);
        }
    }
}

TEST_F(Receive, ServerReplyEchoesTheRequest) {
    // Asks for poll 2, below the server's minimum, to show that the reply carries 3 and not the
    // requested value.
    feed(header(4, MODE_CLIENT, kClientXmt, 0, 0, 2));
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& r = sent[0].data;
    ASSERT_EQ(r.size(), 48U);
    EXPECT_EQ(sent[0].ep, &ep);
    // The port is kept in network byte order, hence ntohs; the reply must go back to the port the
    // request came from.
    EXPECT_EQ(ntohs(sent[0].dest.sa4.sin_port), 40000);
    EXPECT_EQ(PKT_MODE(r[0]), MODE_SERVER);
    EXPECT_EQ(PKT_LEAP(r[0]), sys_leap);
    EXPECT_EQ(r[1], STRATUM_TO_PKT(sys_stratum));
    EXPECT_EQ(r[2], 3) << "poll raised to the rate-limit minimum";
    EXPECT_EQ(static_cast<int8_t>(r[3]), sys_precision);
    // The client pairs replies with requests by this field: its own transmit stamp comes back as
    // the origin, and the next field is the arrival time of the request.
    EXPECT_TRUE(get_lfp(r, 24) == kClientXmt);
    EXPECT_TRUE(get_lfp(r, 32) == kRecvTime);
    const lfp xmt = get_lfp(r, 40);
    // Written as "not greater" because equal stamps are allowed; a receive stamp later than the
    // transmit stamp would give the client a negative processing time.
    EXPECT_FALSE(lfp_gt_unsigned(kRecvTime, xmt)) << "receive stamp after transmit stamp";
    EXPECT_EQ(peer_associations, 0) << "a client request makes no association";
}

TEST_F(Receive, ValidMacGetsMacReplyForgedMacGetsCryptoNak) {
    std::vector<uint8_t> good = header(4, MODE_CLIENT);
    add_mac(good, kKey);
    feed(good);
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& r = sent[0].data;
    // A signed request gets a reply of equal length, because both end in a MAC made with the same
    // key.
    ASSERT_EQ(r.size(), good.size());
    EXPECT_EQ(get_be32(r, 48), kKey);
    // Checks the digest over the first 48 octets, with everything behind them taken as the MAC.
    EXPECT_TRUE(authdecrypt(kKey, r, 48, r.size() - 48));
    EXPECT_EQ(sys_badauth, 0UL);

    std::vector<uint8_t> forged = header(4, MODE_CLIENT);
    add_mac(forged, kKey);
    // Flips one bit of the digest and leaves the length and key identifier valid, so only the
    // digest comparison can refuse the packet.
    forged.back() ^= 0x01;
    // Without this sent[0] would still be the reply to the valid request.
    sent.clear();
    feed(forged);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].data.size(), 52U) << "crypto-NAK: key identifier 0 only";
    EXPECT_EQ(get_be32(sent[0].data, 48), 0U);
    EXPECT_EQ(sys_badauth, 1UL);
}

// Counters run on across both packets. The private message raises sys_restricted to 1, and the
// control message leaves it at 1 while sys_received reaches 2, which shows that it was passed on
// and not refused.
TEST_F(Receive, ManagementMessagesGoToTheirServers) {
    feed(header(2, MODE_PRIVATE));
    EXPECT_EQ(sys_restricted, 1UL) << "mode 7 is off";
    feed(header(2, MODE_CONTROL));
    EXPECT_EQ(sys_restricted, 1UL);
    EXPECT_EQ(sys_received, 2UL);
    EXPECT_EQ(sys_badlength + sys_declined, 0UL);
    EXPECT_TRUE(sent.empty());
}

// Under `limited`, one source's control and private requests get the
// burst and no more; signed ones pass beyond it. Refusals count as rate
// limited and answer nothing.
TEST_F(Receive, ManagementRequestsOfALimitedSourceAreHeldToTheBurst) {
    const sockaddr_u any = testaddr::addr4("0.0.0.0", 0);
    hack_restrict(RESTRICT_ADD_FLAGS, &any, &any, 0, RES_LIMITED | RES_KOD, 0);
    // With mode 7 off the private requests would be refused as restricted and never reach the rate
    // limit.
    ntp_mode7 = 1;
    ctl_clr_stats();
    std::vector<uint8_t> control(12, 0);
    // (2 << 3) | 6 is 0x16: version 2, control mode.
    control[0] = (2 << 3) | MODE_CONTROL;
    control[1] = 1; // read status
    std::vector<uint8_t> signed_control = control;
    // The MAC starts at octet 16, so the 12-octet request is padded with four zeros first, and the
    // digest covers them too.
    signed_control.resize(16 + MAX_MAC_LEN);
    // The inner call runs before the resize: it writes the MAC into the spare room and returns its
    // length, and the buffer is then cut to fit.
    signed_control.resize(16 + authencrypt(kKey, signed_control, 16));
    std::vector<uint8_t> priv = {(2 << 3) | MODE_PRIVATE, 0, 3, 16, 0, 0, 0, 0};
    std::vector<uint8_t> signed_priv = priv;
    signed_priv[1] = 0x80; // authenticated
    signed_priv.resize(16 + MAX_MAC_LEN);
    signed_priv.resize(16 + authencrypt(kKey, signed_priv, 16));

    // Expected values are running totals, as nothing is reset between steps, so the order of the
    // steps matters.
    struct Step {
        const char* what;
        const std::vector<uint8_t>* request;
        int times;
        uint32_t control_requests; // numctlreq after the step
        unsigned long limited;     // sys_limitrejected after it
    };
    // Of 100 control requests MON_QUERY_BURST are accepted and the rest limited. The signed one is
    // accepted without freeing a place, so the next unsigned one is limited, as is the private
    // one, which draws on the same burst. The signed private request moves neither total, since
    // numctlreq counts control requests only.
    const Step steps[] = {
        {"100 control requests", &control, 100, MON_QUERY_BURST, 100 - MON_QUERY_BURST},
        {"one signed", &signed_control, 1, MON_QUERY_BURST + 1, 100 - MON_QUERY_BURST},
        {"one more unsigned", &control, 1, MON_QUERY_BURST + 1, 101 - MON_QUERY_BURST},
        {"a private request, same source", &priv, 1, MON_QUERY_BURST + 1, 102 - MON_QUERY_BURST},
        {"a signed private request", &signed_priv, 1, MON_QUERY_BURST + 1, 102 - MON_QUERY_BURST},
    };
    for (const Step& step : steps) {
        for (int i = 0; i < step.times; ++i)
            feed(*step.request);
        EXPECT_EQ(numctlreq, step.control_requests) << step.what;
        EXPECT_EQ(sys_limitrejected, step.limited) << step.what;
    }
    EXPECT_EQ(sys_kodsent, 0UL);
    EXPECT_TRUE(sent.empty());
    // Another source has its own burst.
    feed(control, "127.0.0.3");
    EXPECT_EQ(numctlreq, MON_QUERY_BURST + 2U);
}

// The same kind of packet is sent twice. With authentication required it gets a passive reply but
// leaves no state behind; with it off, a passive association is made and the packet is processed,
// so sys_processed is 1 after both.
TEST_F(Receive, SymmetricActiveNeedsAuthenticationForAnAssociation) {
    feed(header(4, MODE_ACTIVE, kClientXmt, 0, 2, 6));
    EXPECT_EQ(peer_associations, 0);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(PKT_MODE(sent[0].data[0]), MODE_PASSIVE) << "answered without an association";

    sys_authenticate = 0;
    sent.clear();
    feed(header(4, MODE_ACTIVE, lfp{kNow - 2, 1}, 0, 2, 6));
    ASSERT_EQ(peer_associations, 1);
    EXPECT_EQ(peer_list->hmode, MODE_PASSIVE);
    EXPECT_EQ(peer_list->received, 1U);
    EXPECT_EQ(sys_processed, 1UL);
}

TEST_F(Receive, TimeStampTestsOfAServerReply) {
    peer* p = client_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    const lfp sent_at{kNow - 3, 77};
    // Stands in for a request sent earlier: a reply is accepted only if its origin equals aorg.
    p->aorg = sent_at;
    std::vector<uint8_t> reply = header(4, MODE_SERVER, lfp{kNow - 2, 5}, 0, 2, 6);
    put_lfp(reply, 24, sent_at);
    put_lfp(reply, 32, lfp{kNow - 2, 1});
    feed(reply, "127.0.0.2", 123);
    EXPECT_EQ(sys_processed, 1UL);
    EXPECT_EQ(p->flash & PKT_TEST_MASK, 0U);
    // An accepted reply uses up the origin. aorg is now zero, so a later packet with the same
    // origin no longer matches; the third feed depends on this.
    EXPECT_TRUE(lfp_is_zero(p->aorg));
    EXPECT_TRUE(p->dst == kRecvTime);
    EXPECT_EQ(p->ppoll, 6);

    // The same transmit stamp again marks a duplicate, which is dropped before processing.
    feed(reply, "127.0.0.2", 123);
    EXPECT_TRUE(p->flash & PKT_TEST_DUP);
    EXPECT_EQ(p->oldpkt, 1U);
    EXPECT_EQ(sys_processed, 1UL) << "duplicate is not processed";

    // A new transmit stamp gets past the duplicate test, so the origin test is reached, and it
    // fails because aorg was cleared by the first reply.
    put_lfp(reply, 40, lfp{kNow - 2, 6});
    feed(reply, "127.0.0.2", 123);
    EXPECT_TRUE(p->flash & PKT_TEST_BOGUS);
    EXPECT_EQ(p->bogusorg, 1U);
    EXPECT_EQ(sys_processed, 2UL) << "bogus origin still goes to processing";
}

// The time-stamp tests in basic and interleaved mode, each on a fresh
// client association: the test bits set, whether the peer is seen to
// answer in interleaved mode, and (interleaved) the stamps kept after
// processing.
TEST_F(Receive, InterleavedTimeStampTests) {
    const lfp A{kNow - 3, 77};   // our last transmit time (aorg)
    const lfp D{kNow - 3, 900};  // the receive time of the peer's last packet (dst)
    const lfp R{kNow - 2, 1};    // the packet's receive stamp
    const lfp X{kNow - 3, 5555}; // an origin that matches nothing
    const lfp Z{};
    struct Case {
        const char* what;
        // 0 starts the association in basic mode, 1 in interleaved mode. In basic mode the origin
        // must equal aorg, in interleaved mode dst.
        int flip;
        lfp org;
        lfp rec;
        // In basic mode an origin equal to dst is still bogus for this packet, yet it shows that
        // the peer answers in interleaved mode, so flip goes from 0 to 1.
        uint32_t bits; // of DUP, BOGUS, UNSYNC
        bool xbogus;
        int flip_after;
    } const cases[] = {
        {"basic, origin matches", 0, A, R, 0, false, 0},
        {"basic, the peer answers interleaved", 0, D, R, PKT_TEST_BOGUS, false, 1},
        {"basic, wrong origin", 0, X, R, PKT_TEST_BOGUS, false, 0},
        {"interleaved, origin is our last receive time", 1, D, R, 0, false, 1},
        {"interleaved, origin zero", 1, Z, R, PKT_TEST_UNSYNC, false, 1},
        {"interleaved, receive stamp zero", 1, D, Z, PKT_TEST_UNSYNC, false, 1},
        {"interleaved, wrong origin", 1, X, R, PKT_TEST_BOGUS, true, 1},
    };
    const uint32_t bits = PKT_TEST_DUP | PKT_TEST_BOGUS | PKT_TEST_UNSYNC;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Flags, flip and stamps live in the association, so each case needs a new one.
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_receive_counters();
        peer* p = client_of("127.0.0.2");
        ASSERT_NE(p, nullptr);
        p->flip = c.flip;
        p->aorg = A;
        p->dst = D;
        std::vector<uint8_t> reply = header(4, MODE_SERVER, lfp{kNow - 2, 5}, 0, 2, 6);
        put_lfp(reply, 24, c.org);
        put_lfp(reply, 32, c.rec);
        feed(reply, "127.0.0.2", 123);
        EXPECT_EQ(p->flash & bits, c.bits);
        EXPECT_EQ((p->assoc_flags & FLAG_XBOGUS) != 0, c.xbogus);
        EXPECT_EQ(p->flip, c.flip_after);
        EXPECT_EQ(sys_processed, 1UL) << "these packets all go to processing";
        // The transmit stamp is recorded in every case, including the bogus ones, because the
        // duplicate test compares with it.
        EXPECT_TRUE((p->xmt == lfp{kNow - 2, 5}));
        if (c.flip != 0) {
            // Kept only after processing: the peer's receive stamp and ours.
            EXPECT_TRUE(p->rec == c.rec);
            EXPECT_TRUE(p->dst == kRecvTime);
        }
    }

    // A bogus interleaved packet marks the association: the next packet,
    // however good, is taken as unsynchronized and the mark goes.
    peer* p = peer_list;
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->assoc_flags & FLAG_XBOGUS);
    std::vector<uint8_t> next = header(4, MODE_SERVER, lfp{kNow - 2, 6}, 0, 2, 6);
    // The origin equals dst, which would pass on an unmarked association, so the unsynchronized
    // bit can come only from the mark.
    put_lfp(next, 24, p->dst);
    put_lfp(next, 32, R);
    feed(next, "127.0.0.2", 123);
    EXPECT_EQ(p->flash & bits, PKT_TEST_UNSYNC);
    EXPECT_FALSE(p->assoc_flags & FLAG_XBOGUS);
}

// A broadcast from a server without an association: refused while
// broadcast clients are off or authentication is required and missing;
// with a configured broadcast delay the new association is a broadcast
// client at once and its packet is processed, without one it starts a
// client volley and the packet goes no further.
TEST_F(Receive, BroadcastMobilizesABroadcastClient) {
    struct Case {
        const char* what;
        int bclient;
        int authenticate;
        // 0 means that no delay is configured and it has to be measured, which is why that case
        // ends as a client with FLAG_BC_VOL and FLAG_IBURST.
        double bdelay;
        uint8_t leap;
        unsigned long restricted, declined, processed;
        int hmode; // of the new association; 0: none
        uint32_t flags;
    } const cases[] = {
        {"broadcast clients off", 0, 0, 0.004, 0, 1, 0, 0, 0, 0},
        {"authentication required", 1, 1, 0.004, 0, 1, 0, 0, 0, 0},
        {"unsynchronized server", 1, 0, 0.004, LEAP_NOTINSYNC, 0, 1, 0, 0, 0},
        {"configured delay", 1, 0, 0.004, 0, 0, 0, 1, MODE_BCLIENT, FLAG_PREEMPT},
        {"calibration volley", 1, 0, 0, 0, 0, 0, 0, MODE_CLIENT,
         FLAG_PREEMPT | FLAG_BC_VOL | FLAG_IBURST},
    };
    const int8_t saved_precision = sys_precision;
    sys_precision = -20; // so that the sample keeps the configured delay
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_receive_counters();
        sys_bclient = c.bclient;
        sys_authenticate = c.authenticate;
        sys_bdelay = c.bdelay;
        feed(header(4, MODE_BROADCAST, lfp{kNow - 2, 5}, c.leap, 2, 6), "127.0.0.2", 123);
        EXPECT_EQ(sys_restricted, c.restricted);
        EXPECT_EQ(sys_declined, c.declined);
        EXPECT_EQ(sys_processed, c.processed);
        ASSERT_EQ(peer_associations, c.hmode != 0 ? 1 : 0);
        // No association was made, so peer_list is null and there is nothing more to look at.
        if (c.hmode == 0) continue;
        peer* p = peer_list;
        EXPECT_EQ(p->hmode, c.hmode);
        EXPECT_EQ(p->cast_flags, MDF_BCLNT);
        EXPECT_EQ(p->assoc_flags & (FLAG_PREEMPT | FLAG_BC_VOL | FLAG_IBURST), c.flags);
        // Both limits take the poll of the broadcast packet, 6, so the interval of the association
        // is fixed.
        EXPECT_EQ(p->minpoll, 6);
        EXPECT_EQ(p->maxpoll, 6);
        if (c.hmode == MODE_BCLIENT) {
            EXPECT_DOUBLE_EQ(p->delay, c.bdelay);
        }
    }

    // The broadcast client hears a packet carrying an origin: interleaved
    // broadcast starts, the stamps are kept and the packet is not used.
    peer* p = peer_list;
    ASSERT_NE(p, nullptr);
    // The last case left a client in its volley. Setting the mode by hand puts it where it would
    // be afterwards, so a broadcast now matches it as a broadcast client.
    p->hmode = MODE_BCLIENT;
    init_receive_counters();
    std::vector<uint8_t> b = header(4, MODE_BROADCAST, lfp{kNow - 2, 9}, 0, 2, 6);
    // Broadcasts normally have a zero origin; a nonzero one is what marks the server as
    // interleaved.
    put_lfp(b, 24, lfp{kNow - 3, 1});
    feed(b, "127.0.0.2", 123);
    EXPECT_TRUE(p->assoc_flags & FLAG_XB);
    // aorg keeps the server's transmit stamp and borg our arrival time, both needed to make use of
    // a following packet.
    EXPECT_TRUE((p->aorg == lfp{kNow - 2, 9}));
    EXPECT_TRUE(p->borg == kRecvTime);
    EXPECT_EQ(sys_processed, 0UL);

    // TearDown does not reset these three, so the test does it.
    sys_bclient = 0;
    sys_bdelay = 0;
    sys_precision = saved_precision;
}

TEST_F(Receive, RateKissOfDeathRaisesMinpoll) {
    peer* p = client_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    // A Kiss-o'-Death has stratum 0 and an unsynchronized leap, with its code in the reference
    // identifier at octet 12. Its poll of 10 is above the association's minimum of 6.
    std::vector<uint8_t> kod = header(4, MODE_SERVER, lfp{kNow - 2, 5}, LEAP_NOTINSYNC, 0, 10);
    std::memcpy(kod.data() + 12, "RATE", 4);
    feed(kod, "127.0.0.2", 123);
    EXPECT_EQ(p->selbroken, 1U);
    EXPECT_EQ(p->minpoll, 10);
    // Nine minimum polls: 9 * 2^10 = 9216 seconds.
    EXPECT_EQ(p->headway, 9 * 1024);
    EXPECT_EQ(p->burst_left, 0);
    EXPECT_EQ(sys_processed, 0UL);
    // The poll follows the server's: hpoll 10, and nothing goes out before
    // the headway has drained to 7 minimum polls.
    EXPECT_EQ(p->hpoll, 10);
    // 100 + 9216 - 7168 = 2148 is the earliest next transmission.
    EXPECT_GE(p->nextdate, 100U + 9 * 1024 - 7 * 1024);
}

// A rate Kiss-o'-Death below the association's minimum poll leaves the
// minimum alone but still stops the burst and sets the headway.
TEST_F(Receive, RateKissOfDeathBelowMinpollKeepsIt) {
    peer* p = client_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    // Set to nonzero values so that the zeros checked below must come from the kiss.
    p->burst_left = 3;
    p->retry = 2;
    std::vector<uint8_t> kod = header(4, MODE_SERVER, lfp{kNow - 2, 5}, LEAP_NOTINSYNC, 0, 4);
    std::memcpy(kod.data() + 12, "RATE", 4);
    feed(kod, "127.0.0.2", 123);
    EXPECT_EQ(p->minpoll, 6);
    EXPECT_EQ(p->hpoll, 6);
    EXPECT_EQ(p->burst_left, 0);
    EXPECT_EQ(p->retry, 0);
    // The headway uses the unchanged minimum poll: 9 * 2^6 = 576. The next transmission is then no
    // earlier than 100 + 576 - 448 = 228.
    EXPECT_EQ(p->headway, 9 * 64);
    EXPECT_GE(p->nextdate, 100U + 9 * 64 - 7 * 64);
}

TEST_F(Receive, CryptoNakRemovesAPreemptibleAssociation) {
    peer* p = client_of("127.0.0.2", FLAG_PREEMPT);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> nak = header(4, MODE_SERVER, lfp{kNow - 2, 5}, 0, 2, 6);
    // Four zero octets are key identifier 0 with no digest, which is a crypto-NAK.
    nak.resize(52, 0);
    feed(nak, "127.0.0.2", 123);
    // The association has been freed by now, so p must not be read and only the count is checked.
    EXPECT_EQ(peer_associations, 0);
    EXPECT_EQ(sys_processed, 0UL);
}

TEST_F(Receive, UnauthenticatedReplyToAKeyedAssociationIsRefused) {
    peer* p = client_of("127.0.0.2", 0, kKey);
    ASSERT_NE(p, nullptr);
    feed(header(4, MODE_SERVER, lfp{kNow - 2, 5}, 0, 2, 6), "127.0.0.2", 123);
    EXPECT_EQ(p->badauth, 1U);
    EXPECT_TRUE(p->flash & PKT_TEST_AUTH);
    EXPECT_EQ(sys_processed, 0UL);

    // Uses a new transmit stamp, so that the packet is not taken for a repeat of the refused one.
    std::vector<uint8_t> signed_reply = header(4, MODE_SERVER, lfp{kNow - 2, 6}, 0, 2, 6);
    add_mac(signed_reply, kKey);
    feed(signed_reply, "127.0.0.2", 123);
    EXPECT_EQ(sys_processed, 1UL);
    EXPECT_TRUE(p->assoc_flags & FLAG_AUTHENTIC);
}

TEST_F(Receive, ManycastReplyMobilizesOneClientAndIsDiscarded) {
    sys_authenticate = 0;
    const sockaddr_u group = testaddr::addr4("239.1.1.1", 123);
    // A client association to a multicast group address is a manycast solicitation: it asks the
    // group, and every server that answers gets a client association of its own.
    peer* sol =
        peer_config(&group, nullptr, &ep, MODE_CLIENT, 4, 6, 10, FLAG_IBURST, 0, 0, nullptr);
    ASSERT_NE(sol, nullptr);
    const lfp asked{kNow - 3, 99};
    // A reply is tied to the solicitation by this origin, since its source address is the server's
    // and not the group's.
    sol->aorg = asked;
    std::vector<uint8_t> reply = header(4, MODE_SERVER, lfp{kNow - 2, 5}, 0, 2, 6);
    put_lfp(reply, 24, asked);
    feed(reply, "127.0.0.9", 123);
    // The second reply finds the client association made by the first, so the total stays at two:
    // the solicitation and one client.
    feed(reply, "127.0.0.9", 123);
    ASSERT_EQ(peer_associations, 2);
    // A new association goes to the head of the list, so this is the client and not the
    // solicitation.
    peer* p = peer_list;
    EXPECT_EQ(p->hmode, MODE_CLIENT);
    EXPECT_EQ(p->cast_flags, MDF_UCAST | MDF_UCLNT);
    EXPECT_TRUE(p->assoc_flags & FLAG_PREEMPT);
    EXPECT_TRUE(p->assoc_flags & FLAG_IBURST);
    EXPECT_EQ(sys_processed, 0UL);
}

// The action depends on the pair of association mode and packet mode. Here the association is
// passive throughout and only the packet mode varies; a pair that does not match gives no peer,
// even though the address fits.
TEST_F(Receive, FindpeerUsesTheActionTable) {
    const sockaddr_u a = testaddr::addr4("127.0.0.2", 123);
    peer* passive = newpeer(&a, nullptr, &ep, MODE_PASSIVE, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    ASSERT_NE(passive, nullptr);
    struct Case {
        uint8_t mode;
        int action;
        bool found;
    } const cases[] = {
        {MODE_ACTIVE, AM_PROCPKT, true},
        {MODE_PASSIVE, AM_ERR, false},
        {MODE_CLIENT, AM_FXMIT, false},
        {MODE_UNSPEC, AM_ERR, false},
    };
    for (const Case& c : cases) {
        rb = recvbuf{};
        rb.recv_srcadr = a;
        rb.dstadr = &ep;
        rb.recv_length = 48;
        // 99 is not an expected action, so the check fails if findpeer leaves the value untouched.
        int action = 99;
        EXPECT_EQ(findpeer(&rb, c.mode, &action) != nullptr, c.found) << int(c.mode);
        EXPECT_EQ(action, c.action) << int(c.mode);
    }
}

// findpeer beyond the table: another source port is another peer; a
// reply carrying a manycast solicitation's origin is refused; an
// association found on another endpoint moves to the receiving one (not
// a broadcast client in its volley to a multicast receive-only endpoint).
TEST_F(Receive, FindpeerPortsManycastOriginsAndEndpoints) {
    const sockaddr_u server = testaddr::addr4("127.0.0.2", 123);
    const sockaddr_u group = testaddr::addr4("224.0.1.1", 123);
    interface other = test_endpoint("127.0.0.3", 123);
    interface mcast_only = test_endpoint("127.0.0.4", 123, -1, EP_UP | EP_MCASTIF);
    peer* c = newpeer(&server, nullptr, &ep, MODE_CLIENT, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    peer* m = newpeer(&group, nullptr, &ep, MODE_CLIENT, 4, 6, 10, 0, MDF_ACAST, 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(m, nullptr);
    // The two associations wait for different origins, so the origin alone tells a reply to the
    // client from one to the solicitation.
    const lfp ours{kNow - 3, 1}, solicited{kNow - 3, 2};
    c->aorg = ours;
    m->aorg = solicited;

    struct Case {
        const char* what;
        uint16_t port;
        lfp org;
        interface* arrived_on;
        uint32_t flags; // of the client association
        int action;
        bool found;
        interface* bound_after;
    } const cases[] = {
        {"our own origin", 123, ours, &ep, 0, AM_PROCPKT, true, &ep},
        {"another source port", 124, ours, &ep, 0, AM_MANYCAST, false, &ep},
        {"a manycast solicitation's origin", 123, solicited, &ep, 0, AM_ERR, false, &ep},
        {"any other origin", 123, lfp{kNow - 3, 3}, &ep, 0, AM_PROCPKT, true, &ep},
        {"on another endpoint", 123, ours, &other, 0, AM_PROCPKT, true, &other},
        {"volley, multicast receive-only endpoint", 123, ours, &mcast_only, FLAG_BC_VOL, AM_PROCPKT,
         true, &ep},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Undoes a move made by the previous case, so every case starts on ep.
        set_peerdstadr(c, &ep);
        c->assoc_flags = k.flags;
        std::vector<uint8_t> reply = header(4, MODE_SERVER);
        put_lfp(reply, 24, k.org);
        rb = recvbuf{};
        rb.recv_srcadr = testaddr::addr4("127.0.0.2", k.port);
        rb.dstadr = k.arrived_on;
        rb.recv_length = static_cast<int>(reply.size());
        std::memcpy(rb.recv_buffer, reply.data(), reply.size());
        // findpeer_calls only grows, so the searches of one case are counted as a difference.
        const unsigned long calls = findpeer_calls;
        int action = 99;
        peer* found = findpeer(&rb, MODE_SERVER, &action);
        EXPECT_EQ(action, k.action);
        EXPECT_EQ(found, k.found ? c : nullptr);
        EXPECT_EQ(c->dstadr, k.bound_after);
        // One search, and one more after a rebinding.
        EXPECT_EQ(findpeer_calls - calls, k.bound_after != &ep ? 2UL : 1UL);
    }
    // The other two endpoints are locals of this test, while the associations live until TearDown,
    // so the client is detached before they go out of scope.
    set_peerdstadr(c, nullptr);
}

TEST_F(Receive, GroupNameInAnAssociationRequest) {
    // sys_groupname keeps this pointer until TearDown clears it, so the array has to outlast the
    // test body.
    static char group[] = "grp";
    sys_groupname = group;
    struct Case {
        const char* what;
        uint32_t field_len;
        uint32_t vallen;
        std::string value;
        unsigned long badlength, declined;
    } const cases[] = {
        {"value longer than the field", 32, 40, "host@grp", 1, 0},
        {"value of 257 octets", 32, 257, "host@grp", 1, 0},
        {"field too short for a value length", 16, 0, "", 1, 0},
        {"no at sign", 32, 8, "hostname", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init_receive_counters();
        std::vector<uint8_t> b = header(4, MODE_ACTIVE);
        b.resize(48 + 32, 0);
        // The low 16 bits are the field length, so a 32-octet field gives 0x02010020.
        put_be32(b, 48, 0x02010000 | c.field_len);
        if (c.field_len == 32) {
            // The value length is at octet 16 of the field and the value at octet 20, which leaves
            // 12 octets for it. Lengths of 40 and 257 do not fit, and a 16-octet field ends before
            // the length word itself.
            put_be32(b, 64, c.vallen);
            std::memcpy(b.data() + 68, c.value.data(), std::min<std::size_t>(c.value.size(), 12));
        } else {
            // The 20 zero octets keep the total trailer long enough to be read as a field followed
            // by a MAC.
            b.resize(48 + c.field_len + 20, 0); // the field, then a MAC trailer
        }
        feed(b);
        EXPECT_EQ(sys_badlength, c.badlength);
        EXPECT_EQ(sys_declined, c.declined);
        EXPECT_EQ(peer_associations, 0);
    }
}

TEST_F(Receive, KissOfDeathCopiesTheTransmitStamp) {
    rb = recvbuf{};
    rb.recv_srcadr = testaddr::addr4("127.0.0.2", 40000);
    rb.dstadr = &ep;
    rb.recv_time = kRecvTime;
    const std::vector<uint8_t> req = header(4, MODE_CLIENT, kClientXmt, 0, 0, 12);
    rb.recv_length = 48;
    std::memcpy(rb.recv_buffer, req.data(), 48);
    // Calls fast_xmit directly, without the rate limiter, so the form of the packet can be checked
    // alone.
    fast_xmit(&rb, MODE_SERVER, 0, 0x0400 /* kod */);
    ASSERT_EQ(sent.size(), 1U);
    const std::vector<uint8_t>& r = sent[0].data;
    EXPECT_EQ(PKT_LEAP(r[0]), LEAP_NOTINSYNC);
    EXPECT_EQ(r[1], 0);
    // The client's poll of 12 is above the minimum and comes back unchanged.
    EXPECT_EQ(r[2], 12);
    EXPECT_EQ(std::memcmp(r.data() + 12, "RATE", 4), 0);
    // Origin, receive and transmit all hold the client's own stamp, so the packet tells it nothing
    // about the server's clock, while the origin still matches its request.
    for (std::size_t off : {24U, 32U, 40U})
        EXPECT_TRUE(get_lfp(r, off) == kClientXmt) << off;
    EXPECT_EQ(sys_kodsent, 1UL);
}

TEST_F(Receive, RestrictionsRefuseBeforeAnswering) {
    std::vector<uint8_t> keyed = header(4, MODE_CLIENT);
    add_mac(keyed, kKey);
    struct Case {
        const char* what;
        uint16_t flags;
        std::vector<uint8_t> data;
        unsigned long restricted, badlength;
        // False also covers control messages that are let through, as they give no time reply; the
        // restricted count tells them from refused ones.
        bool answered;
    } const cases[] = {
        {"ignore", RES_IGNORE, header(4, MODE_CLIENT), 1, 0, false},
        {"noserve", RES_NOSERVE, header(4, MODE_CLIENT), 1, 0, false},
        {"noserve still allows queries", RES_NOSERVE, header(2, MODE_CONTROL), 0, 0, false},
        {"noquery refuses control messages", RES_NOQUERY, header(2, MODE_CONTROL), 1, 0, false},
        {"noquery still serves time", RES_NOQUERY, header(4, MODE_CLIENT), 0, 0, true},
        {"notrust without a MAC", RES_NOTRUST, header(4, MODE_CLIENT), 1, 0, false},
        {"notrust with a valid MAC", RES_NOTRUST, keyed, 0, 0, true},
        {"version refuses version 3", RES_VERSION, header(3, MODE_CLIENT), 0, 1, false},
        {"version allows version 4", RES_VERSION, header(4, MODE_CLIENT), 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the entry of the previous case, as otherwise the flags of earlier cases could
        // still apply to 127.0.0.2.
        init_restrict();
        restrict_host("127.0.0.2", c.flags);
        init_receive_counters();
        sent.clear();
        feed(c.data);
        EXPECT_EQ(sys_restricted, c.restricted);
        EXPECT_EQ(sys_badlength, c.badlength);
        EXPECT_EQ(sent.size(), c.answered ? 1U : 0U);
    }
}

TEST_F(Receive, FloodGetsRateKissOfDeathThenSilence) {
    mon_start(MON_BY_CONFIG);
    restrict_host("127.0.0.2", RES_LIMITED | RES_KOD);
    // The second address has the same limits, so serving it later shows that the flood is charged
    // to its source and not to the server as a whole.
    restrict_host("127.0.0.3", RES_LIMITED | RES_KOD);
    const std::vector<uint8_t> req = header(4, MODE_CLIENT);
    feed(req); // first packet: within the limit
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_NE(std::memcmp(sent[0].data.data() + 12, "RATE", 4), 0);
    feed(req); // same second: over the limit
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(std::memcmp(sent[1].data.data() + 12, "RATE", 4), 0);
    EXPECT_EQ(sent[1].data[1], 0);
    EXPECT_EQ(PKT_LEAP(sent[1].data[0]), LEAP_NOTINSYNC);
    // All requests carry the same arrival time, so the source does not come back under its limit
    // during the loop.
    for (int i = 0; i < 5; ++i)
        feed(req);
    EXPECT_EQ(sent.size(), 2U) << "silence after the Kiss-o'-Death";
    // Seven requests were sent and only the first was within the limit; of the six refused, one
    // got the Kiss-o'-Death.
    EXPECT_EQ(sys_limitrejected, 6UL);
    EXPECT_EQ(sys_kodsent, 1UL);

    feed(req, "127.0.0.3");
    ASSERT_EQ(sent.size(), 3U) << "another address is still served";
    EXPECT_NE(std::memcmp(sent[2].data.data() + 12, "RATE", 4), 0);
    mon_stop(MON_BY_CONFIG);
}

// A million requests with bad MACs from a million spoofed addresses: every
// one is counted and answered with a crypto-NAK, and the log gets one line
// of each kind and no more (the counts follow after the minute).
std::size_t replies_sent = 0;
// Only counts, as keeping a million captured replies would cost a lot of memory.
void count_send(const sockaddr_u*, interface*, int, const void*, int) {
    ++replies_sent;
}

TEST_F(Receive, FloodOfBadMacsCountsEveryOneAndLogsAFewLines) {
    constexpr unsigned long kPackets = 1000000;
    mon_start(MON_BY_CONFIG);
    proto_sendpkt = count_send;
    replies_sent = 0;
    init_log_limits();
    // A digest of the wrong length for the MD5 key (20 octets), and an MD5
    // digest that does not check.
    std::vector<uint8_t> wrong_length = header(4, MODE_CLIENT);
    // The key identifier is known, but 24 octets leave a 20-octet digest where MD5 has 16, so the
    // length check fails before any digest is compared.
    wrong_length.resize(48 + 24, 0x5a);
    put_be32(wrong_length, 48, kKey);
    std::vector<uint8_t> forged = header(4, MODE_CLIENT);
    add_mac(forged, kKey);
    forged.back() ^= 0x01;

    LogCapture log;
    char from[32];
    for (unsigned long i = 0; i < kPackets; ++i) {
        // Spreads the low 24 bits of i over three octets. A million is below 2^24, so no address
        // repeats: 999999 is 0x0F423F and gives 127.15.66.63.
        std::snprintf(from, sizeof from, "127.%lu.%lu.%lu", (i >> 16) & 0xff, (i >> 8) & 0xff,
                      i & 0xff);
        // Odd rounds send the wrong length and even ones the forged digest, half a million each.
        // The port runs from 1024 to 61023, so it fits in 16 bits and is never the refused port 0.
        feed(i % 2 ? wrong_length : forged, from, static_cast<uint16_t>(1024 + i % 60000));
    }
    EXPECT_EQ(sys_received, kPackets);
    EXPECT_EQ(sys_badauth, kPackets);
    EXPECT_EQ(replies_sent, kPackets);
    const std::string text = log.text();
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    // A loose bound on all log output; without limiting there would be about one line for each
    // packet.
    EXPECT_LT(lines, 100U) << text.substr(0, 2000);
    EXPECT_EQ(log.count("MAC decrypt: MAC length error"), 1) << text.substr(0, 2000);
    mon_stop(MON_BY_CONFIG);
    // Clears the limiter's state, so the lines held back here do not affect the log of a later
    // test.
    init_log_limits();
}

} // namespace
