// The command shell: tokens, the table search, argument conversion, the
// line limit, redirection, the help listing and the usage lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_mode7.h"
#include "quorctl.h"

namespace {

using fake7::run;
using namespace quorctl;

using CtlShell = fake7::quorctl_test;

// Reads a whole file into a string. A file that cannot be opened gives an empty string, so a
// missing redirect file shows up as a text mismatch.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The process id keeps test programs that run side by side from sharing a file; the tag keeps the
// files of one test apart.
std::string temp_name(const char* tag) {
    return ::testing::TempDir() + "quorctl_" + tag + "_" + std::to_string(getpid());
}

TEST_F(CtlShell, TokensStopAtLineEndAndAfterEighteen) {
    // Blanks and tabs separate tokens, but the carriage return ends the line, so the "d" after it
    // is lost.
    EXPECT_EQ(tokenize("  a\tb  c \r d"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(tokenize(" \t\n").empty());
    std::string many;
    for (int i = 1; i <= 19; ++i)
        many += "t" + std::to_string(i) + " ";
    const auto toks = tokenize(many.c_str());
    // Nineteen words go in; t19 is dropped without an error and t18 is the last one kept.
    ASSERT_EQ(toks.size(), 18u);
    EXPECT_EQ(toks.back(), "t18");
}

TEST_F(CtlShell, FindcmdExactPrefixAmbiguousUnknown) {
    // A result of 1 means one command was found, 0 none, and a larger number how many commands
    // share the prefix. An exact name wins over longer ones: "host" gives 1 although "hostnames"
    // begins with it too, while "time" fits both timeout and timerstats and gives 2.
    struct Row {
        const char* word;
        int result;
        const char* keyword; // when found
    } rows[] = {
        {"peers", 1, "peers"},      {"peer", 1, "peers"},  {"time", 2, nullptr},
        {"timer", 1, "timerstats"}, {"host", 1, "host"},   {"hostn", 1, "hostnames"},
        {"re", 8, nullptr},         {"zzz", 0, nullptr},   {"?", 1, "?"},
        {"exit", 1, "exit"},        {"ifs", 1, "ifstats"}, {"trusted", 1, "trustedkey"},
    };
    for (const Row& r : rows) {
        const cmd_entry* e = nullptr;
        const int n = findcmd(r.word, builtins, opcmds, &e);
        // 8 is a marker in this table, not an exact count: for "re" it is enough that more than
        // one command matches.
        if (r.result == 8) {
            EXPECT_GT(n, 1) << r.word;
            continue;
        }
        EXPECT_EQ(n, r.result) << r.word;
        // The entry is looked at only after a single match, because e may still be null otherwise.
        if (r.keyword != nullptr && n == 1) {
            EXPECT_STREQ(e->keyword, r.keyword) << r.word;
        }
    }
}

TEST_F(CtlShell, TablesHoldEveryCommand) {
    // 13 and 41 make 54 entries. The help test counts 53 words, since "?" is left out of the
    // listing; a new command changes both tests.
    EXPECT_EQ(builtins.size(), 13u);
    EXPECT_EQ(opcmds.size(), 41u);
}

TEST_F(CtlShell, GetargConvertsAndRefuses) {
    // One conversion per row, with the return code, both number fields and the error text.
    // 4294967297 is 2^32 + 1 and must be refused, not wrapped to 1. For a negative NTP_INT, uval
    // holds the magnitude: -20 gives 20, and LONG_MIN gives 9223372036854775808, which a long
    // could not hold.
    struct Row {
        const char* token;
        int code;
        int result;
        long ival;
        unsigned long uval;
        const char* err;
    } rows[] = {
        {"17", NTP_UINT, 1, 17, 17, ""},
        {"4294967295", NTP_UINT, 1, 4294967295L, 4294967295UL, ""},
        {"4294967297", NTP_UINT, 0, 0, 0, "***Illegal integer value 4294967297\n"},
        {"-5", NTP_UINT, 0, 0, 0, "***Value -5 should be unsigned\n"},
        {"-", NTP_UINT, 0, 0, 0, "***Illegal integer value -\n"},
        {"-", NTP_INT, 0, 0, 0, "***Illegal integer value -\n"},
        {"12a", NTP_INT, 0, 0, 0, "***Illegal integer value 12a\n"},
        {"", NTP_INT, 0, 0, 0, "***Illegal integer value \n"},
        {"-20", NTP_INT, 1, -20, 20, ""},
        {"9223372036854775807", NTP_INT, 1, LONG_MAX, 9223372036854775807UL, ""},
        {"9223372036854775808", NTP_INT, 0, 0, 0, "***Illegal integer value 9223372036854775808\n"},
        {"-9223372036854775808", NTP_INT, 1, LONG_MIN, 9223372036854775808UL, ""},
        {"-9223372036854775809", NTP_INT, 0, 0, 0,
         "***Illegal integer value -9223372036854775809\n"},
        {"99999999999999999999999", NTP_INT, 0, 0, 0,
         "***Illegal integer value 99999999999999999999999\n"},
        {"-4", IP_VERSION | OPT, 1, 4, 0, ""},
        {"-6", IP_VERSION, 1, 6, 0, ""},
        {"4", IP_VERSION, 0, 0, 0, "***Version must be either 4 or 6\n"},
        {"word", NTP_STR, 1, 0, 0, ""},
    };
    for (const Row& r : rows) {
        arg_value a;
        testing::internal::CaptureStderr();
        const int got = getarg(r.token, r.code, &a);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.result) << r.token;
        EXPECT_EQ(err, r.err) << r.token;
        // The token is kept in the argument even when its conversion was refused.
        EXPECT_STREQ(a.string, r.token);
        if (got == 1) {
            EXPECT_EQ(a.ival, r.ival) << r.token;
            // OPT is only a marker added to the type, so it is masked off before comparing. The
            // version rows say nothing about uval, which is why it is not checked for them.
            if ((r.code & ~OPT) != IP_VERSION) {
                EXPECT_EQ(a.uval, r.uval) << r.token;
            }
        }
    }
}

TEST_F(CtlShell, AddressArgumentsAndFamilyTokens) {
    arg_value a;
    prog.ai_fam_templ = AF_UNSPEC;
    // -1 is neither success nor failure: the token was a family choice that changed ai_fam_templ,
    // and the caller still needs an address for this argument.
    EXPECT_EQ(getarg("-6", NTP_ADD, &a), -1);
    EXPECT_EQ(prog.ai_fam_templ, AF_INET6);
    EXPECT_EQ(getarg("-4", NTP_ADD, &a), -1);
    EXPECT_EQ(prog.ai_fam_templ, AF_INET);
    ASSERT_EQ(getarg("192.0.2.7", NTP_ADD, &a), 1);
    EXPECT_EQ(a.netnum.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohl(a.netnum.sa4.sin_addr.s_addr), 0xc0000207u);
    // The last family token was -4, yet an IPv6 literal is accepted and keeps its own family.
    ASSERT_EQ(getarg("2001:db8::1", NTP_ADD, &a), 1);
    EXPECT_EQ(a.netnum.sa.sa_family, AF_INET6);
    testing::internal::CaptureStderr();
    // Names under .invalid are reserved and do not resolve, so the failure does not depend on the
    // network.
    EXPECT_EQ(getarg("no-such-host.invalid", NTP_ADD, &a), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "***Can't find host no-such-host.invalid\n");
}

TEST_F(CtlShell, UnknownAmbiguousAndMissingArguments) {
    EXPECT_EQ(run("frobnicate").err, "***Command `frobnicate' unknown\n");
    EXPECT_EQ(run("time").err, "***Command `time' ambiguous\n");
    EXPECT_EQ(
        run("showpeer").err,
        "usage: showpeer [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] [ peer4_addr ]\n");
    EXPECT_EQ(run("trustedkey").err, "usage: trustedkey keyid [ keyid ] [ keyid ] [ keyid ]\n");
    EXPECT_EQ(run("timeout -5").err, "***Value -5 should be unsigned\n");
    // Nothing ran: the time-out is still the start value.
    EXPECT_EQ(run("timeout").out, "primary timeout 5000 ms\n");
    // The optional argument of peers is a family token, so a bare 5 is refused as a version.
    EXPECT_EQ(run("peers 5").err, "***Version must be either 4 or 6\n");
    EXPECT_EQ(run("").out, "");
}

TEST_F(CtlShell, LineLimit) {
    // Five letters and 506 blanks make 511 characters, the longest line that is still run.
    const std::string ok = "delay" + std::string(511 - 5, ' ');
    ASSERT_EQ(ok.size(), 511u);
    EXPECT_EQ(run(ok).out, "delay 20 ms\n");
    // One more blank makes 512. The line is refused as a whole and echoed, although the extra
    // character carries no meaning.
    const std::string tooLong = ok + " ";
    const auto r = run(tooLong);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "***Command ignored, more than 511 characters:\n" + tooLong + "\n");
}

TEST_F(CtlShell, RedirectionForms) {
    const std::string f1 = temp_name("r1"), f2 = temp_name("r2");
    EXPECT_EQ(run("delay >" + f1).out, "");
    EXPECT_EQ(slurp(f1), "delay 20 ms\n");
    // The file name may stand apart from the sign, and the words after it are ignored.
    EXPECT_EQ(run("timeout > " + f2 + " ignored words").out, "");
    EXPECT_EQ(slurp(f2), "primary timeout 5000 ms\n");
    EXPECT_EQ(run("delay >").err, "***No file for redirect\n");
    // The directory does not exist, so opening fails and the system's error text is passed on.
    const auto bad = run("delay >/nonexistent-dir/x");
    EXPECT_EQ(bad.err, "***Error opening /nonexistent-dir/x: No such file or directory\n");
    // Output that cannot be written is reported, not taken as done.
    EXPECT_EQ(run("delay >/dev/full").err, "***Error writing /dev/full: No space left on device\n");
    // Extra words before the redirection still reach the handler.
    EXPECT_EQ(run("help reslist extra >" + f1).out, "");
    EXPECT_EQ(slurp(f1),
              "function: display the server's restrict list\nusage: reslist [ -4|-6 ]\n");
    std::remove(f1.c_str());
    std::remove(f2.c_str());
}

TEST_F(CtlShell, HelpListsFiftyThreeKeywordsInNineRows) {
    const std::string out = run("help").out;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "quorctl commands:");
    int rows = 0, words = 0;
    while (std::getline(in, line)) {
        ++rows;
        // Six columns of 13 characters make 78. Nine rows would hold 54 cells, and the 53 words
        // leave one of them empty.
        EXPECT_LE(line.size(), 78u);
        std::istringstream ws(line);
        std::string w;
        while (ws >> w)
            ++words;
    }
    EXPECT_EQ(rows, 9);
    EXPECT_EQ(words, 53);
    EXPECT_NE(out.find("\naddpeer      controlkey   fudge        keytype      quit         "
                       "timeout      \n"),
              std::string::npos)
        << out;
    // Cells are padded with blanks, so a listed "?" would show up as a question mark followed by a
    // blank.
    EXPECT_EQ(out.find("? "), std::string::npos);
    EXPECT_EQ(run("?").out, out);
}

