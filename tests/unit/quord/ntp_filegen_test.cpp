// Statistics file generations: names, rollover at each period boundary, the
// base-name link, moving old files aside, reconfiguration and the registry.

#include "ntp_filegen.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../libquor/log_capture.h"
#include "quor/fixed_point.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// NTP seconds of a Unix time.
constexpr uint32_t ntp(int64_t unix_secs) {
    // The offset moves the Unix epoch to the NTP one, and the cast keeps the low 32 bits.
    // JAN02_2024 becomes 1704153600 + 2208988800 = 3913142400, still below 2^32, so none of the
    // dates below wraps.
    return static_cast<uint32_t>(unix_secs + JAN_1970);
}

// Each constant is a midnight in UTC, a whole multiple of 86400 (1704153600 = 19724 * 86400), so
// subtracting 1 gives the last second of the period before.
constexpr int64_t JAN02_2024 = 1704153600; // Tuesday
constexpr int64_t JAN04_2021 = 1609718400; // Monday: ISO week 2021w01 starts
constexpr int64_t MAR01_2024 = 1709251200;
constexpr int64_t JAN01_2025 = 1735689600;
constexpr int64_t JAN08_2024 = 1704672000; // Monday: ISO week 2024w02 starts
constexpr int64_t DEC30_2024 = 1735516800; // Monday: ISO week 2025w01 starts

using testfs::read_file;

// Compares device and inode, so it holds for two hard links to one file, and also through a
// symbolic link, since stat follows it. A missing file on either side gives false.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// Gives each test a temporary directory with gen_ registered as peerstats and enabled but not yet
// opened; a test opens it by calling filegen_setup with the time it wants.
class FilegenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_filegen();
        saved_time_ = current_time;
        // Age-based names come from current_time, so it starts from zero here and TearDown puts
        // the saved value back.
        current_time = 0;
        filegen_register(dir_.c_str(), "peerstats", &gen_);
        // Or-ing keeps the link flag that registration sets by default; NolinkLeavesNoBaseName
        // assigns instead, to drop it.
        gen_.flag |= FILEGEN_FLAG_ENABLED;
    }
    void TearDown() override {
        // The registry points at gen_ and loop_, which are members of this fixture, so it has to
        // be emptied before they are destroyed.
        init_filegen();
        current_time = saved_time_;
    }
    std::string path(const std::string& name) const { return dir_ + name; }
    void write_line(const char* text) {
        ASSERT_NE(gen_.stream, nullptr);
        std::fputs(text, gen_.stream);
        // The stream stays open while tests read the file by name, so the text must leave the
        // stdio buffer first.
        std::fflush(gen_.stream);
    }
    // Counts directory entries of every kind, so the base-name link counts as one beside the dated
    // files.
    size_t file_count() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_))
            ++n;
        return n;
    }

    // Members are built in declaration order: root_ needs tmp_, and dir_ needs root_. The slash at
    // the end of dir_ matters because path() joins without a separator.
    testfs::temp_dir tmp_{"quor-filegen"};
    const std::string root_ = tmp_.path();
    const std::string dir_ = root_ + "/";
    filegen gen_{};
    filegen loop_{}; // a second generation, unregistered by init_filegen
    unsigned long saved_time_ = 0;
};

struct rollover_case {
    const char* name;
    uint8_t type;
    int64_t boundary;   // Unix time of the period boundary (for age: current_time)
    const char* before; // suffix of the period ending there
    const char* after;  // suffix of the period starting there
};

class FilegenRollover : public FilegenTest, public ::testing::WithParamInterface<rollover_case> {};

// Takes one generation through three setups: the last second of a period, the same second again,
// and the first second of the next. For "day" that is 1704153599, which names .20240101, and then
// 1704153600, which names .20240102.
TEST_P(FilegenRollover, RotatesAtBoundaryAndMovesLink) {
    const rollover_case& c = GetParam();
    gen_.type = c.type;
    const bool age = c.type == FILEGEN_AGE;
    // Age periods follow current_time, so that case moves the counter and holds the date at
    // JAN02_2024; the others move the date. With boundary 86400, at(86399) must name .a00000000
    // and at(86400) .a00086400.
    auto at = [&](int64_t t) {
        if (age) current_time = static_cast<unsigned long>(t);
        filegen_setup(&gen_, age ? ntp(JAN02_2024) : ntp(t));
    };

    at(c.boundary - 1);
    write_line("one\n");
    const std::string first = path(std::string("peerstats") + c.before);
    EXPECT_EQ(read_file(first), "one\n");
    EXPECT_TRUE(same_file(path("peerstats"), first));

    FILE* const before_stream = gen_.stream;
    at(c.boundary - 1);
    EXPECT_EQ(gen_.stream, before_stream); // still the same period

    at(c.boundary);
    write_line("two\n");
    const std::string second = path(std::string("peerstats") + c.after);
    EXPECT_EQ(read_file(second), "two\n");
    EXPECT_EQ(read_file(first), "one\n");
    EXPECT_TRUE(same_file(path("peerstats"), second));
    // Two period files plus the link: moving the link must leave no extra file behind.
    EXPECT_EQ(file_count(), 3u);
}

