// The command line as the option library reads it and what start-up takes
// from it. Each case runs in a child of its own, since the option library
// keeps its state for the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <vector>

#include "quor/globals.h"
#include "quorctl.h"

namespace {

using namespace quorctl;

const char* family_name(int fam) {
    return fam == AF_INET ? "4" : fam == AF_INET6 ? "6" : "any";
}

// Start-up with these arguments; the settings on standard error.
[[noreturn]] void settings_of(std::vector<std::string> args) {
    // The program name takes the place of argv[0], which option parsing skips.
    args.insert(args.begin(), "quorctl");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on. The
    // closing null is not part of the count passed to quorctl_setup.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    quorctl_setup(int(args.size()), argv.data());
    std::string cmds;
    for (const std::string& c : prog.ccmds)
        cmds += c + ";";
    // Commands are spelled out only up to three. front() and back() need at least one host, which
    // the localhost default provides.
    std::fprintf(stderr, "cmds=%zu [%s] hosts=%zu first=%s last=%s debug=%d names=%d fam=%s i=%d\n",
                 prog.ccmds.size(), prog.ccmds.size() <= 3 ? cmds.c_str() : "...",
                 prog.chosts.size(), prog.chosts.front().c_str(), prog.chosts.back().c_str(), debug,
                 prog.showhostnames, family_name(prog.ai_fam_templ), prog.interactive);
    std::fflush(stderr);
    // Leaves the child at once without exit handlers, with the status 0 that the death tests
    // expect.
    _exit(0);
}

std::vector<std::string> repeated(const char* opt, const char* arg, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(opt);
        v.push_back(arg);
    }
    return v;
}

// The surplus rows show the limits: 101 commands keep 100 and 201 hosts keep 200, both without an
// error. -D sets the debug level and -d adds one, in the order given, so "-D 5 -d" gives 6 but "-d
// -D 5" gives 5.
TEST(CtlOptionsDeathTest, SettingsFromTheCommandLine) {
    auto hosts201 = std::vector<std::string>{"-c", "sysinfo"};
    for (int i = 0; i < 201; ++i)
        hosts201.push_back("h" + std::to_string(i));
    struct Row {
        std::vector<std::string> args;
        // Matches any part of the line, so a row names only the settings it is about.
        const char* want; // a regular expression on the printed settings
    } rows[] = {
        {{}, "cmds=0 \\[\\] hosts=1 first=localhost last=localhost debug=0 names=1 fam=any i=0"},
        {{"-c", "peers", "-c", "sysinfo", "a", "b"},
         "cmds=2 \\[peers;sysinfo;\\] hosts=2 first=a last=b"},
        {repeated("-c", "version", 101), "cmds=100 "},
        {hosts201, "hosts=200 first=h0 last=h199 "},
        {{"-l", "-p", "-s"}, "cmds=3 \\[listpeers;peers;dmpeers;\\]"},
        {{"-s"}, "cmds=1 \\[dmpeers;\\]"},
        {{"-d", "-d"}, "debug=2 "},
        {{"-D", "5"}, "debug=5 "},
        {{"-D", "5", "-d"}, "debug=6 "},
        {{"-d", "-D", "5"}, "debug=5 "},
        {{"-n"}, "names=0 "},
        {{"-4", "h"}, "fam=4 "},
        {{"-6", "h"}, "fam=6 "},
        {{"-i"}, "cmds=0 .* i=1"},
    };
    for (const Row& r : rows)
        EXPECT_EXIT(settings_of(r.args), ::testing::ExitedWithCode(0), r.want) << r.want;
}

// Start-up must exit with 1 before the settings are printed. The empty pattern accepts any error
// text. A second -n is refused although -d may be repeated.
TEST(CtlOptionsDeathTest, ConflictsRefusedByTheOptionLibrary) {
    const std::vector<std::string> rows[] = {
        {"-4", "-6", "h"}, {"-i", "-c", "peers"}, {"-i", "-l"},      {"-i", "-p"},
        {"-i", "-s"},      {"-l", "-c", "peers"}, {"-p", "-c", "x"}, {"-s", "-c", "x"},
        {"-D", "x"},       {"--bogus"},           {"-n", "-n"},
    };
    for (const auto& args : rows)
        EXPECT_EXIT(settings_of(args), ::testing::ExitedWithCode(1), "") << args[0] << args[1];
}

TEST(CtlOptionsDeathTest, PresetsFromTheEnvironmentAndTheRcFile) {
    // The variable is set inside the statement that runs in the child, so the other cases do not
    // see it.
    EXPECT_EXIT(
        {
            setenv("QUORCTL_NUMERIC", "", 1);
            settings_of({"h"});
        },
        ::testing::ExitedWithCode(0), "names=0 ");
    EXPECT_EXIT(
        {
            setenv("QUORCTL", "-c sysinfo -d", 1);
            settings_of({"h"});
        },
        ::testing::ExitedWithCode(0), "cmds=1 \\[sysinfo;\\].* debug=1 ");
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char home[] = "/tmp/quorctl-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    const std::string rc = std::string(home) + "/.ntprc";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child reads it.
    std::ofstream(rc) << "set-debug-level 3\nnumeric\n";
    EXPECT_EXIT(
        {
            setenv("HOME", home, 1);
            settings_of({"h"});
        },
        ::testing::ExitedWithCode(0), "debug=3 names=0 ");
    // The file goes first, because rmdir removes only an empty directory.
    unlink(rc.c_str());
    rmdir(home);
}

} // namespace
