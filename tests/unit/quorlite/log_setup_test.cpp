// Where the client's messages go, and libevent's severities.
#include "log_setup.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "temp_dir.h"

namespace {

// The last two rows lie just outside libevent's four severities, on either side. An unknown value
// falls back to the debug level, so it cannot pass for an error.
TEST(LibeventLog, SeveritiesMapToLevels) {
    const std::pair<int, int> rows[] = {
        {EVENT_LOG_DEBUG, LOG_DEBUG},
        {EVENT_LOG_MSG, LOG_NOTICE},
        {EVENT_LOG_WARN, LOG_WARNING},
        {EVENT_LOG_ERR, LOG_ERR},
        {4, LOG_DEBUG},
        {-1, LOG_DEBUG},
    };
    for (const auto& [severity, level] : rows)
        EXPECT_EQ(libevent_severity_level(severity), level) << severity;
}

using testfs::read_file;

// In a child, so the program's logging state stays as it was here.
TEST(LoggingDeathTest, TerminalAndLogFile) {
    // The three names are made in the parent, before the child starts, so both sides use the same
    // files. The process number keeps parallel runs apart.
    const std::string dir = ::testing::TempDir();
    const std::string out = dir + "lite_log_out_" + std::to_string(getpid());
    const std::string err = dir + "lite_log_err_" + std::to_string(getpid());
    const std::string file = dir + "lite_log_file_" + std::to_string(getpid());
    // Codes 9 and 8 tell a failed redirection from a failed log file. The expected text is empty
    // because the child's standard error goes to a file, which is read below instead.
    EXPECT_EXIT(
        {
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
                _exit(9);
            quorlite_init_logging("/usr/bin/quorlite");
            syslogit = 0; // no system log from a test
            msyslog(LOG_WARNING, "Packet from unexpected source %s dropped", "192.0.2.1:123");
            msyslog(LOG_ERR, "Send to %s failed, %s", "192.0.2.1:123", "nope");
            if (open_logfile(file.c_str()) != 0) _exit(8);
            msyslog(LOG_INFO, "result line");
            std::exit(0); // cleanup_log runs
        },
        ::testing::ExitedWithCode(0), "");
    // The warning and the informational line go to standard output and the error to standard
    // error, all without a prefix. Opening the log file does not silence the terminal: the result
    // line, sent afterwards, is still here.
    EXPECT_EQ(read_file(out), "Packet from unexpected source 192.0.2.1:123 dropped\nresult line\n");
    EXPECT_EQ(read_file(err), "Send to 192.0.2.1:123 failed, nope\n");
    const std::string logged = read_file(file);
    // The tag is the last part of the program path followed by the process number in brackets.
    // That number is the child's, so the line is checked in pieces.
    EXPECT_NE(logged.find("quorlite["), std::string::npos) << logged;
    EXPECT_NE(logged.find("]: result line\n"), std::string::npos) << logged;
    // The warning was sent before the log file was opened, and earlier messages are not copied
    // into it.
    EXPECT_EQ(logged.find("Packet from"), std::string::npos) << logged;
    for (const auto& f : {out, err, file})
        unlink(f.c_str());
}

} // namespace
