// The mode-7 transaction against the scripted fake: request octets, the
// acceptance tests on answers, reassembly, padding, the fall-back to older
// implementations and request sizes, error texts, time-outs and SIGINT.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cerrno>
#include <chrono>

#include "fake_mode7.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "quor/wire_bytes.h"
#include "quorctl.h"

namespace {

using namespace quorctl;
using fake7::answer_options;
using fake7::datagram;
using fake7::request;
using fake7::run;

using CtlTransport = fake7::quorctl_test;

// Gives association i the address 0xc0000200 + i, so after reassembly a test can tell which items
// arrived. summaries(15) ends at 0xc000020e.
std::vector<peer_summary_item> summaries(int n) {
    std::vector<peer_summary_item> v;
    for (int i = 0; i < n; ++i)
        v.push_back(fake7::association(0xc0000200u + std::uint32_t(i), MODE_CLIENT));
    return v;
}

// The fake answers nothing, so the command's own result is ignored and only the first logged
// request counts. The 192 octets are the 8-octet header, 176 octets for items and 8 for a time
// stamp.
TEST_F(CtlTransport, UnauthenticatedRequestOctets) {
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    (void)run("peers");
    const auto reqs = log->requests();
    ASSERT_FALSE(reqs.empty());
    const request& q = reqs[0];
    ASSERT_EQ(q.bytes.size(), 192u);
    // 0x17 is binary 00 010 111: response and more bits clear, version 2, mode 7.
    EXPECT_EQ(q.bytes[0], 0x17);
    EXPECT_EQ(q.bytes[1], 0x00);
    EXPECT_EQ(q.bytes[2], 3);
    EXPECT_EQ(q.bytes[3], REQ_PEER_LIST_SUM);
    // The error code shares these 16 bits with the item count, and the next two octets hold the
    // must-be-zero bits and the item size. All are 0 because this request carries no items.
    EXPECT_EQ(get_be16(q.bytes, 4), 0);
    EXPECT_EQ(get_be16(q.bytes, 6), 0);
    // The unused item space must go out as zeros, so nothing left in a buffer from earlier use
    // reaches the wire.
    for (std::size_t i = 8; i < q.bytes.size(); ++i)
        EXPECT_EQ(q.bytes[i], 0) << i;
}

// Both addresses travel in one request as two 32-octet items. The is_ipv6 flag in each item tells
// whether addr or addr6 holds the address.
TEST_F(CtlTransport, ItemsOfShowpeer) {
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    (void)run("showpeer 192.0.2.1 2001:db8::7");
    const auto reqs = log->requests();
    ASSERT_FALSE(reqs.empty());
    const request& q = reqs[0];
    EXPECT_EQ(q.code(), REQ_PEER_INFO);
    EXPECT_EQ(q.nitems(), 2);
    EXPECT_EQ(q.itemsize(), 32);
    const auto a = priv_decode<peer_list_item>(q.item(0));
    EXPECT_EQ(a.addr, 0xc0000201u);
    // The command names no port, so 123 has to be filled in when the item is built.
    EXPECT_EQ(a.port, 123);
    EXPECT_EQ(a.is_ipv6, 0u);
    const auto b = priv_decode<peer_list_item>(q.item(1));
    EXPECT_EQ(b.is_ipv6, 1u);
    EXPECT_EQ(b.addr6[0], 0x20);
    EXPECT_EQ(b.addr6[15], 0x07);
}

// sendrequest signs with the request key; returns the request sent.
request signed_request(int items, int size, int reqcode = REQ_CONFIG) {
    // Stays as constructed when nothing was logged, so callers check the size with ASSERT before
    // they read single octets.
    request sent;
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    // A non-zero filler, so that item octets can be told from the zero padding behind them.
    std::vector<std::uint8_t> data(std::size_t(items * size), 0x5a);
    testing::internal::CaptureStderr();
    const int rc = sendrequest(xport.impl_ver, reqcode, 1, items, size, data);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    if (!log->requests().empty()) sent = log->requests()[0];
    return sent;
}

// 212 is the full 192-octet request plus a 4-octet key identifier and the 16-octet MD5 digest. The
// key needs both a secret and trust before it can sign.
TEST_F(CtlTransport, Md5SignedRequestIs212Octets) {
    xport.info_auth_keyid = 1;
    authusekey(1, NID_md5, "md5secret");
    authtrust(1, 1);
    // Read before the request is built, so the difference taken below cannot be smaller than the
    // delay added to the stamp, apart from the 1 ms of slack in the lower bound.
    lfp before{};
    get_systime(&before);
    const request q = signed_request(1, 168);
    ASSERT_EQ(q.bytes.size(), 212u);
    EXPECT_EQ(q.bytes[1], 0x80);
    EXPECT_EQ(get_be32(q.bytes, 192), 1u);
    EXPECT_TRUE(authdecrypt(1, std::span<const std::uint8_t>(q.bytes), 192, 20));
    // The time stamp at 184 is the clock plus the 20 ms delay.
    const lfp ts = get_lfp(q.bytes, 184);
    lfp d = ts;
    lfp_sub(d, before);
    EXPECT_GE(lfp_to_double(d), 0.019);
    EXPECT_LT(lfp_to_double(d), 5.0);
    // The items stop before the time stamp.
    EXPECT_EQ(q.bytes[8 + 167], 0x5a);
    // With 168 octets of items the last one is at 8 + 167 = 175. Octets 176 to 183 stay zero, and
    // the time stamp starts at 184.
    EXPECT_EQ(q.bytes[8 + 168], 0);
}

// With a SHA-1 key the packet is not filled up to 192 octets. The time stamp follows the items
// directly and the key identifier comes right after it.
TEST_F(CtlTransport, Sha1SignedRequestIsCutToItsItems) {
    (void)run("keytype sha1");
    xport.info_auth_keyid = 2;
    authusekey(2, NID_sha1, "sha1secret");
    authtrust(2, 1);
    const request q = signed_request(1, 4, REQ_SET_SYS_FLAG);
    // Header 8, item 4, time stamp 8 = 20; then key id and 20-octet digest.
    ASSERT_EQ(q.bytes.size(), 20u + 24u);
    // The key identifier is at 20 here, not at 192 as in the MD5 case, and the signature covers
    // only the 20 octets before it.
    EXPECT_EQ(get_be32(q.bytes, 20), 2u);
    EXPECT_TRUE(authdecrypt(2, std::span<const std::uint8_t>(q.bytes), 20, 24));
    // Not at a reduced request size.
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    // An MD5 key can sign at this size, as the rows of ItemsThatDoNotFitAreRefusedNotCut show.
    // With SHA-1, sendrequest returns 1, prints nothing and sends nothing.
    xport.req_pkt_size = 160;
    const std::uint8_t item[4] = {0, 0, 0, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendrequest(2, REQ_SET_SYS_FLAG, 1, 1, 4, item), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log->requests().empty());
}

// Key identifier 0 turns signing off even for a request that asks for it.
TEST_F(CtlTransport, KeyidZeroSendsUnsigned) {
    (void)run("keyid 0");
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    const std::uint8_t item[4] = {0, 0, 0, 1};
    // The third argument, 1, asks for authentication. The request still goes out at the plain 192
    // octets with the authentication bit clear.
    EXPECT_EQ(sendrequest(3, REQ_SET_SYS_FLAG, 1, 1, 4, item), 0);
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].bytes.size(), 192u);
    EXPECT_FALSE(reqs[0].authenticated());
}

