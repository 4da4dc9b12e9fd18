// The command shell: tokens, command lookup, argument conversion, usage
// lines, redirection and help.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "quor/control_message.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;

namespace {

class Shell : public QuorqueryTest {};

// A quote starts a new item even without a blank before it, and a missing closing quote is
// allowed. After :config the rest of the line is one item: leading blanks go, trailing ones stay.
// Other lines yield at most seven items and drop the rest, and a line break ends the scan.
TEST_F(Shell, Tokenize) {
    struct Case {
        const char* line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {}},
        {"   \t  \n", {}},
        {"rv", {"rv"}},
        {"rv 0 stratum", {"rv", "0", "stratum"}},
        {"rv 0 \"a b\"", {"rv", "0", "a b"}},
        {"rv 0 \"a b", {"rv", "0", "a b"}},
        {"rv\"x\"", {"rv", "x"}},
        {":config server 192.0.2.1 iburst", {":config", "server 192.0.2.1 iburst"}},
        {":config  a b  \n", {":config", "a b  "}},
        {"a 1 2 3 4 5 6 7 8 9", {"a", "1", "2", "3", "4", "5", "6"}},
        {"rv 0 stratum\r\nrest", {"rv", "0", "stratum"}},
        {"rv >/tmp/x", {"rv", ">/tmp/x"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenize(c.line), c.tokens) << c.line;
}

TEST_F(Shell, TokensFitAnyLine) {
    // A -c text far beyond the 512 characters of a typed line.
    const std::string big(2000, 'x');
    const auto t = tokenize("rv 0 " + big);
    ASSERT_EQ(t.size(), 3u);
    // The item comes back whole, so the scanner must not copy into a buffer of fixed size.
    EXPECT_EQ(t[2], big);
    // A name beyond the scanner's 255 characters is no item at all.
    const auto c = run("rmvars " + big);
    EXPECT_EQ(c.err, "");
}

// A command may be shortened to any unique beginning. A full name wins over longer ones that start
// with it, so host gives one match despite hostnames, while ho gives two and h gives three, with
// help.
TEST_F(Shell, Findcmd) {
    struct Case {
        const char* typed;
        int matches;
        const char* found; // when one
    } cases[] = {
        {"rv", 1, "rv"},   {"ra", 1, "raw"},      {"host", 1, "host"},
        {"h", 3, nullptr}, {"ho", 2, nullptr},    {"hostn", 1, "hostnames"},
        {"?", 1, "?"},     {"xyzzy", 0, nullptr}, {"peers", 1, "peers"},
        {"cl", 1, "cl"},   {":c", 1, ":config"},  {"exit", 1, "exit"},
    };
    for (const Case& c : cases) {
        const cmd_entry* e = nullptr;
        const int n =
            findcmd(c.typed, std::span(builtins, n_builtins), std::span(opcmds, n_opcmds), &e);
        EXPECT_EQ(n, c.matches) << c.typed;
        // For rows without an expected name just the count matters.
        if (c.found != nullptr) {
            ASSERT_NE(e, nullptr) << c.typed;
            EXPECT_STREQ(e->keyword, c.found);
        }
    }
    const cmd_entry* e = nullptr;
    // Seven names start with r: raw, rmvars, readlist, rl, readvar, rv and reslist.
    EXPECT_GT(findcmd("r", std::span(builtins, n_builtins), std::span(opcmds, n_opcmds), &e), 5);
}

TEST_F(Shell, TableOrder) {
    const char* expect[] = {
        "saveconfig",
        "associations",
        "passociations",
        "lassociations",
        "lpassociations",
        "addvars",
        "rmvars",
        "clearvars",
        "showvars",
        "readlist",
        "rl",
        "writelist",
        "readvar",
        "rv",
        "writevar",
        "mreadlist",
        "mrl",
        "mreadvar",
        "mrv",
        "clocklist",
        "cl",
        "clockvar",
        "cv",
        "pstats",
        "peers",
        "lpeers",
        "opeers",
        "lopeers",
        ":config",
        "config-from-file",
        "mrulist",
        "ifstats",
        "reslist",
        "sysinfo",
        "kerninfo",
        "sysstats",
        "monstats",
        "authinfo",
        "iostats",
        "timerstats",
    };
    // The size is asserted before the loop, which would otherwise read past the end of expect if
    // the table had grown.
    ASSERT_EQ(n_opcmds, 40u);
    for (std::size_t i = 0; i < n_opcmds; ++i)
        EXPECT_STREQ(opcmds[i].keyword, expect[i]);
    ASSERT_EQ(n_builtins, 18u);
    // The built-in table is pinned by its size and its two ends.
    EXPECT_STREQ(builtins[0].keyword, "?");
    EXPECT_STREQ(builtins[17].keyword, "keytype");
}

// Numbers are checked before a command runs: 1x is refused for its tail and 70000 because
// association numbers have 16 bits. With no host open, &0 gives two messages, one from the attempt
// to fetch the list and one from the index. A line can hand on four arguments, so after 10, a, b
// and c the items d and e are reported as extra. A std::nullopt leaves that stream unchecked.
TEST_F(Shell, Messages) {
    expect_lines({
        {"xyzzy", "", "***Command `xyzzy' unknown\n"},
        {"r", "", "***Command `r' ambiguous\n"},
        {"writevar", "", "usage: writevar assocID name=value,[...]\n"},
        {"writevar 1", "", "usage: writevar assocID name=value,[...]\n"},
        {"timeout abc", "", "***Illegal unsigned value abc\n"},
        {"delay 1x", "", "***Illegal integer value 1x\n"},
        {"peers -5", "", "***Version must be either 4 or 6\n"},
        {"rv >", "", "***No file for redirect\n"},
        {"rv 70000", "", "***Invalid association ID 70000 specified\n"},
        {"rv &0", "",
         "***No host open, use `host' command\n***No associations found, `&0' unknown\n"},
        {"timeout 10 a b c d e", "", "***Extra arg `d' ignored\n***Extra arg `e' ignored\n"},
        {"", "", ""},
        {"   ", "", ""},
        {"help", std::nullopt, ""},
    });
}

// There are 40 + 18 = 58 commands, and ? is left out, so 57 names are sorted and set in four
// columns of 17 characters. That takes 57 / 4 rounded up, 15 rows, filled downwards: the second
// name in row 0 is the sixteenth of the list.
TEST_F(Shell, HelpListsFourColumnsOf17) {
    const captured c = run("help");
    std::istringstream in(c.out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "quorquery commands:");
    std::vector<std::string> rows;
    while (std::getline(in, line))
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], ":config          help             mrl              rl               ");
    EXPECT_EQ(rows[9], "config-from-file lopeers          pstats           version          ");
    // The last column holds 57 - 3 * 15 = 12 names, so rows 12 to 14 have three.
    EXPECT_EQ(rows[14], "exit             mreadvar         reslist          ");
    EXPECT_EQ(c.out.find("?"), std::string::npos);
}

