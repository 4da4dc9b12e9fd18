/*
 * Checks the log library by the text it produces, either on a temporary stream or in files under a
 * scratch directory. The Log fixture creates a context and its configuration; use_out() or
 * use_file() creates a channel and attaches it to the general category, the test writes messages,
 * and slurp() reads the result back. LogFile adds the directory and looks at how files are rolled,
 * appended to or refused. A channel has to exist before isc_log_usechannel can name it.
 */
#include "isc/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Flushes first so that buffered messages are in the file, then reads from the start to the end
// whatever the current position was.
std::string slurp(FILE* f) {
    fflush(f);
    rewind(f);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    return text;
}

// "<missing>" tells an absent file from an empty one, which gives an empty string.
std::string slurp(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return "<missing>";
    }
    std::string text = slurp(f);
    fclose(f);
    return text;
}

// The library gets the address of `context` as a non-null memory context; a test adds its own
// channels to `lcfg`.
class Log : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(isc_log_create(mctx, &lctx, &lcfg), ISC_R_SUCCESS);
        out = tmpfile();
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        // The context goes first, while the stream its channels write to is still open.
        isc_log_destroy(&lctx);
        fclose(out);
    }
    // A descriptor channel on `out` used by the general category.
    void use_out(int level, unsigned int flags) {
        // `dest` ends with this helper, before a message is logged, so the channel must take what
        // it needs during the call. A failing ASSERT in here leaves the helper but not the calling
        // test.
        isc_logdestination_t dest{};
        dest.file.stream = out;
        dest.file.versions = ISC_LOG_ROLLNEVER;
        ASSERT_EQ(isc_log_createchannel(lcfg, "out", ISC_LOG_TOFILEDESC, level, &dest, flags),
                  ISC_R_SUCCESS);
        ASSERT_EQ(isc_log_usechannel(lcfg, "out", ISC_LOGCATEGORY_GENERAL, nullptr), ISC_R_SUCCESS);
    }
    int context = 0;
    isc_mem_t* mctx = reinterpret_cast<isc_mem_t*>(&context);
    isc_log_t* lctx = nullptr;
    isc_logconfig_t* lcfg = nullptr;
    FILE* out = nullptr;
};

// The state of every program here: no context, so writing does nothing.
TEST(LogNoContext, WriteWithNullContextReturns) {
    EXPECT_EQ(isc_lctx, nullptr);
    isc_log_write(isc_lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_SOCKET, ISC_LOG_ERROR, "x %d",
                  1);
    isc_log_write1(nullptr, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_ERROR, "x");
    isc_log_iwrite(nullptr, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_ERROR, nullptr, 1,
                   1, "x");
    EXPECT_FALSE(isc_log_wouldlog(nullptr, ISC_LOG_CRITICAL));
    // Arguments are checked even though a null context writes nothing: a null category or level 0
    // still aborts.
    EXPECT_DEATH(isc_log_write(nullptr, nullptr, ISC_LOGMODULE_FILE, ISC_LOG_ERROR, "x"),
                 "REQUIRE");
    EXPECT_DEATH(isc_log_write(nullptr, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, 0, "x"),
                 "REQUIRE");
}

TEST_F(Log, CategoriesAndModulesByName) {
    EXPECT_EQ(isc_log_categorybyname(lctx, "general"), ISC_LOGCATEGORY_GENERAL);
    EXPECT_EQ(isc_log_modulebyname(lctx, "interface"), ISC_LOGMODULE_INTERFACE);
    EXPECT_EQ(isc_log_categorybyname(lctx, "nope"), nullptr);
    // The null name ends the table. Lookup returns a pointer into this very array, so it has to
    // outlive the registration, hence static. Registering also overwrites the id, here from 0 to
    // 2.
    static isc_logcategory_t more[] = {{"extra", 0}, {nullptr, 0}};
    isc_log_registercategories(lctx, more);
    EXPECT_EQ(isc_log_categorybyname(lctx, "extra"), &more[0]);
    EXPECT_EQ(more[0].id, 2u);
}

TEST_F(Log, UnknownChannelIsNotFound) {
    EXPECT_EQ(isc_log_usechannel(lcfg, "no such channel", nullptr, nullptr), ISC_R_NOTFOUND);
    // "null" is found without being created here, so a new configuration already has it. A null
    // category and a null module are accepted.
    EXPECT_EQ(isc_log_usechannel(lcfg, "null", nullptr, nullptr), ISC_R_SUCCESS);
}