TEST_F(CtlTransport, LocalAuthenticationFailures) {
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    const std::uint8_t item[4] = {};
    // A key identifier that is not in the table and no password to make it.
    xport.info_auth_keyid = 9;
    authtrust(9, 1); // trusted, but without a secret: authencrypt finds no key
    testing::internal::CaptureStderr();
    // The missing key is found before anything reaches the channel, so the caller gets 1 and a
    // message while the log stays empty.
    EXPECT_EQ(sendrequest(3, REQ_SET_SYS_FLAG, 1, 1, 4, item), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Key not found\n");
    EXPECT_TRUE(log->requests().empty());
}

// The room for items is the packet size less the 8-octet header, and less 8 more for the time
// stamp when signed. At 48 that leaves 40 unsigned and 32 signed; at 160 signed it leaves 144,
// which one item of 144 or three of 48 fill exactly.
TEST_F(CtlTransport, ItemsThatDoNotFitAreRefusedNotCut) {
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    xport.info_auth_keyid = 1;
    authusekey(1, NID_md5, "k");
    authtrust(1, 1);
    const std::vector<std::uint8_t> data(48, 1);
    struct Row {
        int pkt_size;
        int auth;
        int items, size;
        bool sent;
    } rows[] = {
        {48, 0, 1, 40, true},   {48, 0, 1, 41, false},  {48, 1, 1, 32, true},
        {48, 1, 1, 40, false},  {160, 1, 1, 144, true}, {160, 1, 3, 48, true},
        {192, 0, 4, 48, false}, // 192 octets of items: more than 176
    };
    // One log serves all rows, so this counts the requests sent so far. A refused row must leave
    // the log at the same length.
    std::size_t seen = 0;
    for (const Row& r : rows) {
        xport.req_pkt_size = r.pkt_size;
        std::vector<std::uint8_t> items(std::size_t(r.items * r.size), 1);
        testing::internal::CaptureStderr();
        const int rc = sendrequest(2, REQ_CONFIG, r.auth, r.items, r.size, items);
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.sent) {
            EXPECT_EQ(rc, 0) << r.pkt_size << " " << r.size << err;
            ++seen;
            // Has to be an ASSERT, because back() on an empty log is undefined.
            ASSERT_EQ(log->requests().size(), seen);
            const request q = log->requests().back();
            // The request keeps its full packet size however few items it holds. A signature adds
            // 4 + 16 octets, so 160 becomes 180.
            EXPECT_EQ(q.bytes.size(), std::size_t(r.pkt_size) + (r.auth ? 20u : 0u));
        } else {
            EXPECT_EQ(rc, ERR_NOFIT);
            EXPECT_NE(err.find("do not fit"), std::string::npos) << err;
            EXPECT_EQ(log->requests().size(), seen);
        }
    }
}

