// The peer and system displays, byte for byte, from items the fake daemon
// answers with: flag characters, poll clamp, family filter, record
// separators, flag words, and the reply checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fake_mode7.h"
#include "quor/globals.h"
#include "quor/textconv.h"
#include "quorctl.h"

namespace {

using namespace quorctl;
using fake7::datagram;
using fake7::request;
using fake7::run;

// Makes the texts independent of the machine: addresses stay numeric, so no name lookup takes
// part, and times are in UTC. The base set-up runs first, so the settings made here are the ones
// that hold.
class CtlDisplays : public fake7::quorctl_test {
  protected:
    void SetUp() override {
        quorctl_test::SetUp();
        prog.showhostnames = 0;
        setenv("TZ", "UTC", 1);
        // The C library takes over the changed TZ variable when tzset is called.
        tzset();
    }
};

// An answer of these items, as the transport leaves it.
struct held_reply {
    // The encoded octets are kept beside the reply built from them, so they live as long as the
    // reply does.
    datagram data;
    reply r;
};

// Encodes the items in the current or the older wire layout and fills in count and item size as a
// transport would. An empty list gives a count of 0 but still a valid size, which the reply checks
// below use.
template <typename Item>
held_reply hold(const std::vector<Item>& items, priv_form form = priv_form::current) {
    held_reply h;
    h.data = fake7::encode_items(items, form);
    h.r.count = int(items.size());
    h.r.size = int(priv_item_size<Item>(form));
    h.r.items = h.data;
    return h;
}

// Runs a display on a memory stream; its text.
template <typename Show> std::string shown(Show&& show) {
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    show(fp);
    // The stream has to be closed before buf and len are read, because open_memstream brings them
    // up to date only on a flush or close. The buffer then belongs to the caller and is freed
    // below.
    std::fclose(fp);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Builds an address in 2001:db8::/32 whose last octets are the given ones: v6({1}) is 2001:db8::1.
// The tail is set against the end, so six values fill octets 10 to 15. More than 12 values would
// overwrite the prefix, and more than 16 would start outside the array.
ipv6_octets v6(std::initializer_list<int> tail) {
    ipv6_octets o{};
    o[0] = 0x20;
    o[1] = 0x01;
    o[2] = 0x0d;
    o[3] = 0xb8;
    std::size_t i = 16 - tail.size();
    for (int v : tail)
        o[i++] = std::uint8_t(v);
    return o;
}

peer_summary_item summary(std::uint32_t src, std::uint8_t hmode, std::uint8_t flags, int hpoll,
                          int ppoll) {
    peer_summary_item p{};
    p.dstadr = 0x7f000001;
    p.srcadr = src;
    p.hmode = hmode;
    p.flags = flags;
    p.hpoll = std::uint8_t(hpoll);
    p.ppoll = std::uint8_t(ppoll);
    return p;
}

// Four associations, each with its own host mode, selection flag and poll case, so that one
// listing covers them together. The expected rows in PeersPlainAndDmStyles depend on these
// numbers.
std::vector<peer_summary_item> four_associations() {
    auto a = summary(0xc0000201, MODE_CLIENT, INFO_FLAG_SYSPEER, 6, 10);
    a.stratum = 1;
    // Reach is written in octal here because the display prints it in octal: 0377 appears as 377.
    a.reach = 0377;
    // Delay and dispersion carry 16 fraction bits: 0x100 / 65536 is 0.00391, and 0x10000 is
    // 1.00000. The offset has a 32-bit fraction, so 0x80000000 is half a second.
    a.delay = 0x100;
    a.offset = {0, 0x80000000};
    a.dispersion = 0x10000;
    // The smaller poll exponent counts, here 1, but it is raised to 3, so the column shows 2^3 =
    // 8.
    auto b = summary(0xc0000202, MODE_CLIENT, INFO_FLAG_SHORTLIST, 1, 9);
    b.stratum = 2;
    b.reach = 1;
    // A negative offset in two's complement: -1 s plus a fraction of 0.75 gives -0.250000.
    b.offset = {0xffffffff, 0xc0000000};
    // Both exponents are 20 and are held to 17, so the column shows 2^17 = 131072.
    auto c = summary(0xc0000203, MODE_BROADCAST, INFO_FLAG_SEL_CANDIDATE, 20, 20);
    c.stratum = 3;
    auto d = summary(0, MODE_BCLIENT, 0, 4, 5);
    d.is_ipv6 = 1;
    // The full text would be 2001:db8::1234:5678:9abc; the list cuts it to 15 characters,
    // "2001:db8::1234:", to keep the columns in place.
    d.srcadr6 = v6({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc});
    d.srcadr6[8] = 0;
    d.dstadr6 = ipv6_octets{};
    d.dstadr6[15] = 1;
    d.stratum = 16;
    d.reach = 017;
    // A negative delay is printed with one decimal less, -0.0039, so that the sign does not widen
    // the column.
    d.delay = -0x100;
    return {a, b, c, d};
}

const char* const PEERS_HEADER =
    "     remote           local      st poll reach  delay   offset    disp\n"
    "=======================================================================\n";

TEST_F(CtlDisplays, PeersPlainAndDmStyles) {
    const auto h = hold(four_associations());
    parsed_cmd none;
    const std::string rows =
        "192.0.2.1       127.0.0.1        1   64  377 0.00391  0.500000 1.00000\n"
        "192.0.2.2       127.0.0.1        2    8    1 0.00000 -0.250000 0.00000\n"
        "192.0.2.3       127.0.0.1        3 131072    0 0.00000  0.000000 0.00000\n"
        "2001:db8::1234: ::1             16   16   17 -0.0039  0.000000 0.00000\n";
    // Puts one flag character in front of each row. The two styles differ in nothing else, so they
    // can share the same rows.
    auto with_flags = [&](const char* flags) {
        std::string s = PEERS_HEADER;
        std::size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            const std::size_t end = rows.find('\n', pos) + 1;
            s += flags[i];
            s += rows.substr(pos, end - pos);
            pos = end;
        }
        return s;
    };
    // The plain style shows the host mode, except that the system peer gets "*" instead of the "="
    // of a client.
    EXPECT_EQ(shown([&](FILE* fp) { show_peers(h.r, &none, fp, false); }), with_flags("*=^~"));
    // The dm style shows the selection state instead: system peer, shortlist, candidate, and a
    // blank for none of them.
    EXPECT_EQ(shown([&](FILE* fp) { show_peers(h.r, &none, fp, true); }), with_flags("*+. "));
}

TEST_F(CtlDisplays, PlainFlagByHostMode) {
    // The item flags are zero in these rows, so no "*" for the system peer can hide the character
    // of the mode. Modes without a character of their own, here 0, 4 and 7, give a blank.
    const struct {
        std::uint8_t hmode;
        char flag;
    } rows[] = {{1, '+'}, {2, '-'}, {3, '='}, {4, ' '}, {5, '^'}, {6, '~'}, {7, ' '}, {0, ' '}};
    for (const auto& row : rows) {
        const auto h = hold(std::vector{summary(0xc0000201, row.hmode, 0, 6, 6)});
        parsed_cmd none;
        const std::string out = shown([&](FILE* fp) { show_peers(h.r, &none, fp, false); });
        EXPECT_EQ(out.substr(std::strlen(PEERS_HEADER), 1), std::string(1, row.flag))
            << int(row.hmode);
    }
}

TEST_F(CtlDisplays, FamilyFilterOfTheLists) {
    const auto h = hold(four_associations());
    // The arguments as the shell leaves them after "peers -6": one argument with the number 6.
    // With nargs at 0 both families are shown.
    parsed_cmd six;
    six.nargs = 1;
    six.argval[0].ival = 6;
    parsed_cmd four = six;
    four.argval[0].ival = 4;
    const std::string only6 = shown([&](FILE* fp) { show_peers(h.r, &six, fp, false); });
    EXPECT_EQ(only6,
              std::string(PEERS_HEADER) +
                  "~2001:db8::1234: ::1             16   16   17 -0.0039  0.000000 0.00000\n");
    const std::string only4 = shown([&](FILE* fp) { show_peers(h.r, &four, fp, false); });
    // Two header lines and the three IPv4 rows.
    EXPECT_EQ(std::count(only4.begin(), only4.end(), '\n'), 2 + 3);

    std::vector<peer_list_item> list(2);
    list[0].addr = 0xc0000201;
    list[0].hmode = MODE_CLIENT;
    list[1].is_ipv6 = 1;
    list[1].addr6 = v6({1});
    list[1].hmode = MODE_ACTIVE;
    const auto l = hold(list);
    parsed_cmd none;
    // The mode is padded to a fixed width, but "sym_active" is longer than that, so its address
    // starts one column further right.
    EXPECT_EQ(shown([&](FILE* fp) { show_peerlist(l.r, &none, fp); }),
              "client    192.0.2.1\nsym_active 2001:db8::1\n");
    EXPECT_EQ(shown([&](FILE* fp) { show_peerlist(l.r, &six, fp); }), "sym_active 2001:db8::1\n");
    EXPECT_EQ(shown([&](FILE* fp) { show_peerlist(l.r, &four, fp); }), "client    192.0.2.1\n");
}

// A full record with easily checked numbers. In 16-bit fractions the root delay 0x800 is 0.03125,
// the delay 0x1000 is 0.06250, the dispersion 0x8000 is 0.50000 and selectdisp 0x4000 is 0.25000.
// detail_text spells out these results, so a change here has to be made there as well.
peer_info_item detail(std::uint32_t src) {
    peer_info_item p{};
    p.srcadr = src;
    p.dstadr = 0x7f000001;
    p.hmode = MODE_CLIENT;
    p.pmode = MODE_SERVER;
    p.stratum = 1;
    p.precision = -20;
    p.leap = 0x01;
    p.refid = 0x47505300; // "GPS"
    p.rootdelay = 0x800;
    p.rootdispersion = 0x10000;
    p.ppoll = 6;
    p.hpoll = 10;
    p.keyid = 5;
    p.version = 4;
    p.associd = 12345;
    p.reach = 0377;
    p.flash2 = 0x0001;
    p.timer = 30;
    p.flags = INFO_FLAG_SYSPEER | INFO_FLAG_CONFIG;
    p.reftime = {0xe0000000, 0};
    p.org = {0xe0000001, 0x80000000};
    p.rec = {0xe0000002, 0};
    p.xmt = {0xe0000003, 0};
    // Each of the eight filter places gets its own value, so a mixed-up place would show: delay
    // 1000 * i / 65536, such as 0.01526 for i = 1, and offset i / 8 s.
    for (int i = 0; i < 8; ++i) {
        p.filtdelay[std::size_t(i)] = 1000 * i;
        p.filtoffset[std::size_t(i)] = {0, std::uint32_t(i) * 0x20000000u};
        p.order[std::size_t(i)] = std::uint8_t(i);
    }
    p.offset = {0, 0x40000000};
    p.delay = 0x1000;
    p.dispersion = 0x8000;
    p.selectdisp = 0x4000;
    return p;
}

// The text expected for a record from detail(). Only the remote address and the four times are
// taken from the arguments; the other numbers are fixed and fit the values set there.
std::string detail_text(const peer_info_item& p, const char* remote) {
    std::string s = std::string("remote ") + remote + ", local 127.0.0.1\n";
    s += "hmode client, pmode server, stratum 1, precision -20\n"
         "leap 01, refid [GPS], rootdistance 0.03125, rootdispersion 1.00000\n"
         "ppoll 6, hpoll 10, keyid 5, version 4, association 12345\n"
         "reach 377, unreach 0, flash 0x0001, boffset 0.00000, ttl/mode 0\n"
         "timer 30s, flags system_peer, config\n";
    // The times go through the same prettydate as in the display, so this checks which stamp
    // stands on which line, not how a date is written.
    s += std::string("reference time:      ") + prettydate(&p.reftime) + "\n";
    s += std::string("originate timestamp: ") + prettydate(&p.org) + "\n";
    s += std::string("receive timestamp:   ") + prettydate(&p.rec) + "\n";
    s += std::string("transmit timestamp:  ") + prettydate(&p.xmt) + "\n";
    s += "filter delay:  0.00000  0.01526  0.03052  0.04578 \n"
         "               0.06104  0.07629  0.09155  0.10681 \n"
         "filter offset: 0.000000 0.125000 0.250000 0.375000\n"
         "               0.500000 0.625000 0.750000 0.875000\n"
         "filter order:  0        1        2        3       \n"
         "               4        5        6        7       \n"
         "offset 0.250000, delay 0.06250, error bound 0.50000, filter error 0.25000\n";
    return s;
}

TEST_F(CtlDisplays, ShowpeerRecordsSeparatedByOneEmptyLine) {
    const auto a = detail(0xc0000201), b = detail(0xc0000202);
    const auto h = hold(std::vector{a, b});
    // The empty line stands between the records; there is none before the first or after the last.
    EXPECT_EQ(shown([&](FILE* fp) { show_peerinfo(h.r, fp); }),
              detail_text(a, "192.0.2.1") + "\n" + detail_text(b, "192.0.2.2"));
}

TEST_F(CtlDisplays, ReferenceIdentifierByStratum) {
    auto p = detail(0xc0000201);
    p.stratum = 2;
    p.refid = 0xc0000263;
    const auto h = hold(std::vector{p});
    const std::string out = shown([&](FILE* fp) { show_peerinfo(h.r, fp); });
    EXPECT_NE(out.find("refid [192.0.2.99]"), std::string::npos) << out;
}

TEST_F(CtlDisplays, FlagWordsInTheirOrder) {
    // The words come in a fixed order that does not follow the bit values. 0x1ff sets nine bits
    // and gives nine words. Without a bit, "none" is printed, after the tab and a blank like the
    // words.
    struct Row {
        unsigned flags;
        const char* text;
    } rows[] = {
        {0, "flags:\t none\n"},
        {0x03, "flags:\t system_peer, config\n"},
        {0x1ff, "flags:\t system_peer, config, refclock, auth, prefer, iburst, burst, candidate, "
                "shortlist\n"},
        {0x108, "flags:\t refclock, iburst\n"},
        {0xc0, "flags:\t candidate, shortlist\n"},
    };
    for (const Row& row : rows) {
        peer_stats_item s{};
        s.flags = std::uint16_t(row.flags);
        const auto h = hold(std::vector{s});
        const std::string out = shown([&](FILE* fp) { show_peerstats(h.r, fp); });
        // The flags end the text, so everything from "flags:" on is compared, and a surplus word
        // would be noticed.
        EXPECT_EQ(out.substr(out.find("flags:")), row.text) << std::hex << row.flags;
    }
}

TEST_F(CtlDisplays, PstatsEmptyLineStandsBeforeTheEarlierRecordsFlags) {
    peer_stats_item s{};
    s.srcadr = 0xc0000201;
    s.dstadr = 0x7f000001;
    // The counters get the numbers 1 to 11, so a line that takes its value from the wrong field
    // fails.
    s.timereceived = 1;
    s.timetosend = 2;
    s.timereachable = 3;
    s.sent = 4;
    s.processed = 5;
    s.badauth = 6;
    s.bogusorg = 7;
    s.oldpkt = 8;
    s.seldisp = 9;
    s.selbroken = 10;
    s.candidate = 11;
    s.flags = INFO_FLAG_CONFIG;
    const std::string one = "remote host:          192.0.2.1\n"
                            "local interface:      127.0.0.1\n"
                            "time last received:   1s\n"
                            "time until next send: 2s\n"
                            "reachability change:  3s\n"
                            "packets sent:         4\n"
                            "packets received:     5\n"
                            "bad authentication:   6\n"
                            "bogus origin:         7\n"
                            "duplicate:            8\n"
                            "bad dispersion:       9\n"
                            "bad reference time:   10\n"
                            "candidate order:      11\n";
    const auto h = hold(std::vector{s, s});
    // With two records the first one's flags follow an empty line, while the last one's flags
    // follow their record directly.
    EXPECT_EQ(shown([&](FILE* fp) { show_peerstats(h.r, fp); }),
              one + "\nflags:\t config\n" + one + "flags:\t config\n");
}

TEST_F(CtlDisplays, ReplyChecks) {
    parsed_cmd none;
    // Keeps the size of a peer summary but holds no items. The timer display below is given the
    // same reply and still prints just the line about missing data.
    const auto empty = hold(std::vector<peer_summary_item>{});
    EXPECT_EQ(shown([&](FILE* fp) { show_peers(empty.r, &none, fp, false); }),
              "No data returned in response to query\n");
    // The system display describes one daemon, so two items are refused, not shown one after the
    // other.
    const auto two = hold(std::vector<sys_info_item>(2));
    EXPECT_EQ(shown([&](FILE* fp) { show_sysinfo(two.r, fp); }),
              "Expected one item in response, got 2\n");
    EXPECT_EQ(shown([&](FILE* fp) { show_timerstats(empty.r, fp); }),
              "No data returned in response to query\n");
    // A size that is neither: both checks speak, nothing is shown.
    auto odd = hold(std::vector<peer_summary_item>(1));
    // 64 is neither the current size of 72 nor the older one of 32, so each of the two checks
    // writes its own message.
    odd.r.size = 64;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shown([&](FILE* fp) { show_peers(odd.r, &none, fp, false); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***Incorrect item size returned by remote host (64 should be 72)\n"
              "***Incorrect item size returned by remote host (64 should be 32)\n");
    // The older size alone is accepted after the current one's message.
    auto old = hold(std::vector<peer_summary_item>(1), priv_form::old_form);
    testing::internal::CaptureStderr();
    EXPECT_NE(shown([&](FILE* fp) { show_peers(old.r, &none, fp, false); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***Incorrect item size returned by remote host (32 should be 72)\n");
}

TEST_F(CtlDisplays, Loopinfo) {
    loop_info_item il{};
    // -1 s plus 0.75 s gives -0.250000. The frequency below is built the same way: 12 plus one
    // half is 12.500 ppm.
    il.last_offset = {0xffffffff, 0xc0000000};
    il.drift_comp = {12, 0x80000000};
    // The field is unsigned on the wire, but the display reads it as a signed number and prints
    // -3.
    il.compliance = std::uint32_t(-3);
    il.watchdog_timer = 77;
    const auto h = hold(std::vector{il});
    EXPECT_EQ(shown([&](FILE* fp) { show_loopinfo(h.r, false, fp); }),
              "offset:               -0.250000 s\n"
              "frequency:            12.500 ppm\n"
              "poll adjust:          -3\n"
              "watchdog timer:       77 s\n");
    EXPECT_EQ(shown([&](FILE* fp) { show_loopinfo(h.r, true, fp); }),
              "offset -0.250000, frequency 12.500, time_const -3, watchdog 77\n");
    // The fake has nothing to answer. The log stays empty because the unknown word is refused
    // before a request is built.
    auto log = fake7::attach([](const request&) { return std::vector<datagram>{}; });
    const auto r = run("loopinfo twoline");
    EXPECT_EQ(r.err, "How many lines?\n");
    EXPECT_TRUE(log->requests().empty());
}

// A system record in which the flags can be varied. Expected values follow by division: jitter
// 0x41 is 65 / 65536 = 0.000992, bdelay 0x20c5 is 8389 / 65536 = 0.128006, and authdelay
// 0x00418937 over 2^32 is 0.001000. Leap 2 is printed as its two bits, "10".
sys_info_item system_item(std::uint8_t flags) {
    sys_info_item s{};
    s.peer = 0xc0000201;
    s.peer_mode = MODE_CLIENT;
    s.leap = 0x02;
    s.stratum = 2;
    s.precision = -23;
    s.rootdelay = 0x800;
    s.rootdispersion = 0x8000;
    s.refid = 0xc0000201;
    s.reftime = {0xe0000000, 0};
    s.flags = flags;
    s.jitter = 0x41;
    s.stability = 0x20000;
    s.bdelay = 0x20c5;
    s.authdelay = {0, 0x00418937};
    return s;
}

TEST_F(CtlDisplays, Sysinfo) {
    const auto s = system_item(INFO_FLAG_AUTHENABLE);
    const auto h = hold(std::vector{s});
    EXPECT_EQ(shown([&](FILE* fp) { show_sysinfo(h.r, fp); }),
              std::string("system peer:          192.0.2.1\n"
                          "system peer mode:     client\n"
                          "leap indicator:       10\n"
                          "stratum:              2\n"
                          "precision:            -23\n"
                          "root distance:        0.03125 s\n"
                          "root dispersion:      0.50000 s\n"
                          "reference ID:         [192.0.2.1]\n"
                          "reference time:       ") +
                  prettydate(&s.reftime) +
                  "\n"
                  "system flags:         auth \n"
                  "jitter:               0.000992 s\n"
                  "stability:            2.000 ppm\n"
                  "broadcastdelay:       0.128006 s\n"
                  "authdelay:            0.001000 s\n");
    // Each word is followed by a blank, the last one too, while "none" has no blank after it. The
    // line end in the expected text makes sure that no further word follows.
    struct Row {
        std::uint8_t flags;
        const char* line;
    } rows[] = {
        {0, "system flags:         none\n"},
        {0xff, "system flags:         bclient auth monitor ntp kernel stats calibrate pps \n"},
        {0x44, "system flags:         monitor ntp \n"},
    };
    for (const Row& row : rows) {
        const auto f = hold(std::vector{system_item(row.flags)});
        const std::string out = shown([&](FILE* fp) { show_sysinfo(f.r, fp); });
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
    }
}

TEST_F(CtlDisplays, SysstatsOfAnOlderDaemonShowsNoRate) {
    sys_stats_item ss{};
    // The numbers follow the order of the assignments, not that of the printed lines, so the
    // expected text shows which field feeds which line.
    ss.timeup = 1;
    ss.timereset = 2;
    ss.denied = 3;
    ss.oldversionpkt = 4;
    ss.newversionpkt = 5;
    ss.unknownversion = 6;
    ss.badlength = 7;
    ss.processed = 8;
    ss.badauth = 9;
    ss.received = 10;
    ss.limitrejected = 11;
    const std::string body = "time since restart:     1\n"
                             "time since reset:       2\n"
                             "packets received:       10\n"
                             "packets processed:      8\n"
                             "current version:        5\n"
                             "previous version:       4\n"
                             "declined:               6\n"
                             "access denied:          3\n"
                             "bad length or format:   7\n"
                             "bad authentication:     9\n";
    const auto h = hold(std::vector{ss});
    EXPECT_EQ(shown([&](FILE* fp) { show_sysstats(h.r, fp); }),
              body + "rate exceeded:          11\n");
    // The older 40-octet item arrives padded to 44: the rate reads 0.
    auto log = fake7::attach([&](const request& q) {
        const datagram d = fake7::encode_items(std::vector{ss});
        // Cutting the 44-octet item to 40 takes off its last word, the one holding 11. The rate
        // then has to read 0 and the lines above it stay the same.
        return fake7::make_answer(q, std::span(d).first(40), 40);
    });
    EXPECT_EQ(run("sysstats").out, body + "rate exceeded:          0\n");
    auto bad = hold(std::vector{ss});
    // A size above the expected one is refused as well, and no line is printed.
    bad.r.size = 48;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shown([&](FILE* fp) { show_sysstats(bad.r, fp); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "***Incorrect item size returned by remote host (48 should be 44)\n");
}

TEST_F(CtlDisplays, IostatsTimerstatsAuthinfoCtlstats) {
    // The fields are filled in their declared order with 1, 2, 3 and so on, so the number printed
    // on a line tells which field it came from. Reordering the structure would break the expected
    // text.
    io_stats_item io{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The held reply is a temporary that lives until the end of the call, long enough for the
    // display to read it.
    EXPECT_EQ(shown([&](FILE* fp) { show_iostats(hold(std::vector{io}).r, fp); }),
              "time since reset:     1\n"
              "receive buffers:      2\n"
              "free receive buffers: 3\n"
              "used receive buffers: 4\n"
              "low water refills:    5\n"
              "dropped packets:      6\n"
              "ignored packets:      7\n"
              "received packets:     8\n"
              "packets sent:         9\n"
              "packets not sent:     10\n"
              "interrupts handled:   11\n"
              "received by int:      12\n");
    timer_stats_item t{1, 2, 3, 4};
    EXPECT_EQ(shown([&](FILE* fp) { show_timerstats(hold(std::vector{t}).r, fp); }),
              "time since reset:  1\n"
              "alarms handled:    2\n"
              "alarm overruns:    3\n"
              "calls to transmit: 4\n");
    // The printed order differs from the field order: the ninth field, uncached keys, stands
    // before the sixth.
    auth_info_item a{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(shown([&](FILE* fp) { show_authinfo(hold(std::vector{a}).r, fp); }),
              "time since reset:     1\n"
              "stored keys:          2\n"
              "free keys:            3\n"
              "key lookups:          4\n"
              "keys not found:       5\n"
              "uncached keys:        9\n"
              "encryptions:          6\n"
              "decryptions:          7\n"
              "expired keys:         8\n");
    // Here too the lines leave the field order: the fifteenth field stands after the fifth, and
    // the third after the sixth.
    ctl_stats_item c{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(shown([&](FILE* fp) { show_ctlstats(hold(std::vector{c}).r, fp); }),
              "time since reset:       1\n"
              "requests received:      2\n"
              "responses sent:         4\n"
              "fragments sent:         5\n"
              "async messages sent:    15\n"
              "error msgs sent:        6\n"
              "total bad pkts:         3\n"
              "packet too short:       7\n"
              "response on input:      8\n"
              "fragment on input:      9\n"
              "error set on input:     10\n"
              "bad offset on input:    11\n"
              "bad version packets:    12\n"
              "data in pkt too short:  13\n"
              "unknown op codes:       14\n");
}

TEST_F(CtlDisplays, MemstatsSixteenRowsOfHashCounts) {
    mem_stats_item m{};
    m.timereset = 9;
    m.totalpeermem = 15;
    m.freepeermem = 14;
    m.findpeer_calls = 100;
    m.allocations = 3;
    m.demobilizations = 2;
    // Chain i gets the count i, so a misplaced cell can be recognised by its number; 127, the last
    // one expected, still fits into an octet.
    for (std::size_t i = 0; i < PRIV_HASH_CHAINS; ++i)
        m.hashcount[i] = std::uint8_t(i);
    std::string want = "time since reset:     9\n"
                       "total peer memory:    15\n"
                       "free peer memory:     14\n"
                       "calls to findpeer:    100\n"
                       "new peer allocations: 3\n"
                       "peer demobilizations: 2\n"
                       "hash table counts:   ";
    for (int row = 0; row < 16; ++row) {
        // Later rows start below the first count: 21 blanks, as long as the label "hash table
        // counts:" with its padding.
        if (row > 0) want += "\n                     ";
        for (int k = 0; k < 8; ++k) {
            // Four digits' width and the closing zero need 5 characters; the largest number is 15
            // * 8 + 7 = 127.
            char cell[8];
            std::snprintf(cell, sizeof cell, "%4d", row * 8 + k);
            want += cell;
        }
    }
    want += "\n";
    EXPECT_EQ(shown([&](FILE* fp) { show_memstats(hold(std::vector{m}).r, fp); }), want);
}

// A kernel record in which only the shift varies. Offset, errors, precision and jitter are in
// microseconds: -1500 is shown as -0.0015 s. Frequencies, stability and tolerance carry 16
// fraction bits: 0x20000 is 2.000 ppm, and 500 << 16 is 500 ppm.
kernel_info_item kernel(std::int16_t shift) {
    kernel_info_item k{};
    k.offset = -1500;
    k.freq = 0x20000;
    k.maxerror = 16000;
    k.esterror = 250;
    // The bit 0x2000 has no word of its own, so the line shows the number 2001 and just "pll".
    k.status = 0x2001;
    k.shift = shift;
    k.constant = 4;
    k.precision = 1;
    k.tolerance = 500 << 16;
    k.ppsfreq = 0x10000;
    k.jitter = 200;
    k.stabil = 0x8000;
    k.jitcnt = 1;
    k.calcnt = 2;
    k.errcnt = 3;
    k.stbcnt = 4;
    return k;
}

TEST_F(CtlDisplays, KerninfoPpsBlockOnlyWithAShift) {
    const std::string head = "pll offset:           -0.0015 s\n"
                             "pll frequency:        2.000 ppm\n"
                             "maximum error:        0.016 s\n"
                             "estimated error:      0.00025 s\n"
                             "status:               2001  pll\n"
                             "pll time constant:    4\n"
                             "precision:            1e-06 s\n"
                             "frequency tolerance:  500 ppm\n";
    // A shift of 0 leaves out the whole PPS block, although the record holds PPS values that are
    // not zero.
    EXPECT_EQ(shown([&](FILE* fp) { show_kerninfo(hold(std::vector{kernel(0)}).r, fp); }), head);
    const std::string pps = "pps frequency:        1.000 ppm\n"
                            "pps stability:        0.500 ppm\n"
                            "pps jitter:           0.0002 s\n"
                            "calibration interval: 256 s\n"
                            "calibration cycles:   2\n"
                            "jitter exceeded:      1\n"
                            "stability exceeded:   4\n"
                            "calibration errors:   3\n";
    // The interval is two to the power of the shift: 2^8 = 256 s.
    EXPECT_EQ(shown([&](FILE* fp) { show_kerninfo(hold(std::vector{kernel(8)}).r, fp); }),
              head + pps);
    // A shift from the wire is held to 30 before 2^shift is taken.
    const std::string out =
        shown([&](FILE* fp) { show_kerninfo(hold(std::vector{kernel(200)}).r, fp); });
    EXPECT_NE(out.find("calibration interval: 1073741824 s\n"), std::string::npos) << out;
    auto all = kernel(0);
    // The low 13 bits are set, and each has a word, so 13 words are expected in the order of the
    // line below.
    all.status = 0x1fff;
    const std::string st = shown([&](FILE* fp) { show_kerninfo(hold(std::vector{all}).r, fp); });
    EXPECT_NE(st.find("status:               1fff  pll ppsfreq ppstime fll ins del unsync "
                      "freqhold ppssignal ppsjitter ppswander ppserror clockerr\n"),
              std::string::npos)
        << st;
}

TEST_F(CtlDisplays, PeersThroughTheWholeCommandWithManyPackets) {
    std::vector<peer_summary_item> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(summary(0xc0000200u + std::uint32_t(i), MODE_CLIENT, 0, 6, 6));
    // 20 items of 72 octets make 1440 octets, so the answer is put together from several packets
    // before it is shown.
    auto log = fake7::attach([&](const request& q) { return fake7::answer_with(q, many); });
    const auto r = run("peers");
    EXPECT_EQ(r.err, "");
    // Two header lines and one line for each of the 20 associations; a lost or doubled packet
    // would change the count.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 22);
    // The 20 associations are IPv4, so the filter removes them all and the header is printed
    // alone.
    EXPECT_EQ(run("dmpeers -6").out, PEERS_HEADER);
    // listpeers of an older daemon: 8-octet items, padded.
    fake7::attach([&](const request& q) {
        // Implementation 3 is refused, which makes the command ask again at 2. The listing is then
        // compared on the output stream only, since the change of implementation is reported on
        // the error stream.
        if (q.impl() == 3) return std::vector<datagram>{fake7::make_error(q, INFO_ERR_IMPL)};
        std::vector<peer_list_item> l(1);
        l[0].addr = 0xc0000201;
        l[0].hmode = MODE_SERVER;
        return fake7::answer_with(q, l);
    });
    EXPECT_EQ(run("listpeers").out, "server    192.0.2.1\n");
}

} // namespace
