// The variable list commands and the read and write commands against the
// in-process fake daemon.
#include <openssl/obj_mac.h>

#include "quor/control_message.h"
#include "quor/status_text.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::datagram;
using fakectl::request;

namespace {

// Drives the variable list, read and write commands inside the test process: run and expect_lines
// pass each line to docmd, and a fake daemon in memory answers the queries. A test attaches its
// fake before the first query, either the echoing one from attach_echo or a callback of its own,
// and can read the requests back from the returned log. The variable list, the key ID and the
// program's settings carry over from line to line within a test; the base fixture resets them
// before the next.
class ReadWrite : public QuorqueryTest {
  protected:
    // A daemon with associations 10, 20 and 30 that echoes what it was
    // asked for: the request text or, without one, its default variables.
    std::shared_ptr<fakectl::request_log> attach_echo(std::uint16_t status = 0x0618) {
        return fakectl::attach_memory_fake([status](const request& r) {
            if (r.opcode() == CTL_OP_READSTAT)
                return fakectl::make_reply(
                    r, fakectl::assoc_data({{30, 0x9614}, {10, 0x8011}, {20, 0x9024}}));
            if (r.header.associd == 99)
                return std::vector<datagram>{fakectl::make_error(r, CERR_BADASSOC)};
            // A name without a value goes back as it came, and the program prints it with an empty
            // value: "stratum" appears as "stratum=".
            std::string text =
                r.data.empty() ? "version=\"quord 0.1\", stratum=2\r\n" : r.data + "\r\n";
            fakectl::reply_options o;
            o.status = status;
            return fakectl::make_reply(r, text, o);
        });
    }
};

TEST_F(ReadWrite, ListEditing) {
    // The lines edit one list, so their order matters. Adding "b" replaces "b=2" in its place, and
    // "rmvars a" finds "a=1" by name alone.
    expect_lines({
        {"showvars", "No variables on list\n", ""},
        {"addvars a,b=2", "", ""},
        {"showvars", "a\nb=2\n", ""},
        {"addvars b", "", ""},
        {"showvars", "a\nb\n", ""},
        {"addvars a=1", "", ""},
        {"rmvars a", "", ""},
        {"rmvars x", "", "Variable `x' not found\n"},
        {"showvars", "b\n", ""},
        {"clearvars", "", ""},
        {"showvars", "No variables on list\n", ""},
    });
}

TEST_F(ReadWrite, ListHolds64) {
    std::string names;
    for (int i = 0; i < 64; ++i)
        names += (i ? "," : "") + std::string("v") + std::to_string(i);
    EXPECT_EQ(run("addvars " + names).err, "");
    EXPECT_EQ(run("addvars v64").err, "Variable list full\n");
    EXPECT_EQ(run("addvars v63=x").err, ""); // an existing name still fits
}

TEST_F(ReadWrite, QueryTextStopsAt468) {
    varlist l;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "name" + std::to_string(i) + "=" + std::string(10, 'v');
        doaddvlist(l, name.c_str());
    }
    const std::string q = makequerydata(l, 468);
    EXPECT_LE(q.size(), 468u);
    EXPECT_EQ(q.substr(0, 33), "name0=vvvvvvvvvv,name1=vvvvvvvvvv");
    EXPECT_EQ(q.back(), 'v'); // whole entries only
    // Entries are 16 octets for name0 to name9 and 17 after that. The first ten with their commas
    // take 169, sixteen more at 18 each make 457, and another would reach 475, so the text ends
    // within one entry of the limit.
    EXPECT_GT(q.size(), 468u - 17);
    doclearvlist(l);
}

TEST_F(ReadWrite, Readvar) {
    attach_echo();
    const std::string status = std::string("status=0618 ") + statustoa(TYPE_SYS, 0x0618) + ",\n";
    const std::string defaults = "associd=0 " + status + "version=\"quord 0.1\", stratum=2\n";
    // Without names the status line is printed too; with names only the variables are. 70000 does
    // not fit a 16-bit association ID and is refused by the program itself, while 99 is refused by
    // the fake.
    expect_lines({
        {"rv", defaults, ""},
        {"rv 0 stratum", "stratum=\n", ""},
        {"rv 0 a b,c d", "a=, b=, c=, d=\n", ""},
        {"readvar 0 x=1", "x=1\n", ""},
        {"rv 70000", "", "***Invalid association ID 70000 specified\n"},
        {"rv 99", "", "***Association ID 99 unknown to server\n"},
        {"rl", defaults, ""},
        {"cv 0 a", "a=\n", ""},
    });
    prog.old_rv = true;
    EXPECT_EQ(run("rv 0 stratum").out, "associd=0 " + status + "stratum=\n");
}