// Runs the same 15 items through reordering, loss, duplication and a false end. Only a complete
// set of sequence numbers gives 0; a partial set gives ERR_INCOMPLETE and an empty one
// ERR_TIMEOUT.
TEST_F(CtlTransport, MultiPacketAnswerInAnyOrder) {
    const auto items = summaries(15); // 72 octets: 6 per packet, 3 packets
    auto opts = [](std::vector<int> order, std::vector<int> drop, std::vector<int> dup,
                   bool extra_end) {
        answer_options o;
        o.order = std::move(order);
        o.drop = std::move(drop);
        o.dup = std::move(dup);
        o.extra_end = extra_end;
        return o;
    };
    // In the last row the extra end packet, number 3, comes first. The real last packet, number 2,
    // is then a second end and is refused, so the answer never becomes complete. The duplicates
    // row expects no output because debug is off.
    struct Row {
        answer_options opts;
        int result;
        const char* out_tail;
        const char* err;
    } rows[] = {
        {opts({}, {}, {}, false), 0, "", ""},
        {opts({2, 0, 1}, {}, {}, false), 0, "", ""},
        {opts({}, {}, {0, 1}, false), 0, "", ""},
        {opts({}, {1}, {}, false), ERR_INCOMPLETE, "",
         "127.0.0.1: timed out with incomplete data\n***Response from server was incomplete\n"},
        {opts({}, {0, 1, 2}, {}, false), ERR_TIMEOUT, "",
         "127.0.0.1: timed out, nothing received\n***Request timed out\n"},
        {opts({3, 0, 1, 2}, {}, {}, true), ERR_INCOMPLETE, "Received second end sequence packet\n",
         "127.0.0.1: timed out with incomplete data\n***Response from server was incomplete\n"},
    };
    for (const Row& row : rows) {
        // Each row installs a new fake. The handler holds items and row by reference, which is
        // fine because both outlive the doquery call below.
        fake7::attach([&](const request& q) { return fake7::answer_with(q, items, row.opts); });
        reply r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The arguments after the request code are authentication, item count, item size and item
        // data, then the reply, the mask of silenced errors and the item size expected back.
        const int res = doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res, row.result);
        EXPECT_EQ(err, row.err);
        EXPECT_EQ(out, row.out_tail);
        if (res == 0) {
            EXPECT_EQ(r.count, 15);
            EXPECT_EQ(r.size, 72);
            // Every association arrived once, whatever the order.
            std::vector<std::uint32_t> addrs;
            for (int i = 0; i < r.count; ++i)
                addrs.push_back(priv_decode<peer_summary_item>(r.item(i)).srcadr);
            // Sorting removes the order of arrival. Address i must then be 0xc0000200 + i, and an
            // item stored twice or lost would shift the ones after it.
            std::sort(addrs.begin(), addrs.end());
            for (int i = 0; i < 15; ++i)
                EXPECT_EQ(addrs[std::size_t(i)], 0xc0000200u + std::uint32_t(i));
        }
    }
}

