// MRU retrieval with nonces, and the ordered lists ifstats and
// addr_restrictions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "control_test_support.h"
#include "ntp_control.h"

namespace {

using namespace ctltest;

// Fixture for the MRU tests. A test fills the list with hear, takes a nonce, sends it back through
// mru and reads the reply with real_items, which hides the noise items the server mixes in.
class ControlMru : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        mon_start(MON_BY_CONFIG);
    }

    // Hosts 10.0.1.first to 10.0.1.(first + n - 1) (past .250 on to
    // 10.0.2.1) heard from in that
    // order, one a second (time stamps with a fraction: a starting point
    // whose address comes second needs one).
    void hear(int n, int first = 1) {
        // 0x40000000 of 2^32 is a quarter of a second. Only the seconds advance below, so every
        // time stamp keeps this fraction.
        clk.now.fraction = 0x40000000;
        for (int i = first; i < first + n; ++i) {
            recvbuf b{};
            const std::string a = "10.0." + std::to_string(1 + (i - 1) / 250) + "." +
                                  std::to_string((i - 1) % 250 + 1);
            b.recv_srcadr = testaddr::addr4(a.c_str(), 123);
            b.dstadr = &ep;
            b.recv_time = clk.now;
            b.recv_length = 48;
            b.recv_buffer[0] = PKT_LI_VN_MODE(0, 4, MODE_CLIENT);
            ntp_monitor(&b, 0);
            // The clock moves after the packet is recorded, so when hear returns the newest entry
            // is one second old. The maxlstint test depends on that.
            clk.now.seconds += 1;
        }
    }

    // Asks for a nonce and returns its bare text. The nonce is tied to the address and port given
    // here, so the request that uses it must come from the same pair.
    std::string nonce(const char* from = "127.0.0.2", uint16_t port = 40000) {
        const auto r = ask(request(CTL_OP_REQ_NONCE), from, port);
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return {};
        const std::string t = r[0].text();
        EXPECT_TRUE(t.starts_with("nonce=") && t.ends_with("\r\n")) << t;
        // Six characters of "nonce=" and two of CR LF are cut off: a reply of 32 characters leaves
        // a nonce of 24.
        return t.substr(6, t.size() - 8);
    }

    // The default address and port equal those of nonce, so a plain mru("nonce=" + nonce() + ...)
    // matches. The mask holds the restriction flags that apply to the requester.
    std::vector<Msg> mru(const std::string& params, const char* from = "127.0.0.2",
                         uint16_t port = 40000, int mask = 0) {
        return ask(request(CTL_OP_READ_MRU, params), from, port, mask);
    }

    // Items without the noise ones (three letters, a dot, an index).
    static std::vector<std::string> real_items(const std::vector<Msg>& r) {
        // The fragments are joined before they are split into items, so the result covers the
        // whole reply in the order sent.
        std::vector<std::string> out;
        for (const std::string& it : items(joined(r)))
            if (!is_noise(it)) out.push_back(it);
        return out;
    }
    static bool is_noise(const std::string& it) {
        const std::string name = it.substr(0, it.find('='));
        // A noise name needs its dot at position 3. "addr.0" has an 'r' there and "ct.0" a digit,
        // so both are real, while a name such as "abc.4" goes on to the checks below. The length
        // test comes first, since "now" has no position 3.
        if (name.size() < 5 || name[3] != '.') return false;
        for (int i = 0; i < 3; ++i)
            if (name[i] < 'a' || name[i] > 'z') return false;
        static const char* const known[] = {"ct.", "mv.", "rs.", "tl.", "mc.",
                                            "rx.", "tx.", "pc.", "up.", "en."};
        for (const char* k : known)
            if (name.starts_with(k)) return false;
        return name.substr(0, 3) != "add" && name.substr(0, 3) != "las" &&
               name.substr(0, 3) != "fir";
    }
    static std::vector<std::string> noise_names(const std::vector<Msg>& r) {
        std::vector<std::string> out;
        // Keeps only the index of each noise name, so "abc.4=..." yields "4". For a bare name find
        // returns npos, and npos - 4 is still longer than the rest, so substr takes everything up
        // to the end.
        for (const std::string& it : items(joined(r)))
            if (is_noise(it)) out.push_back(it.substr(4, it.find('=') - 4));
        return out;
    }
};

