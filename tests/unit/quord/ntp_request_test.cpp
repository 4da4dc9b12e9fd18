// The private request server's acceptance tests (drop tests, errors,
// sizes, authentication) and its assembly of multi-packet responses.
#include <gtest/gtest.h>

#include <string>

#include "../libquor/log_capture.h"
#include "request_test_support.h"
#include "sim_clock.h"

namespace {

using namespace reqtest;
using privtest::request;

// The first octets of a valid request: version 2, implementation 3, code 4.
std::vector<uint8_t> header_with(std::size_t at, uint8_t value, std::size_t length = 8) {
    std::vector<uint8_t> r = request(REQ_SYS_INFO);
    // The resize either cuts the request or fills it with zeros, so a case can send fewer octets
    // than a whole header.
    r.resize(length, 0);
    // A position beyond the cut length is left alone. header_with(6, 0x80, 7) still writes,
    // because octet 6 is the last of the seven.
    if (at < r.size()) r[at] = value;
    return r;
}

TEST_F(RequestTest, DropTestsAnswerNothingAndLogTheirNumber) {
    struct Case {
        const char* what;
        std::vector<uint8_t> pkt;
        int test;
    };
    // The first octet holds response bit, more bit, three version bits and three mode bits. 0x17
    // is version 2, mode 7; 0x97 adds the response bit, 0x57 the more bit, 0x2f makes the version
    // 5 and 0x07 makes it 0. The short packets fix the order of the tests: one octet with the
    // response bit set fails test 1, not the size test 8, while a field that is cut off or absent
    // counts as a size failure.
    const Case cases[] = {
        {"response bit", header_with(0, 0x97), 1},
        {"more bit", header_with(0, 0x57), 2},
        {"version 5", header_with(0, 0x2f), 3},
        {"version 0", header_with(0, 0x07), 4},
        {"sequence 1", header_with(1, 0x01), 5},
        {"authenticated, sequence 1", header_with(1, 0x81), 5},
        {"error field", header_with(4, 0x10), 6},
        {"must-be-zero field", header_with(6, 0x80), 7},
        {"seven octets", header_with(0, 0x17, 7), 8},
        {"one octet", header_with(0, 0x17, 1), 8},
        {"one octet, response bit", header_with(0, 0x97, 1), 1},
        {"five octets: the error field not there", header_with(4, 0x10, 5), 8},
        {"seven octets: the size word not whole", header_with(6, 0x80, 7), 8},
        {"empty", {}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases run at the same current_time and drop lines are held to one a minute, so both
        // kinds of state are reset for each case. Otherwise the first drop would hold back the
        // lines that the later cases look for.
        init_request();
        init_log_limits();
        LogCapture log;
        EXPECT_TRUE(ask(c.pkt).empty());
        EXPECT_TRUE(log.contains("process_private: drop test " + std::to_string(c.test) +
                                 " failed, pkt from 127.0.0.2"));
    }
}

TEST_F(RequestTest, DropsAreLoggedOncePerMinuteAndOnlyWithSystemEvents) {
    LogCapture log;
    const auto bad = header_with(0, 0x2f);
    ask(bad);
    current_time += 30;
    // This packet fails a different test (5, not 3) and is still held back: the minute is shared
    // by all drop tests, not kept for each number.
    ask(header_with(1, 0x01));
    EXPECT_EQ(log.count("drop test"), 1);
    current_time += 30;
    init_log_limits(); // the limiter's own minute is over as well
    ask(bad);
    EXPECT_EQ(log.count("drop test"), 2);

    // 120 seconds is well past the minute, so it is the mask without the system event bit that
    // keeps this drop out of the log.
    ntp_syslogmask = NLOG_SYSINFO;
    current_time += 120;
    ask(bad);
    EXPECT_EQ(log.count("drop test"), 2);
}

// The drops the minute gate held back are in the limiter's count line.
TEST_F(RequestTest, TheDropSummaryCountsEveryUnloggedDrop) {
    simclock::sim_clock clk;
    // The old clock interface is kept so that it can be put back at the end; clk is a local and
    // must not stay installed after the test returns.
    clock_iface* const before = set_clock_iface(&clk);
    init_log_limits();
    LogCapture log;
    const auto bad = header_with(0, 0x2f);
    // current_time moves one second per hundred packets, ten seconds in all. The whole run stays
    // inside one minute, so one drop is logged and the other 999 are just counted.
    for (int i = 0; i < 1000; ++i) {
        ask(bad);
        if (i % 100 == 99) ++current_time;
    }
    // Both time sources move on, the daemon's seconds counter and the installed clock, so that the
    // minute is over for each before the flush writes the count line.
    current_time += 60;
    clk.advance(60);
    log_limit_flush();
    EXPECT_EQ(log.count("drop test 3 failed"), 1);
    EXPECT_TRUE(log.contains("process_private: drop test failed: 999 more suppressed"));
    init_log_limits();
    set_clock_iface(before);
}

// One item and zeros where the authentication tail would be.
std::vector<uint8_t> with_room_for_tail(uint8_t code, uint8_t impl, unsigned itemsize) {
    auto r = request(code, impl, 1, itemsize);
    // A request that needs authentication and has no tail is answered with INFO_ERR_FMT. With the
    // room present, a format error can be put down to the item size, and a request of acceptable
    // size gets as far as the authentication check.
    r.resize(r.size() + PRIV_MIN_TAIL_LEN, 0);
    return r;
}

TEST_F(RequestTest, ErrorCodes) {
    const auto v4_item = privtest::items({peer_list_item{0x7f000002, 123}}, priv_form::current);
    auto cut = request(REQ_PEER_INFO, IMPL_CURRENT, 2, 32, v4_item);
    // The request announces two items of 32 octets. With the last octet gone the second item is no
    // longer whole, and the request is refused as a whole rather than answered for the first item.
    cut.resize(cut.size() - 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> req;
        uint8_t error;
    };
    // Code 4 is valid with the current implementation but unknown under IMPL_UNIV, so the request
    // code is judged per implementation. The last three cases are well formed and fail because
    // there is nothing to report.
    const Case cases[] = {
        {"implementation 1", request(REQ_SYS_INFO, 1), INFO_ERR_IMPL},
        {"implementation 255", request(REQ_SYS_INFO, 255), INFO_ERR_IMPL},
        {"universal request 4", request(REQ_SYS_INFO, IMPL_UNIV), INFO_ERR_REQ},
        {"code 14", request(14), INFO_ERR_REQ},
        {"code 35", request(35, IMPL_OLD), INFO_ERR_REQ},
        {"code 255", request(255), INFO_ERR_REQ},
        {"peer_info, item size 16", request(REQ_PEER_INFO, IMPL_CURRENT, 1, 16), INFO_ERR_FMT},
        {"peer_info, second item cut", cut, INFO_ERR_FMT},
        {"configuration of 16 octets, old form", with_room_for_tail(REQ_CONFIG, IMPL_OLD, 16),
         INFO_ERR_FMT},
        // The old configuration item passes the size check with
        // implementation 3; unsigned, it is then refused as unauthentic.
        {"configuration of 16 octets, current form",
         with_room_for_tail(REQ_CONFIG, IMPL_CURRENT, 16), INFO_ERR_AUTH},
        {"no association", request(REQ_PEER_LIST), INFO_ERR_NODATA},
        {"monitor list", request(REQ_MON_GETLIST), INFO_ERR_NODATA},
        {"monitor list 1", request(REQ_MON_GETLIST_1, IMPL_OLD), INFO_ERR_NODATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.req), c.error);
    }
}

TEST_F(RequestTest, RepliesEchoImplementationCodeAndVersion) {
    // Version 1 and the old implementation differ from what request() uses by default, so a reply
    // built from fixed values instead of the request's own would show up here.
    const auto r = ask(request(REQ_SYS_STATS, IMPL_OLD, 0, 0, {}, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].header.rm_vn_mode, PRIV_RM_VN_MODE(true, false, 1));
    EXPECT_EQ(r[0].header.implementation, IMPL_OLD);
    EXPECT_EQ(r[0].header.request_code, REQ_SYS_STATS);
    EXPECT_EQ(r[0].header.auth_seq, 0);
    EXPECT_EQ(r[0].itemsize(), sys_stats_item::size);
    EXPECT_EQ(r[0].data.size(), sys_stats_item::size);

    // An error keeps them too, with an empty size word.
    const auto e = ask(request(14, IMPL_CURRENT, 0, 0, {}, 3));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].header.rm_vn_mode, PRIV_RM_VN_MODE(true, false, 3));
    EXPECT_EQ(e[0].header.request_code, 14);
    EXPECT_EQ(e[0].header.zero_itemsize, 0);
    EXPECT_TRUE(e[0].data.empty());
}