// The aborting calls run in child processes, so the name "c" is still unused when the channel is
// really created. Syslog demands a destination, while the null channel does without one.
TEST_F(Log, CreateChannelChecksItsArguments) {
    isc_logdestination_t dest{};
    dest.file.stream = out;
    EXPECT_DEATH(isc_log_createchannel(lcfg, "c", ISC_LOG_TOFILEDESC, -6, &dest, 0), "REQUIRE");
    EXPECT_DEATH(isc_log_createchannel(lcfg, "c", ISC_LOG_TOFILEDESC, 1, &dest, 0x20), "REQUIRE");
    EXPECT_DEATH(isc_log_createchannel(lcfg, "c", ISC_LOG_TOSYSLOG, 1, nullptr, 0), "REQUIRE");
    EXPECT_EQ(isc_log_createchannel(lcfg, "c", ISC_LOG_TOFILEDESC, 1, &dest,
                                    ISC_LOG_PRINTALL | ISC_LOG_DEBUGONLY),
              ISC_R_SUCCESS);
    EXPECT_EQ(isc_log_createchannel(lcfg, "n", ISC_LOG_TONULL, 1, nullptr, 0), ISC_R_SUCCESS);
}

// The prefixes come out as tag, category, module, level, whatever the order of the flags. With the
// threshold at debug 3, debug 2 is written and debug 4 dropped; -7 has no name of its own and is
// shown as "level -7".
TEST_F(Log, PrefixesAndLevelTexts) {
    use_out(ISC_LOG_DEBUG(3),
            ISC_LOG_PRINTLEVEL | ISC_LOG_PRINTCATEGORY | ISC_LOG_PRINTMODULE | ISC_LOG_PRINTTAG);
    ASSERT_EQ(isc_log_settag(lcfg, "tag"), ISC_R_SUCCESS);
    EXPECT_STREQ(isc_log_gettag(lcfg), "tag");
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_TIME, ISC_LOG_WARNING, "w %d", 1);
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_DEBUG(2), "d");
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_DEBUG(4), "dropped");
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, -7, "low");
    EXPECT_EQ(slurp(out), "tag: general: time: warning: w 1\n"
                          "tag: general: file: debug 2: d\n"
                          "tag: general: file: level -7: low\n");
    // A null tag removes the current one.
    isc_log_settag(lcfg, nullptr);
    EXPECT_EQ(isc_log_gettag(lcfg), nullptr);
}

TEST_F(Log, DynamicAndDebugOnlyChannelsFollowTheDebugLevel) {
    use_out(ISC_LOG_DYNAMIC, ISC_LOG_DEBUGONLY);
    // The text goes through "%s" so that a percent sign in it would not be taken as a format.
    auto write = [&](int level, const char* text) {
        isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, level, "%s", text);
    };
    write(ISC_LOG_DEBUG(1), "a"); // debug level 0: debug-only channel silent
    isc_log_setdebuglevel(lctx, 2);
    EXPECT_EQ(isc_log_getdebuglevel(lctx), 2u);
    EXPECT_TRUE(isc_log_wouldlog(lctx, 2));
    EXPECT_FALSE(isc_log_wouldlog(lctx, 3));
    // At debug level 2, "b" is just within the limit and "c" is one above it. "d" is an error,
    // more severe than debug output, and passes too.
    write(ISC_LOG_DEBUG(2), "b");
    write(ISC_LOG_DEBUG(3), "c");
    write(ISC_LOG_ERROR, "d");
    EXPECT_EQ(slurp(out), "b\nd\n");
}

// Three identical isc_log_write1 calls leave one line, since 60 seconds are far longer than the
// test runs. "other" differs and is written; the plain isc_log_write repeats "same" regardless of
// the interval.
TEST_F(Log, DuplicatesAreSuppressedOnlyByTheOnceForms) {
    use_out(ISC_LOG_INFO, 0);
    isc_log_setduplicateinterval(lcfg, 60);
    EXPECT_EQ(isc_log_getduplicateinterval(lcfg), 60u);
    for (int i = 0; i < 3; i++) {
        isc_log_write1(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_INFO, "same");
    }
    isc_log_write1(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_INFO, "other");
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_INFO, "same");
    EXPECT_EQ(slurp(out), "same\nother\nsame\n");
}