// Week rows use the ISO year: 3 January 2021 is a Sunday still in 2020w53, while 30 December 2024
// already starts 2025w01. Age rows name the start of a day-long span, so second 172799 rounds down
// to 86400.
INSTANTIATE_TEST_SUITE_P(
    Types, FilegenRollover,
    ::testing::Values(
        rollover_case{"day", FILEGEN_DAY, JAN02_2024, ".20240101", ".20240102"},
        rollover_case{"week", FILEGEN_WEEK, JAN04_2021, ".2020w53", ".2021w01"},
        rollover_case{"month", FILEGEN_MONTH, MAR01_2024, ".202402", ".202403"},
        rollover_case{"year", FILEGEN_YEAR, JAN01_2025, ".2024", ".2025"},
        rollover_case{"age", FILEGEN_AGE, 86400, ".a00000000", ".a00086400"},
        rollover_case{"day_leap_day", FILEGEN_DAY, MAR01_2024, ".20240229", ".20240301"},
        rollover_case{"day_new_year", FILEGEN_DAY, JAN01_2025, ".20241231", ".20250101"},
        rollover_case{"week_mid_year", FILEGEN_WEEK, JAN08_2024, ".2024w01", ".2024w02"},
        rollover_case{"week_iso_year_ahead", FILEGEN_WEEK, DEC30_2024, ".2024w52", ".2025w01"},
        rollover_case{"month_new_year", FILEGEN_MONTH, JAN01_2025, ".202412", ".202501"},
        rollover_case{"age_second_day", FILEGEN_AGE, 2 * 86400, ".a00086400", ".a00172800"}),
    [](const ::testing::TestParamInfo<rollover_case>& info) { return info.param.name; });

TEST_F(FilegenTest, PidGenerationStaysForTheProcess) {
    gen_.type = FILEGEN_PID;
    filegen_setup(&gen_, ntp(JAN02_2024));
    write_line("x\n");
    FILE* const fp = gen_.stream;
    // Almost a year later a dated type would roll over; here the stream has to stay, and gen_end
    // remains 0 because no period end is computed.
    filegen_setup(&gen_, ntp(JAN01_2025));
    EXPECT_EQ(gen_.stream, fp);
    const std::string name = path("peerstats.#" + std::to_string(getpid()));
    EXPECT_EQ(read_file(name), "x\n");
    EXPECT_TRUE(same_file(path("peerstats"), name));
    EXPECT_EQ(gen_.gen_end, 0u);
}

TEST_F(FilegenTest, NolinkLeavesNoBaseName) {
    // Plain assignment clears the link flag, so only the dated file may appear.
    gen_.flag = FILEGEN_FLAG_ENABLED;
    filegen_setup(&gen_, ntp(JAN02_2024));
    write_line("x\n");
    EXPECT_FALSE(fs::exists(path("peerstats")));
    EXPECT_EQ(read_file(path("peerstats.20240102")), "x\n");
}

TEST_F(FilegenTest, PlainFileUnderBaseNameIsMovedAside) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // filegen_setup moves the file.
    std::ofstream(path("peerstats")) << "old\n";
    filegen_setup(&gen_, ntp(JAN02_2024));
    const std::string pid = std::to_string(getpid());
    // The new name is base name, dot, process id, C and a counter. C0 holds only if the counter is
    // zero when this test starts, so an earlier move in the same process without a reset would
    // change it.
    EXPECT_EQ(read_file(path("peerstats." + pid + "C0")), "old\n");
    EXPECT_TRUE(same_file(path("peerstats"), path("peerstats.20240102")));

    // The next move in this process takes the next counter.
    filegen_register(dir_.c_str(), "loopstats", &loop_);
    loop_.flag |= FILEGEN_FLAG_ENABLED;
    std::ofstream(path("loopstats")) << "older\n";
    filegen_setup(&loop_, ntp(JAN02_2024));
    EXPECT_EQ(read_file(path("loopstats." + pid + "C1")), "older\n");
}