TEST_F(RequestTest, RequestsWithoutItemsIgnoreTheirCount) {
    // The request claims five items of size zero. The count is not held against it, and the one
    // item in the reply is the reply's own count.
    const auto r = ask(request(REQ_SYS_INFO, IMPL_CURRENT, 5, 0));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), INFO_OKAY);
    EXPECT_EQ(r[0].nitems(), 1u);
}

// A harmless authenticated request: switch nothing on.
std::vector<uint8_t> no_switches(uint8_t impl = IMPL_CURRENT) {
    return privtest::request_of<sys_flags_item>(REQ_SET_SYS_FLAG, {sys_flags_item{0}}, impl);
}

lfp later(lfp t, double seconds) {
    // t is a copy, so the caller's time stamp is unchanged. A negative number of seconds gives an
    // earlier stamp.
    lfp d = lfp_from_double(seconds);
    lfp_add(t, d);
    return t;
}

TEST_F(RequestTest, Authentication) {
    struct Case {
        const char* what;
        std::vector<uint8_t> req;
        uint8_t error;
        // Stands for a sender that may modify; the nomodify case alone sets it to 0.
        int mod_okay = 1;
    };
    std::vector<uint8_t> bad_digest = signed_req(no_switches());
    // In the packed form the digest ends the packet, so this flips one bit of it after signing.
    bad_digest.back() ^= 1;
    std::vector<uint8_t> bit_clear = signed_req(no_switches());
    bit_clear[1] &= static_cast<uint8_t>(~PRIV_AUTH);
    std::vector<uint8_t> short_tail = signed_req(no_switches());
    // Header, one item of four octets and the shortest tail, less one octet: the length alone must
    // refuse it, before any digest is looked at.
    short_tail.resize(PRIV_HEADER_LEN + 4 + PRIV_MIN_TAIL_LEN - 1);
    // The time window includes its limits: 10.0 seconds off is accepted on either side, 10.5 is
    // not. The fixed-size form is accepted at 216 octets and a format error at 217. The SHA1 case
    // fails because its key is not the configured request key; ASha1RequestKeyTakesItsLongerMac
    // accepts the same kind of packet once it is.
    const Case cases[] = {
        {"packed MD5", signed_req(no_switches()), INFO_OKAY},
        {"packed MD5, old form", signed_req(no_switches(IMPL_OLD)), INFO_OKAY},
        {"packed SHA1", signed_req(no_switches(), kSha1Key), INFO_ERR_AUTH},
        {"fixed-size form of 216 octets", signed_req(no_switches(), kRequestKey, kNow, 216),
         INFO_OKAY},
        {"fixed-size form of 217 octets", signed_req(no_switches(), kRequestKey, kNow, 217),
         INFO_ERR_FMT},
        {"time stamp 10 s ahead", signed_req(no_switches(), kRequestKey, later(kNow, 10.0)),
         INFO_OKAY},
        {"time stamp 10 s behind", signed_req(no_switches(), kRequestKey, later(kNow, -10.0)),
         INFO_OKAY},
        {"time stamp 10.5 s behind", signed_req(no_switches(), kRequestKey, later(kNow, -10.5)),
         INFO_ERR_AUTH},
        {"time stamp 10.5 s ahead", signed_req(no_switches(), kRequestKey, later(kNow, 10.5)),
         INFO_ERR_AUTH},
        {"another trusted key", signed_req(no_switches(), kOtherKey), INFO_ERR_AUTH},
        {"authenticated bit clear", bit_clear, INFO_ERR_AUTH},
        {"digest altered", bad_digest, INFO_ERR_AUTH},
        {"tail one octet short", short_tail, INFO_ERR_FMT},
        {"no tail", no_switches(), INFO_ERR_FMT},
        {"nomodify", signed_req(no_switches()), INFO_ERR_AUTH, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.req, testaddr::addr4("127.0.0.2", 40000), c.mod_okay), c.error);
    }
}

