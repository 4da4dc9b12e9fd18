// The interface and restriction lists: row bookkeeping, the incomplete-row
// warning, rows out of order, and each row's layout.
#include <openssl/obj_mac.h>

#include "quor/control_message.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::request;

namespace {

// Feeds hand-written variable lists to print_ifstats and print_reslist and compares the printed
// tables exactly. The text goes straight to the printer under capture, or comes as a reply from an
// in-memory fake daemon to a command started with run. The number after the dot in a name such as
// addr.2 ties an item to its row, and a change of number closes the row before it. The command
// tests install, trust and choose key 4 before they call run, since the requests carry that key.
class OrdList : public QuorqueryTest {};

const std::string IF_HEADER =
    "    interface name                                        send\n"
    " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n"
    "==============================================================================\n";
const std::string RES_HEADER =
    "   hits    addr/prefix or addr mask\n"
    "           restrictions\n"
    "==============================================================================\n";

// Builds one complete row of 12 fields numbered n. A null bcast leaves the bare name, as in
// "bcast.0" with no equals sign, which still counts as a field. The trailing comma lets callers
// join rows by plain concatenation.
std::string iface(int n, const char* addr, const char* bcast, int en, const char* name) {
    const std::string i = std::to_string(n);
    std::string t = "addr." + i + "=" + addr + ", bcast." + i +
                    (bcast ? std::string("=") + bcast : "") + ", en." + i + "=" +
                    std::to_string(en) + ", flags." + i + "=0x19, mc." + i + "=1, name." + i +
                    "=\"" + name + "\", pc." + i + "=2, rx." + i + "=100, tl." + i + "=64, tx." +
                    i + "=50, txerr." + i + "=3, up." + i + "=3600, ";
    return t;
}

// Expects a return of 0, so it suits complete and incomplete rows but not rows out of order, for
// which the printer returns 1.
std::string ifstats_of(const std::string& text) {
    return capture([&] { EXPECT_EQ(print_ifstats(text.size(), text.data(), stdout), 0); }).out;
}

// An en of 1 gives a dot in the drop column and 0 gives D. A broadcast address gets its own line
// when it has a value.
TEST_F(OrdList, Interfaces) {
    EXPECT_EQ(ifstats_of(iface(0, "127.0.0.1:123", nullptr, 1, "lo") +
                         iface(1, "192.0.2.1:123", "192.0.2.255:123", 0, "eth0")),
              IF_HEADER +
                  "  0 lo                       .   19  64  1    100     50      3     2     3600\n"
                  "    127.0.0.1:123\n"
                  "  1 eth0                     D   19  64  1    100     50      3     2     3600\n"
                  "    192.0.2.1:123\n"
                  "    192.0.2.255:123\n");
}

TEST_F(OrdList, InterfaceNumbersWithGaps) {
    // Interface 1 went away: rows 0 and 2 follow each other.
    EXPECT_EQ(ifstats_of(iface(0, "127.0.0.1:123", nullptr, 1, "lo") +
                         iface(2, "192.0.2.1:123", nullptr, 1, "eth0")),
              IF_HEADER +
                  "  0 lo                       .   19  64  1    100     50      3     2     3600\n"
                  "    127.0.0.1:123\n"
                  "  2 eth0                     .   19  64  1    100     50      3     2     3600\n"
                  "    192.0.2.1:123\n");
    // Interface 0 went away: the list starts at 1, with no warning.
    EXPECT_EQ(ifstats_of(iface(1, "192.0.2.1:123", nullptr, 1, "eth0")),
              IF_HEADER +
                  "  1 eth0                     .   19  64  1    100     50      3     2     3600\n"
                  "    192.0.2.1:123\n");
}

TEST_F(OrdList, IncompleteRows) {
    // Row 0 lacks its uptime; the last row has two fields only.
    std::string row0 = iface(0, "127.0.0.1:123", nullptr, 1, "lo");
    // Cuts from up.0 to the end of the string. The comma before it stays, so the next row can be
    // appended.
    row0.erase(row0.find("up.0"));
    // The expected warning has no newline, so row 1 follows it on the same line. The end of the
    // text closes row 2.
    EXPECT_EQ(ifstats_of(row0 + iface(1, "192.0.2.1:123", nullptr, 1, "eth0") +
                         "addr.2=192.0.2.2:123, en.2=1"),
              IF_HEADER + "Warning: incomplete row with 11 (of 12) fields" +
                  "  1 eth0                     .   19  64  1    100     50      3     2     3600\n"
                  "    192.0.2.1:123\n" +
                  "Warning: incomplete row with 2 (of 12) fields");
    // Items that do not convert are no fields.
    EXPECT_EQ(ifstats_of("addr.0=nonsense, en.0=x, flags.0=19, name.0=\"\", foo.0=1"),
              IF_HEADER + "Warning: incomplete row with 1 (of 12) fields");
}

// A step down in the index stops the printer with 1, even after a complete row: 2 then 1 reports
// 12 of 12 fields.
TEST_F(OrdList, RowsOutOfOrderFailTheCommandOnly) {
    const std::string text = iface(2, "127.0.0.1:123", nullptr, 1, "lo") + "addr.1=192.0.2.2:123";
    const captured c =
        capture([&] { EXPECT_EQ(print_ifstats(text.size(), text.data(), stdout), 1); });
    EXPECT_EQ(c.err, "received if index 1, have 12 of 12 fields for index 2, aborting.\n");
    const std::string res = "addr.3=192.0.2.0, addr.2=192.0.2.0";
    const captured r =
        capture([&] { EXPECT_EQ(print_reslist(res.size(), res.data(), stdout), 1); });
    EXPECT_EQ(r.err, "received reslist index 2, have 1 of 4 fields for index 3, aborting.\n");

    // Through the command: status 1 at the end, the next command runs.
    ASSERT_TRUE(authusekey(4, NID_md5, "k"));
    authtrust(4, 1);
    xport.info_auth_keyid = 4;
    // The ifstats request has no data while reslist sends a list name, so the test on rq.data
    // tells them apart.
    fakectl::attach_memory_fake([](const request& rq) {
        return fakectl::make_reply(rq, rq.data.empty() ? "addr.3=127.0.0.1, en.1=1" : "",
                                   {.mac_key = 4});
    });
    EXPECT_EQ(run("ifstats").err,
              "received if index 1, have 1 of 12 fields for index 3, aborting.\n");
    EXPECT_EQ(prog.exit_status, 1);
    EXPECT_EQ(run("reslist").out, RES_HEADER + "Warning: incomplete row with 0 (of 4) fields");
}

TEST_F(OrdList, Restrictions) {
    const std::string flags(300, 'f');
    const std::string text =
        "addr.0=0.0.0.0, flags.0=ntpport, hits.0=5, mask.0=0.0.0.0, "
        "addr.1=192.0.2.0, hits.1=12, mask.1=255.255.255.0, flags.1=nomodify nopeer, "
        "addr.2=192.0.2.0, mask.2=255.0.255.0, hits.2=1, flags.2, "
        "addr.3=2001:db8::, mask.3=ffff:ffff::, hits.3=0, flags.3=" +
        flags +
        ", "
        "addr.4=10.0.0.0, mask.4=255.0.0.0";
    const captured c =
        capture([&] { EXPECT_EQ(print_reslist(text.size(), text.data(), stdout), 0); });
    EXPECT_EQ(c.out, RES_HEADER +
                         "         5 0.0.0.0/0\n           ntpport\n"
                         "        12 192.0.2.0/24\n           nomodify nopeer\n"
                         "         1 192.0.2.0 255.0.255.0\n           \n"
                         "         0 2001:db8::/32\n           " +
                         flags + "\n" + "Warning: incomplete row with 2 (of 4) fields");
}

TEST_F(OrdList, Requests) {
    ASSERT_TRUE(authusekey(4, NID_md5, "k"));
    authtrust(4, 1);
    xport.info_auth_keyid = 4;
    const auto log = fakectl::attach_memory_fake(
        [](const request& rq) { return fakectl::make_reply(rq, "", {.mac_key = 4}); });
    run("ifstats");
    run("reslist");
    const auto reqs = log->requests();
    // One request per command: an empty reply is not asked for again. Stopping here also guards
    // the indexing below.
    ASSERT_EQ(reqs.size(), 2u);
    for (const request& rq : reqs) {
        EXPECT_EQ(rq.opcode(), CTL_OP_READ_ORDLIST_A);
        EXPECT_EQ(rq.keyid, 4u);
    }
    EXPECT_EQ(reqs[0].data, "");
    EXPECT_EQ(reqs[1].data, "addr_restrictions");
}

} // namespace