// Without a suffix the base name is the data file itself. It is opened for appending, so the
// existing text survives, and the single entry shows that neither a link nor a moved copy was
// made.
TEST_F(FilegenTest, TypeNoneWritesTheBaseNameItself) {
    std::ofstream(path("peerstats")) << "kept\n";
    gen_.type = FILEGEN_NONE;
    filegen_setup(&gen_, ntp(JAN02_2024));
    write_line("more\n");
    EXPECT_EQ(read_file(path("peerstats")), "kept\nmore\n");
    EXPECT_EQ(file_count(), 1u);
}

// A directory in the link's place is reported and kept. Setup still opens the dated file, so
// statistics are written and just the link is missing.
TEST_F(FilegenTest, BaseNameThatIsNotAFileIsLeftAlone) {
    fs::create_directory(path("peerstats"));
    LogCapture log;
    filegen_setup(&gen_, ntp(JAN02_2024));
    EXPECT_TRUE(log.contains("expected regular file for " + path("peerstats")));
    EXPECT_TRUE(fs::is_directory(path("peerstats")));
    write_line("x\n");
    EXPECT_EQ(read_file(path("peerstats.20240102")), "x\n");
}

// A directory under the next name makes the open fail even for root, whom permission bits would
// not stop. The old stream has to survive the failure so that records still have somewhere to go.
TEST_F(FilegenTest, FailedOpenKeepsPreviousFile) {
    filegen_setup(&gen_, ntp(JAN02_2024 - 1));
    FILE* const fp = gen_.stream;
    fs::create_directory(path("peerstats.20240102")); // the next file cannot be opened
    LogCapture log;
    filegen_setup(&gen_, ntp(JAN02_2024));
    EXPECT_TRUE(log.contains("can't open " + path("peerstats.20240102")));
    EXPECT_EQ(gen_.stream, fp);
}

TEST_F(FilegenTest, UnsupportedTypeRevertsToNone) {
    gen_.type = 9;
    LogCapture log;
    // The same call resets the type and then opens the plain base name, which is why a regular
    // file exists afterwards.
    filegen_setup(&gen_, ntp(JAN02_2024));
    EXPECT_TRUE(log.contains("unsupported file generations type 9 for \"" + path("peerstats") +
                             "\" - reverting to FILEGEN_NONE"));
    EXPECT_EQ(gen_.type, FILEGEN_NONE);
    EXPECT_TRUE(fs::is_regular_file(path("peerstats")));
}