// Twenty items make packets of 6, 6, 6 and 2. Losing number 1 leaves a gap with the end seen;
// losing number 3 takes the end mark with it, which changes the last words of the message.
TEST_F(CtlTransport, IncompleteWithDebugListsSequenceNumbers) {
    debug = 1;
    const auto items = summaries(20); // 4 packets
    fake7::attach([&](const request& q) {
        answer_options o;
        o.drop = {1};
        return fake7::answer_with(q, items, o);
    });
    reply r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), ERR_INCOMPLETE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Received sequence numbers 0, 2, 3, last frame received\n");
    (void)testing::internal::GetCapturedStderr();

    // The second fake replaces the first, and the same reply object is used again after a failed
    // query.
    fake7::attach([&](const request& q) {
        answer_options o;
        o.drop = {3};
        return fake7::answer_with(q, items, o);
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), ERR_INCOMPLETE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Received sequence numbers 0, 1, 2, last frame not received\n");
    (void)testing::internal::GetCapturedStderr();
}

// The answer carries 32-octet items while the caller expects 72. The reply must present items 72
// octets apart, so that they decode in the current form.
TEST_F(CtlTransport, OlderItemsArePaddedToTheExpectedSize) {
    const auto items = summaries(30); // 32-octet items: 15 a packet, 2 packets
    fake7::attach([&](const request& q) {
        const datagram data = fake7::encode_items(items, priv_form::old_form);
        return fake7::make_answer(q, data, 32);
    });
    reply r;
    ASSERT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), 0);
    EXPECT_EQ(r.count, 30);
    EXPECT_EQ(r.size, 72);
    for (int i = 0; i < r.count; ++i) {
        const auto item = r.item(i);
        const auto p = priv_decode<peer_summary_item>(item);
        EXPECT_EQ(p.srcadr, 0xc0000200u + std::uint32_t(i));
        // The 40 octets that the older form lacks must read as zero and not as the start of the
        // next item.
        for (std::size_t k = 32; k < 72; ++k)
            ASSERT_EQ(item[k], 0) << i << " " << k;
    }
}

// The receive buffer has to grow while packets are still coming in, without losing what it already
// holds.
TEST_F(CtlTransport, BufferGrowsInSteps) {
    // 128 packets of 500 octets: far more than the first 8128.
    std::vector<std::uint8_t> data(128 * 500, 7);
    fake7::attach([&](const request& q) {
        answer_options o;
        // Five items of 100 octets make 500 a packet, so 640 items need 128 packets. Their
        // sequence numbers 0 to 127 use up the 7 bits beside the authentication bit.
        o.per_packet = 5;
        return fake7::make_answer(q, data, 100, o);
    });
    reply r;
    ASSERT_EQ(doquery(3, REQ_PEER_LIST, 0, 0, 0, {}, r, 0, 100), 0);
    EXPECT_EQ(r.count, 640);
    EXPECT_EQ(r.items.size(), 64000u);
    // The buffer is extended by whole steps, so its size less the starting size is a multiple of
    // PKTDATA_STEP.
    EXPECT_EQ((xport.pktdata.size() - PKTDATA_START) % PKTDATA_STEP, 0u);
    EXPECT_GE(xport.pktdata.size(), 64000u);
}

