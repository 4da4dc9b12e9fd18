// The control server's core: acceptance of a request and its counters,
// error replies, MACs, the data text's layout and fragments, the item
// parser and the encoders, the status words, configure and saveconfig.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "control_test_support.h"
#include "ntp_config.h"
#include "ntp_control.h"
#include "ntp_proto_select.h"

namespace {

using namespace ctltest;

// ---- acceptance ----

struct DropCase {
    const char* what;
    std::vector<uint8_t> datagram;
    // Address of the global counter that the case must raise. It is read through the pointer only
    // after the request, so it shows the value after the reset and the count.
    uint32_t* counter;
};

TEST_F(ControlTest, MalformedRequestsAreCountedAndGetNoReply) {
    // Takes a good status request and replaces its first two octets and the offset, which is
    // big-endian in octets 8 and 9. Each case thus has a single fault.
    auto with = [](uint8_t octet0, uint8_t octet1, uint16_t offset = 0) {
        auto b = request(CTL_OP_READSTAT);
        b[0] = octet0;
        b[1] = octet1;
        b[8] = static_cast<uint8_t>(offset >> 8);
        b[9] = static_cast<uint8_t>(offset);
        return b;
    };
    const uint8_t v2 = CTL_LI_VN_MODE(0, 2);
    // The header has 12 octets, so 11 is the longest datagram that is still too short.
    const DropCase cases[] = {
        {"empty", {}, &numctltooshort},
        {"one octet", {v2}, &numctltooshort},
        {"eleven octets", std::vector<uint8_t>(11, v2), &numctltooshort},
        {"response bit", with(v2, CTL_RESPONSE | 1), &numctlinputresp},
        {"more bit", with(v2, CTL_MORE | 1), &numctlinputfrag},
        {"error bit", with(v2, CTL_ERROR | 1), &numctlinputerr},
        {"non-zero offset", with(v2, 1, 4), &numctlbadoffset},
        {"version 0", with(CTL_LI_VN_MODE(0, 0), 1), &numctlbadversion},
        {"version 5", with(CTL_LI_VN_MODE(0, 5), 1), &numctlbadversion},
    };
    for (const auto& c : cases) {
        // The counters are reset for each case, so a value of 1 belongs to this datagram.
        init_control();
        const auto r = ask(c.datagram);
        EXPECT_TRUE(r.empty()) << c.what;
        EXPECT_EQ(*c.counter, 1u) << c.what;
        // A dropped datagram still counts as a request.
        EXPECT_EQ(numctlreq, 1u) << c.what;
    }
    // Every bit that is wrong is counted.
    init_control();
    EXPECT_TRUE(ask(with(v2, CTL_RESPONSE | CTL_MORE | CTL_ERROR | 1, 8)).empty());
    // Three wrong bits and an offset of 8 add one to each of four counters. Stopping at the first
    // fault would give 1 instead of 4.
    EXPECT_EQ(numctlinputresp + numctlinputfrag + numctlinputerr + numctlbadoffset, 4u);
}

TEST_F(ControlTest, ErrorRepliesEchoTheRequest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        uint8_t error;
        uint32_t* counter;
    };
    auto count_beyond = request(CTL_OP_READVAR, "leap");
    count_beyond[11] = 9; // 9 octets claimed, 4 sent
    // Two octets more than the header, so not even one whole 32-bit word of data.
    auto fourteen = request(CTL_OP_READSTAT);
    fourteen.resize(14);
    const Case cases[] = {
        {"14 octets", fourteen, CERR_BADFMT, &numctldatatooshort},
        {"count beyond the data", count_beyond, CERR_BADFMT, &numctldatatooshort},
        {"opcode 7", request(CTL_OP_ASYNCMSG), CERR_BADOP, &numctlbadop},
        {"opcode 13", request(13), CERR_BADOP, &numctlbadop},
        {"configure without a MAC", request(CTL_OP_CONFIGURE, "tos maxclock 5"), CERR_PERMISSION,
         nullptr},
        {"configure under another trusted key", sign(request(CTL_OP_CONFIGURE, "x"), kOtherKey),
         CERR_PERMISSION, nullptr},
        {"write with an untrusted key", sign(request(CTL_OP_WRITEVAR, "leap=1"), kUntrustedKey),
         CERR_PERMISSION, nullptr},
        {"ordered list without a MAC", request(CTL_OP_READ_ORDLIST_A), CERR_PERMISSION, nullptr},
    };
    for (const auto& c : cases) {
        init_control();
        // Set after init_control, so the control key is in place whatever the reset does. The
        // cases with another key depend on it.
        ctl_auth_keyid = kControlKey;
        const auto r = ask(c.datagram);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_TRUE(r[0].is_error()) << c.what;
        EXPECT_TRUE(CTL_ISRESPONSE(r[0].h.r_m_e_op)) << c.what;
        EXPECT_EQ(r[0].error(), c.error) << c.what;
        // The error code is in the high octet of the status, and the low octet must be empty.
        EXPECT_EQ(r[0].h.status & 0xff, 0) << c.what;
        EXPECT_EQ(r[0].h.count, 0) << c.what;
        // Opcode and sequence number are copied from the request, so the client can match even an
        // error to what it sent.
        EXPECT_EQ(CTL_OP(r[0].h.r_m_e_op), CTL_OP(c.datagram[1])) << c.what;
        EXPECT_EQ(r[0].h.sequence, 1) << c.what;
        EXPECT_EQ(r[0].dest.sa4.sin_port, htons(40000)) << c.what;
        EXPECT_EQ(r[0].ep, &ep) << c.what;
        EXPECT_EQ(numctlerrors, 1u) << c.what;
        if (c.counter != nullptr) {
            EXPECT_EQ(*c.counter, 1u) << c.what;
        }
    }
}

