// Keys, traps, reference clocks and interfaces against the scripted fake:
// the items sent, the trap records, the clock status and debugging
// layouts, the fudge factors, and the interface table.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <ctime>

#include "fake_mode7.h"
#include "quor/authkeys.h"
#include "quor/textconv.h"
#include "quor/wire_bytes.h"
#include "quorctl.h"

namespace {

using namespace quorctl;
using fake7::datagram;
using fake7::request;
using fake7::run;

// Every test here attaches a script, types command lines through run and compares the text they
// print; many also check the requests in the returned log. The signed base class has key 1 known
// and trusted, so commands that need authentication run without a prompt. The time zone is fixed
// to UTC because some output contains dates. An attach call replaces the channel and puts the
// implementation number back to the current one, so a test may attach several times and starts
// each part afresh.
class CtlKeysClocks : public fake7::quorctl_signed_test {
  protected:
    void SetUp() override {
        // The base set-up runs first: it resets the program state and installs the request key,
        // which the authenticated checks below depend on.
        quorctl_signed_test::SetUp();
        setenv("TZ", "UTC", 1);
        // The C library takes up the changed TZ for certain only after this call.
        tzset();
    }
};

TEST_F(CtlKeysClocks, KeyRequests) {
    // The answer is one packet with no error and no items, which these commands report as done.
    auto log = fake7::accept_all();
    EXPECT_EQ(run("readkeys").out, "done!\n");
    EXPECT_EQ(run("trustedkey 5 7").out, "done!\n");
    EXPECT_EQ(run("untrustedkey 1 2 3 4 5").out, "done!\n");
    EXPECT_EQ(run("requestkey 9").out, "done!\n");
    EXPECT_EQ(run("controlkey 4294967295").out, "done!\n");
    // This is a copy taken under the log's lock, so it does not grow with later commands; the
    // final count has to ask the log again.
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].code(), REQ_REREAD_KEYS);
    EXPECT_EQ(reqs[0].nitems(), 0);
    EXPECT_TRUE(reqs[0].authenticated());
    EXPECT_EQ(reqs[1].code(), REQ_TRUSTKEY);
    EXPECT_EQ(reqs[1].nitems(), 2);
    EXPECT_EQ(reqs[1].itemsize(), 4);
    EXPECT_EQ(get_be32(reqs[1].item(0), 0), 5u);
    EXPECT_EQ(get_be32(reqs[1].item(1), 0), 7u);
    EXPECT_EQ(reqs[2].code(), REQ_UNTRUSTKEY);
    // Five keys were typed but four items go out: the fifth is dropped, and the command still
    // prints done.
    EXPECT_EQ(reqs[2].nitems(), 4);
    EXPECT_EQ(reqs[3].code(), REQ_REQUEST_KEY);
    EXPECT_EQ(get_be32(reqs[3].item(0), 0), 9u);
    EXPECT_EQ(reqs[4].code(), REQ_CONTROL_KEY);
    // 4294967295 is the largest 32-bit value and passes unchanged. 4294967297, refused below, is
    // 2^32 + 1 and would become key 1 if it were merely cut to 32 bits.
    EXPECT_EQ(get_be32(reqs[4].item(0), 0), 0xffffffffu);
    // Refused by the argument conversion: nothing sent.
    EXPECT_EQ(run("trustedkey -5").err, "***Value -5 should be unsigned\n");
    EXPECT_EQ(run("trustedkey 4294967297").err, "***Illegal integer value 4294967297\n");
    EXPECT_EQ(log->requests().size(), 5u);
}

trap_info_item trap(std::uint32_t receiver, std::uint32_t local, std::uint32_t flags) {
    trap_info_item t{};
    t.trap_address = receiver;
    t.local_address = local;
    t.trap_port = 18447;
    t.sequence = 12;
    t.settime = 30;
    t.origtime = 600;
    t.resets = 2;
    t.flags = flags;
    return t;
}