TEST_F(FilegenTest, FilesAreNotWorldWritable) {
    // With the mask cleared, the file's mode is exactly what the code under test asks for. It is
    // restored before the assertions, because a failing ASSERT returns at once and would leave it
    // changed for later tests.
    const mode_t old = umask(0);
    filegen_setup(&gen_, ntp(JAN02_2024));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path("peerstats.20240102").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

TEST_F(FilegenTest, DisablingClosesTheFile) {
    filegen_setup(&gen_, ntp(JAN02_2024));
    ASSERT_NE(gen_.stream, nullptr);
    // Clearing the flag closes nothing by itself; the next filegen_setup does. The time stays the
    // same, so a rollover cannot be the cause.
    gen_.flag &= static_cast<uint8_t>(~FILEGEN_FLAG_ENABLED);
    filegen_setup(&gen_, ntp(JAN02_2024));
    EXPECT_EQ(gen_.stream, nullptr);
}

TEST_F(FilegenTest, ConfigWithSameValuesDoesNothing) {
    filegen_setup(&gen_, ntp(JAN02_2024));
    FILE* const fp = gen_.stream;
    filegen_config(&gen_, dir_.c_str(), "peerstats", gen_.type, gen_.flag);
    EXPECT_EQ(gen_.stream, fp);
}

TEST_F(FilegenTest, ConfigWithNewDirectoryReopensThere) {
    // filegen_config takes no time argument and reopens by the clock, so the clock code is set up
    // first, and the test checks the peerstats. prefix instead of a fixed date.
    init_systime();
    filegen_setup(&gen_, ntp(JAN02_2024));
    const std::string other = root_ + "/sub/";
    fs::create_directory(other);
    filegen_config(&gen_, other.c_str(), "peerstats", gen_.type, gen_.flag);
    ASSERT_NE(gen_.stream, nullptr);
    EXPECT_STREQ(gen_.dir, other.c_str());
    bool found = false;
    for (const auto& e : fs::directory_iterator(other))
        found = found || e.path().filename().string().rfind("peerstats.", 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_TRUE(fs::exists(other + "peerstats"));
}

// A name with a .. component must leave fname as it was, and an empty directory must leave dir as
// it was.
TEST_F(FilegenTest, ConfigRefusesNamesThatLeaveTheDirectory) {
    for (const char* bad : {"../x", "a/../x", "a/..", "..", "../../etc/passwd"}) {
        filegen_config(&gen_, dir_.c_str(), bad, FILEGEN_DAY, FILEGEN_FLAG_ENABLED);
        EXPECT_STREQ(gen_.fname, "peerstats") << bad;
    }
    filegen_config(&gen_, "", "x", FILEGEN_DAY, FILEGEN_FLAG_ENABLED);
    EXPECT_STREQ(gen_.dir, dir_.c_str());
}

// A component is refused only when it is exactly two dots; dots within a longer one, as in a..b or
// ..a, pass. A null name and a null or empty directory fail too.
TEST(ValidFileref, Components) {
    struct {
        const char* dir;
        const char* name;
        bool ok;
    } const cases[] = {
        {"/var/NTP/", "peerstats", true}, {"/var/NTP/", "a..b", true},
        {"/var/NTP/", "..a", true},       {"/var/NTP/", "a/..b", true},
        {"/var/NTP/", "a/b", true},       {"/var/NTP/", "..", false},
        {"/var/NTP/", "../x", false},     {"/var/NTP/", "a/../x", false},
        {"/var/NTP/", "a/..", false},     {"/var/NTP/", nullptr, false},
        {"", "peerstats", false},         {nullptr, "peerstats", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_fileref(c.dir, c.name), c.ok) << (c.name ? c.name : "(null)");
}

TEST_F(FilegenTest, RegistryFindsReplacesAndRemoves) {
    EXPECT_EQ(filegen_get("peerstats"), &gen_);
    EXPECT_EQ(filegen_get("loopstats"), nullptr);
    // The registry stores the caller's pointer, so this local has to be unregistered before it
    // goes out of scope.
    filegen other{};
    filegen_register(dir_.c_str(), "peerstats", &other);
    EXPECT_EQ(filegen_get("peerstats"), &other);
    EXPECT_EQ(other.type, FILEGEN_DAY);
    EXPECT_EQ(other.flag, FILEGEN_FLAG_LINK);
    filegen_unregister("peerstats");
    EXPECT_EQ(filegen_get("peerstats"), nullptr);
    EXPECT_EQ(other.dir, nullptr);
    std::free(gen_.dir); // the replaced registration's copies are the caller's now
    std::free(gen_.fname);
    gen_.dir = gen_.fname = nullptr;
}

TEST_F(FilegenTest, UnregisterClosesAndFlushesTheFile) {
    filegen_setup(&gen_, ntp(JAN02_2024));
    ASSERT_NE(gen_.stream, nullptr);
    // Unlike write_line this does not flush, so the text reaches the file only if unregistering
    // closes the stream.
    std::fputs("unflushed\n", gen_.stream);
    filegen_unregister("peerstats");
    EXPECT_EQ(gen_.stream, nullptr);
    EXPECT_EQ(read_file(path("peerstats.20240102")), "unflushed\n");
}

TEST_F(FilegenTest, RegisteringAgainClosesTheOldFile) {
    filegen_setup(&gen_, ntp(JAN02_2024));
    ASSERT_NE(gen_.stream, nullptr);
    std::fputs("pending\n", gen_.stream);
    // The struct is already registered, so its stream must be closed before the fields are reset,
    // or the buffered text would be lost with it.
    filegen_register(dir_.c_str(), "peerstats", &gen_);
    EXPECT_EQ(gen_.stream, nullptr);
    EXPECT_EQ(read_file(path("peerstats.20240102")), "pending\n");
    EXPECT_EQ(filegen_get("peerstats"), &gen_);
}

// A lambda without captures cannot reach a test's local string, so the path is handed over through
// this pointer.
const char* g_statsdir = nullptr;

TEST_F(FilegenTest, StatsdirMovesEveryGeneration) {
    filegen_register(dir_.c_str(), "loopstats", &loop_);
    const std::string other = root_ + "/stats/";
    g_statsdir = other.c_str();
    filegen_statsdir_source = [] { return g_statsdir; };
    filegen_statsdir();
    // Cleared before the local string dies, since the source would otherwise go on handing out its
    // pointer.
    filegen_statsdir_source = nullptr;
    EXPECT_STREQ(gen_.dir, other.c_str());
    EXPECT_STREQ(loop_.dir, other.c_str());
    EXPECT_STREQ(loop_.fname, "loopstats");
}

} // namespace