TEST_F(ReadWrite, PeerAndClockTypes) {
    // One status word serves both commands: rv decodes it as a peer status and cl as a clock
    // status.
    attach_echo(0x9614);
    const std::string peer = std::string("status=9614 ") + statustoa(TYPE_PEER, 0x9614) + ",\n";
    const std::string clock = std::string("status=9614 ") + statustoa(TYPE_CLOCK, 0x9614) + ",\n";
    EXPECT_EQ(run("rv 10").out, "associd=10 " + peer + "version=\"quord 0.1\", stratum=2\n");
    EXPECT_EQ(run("cl 10").out, "associd=10 " + clock + "version=\"quord 0.1\", stratum=2\n");
}

TEST_F(ReadWrite, NoData) {
    ASSERT_TRUE(authusekey(3, NID_md5, "pw"));
    authtrust(3, 1);
    xport.info_auth_keyid = 3;
    fakectl::attach_memory_fake([](const request& r) {
        return fakectl::make_reply(r, "", {.mac_key = r.has_mac() ? 3u : 0u});
    });
    expect_lines({
        {"rv", "No system variables returned\n", ""},
        {"rv 5", "No information returned for association 5\n", ""},
        {"cv 5", "No information returned for clock association 5\n", ""},
        {"cv", "No system clock variables returned\n", ""},
        {"writevar 0 a=1", "done! (no data returned)\n", ""},
    });
}

TEST_F(ReadWrite, WriteIsSigned) {
    ASSERT_TRUE(authusekey(3, NID_md5, "pw"));
    authtrust(3, 1);
    xport.info_auth_keyid = 3;
    const auto log = fakectl::attach_memory_fake([](const request& r) {
        if (r.data == "refused=1")
            return std::vector<datagram>{fakectl::make_error(r, CERR_BADVALUE)};
        fakectl::reply_options o;
        o.mac_key = 3;
        // Only "a=1" gets an empty reply; the other accepted writes get "a=1" back, so what is
        // printed for b=2 comes from the reply and not from the request.
        return fakectl::make_reply(r, r.data == "a=1" ? "" : "a=1", o);
    });
    const std::string written =
        std::string("associd=0 status=0000 ") + statustoa(TYPE_SYS, 0) + ",\na=1\n";
    expect_lines({
        {"writevar 0 a=1", "done! (no data returned)\n", ""},
        {"writevar 0 b=2", written, ""},
        {"writevar 0 refused=1", "", "***Server indicates a request variable was bad\n"},
        {"addvars w=5", "", ""},
        {"writelist", written, ""},
    });
    // The log also holds the refused write, so its signature is checked as well.
    for (const request& r : log->requests()) {
        EXPECT_EQ(r.opcode(), CTL_OP_WRITEVAR);
        EXPECT_EQ(r.keyid, 3u);
    }
    EXPECT_EQ(log->requests().back().data, "w=5");
}

TEST_F(ReadWrite, MultipleAssociations) {
    const auto log = attach_echo(0x9614);
    // mrl takes its variable names from this list.
    run("addvars x");
    // Either order; the cache is in ID order.
    const captured mrl = run("mrl 30 10");
    EXPECT_EQ(mrl.out, "x=\n\nx=\n\nx=\n");
    EXPECT_EQ(mrl.err, "");
    std::vector<int> ids;
    // Leaves out the status requests that fetch the association list.
    for (const request& r : log->requests())
        if (r.opcode() == CTL_OP_READVAR) ids.push_back(r.header.associd);
    EXPECT_EQ(ids, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(run("mrv 10 20 y").out, "y=\ny=\n");
    EXPECT_EQ(run("mrv 10 25").err, "***Association ID 25 not found in list\n");
    EXPECT_EQ(run("mrv 0 25").err, "***Invalid association ID 0 specified\n");
}

TEST_F(ReadWrite, TemporaryListsAreEmptied) {
    attach_echo();
    EXPECT_EQ(run("rv 0 a").out, "a=\n");
    // The failed command's names are gone too.
    EXPECT_EQ(run("rv 99 b").err, "***Association ID 99 unknown to server\n");
    // A name left over from either earlier command would show up here, since the fake echoes the
    // request text.
    EXPECT_EQ(run("rv 0 c").out, "c=\n");
    EXPECT_EQ(run("showvars").out, "No variables on list\n");
}

} // namespace
