/*
 * Tests logging from the bottom up: expansion of %m, error texts, then delivery of whole messages
 * to the terminal, a file or the system log. Delivery is steered by global variables, which the
 * fixture sets before each test and resets after it. Output is caught by capturing the standard
 * streams or by reading the log file back. Two tests raise a signal in the middle of a write to
 * check that a message logged by the handler stays apart from the interrupted one.
 */
#include "quor/msyslog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "quor/globals.h"
#include "temp_dir.h"

namespace {

// The buffer is filled with 0x7f first, so a missing terminator shows up as stray characters in
// the returned string.
std::string expand(std::string_view fmt, std::string_view err, size_t size = 256) {
    std::string out(size, '\x7f');
    expand_errmsg(std::span<char>(out.data(), out.size()), fmt, err);
    return std::string(out.c_str());
}

TEST(PercentM, Expansion) {
    struct Row {
        const char* fmt;
        const char* err;
        const char* want;
    };
    // "%%" is consumed as a pair, which is why the m in "%%m" is not taken for a conversion. A
    // lone "%" at the end is copied as it is.
    const Row rows[] = {
        {"open: %m", "No such file", "open: No such file"},
        {"%%m stays", "E", "%%m stays"},
        {"%d %s %m!", "E", "%d %s E!"},
        {"trailing %", "E", "trailing %"},
        {"%m%m", "ab", "abab"},
        // The error text's own "%" is doubled: it can never become a conversion.
        {"x %m y", "100%s done %n", "x 100%%s done %%n y"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(expand(r.fmt, r.err), r.want) << r.fmt;
}

// A buffer of 256 holds 255 characters and the terminator. 253 letters and one "%d" fill it
// exactly, so the second "%d" and the letters after it are dropped.
TEST(PercentM, LongFormatIsCutWithoutHalfConversions) {
    std::string fmt(253, 'a');
    fmt += "%d%d"; // the pair starting at 253 fits, the next does not
    fmt += std::string(43, 'b');
    ASSERT_EQ(fmt.size(), 300u);
    const std::string out = expand(fmt, "E");
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out.substr(253), "%d");

    std::string odd(254, 'a');
    odd += "%d";
    const std::string cut = expand(odd, "E");
    EXPECT_EQ(cut, std::string(254, 'a')); // the pair would need octets 254 and 255

    // An error text that does not fit is left out, the rest still copied.
    std::string nearly(250, 'a');
    nearly += "%mZ";
    EXPECT_EQ(expand(nearly, "0123456789"), std::string(250, 'a') + "Z");
}

TEST(PercentM, EscapedTextMustFitWhole) {
    // "%%" counts double: "a" and 4 characters do not fit in 4.
    EXPECT_EQ(expand("a%mb", "%%", 5), "ab");
    // "a" and the four escaped characters need five places plus the terminator, so a size of 6
    // leaves no room for the "b" and 7 does. At size 5 the error text is dropped whole and the "b"
    // fits.
    EXPECT_EQ(expand("a%mb", "%%", 6), "a%%%%");
    EXPECT_EQ(expand("a%mb", "%%", 7), "a%%%%b");
}

TEST(PercentM, UsesErrnoFromTheStartOfTheCall) {
    char buf[256];
    errno = ENOENT;
    // errno is read at the start of the call, before any formatting.
    msnprintf(buf, sizeof buf, "%s: %m", "file");
    EXPECT_STREQ(buf, "file: No such file or directory");
    // Set again, because calls since the last use may have changed it.
    errno = ENOENT;
    // As with snprintf, the return value is the full length, although only three characters and
    // the terminator fit in 4 bytes.
    EXPECT_EQ(msnprintf(buf, 4, "%m"), int(std::strlen("No such file or directory")));
    EXPECT_STREQ(buf, "No ");
    char doubled[32];
    msnprintf(doubled, sizeof doubled, "%%m");
    EXPECT_STREQ(doubled, "%m");
}

TEST(ErrnoToStr, TextsAndBounds) {
    char buf[64];
    errno_to_str(ENOENT, buf, sizeof buf);
    EXPECT_STREQ(buf, "No such file or directory");
    char small[5];
    errno_to_str(ENOENT, small, sizeof small);
    EXPECT_STREQ(small, "No s");
    // 4242 is no known error number, so the text reports the failed lookup and ends in an errno
    // value. Presetting EINVAL keeps that value the same whichever way the lookup signals its
    // failure.
    errno = EINVAL;
    errno_to_str(4242, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "strerror(4242): errno " + std::to_string(EINVAL));
}

// Each test starts from the daemon's defaults with the system log off.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        syslogit = 0;
        syslog_file = nullptr;
        msyslog_term = 0;
        msyslog_term_pid = 1;
        msyslog_include_timestamp = 0;
        debug = 0;
        // The process id in the name keeps test processes running at the same time from sharing a
        // log file.
        path_ = ::testing::TempDir() + "quor_log_" + std::to_string(getpid()) + ".log";
        unlink(path_.c_str());
    }
    void TearDown() override {
        // The standard streams must stay open for the tests that follow; only a stream opened for
        // the log is closed.
        if (syslog_file != nullptr && syslog_file != stderr && syslog_file != stdout)
            fclose(syslog_file);
        syslog_file = nullptr;
        free(syslog_fname);
        free(syslog_abs_fname);
        // Clear the names once freed, or the next change_logfile would work with dangling
        // pointers.
        syslog_fname = syslog_abs_fname = nullptr;
        syslogit = 1;
        debug = 0;
        msyslog_include_timestamp = 1;
        unlink(path_.c_str());
    }
    static std::string slurp(const std::string& p) { return testfs::read_file(p); }
    // The prefix expected before a message. It holds only while the program name is "quor-test".
    std::string pidtag() const { return "quor-test[" + std::to_string(getpid()) + "]: "; }
    std::string path_;
};