// Debug makes each drop print its reason. Most rows build an answer with make_error and spoil one
// field, so that the test named in the message is the one that fails.
TEST_F(CtlTransport, PacketsFailingATestAreDroppedWithTheirReason) {
    debug = 1;
    struct Row {
        std::function<datagram(const request&)> make;
        const char* why;
    } rows[] = {
        {[](const request&) {
             // Three octets cannot hold the 8-octet header.
             return datagram{0x97, 0, 3};
         },
         "Short (3 byte) packet received\n"},
        {[](const request& q) {
             auto d = fake7::make_error(q, 0);
             d[0] = PRIV_RM_VN_MODE(true, false, 0);
             return d;
         },
         "Packet received with version 0\n"},
        {[](const request& q) {
             auto d = fake7::make_error(q, 0);
             // Replaces only the three mode bits: 0x97 becomes 0x96.
             d[0] = std::uint8_t((d[0] & ~7) | 6);
             return d;
         },
         "Packet received with mode 6\n"},
        {[](const request& q) {
             auto d = fake7::make_error(q, 0);
             // 0x80 in the second octet is the authentication bit; the sequence number below it is
             // untouched.
             d[1] |= 0x80;
             return d;
         },
         "Encrypted packet received\n"},
        {[](const request& q) {
             auto d = fake7::make_error(q, 0);
             // Clears the response bit, so 0x97 becomes 0x17, the first octet of a request.
             d[0] &= 0x7f;
             return d;
         },
         "Received request packet, wanted response\n"},
        {[](const request& q) {
             auto d = fake7::make_error(q, 0);
             // The upper four bits of this octet must be zero; the item size uses the twelve bits
             // below them.
             d[6] |= 0x10;
             return d;
         },
         "Received packet with nonzero MBZ field!\n"},
        {[](const request& q) {
             auto d = fake7::make_error(q, 0);
             d[2] = 2;
             return d;
         },
         "Received implementation/request of 2/1, wanted 3/1"},
        {[](const request& q) {
             // The header claims two items of 72 octets, 144 in all, but only 72 octets follow it.
             const std::uint8_t data[72] = {};
             return fake7::make_packet(q.impl(), q.code(), 0, false, 2, 72, data);
         },
         "Received items 2, size 72 (total 144), data in packet is 72\n"},
    };
    for (const Row& row : rows) {
        fake7::attach([&](const request& q) { return std::vector<datagram>{row.make(q)}; });
        reply r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A dropped packet does not end the query. As none was accepted, the wait runs out with
        // ERR_TIMEOUT and not ERR_INCOMPLETE.
        EXPECT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), ERR_TIMEOUT);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.why);
        (void)testing::internal::GetCapturedStderr();
    }
}

// The first accepted packet fixes the item size for the whole answer. Packet 1 comes with 32
// instead of 72 and is dropped, so the end is never seen.
TEST_F(CtlTransport, LaterPacketWithAnotherItemSizeIsDropped) {
    debug = 1;
    fake7::attach([](const request& q) {
        const std::uint8_t a[72] = {}, b[32] = {};
        return std::vector<datagram>{fake7::make_packet(q.impl(), q.code(), 0, true, 1, 72, a),
                                     fake7::make_packet(q.impl(), q.code(), 1, false, 1, 32, b)};
    });
    reply r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), ERR_INCOMPLETE);
    const std::string out = testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
    // Searches instead of comparing the whole output, since with debug on an incomplete answer
    // also lists its sequence numbers.
    EXPECT_NE(out.find("Received itemsize 32, previous 72\n"), std::string::npos) << out;
}

// Eight items make two packets, of 6 and 2. The repeated packet 0 is reported but not stored
// again, so the count is 8 and not 14.
TEST_F(CtlTransport, DuplicateSequenceNumberWithDebug) {
    debug = 1;
    const auto items = summaries(8);
    fake7::attach([&](const request& q) {
        answer_options o;
        o.dup = {0};
        return fake7::answer_with(q, items, o);
    });
    reply r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received duplicate sequence number 0\n");
    EXPECT_EQ(r.count, 8);
}

