// The configuring commands against the scripted fake: the items they send
// (octet for octet), their argument walks and checks, the older layouts,
// the 16-octet retry, and what is printed where.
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

// Signed requests with key 1, accepted by the fake unless the script says.
using CtlConfig = fake7::quorctl_signed_test;

TEST_F(CtlConfig, ConfPeerItems) {
    // One command line and the item fields it must produce. The rows show the flag bits: a key
    // sets 0x01, prefer 0x02, burst 0x04 and iburst 0x08, so "keyid 7 prefer burst" gives 0x07.
    // Plain numbers are taken by position, key first and then version, but for addrefclock the
    // number is the ttl field. Key 0 sets no flag.
    struct Row {
        const char* line;
        int hmode, version, minpoll, maxpoll, flags, ttl;
        std::uint32_t keyid;
    } rows[] = {
        {"addserver 192.0.2.1", 3, 3, 6, 10, 0, 0, 0},
        {"addserver 192.0.2.1 5 4", 3, 4, 6, 10, 0x01, 0, 5},
        {"addserver 192.0.2.1 minpoll 4 maxpoll 8 iburst", 3, 3, 4, 8, 0x08, 0, 0},
        {"addpeer 192.0.2.1 keyid 7 version 2 prefer burst", 1, 2, 6, 10, 0x07, 0, 7},
        {"addpeer 192.0.2.1 version 1 keyid 9", 1, 1, 6, 10, 0x01, 0, 9},
        {"addrefclock 127.127.20.0 1 prefer", 3, 3, 6, 10, 0x02, 1, 0},
        {"addrefclock 127.127.1.0 0 minpoll 4", 3, 3, 4, 10, 0, 0, 0},
        {"broadcast 192.0.2.255 0 4", 5, 4, 6, 10, 0, 0, 0},
    };
    for (const Row& r : rows) {
        // A fresh log for each row keeps the count of one request independent of the rows before.
        auto log = fake7::accept_all();
        const auto res = run(r.line);
        EXPECT_EQ(res.out, "done!\n") << r.line;
        EXPECT_EQ(res.err, "") << r.line;
        const auto reqs = log->requests();
        ASSERT_EQ(reqs.size(), 1u) << r.line;
        const request& q = reqs[0];
        EXPECT_EQ(q.code(), REQ_CONFIG);
        EXPECT_TRUE(q.authenticated());
        // 192 octets of request and a 20-octet signature: 4 for the key number and 16 for the MD5
        // digest.
        EXPECT_EQ(q.bytes.size(), 212u);
        ASSERT_EQ(q.itemsize(), 168) << r.line;
        const auto item = q.item(0);
        EXPECT_EQ(item[4], r.hmode) << r.line;
        EXPECT_EQ(item[5], r.version) << r.line;
        EXPECT_EQ(item[6], r.minpoll) << r.line;
        EXPECT_EQ(item[7], r.maxpoll) << r.line;
        EXPECT_EQ(item[8], r.flags) << r.line;
        EXPECT_EQ(item[9], r.ttl) << r.line;
        EXPECT_EQ(get_be32(item, 12), r.keyid) << r.line;
        // These 128 octets lie between the key number and the end of the older 144-octet layout;
        // none of the commands here may put anything into them.
        for (std::size_t k = 16; k < 144; ++k)
            ASSERT_EQ(item[k], 0) << r.line;
        // The first word beyond the older layout stays 0 because the addresses in the table are
        // IPv4.
        EXPECT_EQ(get_be32(item, 144), 0u);
    }
}