TEST_F(RequestTest, AuthenticationFailuresLog) {
    LogCapture log;
    // The expected line names both key ids, 5 configured and 6 in the packet. Its maclen of 20 is
    // four octets of key id and a digest of 16.
    EXPECT_EQ(error_of(signed_req(no_switches(), kOtherKey)), INFO_ERR_AUTH);
    EXPECT_TRUE(
        log.contains("process_private: failed auth 1 info_auth_keyid 5 pkt keyid 6 maclen 20"));

    EXPECT_EQ(error_of(signed_req(no_switches(), kRequestKey, kNow, 217)), INFO_ERR_FMT);
    EXPECT_TRUE(log.contains("process_private: bad pkt length 217"));

    // sys_restricted counts refusals by restriction. The wrong key and the bad length above leave
    // it at 0, and the nomodify refusal below raises it to 1.
    EXPECT_EQ(sys_restricted, 0u);
    EXPECT_EQ(error_of(signed_req(no_switches()), testaddr::addr4("127.0.0.2", 40000), 0),
              INFO_ERR_AUTH);
    EXPECT_TRUE(log.contains("process_private: failed auth mod_okay 0"));
    EXPECT_EQ(sys_restricted, 1u);
}

TEST_F(RequestTest, ASha1RequestKeyTakesItsLongerMac) {
    info_auth_keyid = kSha1Key;
    const auto r = signed_req(no_switches(), kSha1Key);
    // One packed item of four octets, then the key id (4) and a SHA1 digest (20). That is four
    // octets more than the MD5 form, so the tail length cannot be a constant.
    EXPECT_EQ(r.size(), priv_packed_end(1, 4) + 4 + 20);
    EXPECT_EQ(error_of(r), INFO_OKAY);
}