TEST_F(ControlTest, ErrorReplyToASignedRequestCarriesTheRequestersKey) {
    // The other key is trusted and its MAC is correct, but it is not the control key. The request
    // is therefore refused, yet its sender can still be answered under its own key.
    const auto r = ask(sign(request(CTL_OP_CONFIGURE, "tos maxclock 5"), kOtherKey));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), CERR_PERMISSION);
    // The reply has no data: 12 octets of header, 4 of key number and 16 of digest make 32.
    ASSERT_EQ(r[0].raw.size(), CTL_HEADER_LEN + 4 + 16u);
    EXPECT_EQ(get_be32(r[0].raw, 12), kOtherKey);
    // The last two arguments say that the MAC starts after the 12-octet header and is 20 octets
    // long, key number included.
    EXPECT_TRUE(authdecrypt(kOtherKey, r[0].raw, CTL_HEADER_LEN, 20));
}

TEST_F(ControlTest, MacsOfRepliesFollowTheRequest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        std::size_t maclen; // 0: no MAC
        keyid_t keyid;
        bool padded_to_8 = false; // a MAC was due but the key cannot make one
    };
    // One bit of the digest is flipped while the key number stays right, so the key is found and
    // only the check fails.
    auto bad = sign(request(CTL_OP_READSTAT), kControlKey);
    bad.back() ^= 1;
    // A key the server holds but does not trust: it is kept, admits
    // nothing, and cannot sign the reply.
    authtrust(kUntrustedKey, 1);
    // The key is trusted just while the test signs with it. Trust is withdrawn again before the
    // request is sent, so the server meets a correct MAC under a key it does not trust.
    const auto untrusted = sign(request(CTL_OP_READSTAT), kUntrustedKey);
    authtrust(kUntrustedKey, 0);
    auto nine_octet_mac = request(CTL_OP_READSTAT);
    nine_octet_mac.resize(16 + 12, 0); // 12-octet trailer after 16
    // Three outcomes are covered: no MAC, a full one of 20 octets, and one of 4 octets with key
    // number 0. The last is what NTP calls a crypto-NAK, and it answers a MAC that fails or has an
    // unusable length.
    const Case cases[] = {
        {"plain request", request(CTL_OP_READSTAT), 0, 0},
        {"signed under the control key", sign(request(CTL_OP_READSTAT), kControlKey), 20,
         kControlKey},
        {"signed under an untrusted key", untrusted, 0, 0, true},
        {"failed MAC", bad, 4, 0},
        {"MAC of 12 octets", nine_octet_mac, 4, 0},
    };
    for (const auto& c : cases) {
        const auto r = ask(c.datagram);
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_FALSE(r[0].is_error()) << c.what;
        // ctl_auth_len pads the data wherever a MAC was due, even when the key cannot make one in
        // the end. A plain reply is padded by ctl_padded_len alone, so the two lengths can differ
        // for the same count.
        const std::size_t body = c.maclen == 0 && !c.padded_to_8 ? ctl_padded_len(r[0].h.count)
                                                                 : ctl_auth_len(r[0].h.count);
        ASSERT_EQ(r[0].raw.size(), body + c.maclen) << c.what;
        if (c.maclen == 0) continue;
        EXPECT_EQ(get_be32(r[0].raw, body), c.keyid) << c.what;
        // A MAC of 4 octets is only a key number and has no digest to verify.
        if (c.maclen > 4) {
            EXPECT_TRUE(authdecrypt(c.keyid, r[0].raw, body, c.maclen)) << c.what;
        }
    }
    // With authentication off, a MAC is ignored and the reply has none.
    sys_authenticate = 0;
    const auto r = ask(sign(request(CTL_OP_READSTAT), kControlKey));
    ASSERT_EQ(r.size(), 1u);
    // The same signed request got 20 more octets above. Now the reply ends with its padded data.
    EXPECT_EQ(r[0].raw.size(), ctl_padded_len(r[0].h.count));
}