TEST_F(CtlShell, HelpForOneCommand) {
    EXPECT_EQ(run("help reslist").out,
              "function: display the server's restrict list\nusage: reslist [ -4|-6 ]\n");
    EXPECT_EQ(run("help addtrap").out, "function: configure a trap in the server\n"
                                       "usage: addtrap [ -4|-6 ] address [ port ] [ interface ]\n");
    EXPECT_EQ(run("help fudge").out,
              "function: set/change one of a clock's fudge factors\n"
              "usage: fudge [ -4|-6 ] address time1|time2|val1|val2|flags value\n");
    EXPECT_EQ(run("help quit").out, "function: exit quorctl\nusage: quit\n");
    // "tim" is a prefix of both timeout and timerstats; help looks names up by prefix as the shell
    // does, but its messages lack the leading stars.
    EXPECT_EQ(run("help tim").err, "Command `tim' is ambiguous\n");
    EXPECT_EQ(run("help nothing").err, "Command `nothing' is unknown\n");
}

TEST_F(CtlShell, FamilyTokenIsConsumedBeforeAnAddress) {
    // The family token fills no slot: the address after it is the first
    // argument, so the command runs (and finds no host).
    const auto r = run("showpeer -6 ::1");
    EXPECT_EQ(r.err, "***No host open, use `host' command\n");
    // A family token with nothing after it leaves the mandatory slot empty.
    EXPECT_EQ(
        run("pstats -4").err,
        "usage: pstats [ -4|-6 ] peer_address [ peer2_addr ] [ peer3_addr ] [ peer4_addr ]\n");
}