TEST_F(RequestTest, NoRequestKeyOrAnUnusableOneAcceptsNothing) {
    // Key id 0 means that no request key is configured, so even a correctly signed request is
    // refused.
    info_auth_keyid = 0;
    EXPECT_EQ(error_of(signed_req(no_switches())), INFO_ERR_AUTH);
    // The request key names a key the table does not hold.
    info_auth_keyid = 9;
    auto r = signed_req(no_switches());
    // The packet is signed with the usual key and its key id, at the start of the MAC, is then
    // overwritten with 9. The ids now agree, so the refusal comes from the missing key and not
    // from a mismatch.
    put_be32(r, priv_locate_tail(r.size(), 1, 4)->mac_offset, 9);
    EXPECT_EQ(error_of(r), INFO_ERR_AUTH);
    EXPECT_EQ(sys_restricted, 0u);
}

TEST_F(RequestTest, ThirteenItemsOfSeventyTwoTravelInThreePackets) {
    for (int i = 1; i <= 13; ++i)
        ASSERT_NE(client(("192.0.2." + std::to_string(i)).c_str()), nullptr);
    const auto r = ask(request(REQ_PEER_LIST_SUM));
    ASSERT_EQ(r.size(), 3u);
    // Six items take 432 octets and a seventh would make 504, more than a packet's data area
    // takes. Items are not split, so 13 travel as 6, 6 and 1, with the more bit on all but the
    // last packet.
    const unsigned counts[] = {6, 6, 1};
    for (unsigned s = 0; s < 3; ++s) {
        EXPECT_EQ(r[s].sequence(), s);
        EXPECT_EQ(r[s].more(), s < 2);
        EXPECT_EQ(r[s].nitems(), counts[s]);
        EXPECT_EQ(r[s].itemsize(), 72u);
        EXPECT_EQ(r[s].data.size(), counts[s] * 72u);
        EXPECT_EQ(r[s].error(), 0);
    }
    // Every association once, in list order.
    std::vector<uint32_t> got;
    for (const auto& pk : r)
        for (unsigned i = 0; i < pk.nitems(); ++i)
            got.push_back(pk.item_as<peer_summary_item>(i).srcadr);
    // The expected order is read from peer_list itself, so the test does not depend on where a new
    // association is linked in. The list holds network order and the parsed item host order.
    std::vector<uint32_t> want;
    for (const peer* p = peer_list; p != nullptr; p = p->next)
        want.push_back(ntohl(p->srcadr.sa4.sin_addr.s_addr));
    EXPECT_EQ(got, want);
}

