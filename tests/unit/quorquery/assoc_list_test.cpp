// The association list: fetching, sorting and the associations table.
#include "quor/control_message.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::datagram;
using fakectl::request;

namespace {

class Assoc : public QuorqueryTest {};

const char* const HEADER = "\nind assid status  conf reach auth condition  last_event cnt\n"
                           "===========================================================\n";

// The fake sends the associations out of order, and the table must show them sorted by number. It
// gives the same answer to any request, so the commands differ just in what they print.
TEST_F(Assoc, Table) {
    fakectl::attach_memory_fake([](const request& r) {
        return fakectl::make_reply(
            r, fakectl::assoc_data(
                   {{40, 0x0000}, {12, 0x9614}, {13, 0xf43a}, {14, 0x1a5b}, {15, 0xc80f}}));
    });
    const captured c = run("associations");
    // Status 0x9614 splits into 0x96 and 0x14: configured (0x80), reachable (0x10) and selection
    // 6, sys.peer; then a count of 1 and event 4, reachable. In 0x1a5b the broadcast bit (0x08) is
    // set, so reach reads none although 0x10 is set too.
    EXPECT_EQ(c.out, std::string(HEADER) +
                         "  1    12  9614   yes   yes  none  sys.peer   reachable  1\n"
                         "  2    13  f43a   yes   yes   ok  candidate    sys_peer  3\n"
                         "  3    14  1a5b    no  none  none    excess clock_alarm  5\n"
                         "  4    15  c80f   yes  none   yes    reject              0\n");
    // The index counts the hidden row too; lassociations shows it.
    const captured all = run("lpassociations");
    EXPECT_NE(all.out.find("  5    40  0000    no    no  none    reject              0\n"),
              std::string::npos);
    EXPECT_EQ(run("passociations").out, c.out);
    // Version 1 reads the selection from two bits, not three: 6 becomes 2, sync_cand. For 0, bit
    // 0x08 decides: clear in 0xf43a gives insane, set in 0xc80f gives hi_disp.
    xport.pktversion = 1;
    const captured v1 = run("lpassociations");
    EXPECT_EQ(v1.out, std::string(HEADER) +
                          "  1    12  9614   yes   yes  none sync_cand   reachable  1\n"
                          "  2    13  f43a   yes   yes   ok     insane    sys_peer  3\n"
                          "  3    14  1a5b    no  none  none sync_cand clock_alarm  5\n"
                          "  4    15  c80f   yes  none   yes   hi_disp              0\n"
                          "  5    40  0000    no    no  none    insane              0\n");
    // Trailing blanks go: a row whose last columns are empty ends early.
    fakectl::attach_memory_fake([](const request& r) {
        return fakectl::make_reply(r, fakectl::assoc_data({{7, 0x9000}}));
    });
    xport.pktversion = 2;
    EXPECT_EQ(run("associations").out,
              std::string(HEADER) + "  1     7  9000   yes   yes  none    reject              0\n");
}

TEST_F(Assoc, BadAnswers) {
    // Prints the stored list without asking a server, so its message differs from that for an
    // empty answer.
    EXPECT_EQ(run("passociations").out, "No association ID's in list\n");
    fakectl::attach_memory_fake([](const request& r) { return fakectl::make_reply(r, ""); });
    EXPECT_EQ(run("associations").out, "No association ID's returned\n");
    fakectl::attach_memory_fake([](const request& r) { return fakectl::make_reply(r, "abcde"); });
    // An entry takes four octets, two for the number and two for the status, so five cannot be
    // split.
    EXPECT_EQ(run("associations").err, "***Server returned 5 octets, should be multiple of 4\n");
    // A malformed answer must leave no partial list behind.
    EXPECT_EQ(numassoc(), 0u);
}

TEST_F(Assoc, DebugListsIds) {
    debug = 1;
    fakectl::attach_memory_fake([](const request& r) {
        return fakectl::make_reply(r, fakectl::assoc_data({{2, 0}, {1, 0}}));
    });
    const captured c = capture([] { EXPECT_EQ(dogetassoc(stdout), 1); });
    // The debug line shows the order of arrival, 2 before 1.
    EXPECT_NE(c.err.find("[2] [1] \n2 associations total\n"), std::string::npos);
    ASSERT_EQ(numassoc(), 2u);
    // Sorting comes after that output, so the cache starts with 1.
    EXPECT_EQ(assocs.assoc_cache[0].assid, 1);
}

} // namespace