TEST_F(ControlTest, StatusRequestOfTheSystemListsTheAssociations) {
    auto r = ask(request(CTL_OP_READSTAT));
    ASSERT_EQ(r.size(), 1u);
    // Only the response bit is set: the reply is neither an error nor continued.
    EXPECT_EQ(r[0].h.r_m_e_op, CTL_RESPONSE | CTL_OP_READSTAT);
    EXPECT_EQ(r[0].h.li_vn_mode, CTL_LI_VN_MODE(LEAP_NOTINSYNC, 2));
    EXPECT_EQ(r[0].h.status, ctlsysstatus());
    // There is no association to list, so the reply is a bare header and the system status word is
    // all it tells.
    EXPECT_EQ(r[0].h.count, 0);
    EXPECT_EQ(r[0].raw.size(), CTL_HEADER_LEN);
    EXPECT_EQ(numctlresponses, 1u);

    // The same request with the more bit is dropped.
    auto more = request(CTL_OP_READSTAT);
    more[1] |= CTL_MORE;
    EXPECT_TRUE(ask(more).empty());
    EXPECT_EQ(numctlinputfrag, 1u);
}

TEST_F(ControlTest, OpcodeZeroGivesAStatusWord) {
    auto r = ask(request(CTL_OP_UNSPEC));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.status, ctlsysstatus());
    EXPECT_EQ(r[0].h.count, 0);
    // Association 77 does not exist. Without an association the same opcode returns the system
    // status.
    r = ask(request(CTL_OP_UNSPEC, "", 77));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), CERR_BADASSOC);
}

// ---- status words ----

TEST_F(ControlTest, SystemStatusCarriesLeapSourceAndEvents) {
    sys_leap = 1;
    ctl_sys_num_events = 3;
    ctl_sys_last_event = EVNT_CLOCKRESET;
    // Leap 1 in the top two bits gives 0x4000, the source is 0, three events give 0x30 and the
    // last event is 0xc. Together that is 0x403c.
    EXPECT_EQ(ctlsysstatus(), 0x403c);
    peer p{};
    sys_peer = &p;
    // Pairs of clock type and the source code expected for it. Type 46 comes right after one that
    // is known and falls back to 0.
    const std::pair<uint8_t, unsigned> sources[] = {{0, 6}, {13, 1}, {18, 9}, {45, 4}, {46, 0}};
    for (auto [type, source] : sources) {
        p.clock_type = type;
        EXPECT_EQ(CTL_SYS_SOURCE(ctlsysstatus()), source) << int(type);
    }
    // The clock type is still 46 from the loop, which maps to 0, so the 2 can only come from
    // sstclktype.
    p.sstclktype = 2; // a driver's own code wins
    EXPECT_EQ(CTL_SYS_SOURCE(ctlsysstatus()), 2u);
    // p is a local variable, so the global pointer must be cleared before the test returns.
    sys_peer = nullptr;
}