TEST_F(ControlMru, NonceIsBoundToTimeAddressAndPort) {
    hear(3);
    const std::string n = nonce();
    ASSERT_EQ(n.size(), 24u);
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);

    struct Case {
        const char* what;
        const char* from;
        uint16_t port;
        double later; // seconds
        bool answered;
    };
    // A nonce is good from the moment of issue until just under 16 seconds later, so 15.9 passes
    // and 16 does not. A time before its issue is refused too, as is a change of port or address
    // alone.
    const Case cases[] = {
        {"same requester", "127.0.0.2", 40000, 0, true},
        {"15.9 s later", "127.0.0.2", 40000, 15.9, true},
        {"16 s later", "127.0.0.2", 40000, 16, false},
        {"another port", "127.0.0.2", 40001, 0, false},
        {"another address", "127.0.0.3", 40000, 0, false},
        {"before it was made", "127.0.0.2", 40000, -1, false},
    };
    const lfp issued = clk.now;
    for (const auto& c : cases) {
        // Each case starts from the time of issue, so the steps do not add up.
        clk.now = issued;
        // The step is in units of 2^-32 second. For -1 it is -4294967296, and after the cast to
        // unsigned the addition wraps modulo 2^64, which moves the clock back by exactly one
        // second.
        const auto step = static_cast<int64_t>(c.later * 4294967296.0);
        uint64_t v =
            (uint64_t{issued.seconds} << 32 | issued.fraction) + static_cast<uint64_t>(step);
        clk.now = lfp{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
        // A request with a bad nonce gets no reply at all rather than an error, hence the test for
        // an empty result.
        const auto r = mru("nonce=" + n + ",limit=10", c.from, c.port);
        EXPECT_EQ(!r.empty(), c.answered) << c.what;
    }
    clk.now = issued;
    EXPECT_TRUE(mru("limit=10").empty());             // no nonce
    EXPECT_TRUE(mru("nonce=12345,limit=10").empty()); // not three numbers
    std::string forged = n;
    // Only the last digit changes, so the text keeps its form and must fail on its content.
    forged[23] = forged[23] == '0' ? '1' : '0';
    EXPECT_TRUE(mru("nonce=" + forged + ",limit=10").empty());
}

TEST_F(ControlMru, AnHourOldSaltInvalidatesEarlierNonces) {
    const std::string n = nonce();
    // Only current_time moves. clk.now stays where it was, so the nonce has not reached its 16
    // second limit and it is the renewed salt that spoils it.
    current_time += 3600;
    EXPECT_TRUE(mru("nonce=" + n + ",limit=1").empty());
    // The nonce made after the renewal works, so only the older ones are lost.
    EXPECT_FALSE(mru("nonce=" + nonce() + ",limit=1").empty());
}

TEST_F(ControlMru, FragsAndLimitRanges) {
    hear(2);
    struct Case {
        const char* params;
        bool accepted;
    };
    // A limit alone may go up to 256. With frags given it may be larger, as 1000 shows, but frags
    // itself must not exceed 128, and a limit of 5 does not rescue frags=129. Zero for both is
    // refused as well.
    const Case cases[] = {
        {"", false}, // neither frags nor limit
        {",frags=0,limit=0", false},
        {",limit=300", false},
        {",limit=256", true},
        {",frags=129,limit=5", false},
        {",frags=5,limit=1000", true},
        {",frags=128", true},
    };
    for (const auto& c : cases) {
        // Every case takes a nonce of its own. Since it is valid, a bad range is answered with an
        // error, unlike a bad nonce, which is met with silence.
        const auto r = mru("nonce=" + nonce() + c.params);
        ASSERT_FALSE(r.empty()) << c.params;
        EXPECT_EQ(!r[0].is_error(), c.accepted) << c.params;
        if (!c.accepted) {
            EXPECT_EQ(r[0].error(), CERR_BADVALUE) << c.params;
        }
    }
}

TEST_F(ControlMru, WholeListInOneReply) {
    hear(5);
    const auto r = mru("nonce=" + nonce() + ",limit=10");
    const auto its = real_items(r);
    ASSERT_FALSE(its.empty());
    EXPECT_TRUE(its.front().starts_with("nonce="));
    // Rows 0 to 4, oldest first, each with its six items.
    for (int row = 0; row < 5; ++row) {
        const std::string i = std::to_string(row);
        EXPECT_EQ(value_of(its, "addr." + i), "10.0.1." + std::to_string(row + 1) + ":123");
        EXPECT_TRUE(value_of(its, "last." + i)) << row;
        EXPECT_TRUE(value_of(its, "first." + i)) << row;
        EXPECT_EQ(value_of(its, "ct." + i), "1");
        EXPECT_EQ(value_of(its, "mv." + i), "35"); // version 4, mode 3
        EXPECT_EQ(value_of(its, "rs." + i), "0x0");
    }
    EXPECT_FALSE(value_of(its, "addr.5"));
    EXPECT_TRUE(value_of(its, "now"));
    // "now" and "last.newest" appear only when the end of the list was reached. The latter repeats
    // the time stamp of the newest row, here row 4.
    EXPECT_EQ(value_of(its, "last.newest"), value_of(its, "last.4"));
    // Of rows 0 to 4, only the first and the last come with a noise item.
    EXPECT_EQ(noise_names(r), (std::vector<std::string>{"0", "4"}));
    EXPECT_EQ(names_of(its).back(), "last.newest");
}