TEST_F(CtlKeysClocks, TrapRecords) {
    // With is_ipv6 set, the 16-octet fields are printed instead of the IPv4 ones, which stay zero.
    // Setting only the last octet gives ::9 and ::1.
    auto t6 = trap(0, 0, 0);
    t6.is_ipv6 = 1;
    t6.trap_address6[15] = 9;
    t6.local_address6[15] = 1;
    // The records cover the three priority texts: flag 0x04 prints configured, 0x02 low priority
    // and no flag normal priority.
    const std::vector list = {trap(0xc0000201, 0, 0x04), trap(0xc0000202, 0x7f000001, 0x02),
                              trap(0xc0000203, 0, 0), t6};
    // The script holds list by reference. That works because run finishes the whole exchange
    // before it returns, so list must stay alive as long as commands are run on this channel.
    fake7::attach([&](const request& q) { return fake7::answer_with(q, list); });
    EXPECT_EQ(run("traps").out, "address 192.0.2.1, port 18447\n"
                                "interface: wildcard, configured\n"
                                "set for 600 secs, last set 30 secs ago\n"
                                "sequence 12, number of resets 2\n"
                                "\n"
                                "address 192.0.2.2, port 18447\n"
                                "interface: 127.0.0.1, low priority\n"
                                "set for 600 secs, last set 30 secs ago\n"
                                "sequence 12, number of resets 2\n"
                                "\n"
                                "address 192.0.2.3, port 18447\n"
                                "interface: wildcard, normal priority\n"
                                "set for 600 secs, last set 30 secs ago\n"
                                "sequence 12, number of resets 2\n"
                                "\n"
                                "address ::9, port 18447\n"
                                "interface: ::1, normal priority\n"
                                "set for 600 secs, last set 30 secs ago\n"
                                "sequence 12, number of resets 2\n");
    // The older daemon's 28-octet records, padded: IPv4 only.
    fake7::attach([&](const request& q) {
        // The refusal makes the client ask again with the older implementation number. answer_with
        // sees that number in the second request and encodes the same record in the old form, so
        // the text must match the second block above.
        if (q.impl() == 3) return std::vector<datagram>{fake7::make_error(q, INFO_ERR_IMPL)};
        return fake7::answer_with(q, std::vector{list[1]});
    });
    EXPECT_EQ(run("traps").out, "address 192.0.2.2, port 18447\n"
                                "interface: 127.0.0.1, low priority\n"
                                "set for 600 secs, last set 30 secs ago\n"
                                "sequence 12, number of resets 2\n");
    fake7::attach([](const request& q) {
        return std::vector<datagram>{fake7::make_error(q, INFO_ERR_NODATA)};
    });
    EXPECT_EQ(run("traps").err, "***Server reports data not found\n");
}

