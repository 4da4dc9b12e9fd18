// Restrictions and the monitor list against the scripted fake: the list
// with its flag words in both numberings, the items of the changes and
// their refusals, and the monitor list's requests, fall-back and layouts.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "fake_mode7.h"
#include "quor/authkeys.h"
#include "quor/wire_bytes.h"
#include "quorctl.h"

namespace {

using namespace quorctl;
using fake7::datagram;
using fake7::request;
using fake7::run;

using CtlRestrict = fake7::quorctl_signed_test;

// Addresses and masks are given as plain numbers, 0xc0000200 for 192.0.2.0. Value initialization
// leaves the IPv6 marker and addresses zero, so the entry counts as IPv4.
restrict_list_item entry(std::uint32_t addr, std::uint32_t mask, std::uint32_t count,
                         std::uint16_t flags, std::uint16_t mflags) {
    restrict_list_item r{};
    r.addr = addr;
    r.mask = mask;
    r.count = count;
    r.flags = flags;
    r.mflags = mflags;
    return r;
}

const char* const RESLIST_HEADER =
    "   address          mask            count        flags\n"
    "=====================================================================\n";

TEST_F(CtlRestrict, ReslistLinesAndFlagWords) {
    // The entries cover no flags at all ("none"), a mix of both flag fields, and nearly everything
    // set. Words from the match flags come first: 0x2000 prints ntpport ahead of the ignore and
    // noquery of 0x0041. The count 4294967295 is the largest 32-bit value and must not print as
    // negative.
    std::vector<restrict_list_item> list = {
        entry(0, 0, 12, 0, 0),
        entry(0xc0000200, 0xffffff00, 3, 0x0041, 0x2000),
        entry(0x7f000001, 0xffffffff, 4294967295u, 0x1fff, 0x7000),
    };
    // The full mask is longer than its column, so the expected line holds only its first 15
    // characters, "ffff:ffff:ffff:".
    restrict_list_item v6{};
    v6.is_ipv6 = 1;
    v6.addr6[15] = 1;
    v6.mask6.fill(0xff);
    v6.count = 7;
    v6.flags = 0x0002;
    list.push_back(v6);
    // The list is captured by reference and must stay alive for both runs. The fake returns all
    // four entries each time, so it is the program that narrows them for -6.
    fake7::attach([&](const request& q) { return fake7::answer_with(q, list); });
    const std::string want =
        std::string(RESLIST_HEADER) + "0.0.0.0         0.0.0.0                12  none\n" +
        "192.0.2.0       255.255.255.0           3  ntpport, ignore, noquery\n" +
        "127.0.0.1       255.255.255.255 4294967295  ntpport, interface, source, ignore, "
        "noserve, notrust, noquery, nomodify, nopeer, notrap, lptrap, limited, version, kod, "
        "flake\n" +
        "::1             ffff:ffff:ffff:         7  noserve\n";
    EXPECT_EQ(run("reslist").out, want);
    EXPECT_EQ(run("reslist -6").out,
              std::string(RESLIST_HEADER) + "::1             ffff:ffff:ffff:         7  noserve\n");
    // The older daemon's numbering: 0x0041 is ignore and notrap there.
    fake7::attach([&](const request& q) {
        // Refusing implementation 3 makes the program ask again with the older one, and the flags
        // must then be read in that numbering: bit 0x0040, noquery above, is notrap here.
        if (q.impl() == 3) return std::vector<datagram>{fake7::make_error(q, INFO_ERR_IMPL)};
        return fake7::answer_with(q, std::vector{entry(0xc0000200, 0xffffff00, 3, 0x0141, 0)});
    });
    EXPECT_EQ(run("reslist").out, std::string(RESLIST_HEADER) +
                                      "192.0.2.0       255.255.255.0           3  ignore, "
                                      "notrap, limited\n");
}

TEST_F(CtlRestrict, HostEntriesByNameWhenNamesAreShown) {
    prog.showhostnames = 1;
    fake7::attach([](const request& q) {
        return fake7::answer_with(q, std::vector{entry(0x7f7f0100, 0xffffffff, 1, 0, 0),
                                                 entry(0x7f7f0000, 0xffff0000, 1, 0, 0)});
    });
    const std::string out = run("reslist").out;
    // The leading newline ties the match to the start of a line.
    EXPECT_NE(out.find("\nLOCAL(0)        255.255.255.255"), std::string::npos) << out;
    EXPECT_NE(out.find("\n127.127.0.0     255.255.0.0"), std::string::npos) << out;
}

TEST_F(CtlRestrict, RestrictItems) {
    auto log = fake7::accept_all();
    struct Row {
        const char* line;
        int code;
        std::uint32_t addr, mask;
        std::uint16_t flags, mflags;
    } rows[] = {
        {"restrict 192.0.2.0 255.255.255.0 nomodify notrap", REQ_RESADDFLAGS, 0xc0000200,
         0xffffff00, 0x0180, 0},
        {"restrict 0.0.0.0 255.0.255.0 kod limited", REQ_RESADDFLAGS, 0, 0, 0x0420, 0},
        {"unrestrict 192.0.2.7 255.255.255.255 ntpport version flake", REQ_RESSUBFLAGS, 0xc0000207,
         0xffffffff, 0x1008, 0x2000},
        {"delrestrict 192.0.2.0 255.255.255.0 ntpport", REQ_UNRESTRICT, 0xc0000200, 0xffffff00, 0,
         0x2000},
        {"delrestrict 10.0.0.0 255.0.0.0", REQ_UNRESTRICT, 0x0a000000, 0xff000000, 0, 0},
    };
    for (const Row& r : rows) {
        const auto res = run(r.line);
        EXPECT_EQ(res.out, "done!\n") << r.line;
        const request q = log->requests().back();
        EXPECT_EQ(q.code(), r.code) << r.line;
        EXPECT_TRUE(q.authenticated());
        // The size is asserted before the item is read at fixed offsets: address at 0, mask at 4,
        // flags at 8, mflags at 10, IPv6 marker at 12.
        ASSERT_EQ(q.itemsize(), 48) << r.line;
        const auto it = q.item(0);
        EXPECT_EQ(get_be32(it, 0), r.addr) << r.line;
        EXPECT_EQ(get_be32(it, 4), r.mask) << r.line;
        EXPECT_EQ(get_be16(it, 8), r.flags) << r.line;
        EXPECT_EQ(get_be16(it, 10), r.mflags) << r.line;
        EXPECT_EQ(get_be32(it, 12), 0u) << r.line;
    }
    EXPECT_EQ(run("restrict 2001:db8:: ffff:ffff:: noquery").out, "done!\n");
    const request q6 = log->requests().back();
    const auto it = q6.item(0);
    EXPECT_EQ(get_be32(it, 12), 1u);
    // The IPv6 address starts at octet 16 and its mask at 32. The mask ffff:ffff:: fills four
    // octets, so 35 is still 0xff and 36 is zero.
    EXPECT_EQ(it[16], 0x20);
    EXPECT_EQ(it[32], 0xff);
    EXPECT_EQ(it[35], 0xff);
    EXPECT_EQ(it[36], 0x00);
    EXPECT_EQ(get_be16(it, 8), 0x0040);
    // At implementation 2 the item is the first 12 octets.
    xport.impl_ver = 2;
    EXPECT_EQ(run("restrict 192.0.2.0 255.255.255.0 ignore").out, "done!\n");
    // Twelve octets hold the address, mask and both flag fields but end before the IPv6 marker, so
    // this form cannot carry an IPv6 restriction.
    EXPECT_EQ(log->requests().back().itemsize(), 12);
}

TEST_F(CtlRestrict, RestrictRefusalsSendNothing) {
    auto log = fake7::accept_all();
    // Every unknown flag is reported, not just the first, and one bad flag stops the whole command
    // even beside a valid one. Mask and flag complaints go to standard output, mixed address
    // families to standard error.
    struct Row {
        const char* line;
        const char* out;
        const char* err;
    } rows[] = {
        {"restrict 192.0.2.0 255.0.255.0 nomodify", "Invalid mask 255.0.255.0\n", ""},
        {"restrict 192.0.2.0 255.255.255.0 bogus nomodify noway",
         "Unknown flag bogus\n"
         "Unknown flag noway\n",
         ""},
        {"delrestrict 192.0.2.0 255.255.255.0 noquery", "Flag noquery inappropriate\n", ""},
        {"restrict 192.0.2.0 ffff:: nomodify", "", "***Cannot mix IPv4 and IPv6 addresses\n"},
        {"restrict 2001:db8:: 255.255.0.0 nomodify", "", "***Cannot mix IPv4 and IPv6 addresses\n"},
        {"restrict 2001:db8:: ffff:0:ffff:: nomodify", "Invalid mask ffff:0:ffff::\n", ""},
    };
    for (const Row& r : rows) {
        const auto res = run(r.line);
        EXPECT_EQ(res.out, r.out) << r.line;
        EXPECT_EQ(res.err, r.err) << r.line;
    }
    // This is switched only after the table, whose IPv6 rows expect other messages.
    xport.impl_ver = 2;
    EXPECT_EQ(run("restrict 2001:db8:: ffff:: nomodify").err,
              "***Server doesn't understand IPv6 addresses\n");
    // One log spans all the commands above, so this single check covers each refusal.
    EXPECT_TRUE(log->requests().empty());
}

info_monitor_1 mon1(std::uint32_t addr, bool v6 = false) {
    info_monitor_1 m{};
    m.avg_int = 64;
    m.last_int = 3;
    m.restr = 0x1d0;
    m.count = 99;
    m.addr = addr;
    m.daddr = 0x7f000001;
    m.port = 123;
    m.mode = 3;
    m.version = 4;
    // The IPv6 form leaves the version, counters and port alone, so the two expected lines differ
    // only in their addresses.
    if (v6) {
        m.is_ipv6 = 1;
        m.addr6[15] = 2;
        m.daddr6[15] = 1;
    }
    return m;
}

TEST_F(CtlRestrict, MonlistLayoutsByTheSizeTheDaemonSent) {
    std::vector<info_monitor_1> l1 = {mon1(0xc0000201), mon1(0, true)};
    fake7::attach([&](const request& q) { return fake7::answer_with(q, l1); });
    EXPECT_EQ(run("monlist").out,
              "remote address          port local address      count m ver rstr avgint  lstint\n"
              "===============================================================================\n"
              "192.0.2.1                123 127.0.0.1             99 3 4    1d0     64       3\n"
              "::2                      123 ::1                   99 3 4    1d0     64       3\n");
    // The argument filters the printed lines, and 1 matches neither entry, leaving just the
    // headings. They still belong to the newer layout, since the item size received decides it.
    EXPECT_EQ(run("monlist 1").out,
              "remote address          port local address      count m ver rstr avgint  lstint\n"
              "===============================================================================\n");

    info_monitor m2{};
    m2.avg_int = 10;
    m2.last_int = 20;
    m2.restr = 0x30;
    m2.count = 5;
    m2.addr = 0xc0000202;
    m2.port = 1234;
    m2.mode = 4;
    m2.version = 3;
    auto log =
        fake7::attach([&](const request& q) { return fake7::answer_with(q, std::vector{m2}); });
    const std::string l2 =
        "     address               port     count mode ver rstr avgint  lstint\n"
        "===============================================================================\n"
        "192.0.2.2                  1234         5    4  3        30        10        20\n";
    // The argument 4 keeps this IPv4 entry; 6 below drops it.
    EXPECT_EQ(run("monlist 4").out, l2);
    EXPECT_EQ(log->requests().back().code(), REQ_MON_GETLIST);
    // Cutting the expected text where the address begins leaves the two heading lines.
    EXPECT_EQ(run("monlist 6").out, l2.substr(0, l2.rfind("192.0.2.2")));

    // The oldest layout, 40 octets, from a daemon that answers request 20.
    old_info_monitor m3{};
    m3.lasttime = 7;
    m3.firsttime = 8;
    m3.count = 9;
    m3.addr = 0xc0000203;
    m3.port = 123;
    m3.mode = 3;
    m3.version = 1;
    fake7::attach([&](const request& q) -> std::vector<datagram> {
        if (q.code() == REQ_MON_GETLIST_1) return {fake7::make_error(q, INFO_ERR_REQ)};
        // Two equal items must give two lines, so the program steps through the answer by the
        // 40-octet size and does not merge duplicates.
        return fake7::answer_with(q, std::vector{m3, m3});
    });
    const auto r3 = run("monlist");
    // The refusal of the first request is absorbed by the fall-back and must not reach the user.
    EXPECT_EQ(r3.err, "");
    EXPECT_EQ(r3.out, "     address          port     count  mode version  lasttime firsttime\n"
                      "======================================================================\n"
                      "192.0.2.3              123         9    3     1         7         8\n"
                      "192.0.2.3              123         9    3     1         7         8\n");
}

TEST_F(CtlRestrict, MonlistFallBackAndErrors) {
    auto log = fake7::attach([](const request& q) {
        // The newer request is refused as unknown and the older one has no data, so the error
        // reported must be that of the second attempt.
        return std::vector<datagram>{
            fake7::make_error(q, q.code() == REQ_MON_GETLIST_1 ? INFO_ERR_REQ : INFO_ERR_NODATA)};
    });
    auto r = run("monlist");
    EXPECT_EQ(r.err, "***Server reports data not found\n");
    auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].code(), REQ_MON_GETLIST_1);
    EXPECT_EQ(reqs[1].code(), REQ_MON_GETLIST);
    // With an argument code 2 is not hidden and nothing else is asked.
    r = run("monlist 1");
    EXPECT_EQ(r.err, "***Server doesn't implement this request\n");
    // The log keeps growing across runs: two requests from the plain monlist and one from this
    // command make three.
    EXPECT_EQ(log->requests().size(), 3u);
    // An answer of another size.
    fake7::attach([](const request& q) {
        // 100 octets fit none of the layouts used above, so the answer is rejected before even a
        // heading is printed.
        const std::uint8_t junk[100] = {};
        return fake7::make_answer(q, junk, 100);
    });
    r = run("monlist");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "***Incorrect item size returned by remote host (100 should be 48)\n");
}

} // namespace