TEST_F(CtlConfig, ConfPeerRefusalsSendNothing) {
    // Most refusals are printed on the output stream; the unsigned check alone uses the error
    // stream. Several numbers are picked because they would pass if cut to their field first:
    // minpoll 259 would become 3, version 260 would become 4, ttl 256 and key 4294967296 would
    // become 0. The range check therefore has to come before the value is narrowed.
    struct Row {
        const char* line;
        const char* out;
        const char* err;
    } rows[] = {
        {"addserver 192.0.2.1 5 4 3", "*** '3' not understood\n", ""},
        {"addserver 192.0.2.1 fast", "*** 'fast' not understood\n", ""},
        {"addpeer 192.0.2.1 minpoll 2", "***min/max-poll must be within 3..17\n", ""},
        {"addpeer 192.0.2.1 minpoll 259", "***min/max-poll must be within 3..17\n", ""},
        {"addpeer 192.0.2.1 maxpoll 18", "***min/max-poll must be within 3..17\n", ""},
        {"addpeer 192.0.2.1 minpoll 9 maxpoll 8", "***min/max-poll must be within 3..17\n", ""},
        {"addpeer 192.0.2.1 version 5", "***invalid version number: 5\n", ""},
        {"addpeer 192.0.2.1 version 260", "***invalid version number: 260\n", ""},
        {"addpeer 192.0.2.1 keyid -3", "", "*** Value '-3' should be unsigned\n"},
        {"addpeer 192.0.2.1 keyid 4294967296", "*** '4294967296' not understood\n", ""},
        {"addrefclock 127.127.20.0 256", "*** '256' not understood\n", ""},
        {"addrefclock 127.127.20.0 1 keyid", "*** 'keyid' not understood\n", ""},
    };
    for (const Row& r : rows) {
        // The fake would accept a request, so an empty log shows that the command stopped before
        // sending.
        auto log = fake7::accept_all();
        const auto res = run(r.line);
        EXPECT_EQ(res.out, r.out) << r.line;
        EXPECT_EQ(res.err, r.err) << r.line;
        EXPECT_TRUE(log->requests().empty()) << r.line;
    }
}

TEST_F(CtlConfig, OlderImplementationAndTheSixteenOctetRetry) {
    // Implementation 3 refused: 144 octets at implementation 2.
    auto log = fake7::attach([](const request& q) {
        // Only implementation 3 is refused; the retry at 2 gets an empty answer that counts as
        // success.
        if (q.impl() == 3) return std::vector<datagram>{fake7::make_error(q, INFO_ERR_IMPL)};
        return fake7::make_answer(q, {}, 0);
    });
    EXPECT_EQ(run("addserver 192.0.2.1").out, "done!\n");
    auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].impl(), 2);
    EXPECT_EQ(reqs[1].itemsize(), 144);
    // The session stays at implementation 2 after the fall-back, and its item has no room for an
    // IPv6 address. The command is refused locally, so the log still holds two requests.
    EXPECT_EQ(run("addserver ::1").err, "***Server doesn't understand IPv6 addresses\n");
    EXPECT_EQ(log->requests().size(), 2u);

    // Format errors all the way: the fall-backs, then one 16-octet item.
    log = fake7::attach([](const request& q) {
        // The fake accepts nothing but the 16-octet item, which forces the command through its
        // whole chain of retries.
        if (q.itemsize() == 16) return fake7::make_answer(q, {}, 0);
        return std::vector<datagram>{fake7::make_error(q, INFO_ERR_FMT)};
    });
    const auto res = run("addserver 192.0.2.1 7");
    EXPECT_EQ(res.out, "***Retrying command with old conf_peer size\ndone!\n");
    // The error stream tells the order of the steps: implementation 3 to 2, then request size 160
    // to 48. An item of 144 octets does not fit into 48, so that step sends nothing.
    EXPECT_EQ(res.err, "***Warning changing to older implementation\n"
                       "***Warning changing the request packet size from 160 to 48\n"
                       "***Request items of 144 octets do not fit a 48 octet request\n");
    reqs = log->requests();
    // Three requests reach the fake, with items of 168, 144 and 16 octets; the attempt that did
    // not fit leaves no trace.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].itemsize(), 168);
    EXPECT_EQ(reqs[1].itemsize(), 144);
    EXPECT_EQ(reqs[1].bytes.size(), 160u + 20u);
    EXPECT_EQ(reqs[2].itemsize(), 16);
    EXPECT_EQ(reqs[2].bytes.size(), 48u + 20u);
    EXPECT_EQ(get_be32(reqs[2].item(0), 0), 0xc0000201u);
    EXPECT_EQ(get_be32(reqs[2].item(0), 12), 7u);
}

