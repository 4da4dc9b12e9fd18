/*
 * Tests the daemon's debug and termination signals, its wait for a child's sync report, the
 * library's error callbacks and the command line. Signal handlers are called as plain functions;
 * they only record the request, and process_pending_signals then acts on it. Cases that end the
 * process, or that parse options, run in child processes and answer by exit status, where 3 stands
 * for a check that failed or a call that should not have returned. The other cases run in the test
 * process itself and put back the globals they change.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "isc/error.h"
#include "ntp_config.h"
#include "ntp_io.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quord-opts.h"
#include "quord.h"

namespace {

class DebugSignals : public ::testing::Test {
  protected:
    LogCapture log;
    // Taken when the fixture is constructed, before SetUp runs, so it holds the level from before
    // init_quord_state.
    int saved_debug = debug;
    void SetUp() override { init_quord_state(); }
    // The saved level is written back after the reset, so whatever the reset does to debug cannot
    // win.
    void TearDown() override {
        init_quord_state();
        debug = saved_debug;
    }
};

TEST_F(DebugSignals, StepsStayWithinBoundsAndKeepTheirOrder) {
    // 255 is the upper bound: a raise there changes nothing and logs nothing.
    debug = 255;
    moredebug(SIGUSR1);
    process_pending_signals();
    EXPECT_EQ(debug, 255);
    EXPECT_FALSE(log.contains("debug raised"));

    // Lowering at 0 has no effect, so the raise after it gives 1. Handled the other way round, 0
    // would go to 1 and back to 0, so the final 1 shows that arrival order is kept.
    debug = 0;
    lessdebug(SIGUSR2);
    moredebug(SIGUSR1); // both arrive before the main loop looks
    process_pending_signals();
    EXPECT_EQ(debug, 1);
    EXPECT_FALSE(log.contains("debug lowered"));
    EXPECT_EQ(log.count("debug raised to 1"), 1);

    // Starting from 1, the level goes to 2, 3 and back to 2. The two log lines show that each step
    // is carried out, not just the net change of one.
    moredebug(SIGUSR1);
    moredebug(SIGUSR1);
    lessdebug(SIGUSR2);
    process_pending_signals();
    EXPECT_EQ(debug, 2);
    EXPECT_TRUE(log.contains("debug raised to 3"));
    EXPECT_TRUE(log.contains("debug lowered to 2"));
}

TEST_F(DebugSignals, TerminationIsLoggedAndEndsWithStatusZero) {
    // The request is recorded before the child starts, so the child already has it. Its exit(3) is
    // reached only if process_pending_signals returns; status 0 therefore comes from the
    // termination itself.
    finish(SIGHUP); // only recorded
    EXPECT_EXIT(
        {
            process_pending_signals();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WaitSync, ReturnsAtOnceOrOnEndOfFileOrAfterTheTime) {
    // With no descriptor to wait on, the answer is success without any delay.
    EXPECT_EQ(wait_child_sync_if(-1, 0), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe reports end of file only when every write end is closed. The wait closes this one
    // itself and sets the variable to -1, which is why only fds[0] is left to close here.
    waitsync_fd_to_close = fds[1]; // the parent's copy is closed: end of file
    EXPECT_EQ(wait_child_sync_if(fds[0], 5), 0);
    EXPECT_EQ(waitsync_fd_to_close, -1);
    close(fds[0]);

    // This time the write end stays open and nothing is written, so neither data nor end of file
    // can end the wait and the limit of 1 has to.
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wait_child_sync_if(fds[0], 1), 145);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": -w/--wait-sync 1 timed out.\n"),
              std::string::npos);
    close(fds[0]);
    close(fds[1]);
}

// The callback takes a va_list, so a variadic wrapper is needed to build one. The fixed file name
// and line give the "lib.c:7:" prefix that the test counts.
void unexpected(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    library_unexpected_error("lib.c", 7, fmt, ap);
    va_end(ap);
}

TEST(LibraryCallbacks, UnexpectedErrorsFallSilentAfterAHundred) {
    LogCapture log;
    // The counter is global to the process, so it must start at zero for the limit to fall exactly
    // after call 100. It is cleared again at the end so that later tests can still log such
    // errors.
    unexpected_error_cnt = 0;
    for (int i = 1; i <= 101; ++i)
        unexpected("problem %d", i);
    EXPECT_EQ(log.count("lib.c:7: unexpected error:"), 100);
    EXPECT_TRUE(log.contains("problem 100"));
    EXPECT_FALSE(log.contains("problem 101"));
    EXPECT_EQ(log.count("Too many errors.  Shutting up."), 1);
    unexpected_error_cnt = 0;
}

void fatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    library_fatal_error("lib.c", 9, fmt, ap);
    va_end(ap);
}

TEST(LibraryCallbacks, FailuresAreLoggedThenAbort) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*fail)();
        const char* logged; // regular expression over the terminal copy
    };
    const Case cases[] = {
        {"assertion", [] { assertion_failed("x.c", 3, isc_assertiontype_insist, "a == b"); },
         "x.c:3: INSIST\\(a == b\\) failed.*exiting \\(due to assertion failure\\)"},
        {"fatal error", [] { fatal("bad %s %d", "thing", 42); },
         "lib.c:9: fatal error:.*bad thing 42.*exiting \\(due to fatal error in library\\)"},
    };
    for (const Case& c : cases) {
        // The pattern is matched against the child's standard error, not its log, hence the
        // terminal copy. It asks for the message first and the exit notice after it.
        EXPECT_DEATH(
            {
                LogCapture log;
                msyslog_term = 1; // shows the lines on the terminal as well
                c.fail();
            },
            c.logged)
            << c.what;
    }
}

// getCmdOpts runs once per process, so each case runs in its own child.
int apply(std::vector<std::string> args, const std::vector<std::string>& want_logged) {
    LogCapture log;
    // Set by hand so that the result does not depend on the host's network; with both false
    // getCmdOpts ends the process.
    ipv4_works = ipv6_works = true;
    // The daemon keeps pointers into its command line: keep it alive.
    static std::vector<std::string> kept;
    static std::vector<char*> argv;
    kept = std::move(args);
    kept.insert(kept.begin(), "quord");
    argv.clear();
    // Pointers are taken only once kept is complete: inserting the program name moves the strings
    // and would leave earlier pointers invalid.
    for (std::string& a : kept)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(kept.size());
    char** av = argv.data();
    // Both are passed by address, so getCmdOpts works on what parsing leaves in them.
    parse_cmdline_opts(&argc, &av);
    getCmdOpts(argc, av);
    for (const std::string& w : want_logged)
        if (!log.contains(w)) return 3;
    return 0;
}

// The debug level that option processing leaves for start-up, given as
// the exit status of a child.
[[noreturn]] void exit_with_debug_level(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string name = "quord";
    argv.push_back(name.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The closing null pointer is not an argument: {"-D", "3"} makes four entries but an argc of
    // 3.
    int argc = static_cast<int>(argv.size()) - 1;
    char** av = argv.data();
    parse_cmdline_opts(&argc, &av);
    std::exit(static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL));
}

TEST(CommandLine, DebugLevelOptionsCountInTheOrderGiven) {
    struct Case {
        std::vector<std::string> args;
        int level;
    };
    // In the last case the level is set to 2, raised once by the long option and twice by -dd,
    // which gives 5.
    const Case cases[] = {
        {{}, 0},
        {{"-d"}, 1},
        {{"-d", "-d", "-d"}, 3},
        {{"-D", "3"}, 3},
        {{"-D", "3", "-d"}, 4}, // -d adds to what -D set before it
        {{"-d", "-D", "3"}, 3}, // -D replaces what -d counted
        {{"--set-debug-level=2", "--debug-level", "-dd"}, 5},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EXIT(exit_with_debug_level(c.args), ::testing::ExitedWithCode(c.level), "") << shown;
    }
}

TEST(CommandLine, BadValuesAreLoggedAndStartUpGoesOn) {
    // 0 and 65536 lie just outside the accepted numbers, and 5x starts like a number but does not
    // end as one. The valid 5 has no message to look for. Status 0 means that every text was
    // logged and that apply returned.
    EXPECT_EXIT(
        std::exit(apply(
            {"-t", "0", "-t", "65536", "-t", "abc", "-t", "5x", "-t", "5", "-r", "abc"},
            {"command line trusted key 0 is invalid", "command line trusted key 65536 is invalid",
             "command line trusted key abc is invalid", "command line trusted key 5x is invalid",
             "command line broadcast delay value abc undecodable"})),
        ::testing::ExitedWithCode(0), "");
}

TEST(CommandLine, SettingsAndOperands) {
    // The settings live in the child's memory, so they are checked there and only the verdict
    // comes back as a status.
    EXPECT_EXIT(
        {
            apply({"-g", "-q", "-U", "0", "-c", "/x.conf", "srv1", "srv2"}, {});
            const bool ok = allow_panic == 1 && mode_quorset == 1 && interface_interval == 0 &&
                            std::string(config_file) == "/x.conf" && cmdline_server_count == 2 &&
                            std::string(cmdline_servers[1]) == "srv2";
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            apply({"-4"}, {});
            std::exit(ipv4_works && !ipv6_works ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CommandLine, NegativeUpdateIntervalEndsWithStatusTwo) {
    // Status 2 must come from option processing: if apply returned, the child would not have
    // exited and the test would fail.
    EXPECT_EXIT(apply({"-U", "-1", "-g"}, {}), ::testing::ExitedWithCode(2),
                "command line interface update interval -1 must not be negative");
}

void apply_without_networking() {
    LogCapture log;
    char name[] = "quord";
    char* argv[] = {name, nullptr};
    int argc = 1;
    char** av = argv;
    parse_cmdline_opts(&argc, &av);
    // Cleared after parsing and just before getCmdOpts, the call expected to end the process with
    // status 1.
    ipv4_works = ipv6_works = false;
    getCmdOpts(argc, av);
}

TEST(CommandLine, NoUsableFamilyIsFatal) {
    EXPECT_EXIT(apply_without_networking(), ::testing::ExitedWithCode(1), "");
}

} // namespace