TEST_F(CtlKeysClocks, TrapItems) {
    auto log = fake7::accept_all();
    EXPECT_EQ(run("addtrap 192.0.2.9").out, "done!\n");
    EXPECT_EQ(run("clrtrap 192.0.2.9 1234 127.0.0.1").out, "done!\n");
    EXPECT_EQ(run("addtrap 2001:db8::9 2000 ::1").out, "done!\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].code(), REQ_ADD_TRAP);
    // The offsets checked below give the layout: local address at 0, trap address at 4, port at 8,
    // IPv6 mark at 12, local IPv6 address in octets 16 to 31 and trap IPv6 address in 32 to 47.
    ASSERT_EQ(reqs[0].itemsize(), 48);
    EXPECT_EQ(get_be32(reqs[0].item(0), 0), 0u);
    EXPECT_EQ(get_be32(reqs[0].item(0), 4), 0xc0000209u);
    // No port or interface was typed, so the item carries the default port 18447 and a local
    // address of 0.
    EXPECT_EQ(get_be16(reqs[0].item(0), 8), 18447);
    EXPECT_EQ(get_be32(reqs[0].item(0), 12), 0u);
    EXPECT_EQ(reqs[1].code(), REQ_CLR_TRAP);
    EXPECT_EQ(get_be32(reqs[1].item(0), 0), 0x7f000001u);
    EXPECT_EQ(get_be16(reqs[1].item(0), 8), 1234);
    EXPECT_EQ(get_be32(reqs[2].item(0), 12), 1u);
    EXPECT_EQ(reqs[2].item(0)[31], 1);
    EXPECT_EQ(reqs[2].item(0)[47], 9);
    // These lines fail before anything is sent. 65536 is the first value that does not fit the
    // 16-bit port field.
    struct Row {
        const char* line;
        const char* err;
    } refused[] = {
        {"addtrap 192.0.2.9 18447 ::1", "***Cannot mix IPv4 and IPv6 addresses\n"},
        {"addtrap ::9 18447 127.0.0.1", "***Cannot mix IPv4 and IPv6 addresses\n"},
        {"addtrap 192.0.2.9 65536", "***Port 65536 is out of range\n"},
    };
    for (const Row& r : refused)
        EXPECT_EQ(run(r.line).err, r.err) << r.line;
    // Set by hand to act as if the client had already fallen back. The older item ends before the
    // IPv6 fields, at 12 octets, so an IPv6 trap is refused while an IPv4 one still works.
    xport.impl_ver = 2;
    EXPECT_EQ(run("addtrap ::9").err, "***Server doesn't understand IPv6 addresses\n");
    EXPECT_EQ(run("addtrap 192.0.2.9").out, "done!\n");
    EXPECT_EQ(log->requests().back().itemsize(), 12);
    // Three requests from the start plus the last IPv4 one; the refused lines added none.
    EXPECT_EQ(log->requests().size(), 4u);
}

// The type is independent of the address, so the records of one answer can differ in type alone.
// The fudge times are fixed point with 32 fraction bits: 0x20000000 / 2^32 is 0.125, and a whole
// part of -1 plus 0xc0000000 / 2^32 = 0.75 gives -0.25. fudgeval1 prints as a signed stratum, and
// fudgeval2 as the characters of its octets up to the zero.
clock_info_item clock_item(std::uint8_t type) {
    clock_info_item c{};
    c.clockadr = 0x7f7f1400;
    c.type = type;
    c.flags = 0x3;
    c.lastevent = 1;
    c.currentstatus = 2;
    c.polls = 10;
    c.noresponse = 1;
    c.badformat = 2;
    c.baddata = 3;
    c.timestarted = 100;
    c.fudgetime1 = {0, 0x20000000};
    c.fudgetime2 = {0xffffffff, 0xc0000000};
    c.fudgeval1 = -1;
    c.fudgeval2 = 0x47505300;
    return c;
}

// Only the type line varies; the rest must be kept in step with the values in clock_item.
std::string clock_text(const char* type_line) {
    return std::string("clock address:        127.127.20.0\n") + type_line +
           "last event:           1\n"
           "current status:       2\n"
           "number of polls:      10\n"
           "no response to poll:  1\n"
           "bad format responses: 2\n"
           "bad data responses:   3\n"
           "running time:         100\n"
           "fudge time 1:         0.125000\n"
           "fudge time 2:         -0.250000\n"
           "stratum:              -1\n"
           "reference ID:         GPS\n"
           "fudge flags:          0x3\n";
}

TEST_F(CtlKeysClocks, Clockstat) {
    auto log = fake7::attach([](const request& q) {
        // Three records answer a request for two clocks: the client prints what arrives, with a
        // blank line between records, and does not match it to the addresses it asked for.
        return fake7::answer_with(q, std::vector{clock_item(20), clock_item(15), clock_item(99)});
    });
    EXPECT_EQ(run("clockstat 127.127.20.0 ::1").out,
              clock_text("clock type:           Generic NMEA GPS Receiver (20)\n") + "\n" +
                  clock_text("clock type:           unknown type (15)\n") + "\n" +
                  clock_text("clock type:           unknown type (99)\n"));
    // The log returns a temporary vector, so the request is copied out; a reference to its last
    // element would dangle after this statement.
    const request q = log->requests().back();
    EXPECT_EQ(q.code(), REQ_GET_CLOCKINFO);
    EXPECT_FALSE(q.authenticated());
    EXPECT_EQ(q.nitems(), 2);
    EXPECT_EQ(q.itemsize(), 4);
    EXPECT_EQ(get_be32(q.item(0), 0), 0x7f7f1400u);
    EXPECT_EQ(get_be32(q.item(1), 0), 0u); // IPv6 names no clock
}

TEST_F(CtlKeysClocks, FudgeItemsAndRefusals) {
    auto log = fake7::accept_all();
    EXPECT_EQ(run("fudge 127.127.20.0 time1 0.125").out, "done!\n");
    EXPECT_EQ(run("fudge 127.127.20.0 flags 1f").out, "done!\n");
    EXPECT_EQ(run("fudge 127.127.20.0 val1 -3").out, "done!\n");
    EXPECT_EQ(run("fudge 127.127.20.0 val2 2147483647").out, "done!\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const request& q : reqs) {
        EXPECT_EQ(q.code(), REQ_SET_CLKFUDGE);
        EXPECT_TRUE(q.authenticated());
        // The item holds the clock address at 0, the number of the fudge at 4, the time at 8 and
        // the integer value at 16.
        ASSERT_EQ(q.itemsize(), 20);
        EXPECT_EQ(get_be32(q.item(0), 0), 0x7f7f1400u);
    }
    EXPECT_EQ(get_be32(reqs[0].item(0), 4), 1u);
    EXPECT_EQ(get_lfp(reqs[0].item(0), 8), (lfp{0, 0x20000000}));
    EXPECT_EQ(get_be32(reqs[1].item(0), 4), 5u);
    // Flags are read as hexadecimal and only the low four bits are kept: 1f is 31, and 31 & 15 is
    // 15.
    EXPECT_EQ(get_be32(reqs[1].item(0), 16), 15u);
    EXPECT_EQ(get_be32(reqs[2].item(0), 4), 3u);
    // A negative val1 travels in two's complement, so -3 becomes 2^32 - 3.
    EXPECT_EQ(get_be32(reqs[2].item(0), 16), 0xfffffffdu);
    EXPECT_EQ(get_be32(reqs[3].item(0), 16), 0x7fffffffu);
    // 2147483648 is one more than the value accepted above, the largest signed 32-bit number.
    struct Row {
        const char* line;
        const char* err;
    } refused[] = {
        {"fudge 127.127.20.0 time3 1", "What fudge is time3?\n"},
        {"fudge 127.127.20.0 val1 abc", "Unknown fudge parameter abc\n"},
        {"fudge 127.127.20.0 val2 2147483648", "Unknown fudge parameter 2147483648\n"},
        {"fudge 127.127.20.0 flags xyz", "Unknown fudge parameter xyz\n"},
        {"fudge 127.127.20.0 time1 1.2.3", "Unknown fudge parameter 1.2.3\n"},
    };
    for (const Row& r : refused)
        EXPECT_EQ(run(r.line).err, r.err) << r.line;
    EXPECT_EQ(log->requests().size(), 4u);
}

TEST_F(CtlKeysClocks, ClkbugValuesAndTimes) {
    clock_bug_item b{};
    b.clockadr = 0x7f7f1400;
    b.nvalues = 6;
    // A set bit marks the value of the same index as signed. Bit 1 is set, so values[1] prints as
    // -7 and not as 4294967289.
    b.svalues = 0x0002;
    // The whole array is filled, beyond the six values shown first, because the second half of the
    // test prints all of it.
    for (std::size_t i = 0; i < NUMCBUGVALUES; ++i)
        b.values[i] = std::uint32_t(i);
    b.values[1] = std::uint32_t(-7);
    b.ntimes = 3;
    b.stimes = 0x1; // time 0 an interval, 1 and 2 dates
    b.times[0] = {0, 0x80000000};
    b.times[1] = {0xe0000000, 0};
    b.times[2] = {0, 0};
    fake7::attach([&](const request& q) { return fake7::answer_with(q, std::vector{b, b}); });
    char t0[64], t1[64], t2[64];
    std::snprintf(t0, sizeof t0, "%17s", "0.500000");
    // The expected dates come from uglydate itself, so the test checks the choice between date and
    // interval and the column widths, not the date text.
    std::snprintf(t1, sizeof t1, "%37s", uglydate(&b.times[1]));
    std::snprintf(t2, sizeof t2, "%37s", uglydate(&b.times[2]));
    // Values go four to a row and times two to a row. The interval is 17 wide and a date 37; the
    // 22 spaces put the second column at 39, two past the width of a date.
    const std::string one = std::string("clock address:        127.127.20.0\n") +
                            "values: 6\n"
                            "           0          -7           2           3\n"
                            "           4           5\n"
                            "times: 3\n" +
                            t0 + std::string(22, ' ') + t1 + "\n" + t2 + "\n";
    EXPECT_EQ(run("clkbug 127.127.20.0").out, one + "\n" + one);
    // Counts beyond the arrays are cut to them.
    b.nvalues = 200;
    b.ntimes = 200;
    fake7::attach([&](const request& q) { return fake7::answer_with(q, std::vector{b}); });
    const std::string out = run("clkbug 127.127.20.0").out;
    EXPECT_NE(out.find("values: 200\n"), std::string::npos);
    // One address line, one values line, 4 rows of four values, one times line and 16 rows of two
    // times make 23. The heading still shows the count as received, 200; only the rows are
    // limited.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 1 + 4 + 1 + 16);
}

if_stats_item endpoint(int num, std::uint8_t action) {
    if_stats_item e{};
    e.addr = {192, 0, 2, std::uint8_t(num)};
    e.mask = {255, 255, 255, 0};
    e.bcast = {192, 0, 2, 255};
    const char name[] = "eth0";
    // std::end of the array lies past its NUL, so the terminator is copied along with the name.
    std::copy(std::begin(name), std::end(name), e.name.begin());
    e.flags = 0x20 | 0x1;
    e.last_ttl = 1;
    e.num_mcast = 2;
    e.received = 3;
    e.sent = 4;
    e.notsent = 5;
    e.uptime = 600;
    e.scopeid = 0;
    e.ifnum = std::uint32_t(num);
    e.peercnt = 7;
    e.action = action;
    return e;
}

TEST_F(CtlKeysClocks, InterfaceTable) {
    // Action 9 has no sign of its own and prints as a question mark, where 1 gives a dot and 2 a
    // plus.
    auto v6 = endpoint(3, 9);
    v6.is_ipv6 = 1;
    // The IPv4 octets have to be cleared first, or they would show up at the front of the IPv6
    // address.
    v6.addr = {};
    v6.addr[15] = 1;
    v6.mask.fill(0xff);
    v6.ignore_packets = 1;
    v6.name.fill('x'); // no NUL in the 32 octets
    // An escape character must not reach the terminal: it prints as a dot. With the cut to 12
    // characters the name becomes x, a dot and ten more x.
    v6.name[1] = '\033';
    const std::vector list = {endpoint(1, 1), endpoint(2, 2), v6};
    auto log = fake7::attach([&](const request& q) { return fake7::answer_with(q, list); });
    char line[512];
    std::string want;
    std::snprintf(line, sizeof line,
                  "%2s %c %48s %c %c %12.12s %3s %3s %2s %5s %5s %5s %2s %3s %7s\n", "#", 'A',
                  "Address/Mask/Broadcast", 'T', 'E', "IF name", "Flg", "TL", "#M", "recv", "sent",
                  "drop", "S", "PC", "uptime");
    want += line;
    // The rule is as wide as the heading: fields of 100 characters in total and 14 spaces between
    // them.
    want += std::string(114, '=') + "\n";
    const char* addr[] = {"192.0.2.1", "192.0.2.2", "::1"};
    const char act[] = {'.', '+', '?'};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(line, sizeof line,
                      "%2d %c %48s %c %c %12.12s %03lx %3lu %2lu %5lu %5lu %5lu %2lu %3lu %7lu\n",
                      i + 1, act[i], addr[i], 'A', i == 2 ? 'D' : 'E',
                      i == 2 ? "x.xxxxxxxxxx" : "eth0", 0x21UL, 1UL, 2UL, 3UL, 4UL, 5UL, 0UL, 7UL,
                      600UL);
        want += line;
        std::snprintf(line, sizeof line, "     %48s %c\n",
                      i == 2 ? "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" : "255.255.255.0", 'M');
        want += line;
        // The IPv6 entry still has broadcast octets from endpoint, but no broadcast line is
        // expected for it.
        if (i < 2) {
            std::snprintf(line, sizeof line, "     %48s %c\n", "192.0.2.255", 'B');
            want += line;
        }
    }
    EXPECT_EQ(run("ifstats").out, want);
    // A reload answers with the same records and must print the same table; only the request code
    // differs.
    EXPECT_EQ(run("ifreload").out, want);
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].code(), REQ_IF_STATS);
    EXPECT_EQ(reqs[1].code(), REQ_IF_RELOAD);
    EXPECT_TRUE(reqs[0].authenticated());
}

TEST_F(CtlKeysClocks, InterfaceListIsNotRetriedAtTheOlderImplementation) {
    auto log = fake7::attach(
        [](const request& q) { return std::vector<datagram>{fake7::make_error(q, INFO_ERR_FMT)}; });
    const auto r = run("ifstats");
    EXPECT_EQ(r.err, "***Warning changing to older implementation\n");
    // The warning is printed, yet no second request follows and the implementation number stays at
    // 3, unlike the trap list, which is asked for again after INFO_ERR_IMPL.
    EXPECT_EQ(log->requests().size(), 1u);
    EXPECT_EQ(xport.impl_ver, 3);
    fake7::attach([](const request& q) {
        return std::vector<datagram>{fake7::make_error(q, INFO_ERR_AUTH)};
    });
    EXPECT_EQ(run("ifreload").err, "***Permission denied\n");
}

} // namespace
