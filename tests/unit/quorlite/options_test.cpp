// The command line as the option library reads it, and the settings the
// client takes from it. Each case runs in a child of its own, since the
// option library keeps its state for the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quor/globals.h"
#include "quor/opts_glue.h"
#include "quorlite-opts.h"
#include "quorlite_main.h"
#include "temp_dir.h"

namespace {

// Processes the arguments and prints the settings on standard error.
[[noreturn]] void settings_of(std::vector<std::string> args) {
    // The option library expects the program name in front. The insertion must come before any
    // pointer is taken, since it moves the strings and would leave the pointers below dangling.
    args.insert(args.begin(), "quorlite");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // An argument vector ends with a null pointer by convention; it is not counted in the size
    // passed on.
    argv.push_back(nullptr);
    // The order matters: defaults first, then the command line, and only then are the parsed
    // options copied into the settings. The result of the parse is the index of the first operand,
    // so the size less that index is the number of hosts.
    init_quorlite_settings();
    const int first = ntpOptionProcess(&quorliteOptions, int(args.size()), argv.data());
    take_options();
    std::fprintf(stderr,
                 "debug=%d ver=%d gap=%ld limit=%g step=%d slew=%d wait=%d port=%d auth=%d/%d "
                 "hosts=%d\n",
                 debug, ntpver, long(gap.tv_usec), steplimit, client_opts.step, client_opts.slew,
                 client_opts.wait, client_opts.usereservedport, client_opts.authenticate,
                 client_opts.auth_key_id, int(args.size()) - first);
    // _exit skips the exit handlers and the flushing of streams, so the text is pushed out by
    // hand.
    std::fflush(stderr);
    _exit(0);
}

TEST(OptionsDeathTest, SettingsFromTheCommandLine) {
    struct Row {
        std::vector<std::string> args;
        // The expression may match anywhere in the output. The blank at the end of most patterns
        // closes the number, so that "debug=2 " does not accept 25.
        const char* want; // a regular expression on the printed settings
    };
    // The level option sets a value and the short debug flag adds one, so their order counts: 5
    // then one more is 6, but one and then 5 is 5. The gap is given in milliseconds and kept in
    // microseconds, 7 becoming 7000. The limit is given in milliseconds and kept in seconds, 250
    // becoming 0.25.
    const Row rows[] = {
        {{"host"}, "debug=0 ver=4 gap=50000 limit=0 step=0 slew=0 wait=0 port=0 auth=0/-1 hosts=1"},
        {{"-d", "-d", "h"}, "debug=2 "},
        {{"-D", "5", "-d", "h"}, "debug=6 "},
        {{"-d", "-D", "5", "h"}, "debug=5 "},
        {{"-g", "0", "h"}, "gap=0 "},
        {{"-g", "-20", "h"}, "gap=0 "},
        {{"-g", "5000", "h"}, "gap=999999 "},
        {{"-g", "7", "h"}, "gap=7000 "},
        {{"-M", "250", "h"}, "limit=0.25 "},
        {{"-M", "0", "h"}, "limit=0 "},
        {{"-o", "3", "h"}, "ver=3 "},
        {{"-S", "-s", "-r", "h"}, "step=1 slew=1 wait=0 port=1 "},
        {{"--wait", "h"}, "wait=1 "},
        {{"--no-wait", "h"}, "wait=0 "},
        {{"-a", "17", "-c", "x", "-b", "y"}, "auth=1/17 hosts=0"},
        {{"-t", "1", "a", "b", "c"}, "hosts=3"},
    };
    for (const Row& r : rows)
        EXPECT_EXIT(settings_of(r.args), ::testing::ExitedWithCode(0), r.want) << r.want;
}

// These end inside the option library with status 1, before any settings are printed. The rows
// cover two flags that exclude each other, numbers just outside their ranges (2147483648 is 2^31)
// and an unknown name.
TEST(OptionsDeathTest, RefusedByTheOptionLibrary) {
    const std::vector<std::string> rows[] = {
        {"-4", "-6", "h"}, {"-M", "-1", "h"}, {"-M", "2147483648", "h"},
        {"-o", "8", "h"},  {"-o", "-1", "h"}, {"--bogus", "h"},
    };
    // The message reads two elements, so a row needs at least two arguments.
    for (const auto& args : rows)
        EXPECT_EXIT(settings_of(args), ::testing::ExitedWithCode(1), "") << args[0] << args[1];
}

// Presets use the option's name: in capitals after the program's name in the environment, in small
// letters on a line of the file. An empty value is enough to switch a flag on. The variables are
// set in the child, which leaves the parent's environment alone.
TEST(OptionsDeathTest, PresetsFromTheEnvironmentAndTheRcFile) {
    EXPECT_EXIT(
        {
            setenv("QUORLITE_STEP", "", 1);
            setenv("QUORLITE_WAIT", "", 1);
            settings_of({"h"});
        },
        ::testing::ExitedWithCode(0), "step=1 slew=0 wait=1 ");
    // A home folder of its own holds the file, so nothing in the real one is read or changed by
    // this case.
    const testfs::temp_dir home("quorlite-home");
    ASSERT_TRUE(testfs::write_file(home / ".ntprc", "slew\nusereservedport\n"));
    EXPECT_EXIT(
        {
            setenv("HOME", home.c_str(), 1);
            settings_of({"h"});
        },
        ::testing::ExitedWithCode(0), "slew=1 wait=0 port=1 ");
}

// The seconds part stays 0, so the longest gap is 999999 microseconds: 1000 ms would be a full
// second and is cut by one microsecond. Negative input becomes no gap at all.
TEST(GapFromMs, ClampedBelowOneSecond) {
    EXPECT_EQ(gap_from_ms(50).tv_usec, 50000);
    EXPECT_EQ(gap_from_ms(-1).tv_usec, 0);
    EXPECT_EQ(gap_from_ms(1000).tv_usec, 999999);
    EXPECT_EQ(gap_from_ms(0x7fffffffL).tv_usec, 999999);
    EXPECT_EQ(gap_from_ms(5000).tv_sec, 0);
}

TEST(LibeventVersion, TheRunTimeIs21) {
    EXPECT_EQ(libevent_version_ok(), 1);
}

} // namespace