// Help accepts shortened names by the same rules as the shell, so ho is ambiguous here too. Its
// errors go to standard error and carry no asterisks.
TEST_F(Shell, HelpForOneCommand) {
    expect_lines({
        {"help rv",
         "function: read system or peer variables\n"
         "usage: rv [ assocID ] [ varname1 ] [ varname2 ] [ varname3 ]\n",
         ""},
        {"? writevar",
         "function: write system or peer variables\n"
         "usage: writevar assocID name=value,[...]\n",
         ""},
        {"help quit", "function: exit quorquery\nusage: quit\n", ""},
        {"help passwd",
         "function: specify a password to use for authenticated requests\n"
         "usage: passwd [  ]\n",
         ""},
        {"help xx", "", "Command `xx' is unknown\n"},
        {"help ho", "", "Command `ho' is ambiguous\n"},
    });
}

// The file name may be joined to the > or follow as an item of its own; both must give the same
// file and leave the terminal streams empty.
TEST_F(Shell, RedirectBothSpellings) {
    char dir[] = "/tmp/quorquery_shell_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string f1 = std::string(dir) + "/one";
    const std::string f2 = std::string(dir) + "/two";
    expect_lines({{"showvars >" + f1, "", ""}, {"showvars > " + f2, "", ""}});
    for (const std::string& f : {f1, f2}) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), "No variables on list\n");
        // The files have to go first, since rmdir removes just an empty directory.
        unlink(f.c_str());
    }
    // The missing directory makes the open fail, so no file is left behind for rmdir to trip over.
    const captured bad = run(std::string("showvars >") + dir + "/no/such");
    EXPECT_EQ(bad.err,
              std::string("***Error opening ") + dir + "/no/such: No such file or directory\n");
    rmdir(dir);
}

// An index counts from 1 in the sorted list 10, 20, 30, not in the order of arrival. So &2 is 20,
// &99 is cut down to the last entry, 30, and &0 is refused.
TEST_F(Shell, AssociationIndex) {
    const auto log = fakectl::attach_memory_fake([](const fakectl::request& r) {
        if (r.opcode() == CTL_OP_READSTAT)
            return fakectl::make_reply(
                r, fakectl::assoc_data({{30, 0x9614}, {10, 0x8011}, {20, 0x9024}}));
        // The reply repeats the association number of the request, so the printed value shows
        // which one the index was turned into.
        return fakectl::make_reply(r, "x=" + std::to_string(r.header.associd) + "\r\n");
    });
    expect_lines({
        {"rv &2 x", "x=20\n", ""},
        {"rv &1 x", "x=10\n", ""},
        {"rv &99 x", "x=30\n", ""},
        {"rv &0 x", "", "***Association index `&0' invalid/undecodable\n"},
        {"rv &a x", "", "***Association index `&a' invalid/undecodable\n"},
    });
    // The list was fetched once, for the first index.
    int readstat = 0;
    for (const auto& r : log->requests())
        readstat += r.opcode() == CTL_OP_READSTAT;
    // The later indexes must use the stored list; a fetch for each of them would show up here as a
    // higher count.
    EXPECT_EQ(readstat, 1);
}

} // namespace