TEST_F(ControlTest, AssociationStatusBits) {
    peer p{};
    p.candidate = 6;
    p.assoc_flags = FLAG_CONFIG | FLAG_AUTHENTIC;
    p.keyid = 3;
    p.reach = 1;
    p.cast_flags = MDF_POOL;
    p.num_events = 2;
    p.last_event = 4;
    // The five flag bits, for configured, key set, authentic, reachable and pool, make 0xf8, and
    // candidate 6 fills the three bits below them to give 0xfe. Two events and last event 4 make
    // the low octet 0x24.
    EXPECT_EQ(ctlpeerstatus(&p), 0xfe24);
    p = peer{};
    p.cast_flags = MDF_UCAST;
    // A unicast association with nothing else set has no bit of its own.
    EXPECT_EQ(ctlpeerstatus(&p), 0x0000);
    clock_stat cs{};
    cs.event_count = 3;
    cs.status = 2;
    // The event count goes in the upper four bits of the low octet and the status in the lower
    // four: 3 and 2 give 0x32.
    EXPECT_EQ(ctlclkstatus(&cs), 0x0032);
}

// ---- text layout and fragments ----

// Runs fn as a handler would, in a reply of opcode 2 to the test source.
template <class F> std::vector<Msg> build_reply(ControlTest& t, F fn) {
    (void)t;
    sent.clear();
    ctl_reply r;
    sockaddr_u to = testaddr::addr4("127.0.0.2", 40000);
    r.res_opcode = CTL_OP_READVAR;
    r.res_version = 4;
    r.rmt_addr = &to;
    {
        // While the scope lives, the ctl_put functions write to r. It ends before sent is
        // returned. fn has to call ctl_flushpkt(0) itself, or the last fragment is never sent.
        const ctl_reply_scope scope(r);
        fn();
    }
    return sent;
}

TEST_F(ControlTest, ItemsAreJoinedAndLinesBrokenBefore72) {
    // After b the line holds 3 + 2 + 63 = 68 characters. Adding c=2 and its separator would reach
    // 72, so the comma is followed by CR LF instead of a blank. The last item then fits on the
    // second line.
    const auto r = build_reply(*this, [] {
        ctl_putuint("a", 1); // "a=1": line 3
        ctl_putstr("b", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                   59);            // ", " + 63
        ctl_putuint("c", 2);       // 3 + 68 + 1 = 72: CR LF
        ctl_putunqstr("d", "", 0); // bare name
        ctl_flushpkt(0);
    });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "a=1, b=\"" + std::string(59, 'x') + "\",\r\nc=2, d\r\n");
}

TEST_F(ControlTest, LongRepliesArriveInFragmentsThatAddUp) {
    const auto r = build_reply(*this, [] {
        // The items alone take 10 * 9 + 90 * 10 = 990 octets, before separators, so one fragment
        // cannot hold them.
        for (int i = 0; i < 100; ++i)
            ctl_putuint("counter", static_cast<unsigned long>(i));
        ctl_flushpkt(0);
    });
    ASSERT_GT(r.size(), 1u);
    std::string whole;
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].more(), i + 1 < r.size()) << i;
        // The offset of a fragment is the number of data octets before it. Padding is not counted,
        // although it is part of the datagram.
        EXPECT_EQ(r[i].h.offset, whole.size()) << i;
        EXPECT_LE(r[i].h.count, CTL_MAX_DATA_LEN) << i;
        EXPECT_EQ(r[i].raw.size(), ctl_padded_len(r[i].h.count)) << i;
        whole += r[i].text();
    }
    // No item is split, and the separator ends the earlier fragment.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        const std::string t = r[i].text();
        EXPECT_TRUE(t.ends_with(", ") || t.ends_with(",\r\n")) << i;
        EXPECT_TRUE(r[i + 1].text().starts_with("counter=")) << i;
    }
    EXPECT_TRUE(whole.ends_with("counter=99\r\n"));
    EXPECT_EQ(items(whole).size(), 100u);
    EXPECT_EQ(numctlfrags, r.size() - 1);
    // However many fragments it takes, a reply counts as one response. The fragment counter leaves
    // out the last one.
    EXPECT_EQ(numctlresponses, 1u);
}