TEST_F(ControlMru, ItemsOfARowComeInRandomOrder) {
    hear(1);
    std::map<std::string, int> orders;
    for (int i = 0; i < 40; ++i) {
        const auto its = real_items(mru("nonce=" + nonce() + ",limit=1"));
        // Builds a string from the first two letters of each name in row 0, such as
        // "adlafictmvrs". Noise items are already gone, so two strings differ only if the real
        // items changed places.
        std::string order;
        for (const std::string& n : names_of(its))
            if (n.ends_with(".0")) order += n.substr(0, 2);
        orders[order]++;
    }
    // Six items have 720 orders. With a fair shuffle, 40 replies in one and the same order are
    // practically impossible.
    EXPECT_GT(orders.size(), 1u);
}

TEST_F(ControlMru, RetrievalFollowsTheStartingPoints) {
    hear(5);
    // The first three rows, then the rest from the last one held.
    auto r = mru("nonce=" + nonce() + ",limit=3");
    auto its = real_items(r);
    EXPECT_FALSE(value_of(its, "now")); // more to come
    EXPECT_FALSE(value_of(its, "last.newest"));
    ASSERT_TRUE(value_of(its, "last.2"));
    // The values are copied because its is overwritten by the next reply.
    const std::string held_last = *value_of(its, "last.2");
    const std::string held_addr = *value_of(its, "addr.2");
    r = mru("nonce=" + nonce() + ",limit=3,last.0=" + held_last + ",addr.0=" + held_addr);
    its = real_items(r);
    // The "older" items repeat the pair that matched, which tells the client where the new rows
    // join those it holds.
    EXPECT_EQ(value_of(its, "last.older"), held_last);
    EXPECT_EQ(value_of(its, "addr.older"), held_addr);
    EXPECT_EQ(value_of(its, "addr.0"), "10.0.1.4:123");
    EXPECT_EQ(value_of(its, "addr.1"), "10.0.1.5:123");
    EXPECT_TRUE(value_of(its, "now"));

    // Limit 1 returns the starting entry itself as row 0.
    r = mru("nonce=" + nonce() + ",limit=1,addr.0=" + held_addr + ",last.0=" + held_last);
    its = real_items(r);
    EXPECT_EQ(value_of(its, "addr.0"), held_addr);
    EXPECT_EQ(value_of(its, "last.older"), held_last);

    // An entry heard from again no longer matches; the next pair is tried.
    const std::string third_last = held_last;
    hear(1, 3); // 10.0.1.3 moves to the newest end
    r = mru("nonce=" + nonce() + ",limit=10,last.0=" + third_last + ",addr.0=" + held_addr);
    ASSERT_FALSE(r.empty());
    // With a single pair that no longer matches, the server has no place to start and reports an
    // error instead of beginning at the oldest entry.
    EXPECT_EQ(r[0].error(), CERR_UNKNOWNVAR);
    // Limit 1 without a starting point returns the oldest entry, 10.0.1.1. It has not been heard
    // again, so it serves as a second pair that still matches.
    const auto first = real_items(mru("nonce=" + nonce() + ",limit=1"));
    r = mru("nonce=" + nonce() + ",limit=10,last.0=" + third_last + ",addr.0=" + held_addr +
            ",last.1=" + *value_of(first, "last.0") + ",addr.1=" + *value_of(first, "addr.0"));
    its = real_items(r);
    // The address of pair 1 shows that the server passed over the stale pair 0.
    EXPECT_EQ(value_of(its, "addr.older"), "10.0.1.1:123");
}

TEST_F(ControlMru, PairsCountOnlyInIndexOrder) {
    hear(3);
    const auto all = real_items(mru("nonce=" + nonce() + ",limit=10"));
    // Pair 1 without pair 0: no pair counts, the walk starts at the oldest.
    const auto its =
        real_items(mru("nonce=" + nonce() + ",limit=10,last.1=" + *value_of(all, "last.1") +
                       ",addr.1=" + *value_of(all, "addr.1")));
    // No "older" item means no starting point was used. The stray pair causes no error either,
    // since the rows follow from the oldest on.
    EXPECT_FALSE(value_of(its, "last.older"));
    EXPECT_EQ(value_of(its, "addr.0"), "10.0.1.1:123");
}