TEST_F(RequestTest, ResponsesStopAfter128Packets) {
    priv_request req;
    req.header.implementation = IMPL_CURRENT;
    req.header.request_code = REQ_PEER_INFO;
    sockaddr_u to = testaddr::addr4("127.0.0.2", 40000);
    prototest::sent.clear();
    auto slot = prepare_pkt(&to, &ep, req, 300); // one item a packet
    int filled = 0;
    // prepare_pkt hands out the first slot; each more_pkt takes the filled slot into the response
    // and returns the next one, or an empty one at the limit. The bound of 1000 ends the loop
    // should that limit ever fail.
    while (!slot.empty() && filled < 1000) {
        std::fill(slot.begin(), slot.end(), static_cast<uint8_t>(filled));
        ++filled;
        slot = more_pkt();
    }
    flush_pkt();
    EXPECT_EQ(filled, 128);
    ASSERT_EQ(prototest::sent.size(), 128u);
    for (unsigned s = 0; s < 128; ++s) {
        const auto r = privtest::parse_reply(prototest::sent[s].data);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->sequence(), s);
        // Sequence numbers run from 0 to 127, the seven bits beside the authenticated bit. The
        // last packet has its more bit clear even though the caller asked for another slot after
        // it.
        EXPECT_EQ(r->more(), s < 127);
        EXPECT_EQ(r->nitems(), 1u);
        ASSERT_EQ(r->data.size(), 300u);
        EXPECT_EQ(r->data[0], static_cast<uint8_t>(s));
        EXPECT_EQ(r->data[299], static_cast<uint8_t>(s));
    }
}

TEST_F(RequestTest, AnEmptyResponseIsNoData) {
    priv_request req;
    req.header.implementation = IMPL_OLD;
    req.header.request_code = REQ_PEER_LIST;
    sockaddr_u to = testaddr::addr4("127.0.0.2", 40000);
    prototest::sent.clear();
    // The slot is handed out but no more_pkt follows, so no item counts as written and flush_pkt
    // answers with an error in place of an empty response.
    prepare_pkt(&to, &ep, req, 8);
    flush_pkt();
    ASSERT_EQ(prototest::sent.size(), 1u);
    const auto r = privtest::parse_reply(prototest::sent[0].data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), INFO_ERR_NODATA);
    EXPECT_EQ(r->header.implementation, IMPL_OLD);
    EXPECT_EQ(r->header.request_code, REQ_PEER_LIST);
    EXPECT_TRUE(r->data.empty());
}

TEST_F(RequestTest, AResponseOutlivesItsEndpoint) {
    // A rescan removes the endpoint the request came in on: the packets
    // still to come leave from the wildcard endpoint of the family.
    interface wild = prototest::test_endpoint("0.0.0.0", 123);
    any_interface = &wild;
    priv_request req;
    req.header.implementation = IMPL_CURRENT;
    req.header.request_code = REQ_IF_RELOAD;
    sockaddr_u to = testaddr::addr4("127.0.0.2", 40000);
    prototest::sent.clear();
    auto slot = prepare_pkt(&to, &ep, req, 300);
    // The first item is taken into the response, but its packet has not left yet. That is why both
    // packets, not just the second, must leave from the wildcard endpoint after the removal.
    slot = more_pkt();
    request_endpoint_gone(&ep);
    slot = more_pkt();
    flush_pkt();
    ASSERT_EQ(prototest::sent.size(), 2u);
    EXPECT_EQ(prototest::sent[0].ep, &wild);
    EXPECT_EQ(prototest::sent[1].ep, &wild);
    // Another endpoint going changes nothing.
    request_endpoint_gone(&ep);
    // wild is a local, so the global pointer to it is cleared before the test returns.
    any_interface = nullptr;
}

TEST_F(RequestTest, ItemsBeyondTheRequestReadAsZero) {
    const std::vector<uint8_t> data = {1, 2, 3};
    priv_request req;
    req.pkt = std::span<const uint8_t>(data);
    req.nitems = 2;
    req.itemsize = 4;
    // Three octets cannot hold an item of four. The item comes back empty rather than partly
    // filled, and the decoded key id is 0, not a value made from the octets 1, 2, 3.
    EXPECT_TRUE(req.item(0).empty());
    EXPECT_EQ(req.item_as<key_item>(0).keyid, 0u);
    EXPECT_TRUE(req.item(7).empty());
}

} // namespace