TEST_F(ControlTest, AnItemLongerThanTheDataAreaContinuesInTheNextFragments) {
    const std::string big(1200, 'q');
    const auto r = build_reply(*this, [&] {
        ctl_putuint("first", 1);
        ctl_putdata(big.data(), big.size(), false);
        ctl_putuint("last", 2);
        ctl_flushpkt(0);
    });
    // Both separators break the line: the item is longer than one.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].text(), "first=1,\r\n");
    EXPECT_EQ(r[1].h.count, CTL_MAX_DATA_LEN);
    EXPECT_EQ(r[2].h.count, CTL_MAX_DATA_LEN);
    EXPECT_EQ(joined(r), "first=1,\r\n" + big + ",\r\nlast=2\r\n");
    for (const Msg& m : r)
        EXPECT_LE(m.raw.size(), CTL_HEADER_LEN + CTL_MAX_DATA_LEN);
}

TEST_F(ControlTest, AFullLastFragmentHasNoRoomForCrLf) {
    // 466 octets leave too little room for the ending. The reply goes out without CR LF instead of
    // opening another fragment for it.
    const std::string fill(466, 'z');
    const auto r = build_reply(*this, [&] {
        ctl_putdata(fill.data(), fill.size(), false);
        ctl_flushpkt(0);
    });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), fill);
}

// ---- encoders ----

TEST_F(ControlTest, EncodersWriteTheirFormats) {
    // The values are seconds and are printed in milliseconds, so 0.002 appears as 2.00. Printing
    // starts just before the given index and runs backwards around the ring: index 3 gives 2, 1,
    // 0, 7 and so on down to 3.
    const double arr[8] = {0.000, 0.001, 0.002, 0.003, 0.004, 0.005, 0.006, 0.007};
    const lfp ts{0x01234567, 0x89abcdef};
    // Copies the four octets as they lie in memory, so the reference ID reads the same on hosts of
    // either byte order.
    auto bytes = [](const char* s) {
        uint32_t v = 0;
        std::memcpy(&v, s, 4);
        return v;
    };
    // A reference ID ends at its first NUL, and an unprintable octet becomes a dot: "A", tab, "BC"
    // gives "A.BC". With a very long tag no room is left for the value. The leap second time
    // counts from 1900, so 3600000000 is 16:00 UTC on 29 January 2014.
    const struct {
        std::function<void()> put;
        const char* text;
    } cases[] = {
        {[&] { ctl_putarray("filtoffset", arr, 3); },
         "filtoffset= 2.00 1.00 0.00 7.00 6.00 5.00 4.00 3.00"},
        {[&] { ctl_putarray("filtoffset", arr, 0); },
         "filtoffset= 7.00 6.00 5.00 4.00 3.00 2.00 1.00 0.00"},
        {[&] { ctl_putrefid("refid", bytes("GPS\0")); }, "refid=GPS"},
        {[&] { ctl_putrefid("refid", bytes("\x7f\0\0\x01")); }, "refid=."},
        {[&] { ctl_putrefid("refid", bytes("A\tBC")); }, "refid=A.BC"},
        {[&] { ctl_putrefid("a_very_long_tag", bytes("GOES")); }, "a_very_long_tag="},
        {[&] { ctl_putfs("leapsec", 3600000000U); }, "leapsec=201401291600"},
        {[&] { ctl_putts("reftime", &ts); }, "reftime=0x01234567.89abcdef"},
        {[&] { ctl_puthex("reach", 0x377); }, "reach=0x377"},
        {[&] { ctl_putint("precision", -20); }, "precision=-20"},
        {[&] { ctl_putdblf("offset", ctl_def_dbl6_fmt, 1.5); }, "offset=1.500000"},
        {[&] { ctl_putadr("refid", htonl(0xc0000201), nullptr); }, "refid=192.0.2.1"},
        {[&] { ctl_putstr("host", "a b", 3); }, "host=\"a b\""},
        {[&] { ctl_putstr("host", "", 0); }, "host"},
    };
    for (const auto& c : cases) {
        const auto r = build_reply(*this, [&] {
            c.put();
            ctl_flushpkt(0);
        });
        ASSERT_EQ(r.size(), 1u) << c.text;
        EXPECT_EQ(r[0].text(), std::string(c.text) + "\r\n");
    }
}