TEST_F(ControlMru, FiltersAndFragmentLimits) {
    hear(4);
    // frags=1: the nonce but no row.
    auto its = real_items(mru("nonce=" + nonce() + ",frags=1"));
    EXPECT_TRUE(value_of(its, "nonce"));
    EXPECT_FALSE(value_of(its, "addr.0"));
    // mincount, maxlstint, laddr, resall and resany.
    hear(1, 2); // 10.0.1.2 twice
    its = real_items(mru("nonce=" + nonce() + ",limit=10,mincount=2"));
    // Rows are numbered after filtering, so the only match is row 0 although it is the newest of
    // four entries.
    EXPECT_EQ(value_of(its, "addr.0"), "10.0.1.2:123");
    EXPECT_FALSE(value_of(its, "addr.1"));
    its = real_items(mru("nonce=" + nonce() + ",limit=10,maxlstint=2"));
    EXPECT_EQ(value_of(its, "addr.0"), "10.0.1.4:123");
    EXPECT_EQ(value_of(its, "addr.1"), "10.0.1.2:123");
    EXPECT_FALSE(value_of(its, "addr.2"));
    // These entries have no restriction flags, so none shares the bit asked for.
    its = real_items(mru("nonce=" + nonce() + ",limit=10,resany=0x20"));
    EXPECT_FALSE(value_of(its, "addr.0"));
    // A resall of zero demands nothing and a negative mincount excludes nobody, so all four rows
    // come back.
    its = real_items(mru("nonce=" + nonce() + ",limit=10,resall=0x0,mincount=-5"));
    EXPECT_TRUE(value_of(its, "addr.3"));
    EXPECT_FALSE(value_of(its, "addr.4"));
    // Unknown parameter: the rest is ignored, no error.
    its = real_items(mru("nonce=" + nonce() + ",limit=2,bogus=1,limit=1"));
    // Row 1 shows that limit=2 still holds: the limit=1 after the unknown name was not read.
    EXPECT_TRUE(value_of(its, "addr.1"));
}

TEST_F(ControlMru, NomrulistIsRefused) {
    LogCapture log;
    // Only the MRU request is given the nomrulist mask, not the one for the nonce, so the count of
    // 1 below belongs to it alone.
    const auto r = mru("nonce=" + nonce() + ",limit=1", "127.0.0.2", 40000, RES_NOMRULIST);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), CERR_PERMISSION);
    EXPECT_EQ(sys_restricted, 1u);
    EXPECT_TRUE(log.contains("mrulist from 127.0.0.2 rejected due to nomrulist restriction"));
}

TEST_F(ControlMru, LongListsFillManyFragments) {
    // Set above the 300 hosts before they are heard, so that entries are not reused while the list
    // is being filled.
    mru_mindepth = 1000;
    hear(300);
    const auto r = mru("nonce=" + nonce() + ",frags=32");
    ASSERT_GT(r.size(), 10u);
    EXPECT_LE(r.size(), 32u);
    const auto its = real_items(r);
    const bool complete = value_of(its, "now").has_value();
    int rows = 0;
    // Counts rows up to the first missing index, so a gap in the numbering would end the count
    // early.
    while (value_of(its, "addr." + std::to_string(rows)))
        ++rows;
    EXPECT_GT(rows, 50);
    // The test leaves open whether 32 fragments hold all 300 rows. What must agree is the end
    // marker and the number of rows: "now" without all rows, or all rows without it, is wrong.
    EXPECT_EQ(complete, rows == 300);
}

// ---- ordered lists ----

TEST_F(ControlTest, OrderedListsNeedTheKeyAndAKnownName) {
    struct Case {
        const char* data;
        bool known;
    };
    // The name has to match exactly, in length and in case. A trailing space, a missing last
    // letter or capitals make it unknown, while no name at all is accepted.
    const Case cases[] = {{"", true},          {"ifstats", true}, {"addr_restrictions", true},
                          {"ifstats ", false}, {"ifstat", false}, {"addr_restriction", false},
                          {"IFSTATS", false}};
    for (const auto& c : cases) {
        // Signed with the control key, so a refusal here can only come from the name.
        const auto r = ask(sign(request(CTL_OP_READ_ORDLIST_A, c.data), kControlKey));
        ASSERT_FALSE(r.empty()) << c.data;
        EXPECT_EQ(!r[0].is_error(), c.known) << c.data;
        if (!c.known) {
            EXPECT_EQ(r[0].error(), CERR_UNKNOWNVAR) << c.data;
        }
    }
}