TEST_F(CtlShell, FamilyResetsBeforeEveryCommand) {
    prog.ai_fam_default = AF_UNSPEC;
    // A family left over from an earlier command. The delay command takes no address, yet the
    // template must be back at the default after it.
    prog.ai_fam_templ = AF_INET;
    (void)run("delay");
    EXPECT_EQ(prog.ai_fam_templ, AF_UNSPEC);
}

TEST_F(CtlShell, ReferenceIdentifiers) {
    // At stratum 0 and 1 the four octets are read as text, above that as an IPv4 address. Text
    // ends at the first zero octet, so 0x00414243 gives an empty string, and unprintable octets
    // become dots: 0x41011b42 gives "A..B".
    struct Row {
        std::uint32_t refid;
        int stratum;
        const char* text;
    } rows[] = {
        {0x47505300, 1, "GPS"},  {0x4c4f434c, 0, "LOCL"}, {0x0a000001, 2, "10.0.0.1"},
        {0x41011b42, 1, "A..B"}, {0x00414243, 1, ""},     {0xc0a80001, 16, "192.168.0.1"},
        {0x7f414243, 1, ".ABC"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(refid_string(r.refid, r.stratum), r.text) << std::hex << r.refid;
}

TEST_F(CtlShell, HostTextsFollowTheSetting) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_addr.s_addr = htonl(0x7f7f0100); // the local clock, unit 0
    prog.showhostnames = 0;
    EXPECT_STREQ(nntohost(&a), "127.127.1.0");
    prog.showhostnames = 1;
    EXPECT_STREQ(nntohost(&a), "LOCAL(0)");
    // Names are still switched on here, but the zero address is shown as a number.
    a.sa4.sin_addr.s_addr = 0;
    EXPECT_STREQ(nntohost(&a), "0.0.0.0");
}

} // namespace