TEST_F(ControlTest, StringItemsAreBoundedTo512Octets) {
    const std::string huge(2000, 's');
    const auto r = build_reply(*this, [&] {
        ctl_putstr("t", huge.data(), huge.size());
        ctl_flushpkt(0);
    });
    const std::string text = joined(r);
    // The limit covers the whole item. The tag, the equals sign and two quotes take 4 octets, so
    // 508 of the 2000 characters remain, and the closing quote is kept. The 2 is for CR LF.
    ASSERT_EQ(text.size(), 512u + 2);
    EXPECT_TRUE(text.starts_with("t=\"sss"));
    EXPECT_TRUE(text.ends_with("s\"\r\n"));
}

// ---- request items ----

TEST_F(ControlTest, ItemNamesMatchAsWholeWords) {
    // Reads the given variables and returns the names in the reply, in order. An empty result
    // means a reply without items, not an error.
    auto names = [&](const std::string& data) {
        const auto r = ask(request(CTL_OP_READVAR, data));
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? std::vector<std::string>{} : names_of(items(joined(r)));
    };
    // leapsec is its own variable (shown only with a leap table), not leap.
    EXPECT_EQ(names("leapsec"), std::vector<std::string>{});
    EXPECT_EQ(names("leap"), std::vector<std::string>{"leap"});
    // Blanks and empty items are skipped, and a value given in a read request has no effect.
    EXPECT_EQ(names(" , leap = 9 ,stratum,"), (std::vector<std::string>{"leap", "stratum"}));
    const auto r = ask(request(CTL_OP_READVAR, "leapx"));
    ASSERT_EQ(r.size(), 1u);
    // An unknown name is an error even when it begins with a known one.
    EXPECT_EQ(r[0].error(), CERR_UNKNOWNVAR);
}

TEST_F(ControlTest, OverlongValueGivesError2AndOneWarning) {
    LogCapture log;
    // 127 characters is the longest value accepted, and 128 is one too many.
    const std::string ok = "leap=" + std::string(127, '1');
    const std::string bad = "leap=" + std::string(128, '1') + ",stratum";
    auto r = ask(request(CTL_OP_READVAR, ok));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].is_error());
    EXPECT_EQ(numctlbadpkts, 0u);

    // Error 2, then the reply for what was read before (nothing here).
    r = ask(request(CTL_OP_READVAR, bad));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].error(), CERR_BADFMT);
    EXPECT_FALSE(r[1].is_error());
    EXPECT_EQ(numctlbadpkts, 1u);
    // Again from the same source, and from another, within 300 s: counted,
    // answered, not logged again.
    current_time += 299;
    ask(request(CTL_OP_READVAR, bad));
    ask(request(CTL_OP_READVAR, bad), "127.0.0.3");
    EXPECT_EQ(numctlbadpkts, 3u);
    // The single line names the first source. The second source adds none, so the 300 seconds
    // apply to the server as a whole and not to each address.
    EXPECT_EQ(log.count("Possible 'quordx' exploit from 127.0.0.2#40000 (possibly spoofed)"), 1);
    EXPECT_EQ(log.count("exploit"), 1);
}

// ---- saveconfig ----