// Severity picks the stream: an informational line goes to standard output and an error to
// standard error.
TEST_F(LogTest, NoDestinationStillReachesTheTerminal) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msyslog(LOG_INFO, "hello %d", 1);
    msyslog(LOG_ERR, "bad %s\n", "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pidtag() + "hello 1\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pidtag() + "bad x\n"); // no second newline
}

TEST_F(LogTest, TerminalLineForms) {
    // Without the pid tag and with the timestamp on, an empty message is the 16 characters of the
    // stamp and a newline, 17 in all.
    msyslog_term_pid = 0;
    msyslog_include_timestamp = 1;
    testing::internal::CaptureStdout();
    msyslog(LOG_NOTICE, "%s", "");
    const std::string out = testing::internal::GetCapturedStdout();
    // "dd Mon hh:mm:ss " then the (empty) text and a newline.
    ASSERT_EQ(out.size(), 17u) << out;
    EXPECT_EQ(out[2], ' ');
    EXPECT_EQ(out[6], ' ');
    EXPECT_EQ(out[9], ':');
    EXPECT_EQ(out[12], ':');
    EXPECT_EQ(out.substr(15), " \n");
}

TEST_F(LogTest, FileLinesAlwaysCarryNameAndPid) {
    // This switch governs terminal lines only; the file line below still has its tag.
    msyslog_term_pid = 0;
    ASSERT_EQ(change_logfile(path_.c_str(), false), 0);
    EXPECT_EQ(syslogit, 0);
    testing::internal::CaptureStdout();
    msyslog(LOG_WARNING, "to the file");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(slurp(path_), pidtag() + "to the file\n");
}

TEST_F(LogTest, DebugLevelCopiesToTheTerminal) {
    ASSERT_EQ(change_logfile(path_.c_str(), false), 0);
    debug = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msyslog(LOG_WARNING, "warn");
    msyslog(LOG_ERR, "err");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pidtag() + "warn\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pidtag() + "err\n");
    EXPECT_EQ(slurp(path_), pidtag() + "warn\n" + pidtag() + "err\n");
}