TEST_F(CtlConfig, UnconfigAndPresetItemsByFamily) {
    auto log = fake7::accept_all();
    EXPECT_EQ(run("unconfig 192.0.2.1 2001:db8::5").out, "done!\n");
    EXPECT_EQ(run("preset 192.0.2.2").out, "done!\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].code(), REQ_UNCONFIG);
    // Both addresses travel in one request. In the 24-octet item the IPv4 address is at 0, the
    // family mark at 4 (1 for IPv6) and the IPv6 address from 8 to 23.
    EXPECT_EQ(reqs[0].nitems(), 2);
    EXPECT_EQ(reqs[0].itemsize(), 24);
    EXPECT_EQ(get_be32(reqs[0].item(0), 0), 0xc0000201u);
    EXPECT_EQ(get_be32(reqs[0].item(0), 4), 0u);
    EXPECT_EQ(get_be32(reqs[0].item(1), 4), 1u);
    EXPECT_EQ(reqs[0].item(1)[8], 0x20);
    EXPECT_EQ(reqs[0].item(1)[23], 0x05);
    EXPECT_EQ(reqs[1].code(), REQ_RESET_PEER);
    // Set by hand to get the older layout, where an item is just the 4-octet IPv4 address.
    xport.impl_ver = 2;
    EXPECT_EQ(run("unconfig 192.0.2.1").out, "done!\n");
    EXPECT_EQ(log->requests().back().itemsize(), 4);
    // The second address alone is enough to refuse the whole command; the first one is not sent on
    // its own.
    EXPECT_EQ(run("preset 192.0.2.1 ::1").err, "***Server doesn't understand IPv6 addresses\n");
    EXPECT_EQ(log->requests().size(), 3u);
}

TEST_F(CtlConfig, EnableDisableWords) {
    auto log = fake7::accept_all();
    EXPECT_EQ(run("enable monitor kernel").out, "done!\n");
    EXPECT_EQ(run("disable ntp").out, "done!\n");
    EXPECT_EQ(run("enable auth bclient calibrate kernel monitor ntp pps stats").out, "done!\n");
    auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].code(), REQ_SET_SYS_FLAG);
    // The words are combined into one mask: monitor and kernel make 0x18. The eight words further
    // down fill 0xff, one bit for each.
    EXPECT_EQ(get_be32(reqs[0].item(0), 0), 0x18u);
    EXPECT_EQ(reqs[1].code(), REQ_CLR_SYS_FLAG);
    EXPECT_EQ(get_be32(reqs[1].item(0), 0), 0x04u);
    EXPECT_EQ(get_be32(reqs[2].item(0), 0), 0xffu);
    // monitor is a known word, but the unknown one after it stops the request altogether.
    const auto bad = run("enable monitor pll");
    EXPECT_EQ(bad.out, "Unknown flag pll\n");
    EXPECT_EQ(log->requests().size(), 3u);
}

TEST_F(CtlConfig, ResetByExactName) {
    auto log = fake7::accept_all();
    EXPECT_EQ(run("reset io timer").out, "done!\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code(), REQ_RESET_STATS);
    // The names are combined into one mask: io and timer make 0x12, and the five other names below
    // make 0x6d, so that the seven together fill 0x7f.
    EXPECT_EQ(get_be32(reqs[0].item(0), 0), 0x12u);
    // Unlike command names, these words are not completed: "tim" does not stand for timer, and the
    // valid io before it is not sent either.
    EXPECT_EQ(run("reset io tim").out, "Flag tim unknown\nNot done due to errors\n");
    EXPECT_EQ(run("reset allpeers sys mem auth ctl").out, "done!\n");
    EXPECT_EQ(get_be32(log->requests().back().item(0), 0), 0x6du);
    EXPECT_EQ(log->requests().size(), 2u);
}

TEST_F(CtlConfig, RefusalsAndPermission) {
    // The daemon's authentication error reaches the user as "Permission denied" on the error
    // stream, and "done!" must not appear.
    fake7::attach([](const request& q) {
        return std::vector<datagram>{fake7::make_error(q, INFO_ERR_AUTH)};
    });
    const auto r = run("enable monitor");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "***Permission denied\n");
}

} // namespace