class ControlSave : public ControlTest {
  protected:
    std::string dir;
    void SetUp() override {
        ControlTest::SetUp();
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char tmpl[] = "/tmp/quor-save-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The directory setting ends in a slash, while dir does not: the tests add one themselves
        // when they build a path.
        set_saveconfigdir((dir + "/").c_str());
    }
    void TearDown() override {
        std::system(("rm -rf " + dir).c_str());
        set_saveconfigdir("");
        ControlTest::TearDown();
    }
    static void set_saveconfigdir(const char* d) {
        std::free(saveconfigdir);
        // Copied with strdup because the next call releases it with free. Empty text stands for no
        // directory at all, which is stored as null.
        saveconfigdir = *d != '\0' ? strdup(d) : nullptr;
    }
    // Always signed with the control key, so a refusal comes from the mask, the file name or the
    // directory setting.
    std::vector<Msg> save(const std::string& spec, int mask = 0) {
        return ask(sign(request(CTL_OP_SAVECONFIG, spec), kControlKey), "127.0.0.2", 40000, mask);
    }
};

TEST_F(ControlSave, WritesTheFileOwnerOnly) {
    LogCapture log;
    auto r = save("saved.conf");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "Configuration saved to saved.conf\r\n");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/saved.conf").c_str(), &st), 0);
    // Nobody but the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(
        log.contains("Configuration saved to " + dir + "/saved.conf (requested by 127.0.0.2)"));
    // The variable holds the name without the directory, as the reply does.
    EXPECT_STREQ(get_ext_sys_var("savedconfig"), "saved.conf");

    // %Y expands to the year.
    r = save("conf-%Y");
    ASSERT_EQ(r.size(), 1u);
    char year[8];
    const std::time_t now = std::time(nullptr);
    std::strftime(year, sizeof year, "%Y", std::localtime(&now));
    // The reply gives the name after expansion, so the client learns which file was written.
    EXPECT_EQ(r[0].text(), std::string("Configuration saved to conf-") + year + "\r\n");
}

TEST_F(ControlSave, NeverFollowsASymbolicLink) {
    const std::string victim = dir + "/victim";
    { std::ofstream(victim) << "keep me\n"; }
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/link.conf").c_str()), 0);
    const auto r = save("link.conf");
    ASSERT_EQ(r.size(), 1u);
    // The save does not fail on the link. It succeeds with a new file under that name, and the
    // file the link pointed to keeps its text.
    EXPECT_EQ(r[0].text(), "Configuration saved to link.conf\r\n");
    std::ifstream in(victim);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "keep me\n");
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and report a regular file in either
    // case.
    ASSERT_EQ(lstat((dir + "/link.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ControlSave, RefusalsAndFailures) {
    LogCapture log;
    struct Case {
        const char* what;
        std::string spec;
        int mask;
        const char* reply; // null: no reply at all
    };
    const Case cases[] = {
        {"nomodify", "a.conf", RES_NOMODIFY, "saveconfig prohibited by restrict ... nomodify\r\n"},
        {"a slash", "../a.conf", 0, "saveconfig does not allow directory in filename\r\n"},
        {"a backslash", "a\\b", 0, "saveconfig does not allow directory in filename\r\n"},
        {"empty", "", 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = save(c.spec, c.mask);
        // An empty name gets no reply, not even an error, so there is no text to compare.
        if (c.reply == nullptr) {
            EXPECT_TRUE(r.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].text(), c.reply) << c.what;
    }
    EXPECT_TRUE(log.contains("saveconfig with path from 127.0.0.2 rejected"));

    // A directory where the file must go: reported as failure.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    // The name is allowed, but a directory cannot be replaced by the file, so the failure comes
    // from the save itself and not from a check before it.
    auto r = save("sub");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "Unable to save configuration to file sub\r\n");
    EXPECT_TRUE(log.contains("saveconfig sub from 127.0.0.2 failed"));

    // Only the setting is cleared. dir keeps the path, so TearDown still removes the directory.
    set_saveconfigdir("");
    r = save("a.conf");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "saveconfig prohibited, no saveconfigdir configured\r\n");
}

} // namespace