// The same warning is sent with debug at 0 and at 1. The first captures must be fetched before new
// ones begin, since a stream can be captured only once at a time.
TEST_F(LogTest, SyslogWithDebugAlsoReachesTheTerminal) {
    syslogit = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msyslog(LOG_WARNING, "quiet");
    const std::string quiet_out = testing::internal::GetCapturedStdout();
    const std::string quiet_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet_out, "");
    EXPECT_EQ(quiet_err, "");
    debug = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msyslog(LOG_WARNING, "warn");
    msyslog(LOG_ERR, "err");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pidtag() + "warn\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), pidtag() + "err\n");
}

TEST_F(LogTest, LongMessagesAreCut) {
    ASSERT_EQ(change_logfile(path_.c_str(), false), 0);
    const std::string big(2000, 'z');
    msyslog(LOG_INFO, "%s", big.c_str());
    // The message text is cut to 1023 characters; the tag and the newline come on top of that.
    EXPECT_EQ(slurp(path_), pidtag() + std::string(1023, 'z') + "\n");
}

TEST_F(LogTest, StderrThenFileKeepsStderrOpen) {
    testing::internal::CaptureStderr();
    // The second argument asks for a crumb, a line in the old destination that names the new one.
    ASSERT_EQ(change_logfile("stderr", true), 0);
    EXPECT_EQ(syslog_file, stderr);
    EXPECT_EQ(syslogit, 0);
    ASSERT_EQ(change_logfile(path_.c_str(), true), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The crumb reached the old destination (standard error).
    EXPECT_NE(err.find("switching logging to file " + path_), std::string::npos) << err;
    // F_GETFD fails on a closed descriptor, so this shows that leaving "stderr" did not close it.
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_EQ(slurp(path_), "");
}

TEST_F(LogTest, SameNameTwiceChangesNothing) {
    ASSERT_EQ(change_logfile(path_.c_str(), true), 0);
    // The same stream pointer and an empty file together show that the second call neither
    // reopened the file nor logged a switch into it.
    FILE* before = syslog_file;
    ASSERT_EQ(change_logfile(path_.c_str(), true), 0);
    EXPECT_EQ(syslog_file, before);
    EXPECT_EQ(slurp(path_), ""); // no second crumb
}

TEST_F(LogTest, RelativeNameUnderTrailingSlashCwd) {
    char old[512];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    std::string dir = ::testing::TempDir();
    if (dir.back() != '/') dir += '/';
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const std::string name = "quor_rel_" + std::to_string(getpid()) + ".log";
    // Keep the result and go back to the old directory first, so that a failed assertion cannot
    // leave later tests in the wrong one.
    const int rc = change_logfile(name.c_str(), false);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(rc, 0);
    std::string real = dir;
    char cwd[512];
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // getcwd gives the path with symbolic links resolved, which may differ from the spelling of
    // TempDir.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(old), 0);
    std::string want = std::string(cwd) + "/" + name;
    // In the root directory the plain join would give "//name".
    if (std::string(cwd) == "/") want = "/" + name;
    EXPECT_STREQ(syslog_abs_fname, want.c_str());
    EXPECT_EQ(std::string(syslog_abs_fname).find("//"), std::string::npos);
    unlink(want.c_str());
}

// The new file has to be opened before the old one is let go: a failure leaves both the stream and
// the remembered name alone.
TEST_F(LogTest, FailedOpenKeepsTheOldDestination) {
    ASSERT_EQ(change_logfile(path_.c_str(), false), 0);
    FILE* before = syslog_file;
    EXPECT_EQ(change_logfile("/nonexistent-dir/x.log", true), -1);
    EXPECT_EQ(syslog_file, before);
    EXPECT_STREQ(syslog_fname, path_.c_str());
}

TEST_F(LogTest, LogFileIsNotWorldWritable) {
    // With an empty umask the file gets exactly the mode the code asks for, so the check does not
    // depend on the environment.
    const mode_t old = umask(0);
    const int rc = change_logfile(path_.c_str(), false);
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST_F(LogTest, SetupLogfileReopensTheRememberedFile) {
    testing::internal::CaptureStdout();
    setup_logfile(path_.c_str());
    // The crumb went to the old destination, the terminal.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("switching logging to file " + path_),
              std::string::npos);
    ASSERT_NE(syslog_file, nullptr);
    // What a newly forked child does before reopening.
    fclose(syslog_file);
    // A null stream together with a remembered name is what makes the next call a reopen; the name
    // passed to it is then not used.
    syslog_file = nullptr;
    syslogit = 1;
    setup_logfile("ignored-name");
    ASSERT_NE(syslog_file, nullptr);
    EXPECT_EQ(syslogit, 0);
    msyslog(LOG_INFO, "after reopen");
    const std::string text = slurp(path_);
    EXPECT_EQ(text, pidtag() + "after reopen\n"); // a reopen leaves no crumb
}

// A handler that logs while a message is being delivered must not corrupt
// the stream: its message goes to standard error on its own.
void logging_handler(int) {
    msyslog(LOG_ERR, "from the handler");
}

// Stands in as the write function of a stdio stream. raise returns only after the handler has run,
// so the handler logs at a fixed point, inside the delivery of the outer message.
ssize_t raising_write(void*, const char* buf, size_t size) {
    raise(SIGUSR1);
    return ssize_t(fwrite(buf, 1, size, stdout));
}

TEST_F(LogTest, ReentryFromASignalHandlerIsIsolated) {
    cookie_io_functions_t io{};
    io.write = raising_write;
    FILE* fp = fopencookie(nullptr, "w", io);
    ASSERT_NE(fp, nullptr);
    syslog_file = fp;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = logging_handler;
    sigaction(SIGUSR1, &sa, &old);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msyslog(LOG_WARNING, "outer");
    // Closing flushes what is still buffered and may call raising_write again. The handler must be
    // in place until then, as the default action of SIGUSR1 ends the process.
    fclose(fp);
    // TearDown would otherwise close the stream a second time.
    syslog_file = nullptr;
    sigaction(SIGUSR1, &old, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, pidtag() + "outer\n");
    // The handler's message comes without the tag, and nothing of it appears in the outer line.
    EXPECT_EQ(err, "from the handler\n");
}

TEST_F(LogTest, ReentryDuringATraceIsIsolated) {
    cookie_io_functions_t io{};
    io.write = raising_write;
    FILE* fp = fopencookie(nullptr, "w", io);
    ASSERT_NE(fp, nullptr);
    // Unbuffered, so the write and its signal happen inside mfprintf and not later in fclose. That
    // is also why the handler can be removed before the stream is closed.
    setvbuf(fp, nullptr, _IONBF, 0);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = logging_handler;
    sigaction(SIGUSR1, &sa, &old);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mfprintf(fp, "trace %d\n", 5);
    sigaction(SIGUSR1, &old, nullptr);
    fclose(fp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "trace 5\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "from the handler\n");
}

TEST(InitLogging, NameAndMask) {
    const char* saved_name = progname;
    const uint32_t saved_mask = ntp_syslogmask;
    // With all bits set, the mask counts as not yet configured. The first call then takes 0xF000,
    // a zero leaves it alone, and 0x000F comes too late.
    ntp_syslogmask = ~uint32_t{0};
    init_logging("/usr/sbin/quord", 0xF000, 1);
    EXPECT_STREQ(progname, "quord");
    EXPECT_EQ(ntp_syslogmask, 0xF000u);
    init_logging("quord", 0, 0);
    EXPECT_EQ(ntp_syslogmask, 0xF000u);
    init_logging("quord", 0x000F, 0); // only the first non-zero call sets it
    EXPECT_EQ(ntp_syslogmask, 0xF000u);
    closelog();
    progname = saved_name;
    ntp_syslogmask = saved_mask;
}

} // namespace