// Bit n of the quiet mask silences the text for error n, as 1 << 2 does for error 2. Error 1
// prints nothing at implementation 3, where an older one can still be tried, but does at 2.
TEST_F(CtlTransport, ErrorTextsAndQuietMask) {
    struct Row {
        int impl;
        int code;
        int quiet;
        const char* err;
    } rows[] = {
        {3, 1, 0, ""},
        {2, 1, 0, "***Server implementation incompatible with our own\n"},
        {3, 2, 0, "***Server doesn't implement this request\n"},
        {3, 2, 1 << 2, ""},
        {3, 4, 0, "***Server reports data not found\n"},
        {3, 7, 0, "***Permission denied\n"},
        {3, 9, 0, "***Server returns unknown error code 9\n"},
        {3, 15, 0, "***Server returns unknown error code 15\n"},
    };
    for (const Row& row : rows) {
        fake7::attach([&](const request& q) {
            return std::vector<datagram>{fake7::make_error(q, row.code)};
        });
        xport.impl_ver = row.impl;
        reply r;
        testing::internal::CaptureStderr();
        // The server's code is returned unchanged, even when its text is silenced.
        EXPECT_EQ(doquery(row.impl, REQ_SYS_INFO, 0, 0, 0, {}, r, row.quiet, 80), row.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err) << row.code;
    }
}

// An error ends the query at once although the more bit promises further packets. Debug only adds
// a note about it.
TEST_F(CtlTransport, ErrorOnANotFinalPacketWithDebug) {
    debug = 1;
    fake7::attach(
        [](const request& q) { return std::vector<datagram>{fake7::make_error(q, 4, true)}; });
    reply r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(doquery(3, REQ_SYS_INFO, 0, 0, 0, {}, r, 0, 80), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error code 4 received on not-final packet\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "***Server reports data not found\n");
}