TEST_F(ControlTest, IfstatsRowsByEndpointNumber) {
    // Two endpoints numbered 0 and 2 on the list.
    auto* a = new interface(prototest::test_endpoint("127.0.0.1", 123));
    auto* b = new interface(prototest::test_endpoint("192.0.2.7", 123));
    // The list order is the reverse of the numbering: endpoint 2 comes first and endpoint 0
    // second. The row index has to follow ifnum and not the place in the list.
    a->ifnum = 2;
    std::strcpy(a->name, "lo");
    b->ifnum = 0;
    std::strcpy(b->name, "eth0");
    b->flags |= EP_BCASTOPEN;
    b->bcast = testaddr::addr4("192.0.2.255", 123);
    b->received = 5;
    // The 600 expected for up.2 below is counted from this start time, so the two numbers must
    // change together.
    a->starttime = 400;
    a->link = b;
    ep_list = a;
    // One more than the highest number in use, so that endpoint 2 is covered. Number 1 belongs to
    // no endpoint and simply yields no row.
    sys_ifnum = 3;
    const auto r = ask(sign(request(CTL_OP_READ_ORDLIST_A, "ifstats"), kControlKey));
    const auto its = items(joined(r));
    EXPECT_EQ(value_of(its, "addr.0"), "192.0.2.7:123");
    EXPECT_EQ(value_of(its, "bcast.0"), "192.0.2.255:123");
    EXPECT_EQ(value_of(its, "name.0"), "\"eth0\"");
    EXPECT_EQ(value_of(its, "rx.0"), "5");
    EXPECT_EQ(value_of(its, "en.0"), "1");
    EXPECT_FALSE(value_of(its, "addr.1"));
    EXPECT_EQ(value_of(its, "addr.2"), "127.0.0.1:123");
    EXPECT_EQ(value_of(its, "bcast.2"), ""); // no broadcast socket: a bare name
    EXPECT_EQ(value_of(its, "up.2"), "600");
    EXPECT_EQ(value_of(its, "flags.2"), "0x1");
    int rows = 0;
    for (const std::string& it : its)
        rows += it.starts_with("addr.");
    EXPECT_EQ(rows, 2);
    // Two rows of 13 items each. An item added to or taken from the ifstats row changes this
    // number.
    EXPECT_EQ(its.size(), 2u * 13);
}

TEST_F(ControlTest, RestrictionRows) {
    sockaddr_u net = testaddr::addr4("10.0.0.0", 0);
    sockaddr_u mask = testaddr::addr4("255.0.0.0", 0);
    // The network is added before the host, yet the host is expected as row 0: the more specific
    // entry is listed first and the defaults come last.
    hack_restrict(RESTRICT_ADD_FLAGS, &net, &mask, RESM_NTPPORT, RES_NOQUERY | RES_IGNORE, 0);
    sockaddr_u host = testaddr::addr4("192.0.2.1", 0);
    sockaddr_u hostmask = testaddr::addr4("255.255.255.255", 0);
    hack_restrict(RESTRICT_ADD_FLAGS, &host, &hostmask, 0, RES_NOTRAP, 0);
    const auto r = ask(sign(request(CTL_OP_READ_ORDLIST_A, "addr_restrictions"), kControlKey));
    const auto its = items(joined(r));
    EXPECT_EQ(value_of(its, "addr.0"), "192.0.2.1");
    EXPECT_EQ(value_of(its, "mask.0"), "255.255.255.255");
    EXPECT_EQ(value_of(its, "flags.0"), "notrap"); // access flags alone: no leading space
    EXPECT_EQ(value_of(its, "addr.1"), "10.0.0.0");
    EXPECT_EQ(value_of(its, "mask.1"), "255.0.0.0");
    // The match flag ntpport stands before the access flags. Those come in the server's own order,
    // since the flag word keeps no trace of the order they were given in.
    EXPECT_EQ(value_of(its, "flags.1"), "ntpport ignore noquery");
    EXPECT_EQ(value_of(its, "addr.2"), "0.0.0.0"); // the IPv4 default
    EXPECT_EQ(value_of(its, "flags.2"), "");       // no flags at all: a bare name
    // The numbering runs on from the IPv4 rows into the IPv6 ones instead of starting again at 0.
    EXPECT_EQ(value_of(its, "addr.3"), "::");      // then the IPv6 default
    EXPECT_EQ(value_of(its, "hits.3"), "0");
}

} // namespace