// Both messages have the same category and level, so the module given to isc_log_usechannel alone
// decides which one arrives.
TEST_F(Log, ModuleFilter) {
    isc_logdestination_t dest{};
    dest.file.stream = out;
    ASSERT_EQ(isc_log_createchannel(lcfg, "m", ISC_LOG_TOFILEDESC, ISC_LOG_INFO, &dest, 0),
              ISC_R_SUCCESS);
    ASSERT_EQ(isc_log_usechannel(lcfg, "m", ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_TIMER),
              ISC_R_SUCCESS);
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_TIMER, ISC_LOG_INFO, "timer");
    isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_INFO, "file");
    EXPECT_EQ(slurp(out), "timer\n");
}

// Adds a directory named after the process id, so runs side by side do not share files. Because
// mkdir must succeed, a leftover directory of the same name fails the setup.
class LogFile : public Log {
  protected:
    void SetUp() override {
        Log::SetUp();
        dir = std::string(testing::TempDir()) + "/isc_log_" + std::to_string(getpid());
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        file = dir + "/test.log";
    }
    void TearDown() override {
        // The base class destroys the log context before the directory holding its files is
        // removed.
        Log::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // `versions` is the number of old files to keep or one of the ISC_LOG_ROLL values; a `maximum`
    // of 0 sets no size limit. The name points into the member `file`, which stays alive until the
    // context is gone.
    void use_file(int versions, off_t maximum) {
        isc_logdestination_t dest{};
        dest.file.name = file.c_str();
        dest.file.versions = versions;
        dest.file.maximum_size = maximum;
        ASSERT_EQ(isc_log_createchannel(lcfg, "file", ISC_LOG_TOFILE, ISC_LOG_INFO, &dest, 0),
                  ISC_R_SUCCESS);
        ASSERT_EQ(isc_log_usechannel(lcfg, "file", ISC_LOGCATEGORY_GENERAL, nullptr),
                  ISC_R_SUCCESS);
    }
    void write(const char* text) {
        isc_log_write(lctx, ISC_LOGCATEGORY_GENERAL, ISC_LOGMODULE_FILE, ISC_LOG_INFO, "%s", text);
    }
    void put(const std::string& path, const char* text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    std::string dir, file;
};

// With versions kept, opening rolls: file -> .0 -> .1, the oldest beyond the count removed.
TEST_F(LogFile, OpeningRollsVersions) {
    put(file, "cur\n");
    put(file + ".0", "v0\n");
    put(file + ".1", "v1\n");
    // With two versions kept, "v1" drops out, "v0" moves to .1 and "cur" to .0, which leaves no
    // .2.
    use_file(2, 0);
    write("new");
    EXPECT_EQ(slurp(file), "new\n");
    EXPECT_EQ(slurp(file + ".0"), "cur\n");
    EXPECT_EQ(slurp(file + ".1"), "v0\n");
    EXPECT_EQ(slurp(file + ".2"), "<missing>");
}

TEST_F(LogFile, NeverRollAppends) {
    put(file, "cur\n");
    use_file(ISC_LOG_ROLLNEVER, 0);
    write("new");
    // Closing makes the next write open the file again, which must append and neither truncate nor
    // roll.
    isc_log_closefilelogs(lctx);
    write("again");
    EXPECT_EQ(slurp(file), "cur\nnew\nagain\n");
}

// A full file that may not roll cannot be opened: nothing is written.
TEST_F(LogFile, FullFileThatMayNotRollIsNotWritten) {
    put(file, "0123456789\n");
    // The file already holds 11 octets against a limit of 5.
    use_file(ISC_LOG_ROLLNEVER, 5);
    write("new");
    EXPECT_EQ(slurp(file), "0123456789\n");
}

// "first" with its newline is 6 octets, past the limit of 4, so "second" rolls it to .0 before
// being written. "third" rolls again, moving "first" on to .1 and "second" to .0.
TEST_F(LogFile, MaximumSizeRollsOnTheNextWrite) {
    use_file(ISC_LOG_ROLLINFINITE, 4);
    write("first");
    write("second");
    write("third");
    EXPECT_EQ(slurp(file), "third\n");
    EXPECT_EQ(slurp(file + ".0"), "second\n");
    EXPECT_EQ(slurp(file + ".1"), "first\n");
}

} // namespace