// Each format error makes the command try again with less: implementation 3 at 192 octets, then 2
// at 160, then 2 at 48. Only when nothing smaller is left is the error itself reported.
TEST_F(CtlTransport, FormatErrorsFallBackToOlderImplementationAndSmallerRequests) {
    auto log = fake7::attach(
        [](const request& q) { return std::vector<datagram>{fake7::make_error(q, 3)}; });
    const auto res = run("sysinfo");
    EXPECT_EQ(res.err, "***Warning changing to older implementation\n"
                       "***Warning changing the request packet size from 160 to 48\n"
                       "***Server reports a format error in the received packet (shouldn't "
                       "happen)\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].impl(), 3);
    EXPECT_EQ(reqs[0].bytes.size(), 192u);
    EXPECT_EQ(reqs[1].impl(), 2);
    EXPECT_EQ(reqs[1].bytes.size(), 160u);
    EXPECT_EQ(reqs[2].impl(), 2);
    EXPECT_EQ(reqs[2].bytes.size(), 48u);
    // The reduced settings stay in xport, so later commands start from them.
    EXPECT_EQ(xport.impl_ver, 2);
    EXPECT_EQ(xport.req_pkt_size, 48);
}

// Items differ in size between implementations, 32 octets against 8, so a retry cannot resend the
// same octets. The time-out comes from the second request, which the fake leaves unanswered.
TEST_F(CtlTransport, ImplementationRetryRebuildsTheItems) {
    // Implementation 3 is refused: the items go again in the older form.
    auto log = fake7::attach([](const request& q) {
        if (q.impl() == 3) return std::vector<datagram>{fake7::make_error(q, 1)};
        return std::vector<datagram>{};
    });
    const auto r = run("pstats 192.0.2.9");
    EXPECT_EQ(r.err, "127.0.0.1: timed out, nothing received\n***Request timed out\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].itemsize(), 32);
    EXPECT_EQ(reqs[1].impl(), 2);
    EXPECT_EQ(reqs[1].itemsize(), 8);
    EXPECT_EQ(priv_decode<peer_list_item>(reqs[1].item(0)).addr, 0xc0000209u);
    // Implementation 2 stays: an IPv6 address is refused before sending.
    const auto v6 = run("showpeer ::1");
    // The log still holds two requests after this, which shows that the address was refused
    // locally.
    EXPECT_EQ(v6.err, "***Server doesn't understand IPv6 addresses\n");
    EXPECT_EQ(log->requests().size(), 2u);
}

// The queued answer is well formed and complete in one packet, 5 items of 72 octets. Without the
// drain it would be taken as the reply, and the count would be 5 instead of 2.
TEST_F(CtlTransport, StaleAnswersAreDrainedBeforeTheRequest) {
    fake7::memory_channel* chan = nullptr;
    const auto items = summaries(2);
    fake7::attach([&](const request& q) { return fake7::answer_with(q, items); }, &chan);
    // Stands in for a request that was never sent; the implementation and request code have to
    // match the real query for the stale answer to be believable.
    request fake_q;
    fake_q.header.implementation = 3;
    fake_q.header.request_code = REQ_PEER_LIST_SUM;
    chan->queue(fake7::answer_with(fake_q, summaries(5))[0]);
    reply r;
    ASSERT_EQ(doquery(3, REQ_PEER_LIST_SUM, 0, 0, 0, {}, r, 0, 72), 0);
    EXPECT_EQ(r.count, 2);
}

// A host that never stops sending short junk: always a datagram ready.
// Past a generous limit it fails the test instead of feeding the wait on.
class junk_channel final : public datagram_channel {
  public:
    int send(std::span<const std::uint8_t>) override {
        ++sent;
        return 0;
    }
    // Ignores the time limit it is given and reports a datagram at once, so the caller has to keep
    // its own deadline.
    int wait(const timeval*) override {
        if (std::chrono::steady_clock::now() - start_ > std::chrono::seconds(60)) {
            ADD_FAILURE() << "the wait went on while junk kept coming";
            errno = EIO;
            return -1;
        }
        return 1;
    }
    // Four octets are shorter than the header, so each of these is dropped as a short packet.
    long recv(std::span<std::uint8_t> buf) override {
        buf[0] = 0x97;
        return 4;
    }
    int sent = 0;

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The drain before the request must be bounded, and the time-out must run from one fixed start. If
// each junk packet restarted it, the query would not end.
TEST_F(CtlTransport, JunkNeitherHoldsBackTheRequestNorPutsOffTheTimeOut) {
    auto chan = std::make_unique<junk_channel>();
    // Taken before the move so the counter can be read afterwards. The pointer is valid as long as
    // xport keeps the channel.
    junk_channel* c = chan.get();
    xport.channel = std::move(chan);
    // Set by hand, because this test puts in its own channel instead of using fake7::attach.
    xport.havehost = 1;
    xport.currenthost = "127.0.0.1";
    xport.tvout = {0, 200 * 1000};
    reply r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(doquery(3, REQ_SYS_INFO, 0, 0, 0, {}, r, 0, 80), ERR_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "127.0.0.1: timed out, nothing received\n***Request timed out\n");
    // One send proves that the request went out in spite of the junk and was not repeated at the
    // time-out.
    EXPECT_EQ(c->sent, 1);
}

// No fake is attached here, so the command must stop with its message before it needs a channel.
TEST_F(CtlTransport, NoHostOpen) {
    const auto r = run("sysinfo");
    EXPECT_EQ(r.err, "***No host open, use `host' command\n");
}

TEST_F(CtlTransport, InterruptEndsTheWaitQuietly) {
    fake7::memory_channel* chan = nullptr;
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; }, &chan);
    chan->interrupt_at_wait(2); // the drain's poll, then the wait for the answer
    // Set by the test so that the interrupt is handled as during a running command; it is cleared
    // again below.
    shell.jump = 1;
    reply r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(doquery(3, REQ_SYS_INFO, 0, 0, 0, {}, r, 0, 80), ERR_INTERRUPTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Both are globals that outlive the query, so they are reset before the next command runs.
    shell.jump = 0;
    interrupted = 0;
    // The next command works.
    EXPECT_EQ(run("sysinfo").err, "127.0.0.1: timed out, nothing received\n***Request timed out\n");
    // One request from the interrupted query, which was sent before the second wait, and one from
    // sysinfo.
    EXPECT_EQ(log->requests().size(), 2u);
}

} // namespace
