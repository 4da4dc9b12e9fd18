// Statistics lines field by field, the drift file with its write threshold,
// the statistics directory, pid and leap-second files, key rereading and
// the clock-step hook.
#include "ntp_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "ntp_filegen.h"
#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto.h"
#include "ntp_proto_settings.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refusing_clock.h"
#include "socket_addresses.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A clock that stands still at the time it is given.
class fixed_clock : public refusing_clock {
  public:
    // Starts at zero and is rewritten by set_time, so time moves only when a test moves it.
    timespec at{};
    // The clock id is ignored: whichever clock the code asks for, it gets the same reading.
    int clock_gettime(clockid_t, timespec* ts) override {
        *ts = at;
        return 0;
    }
};

// In NTP seconds this is 1704067201 + 2208988800 = 3913056001, the base of the time stamps used in
// the raw lines below.
constexpr int64_t JAN01_2024_0001 = 1704067201; // 2024-01-01 00:00:01 UTC (Unix)
constexpr int64_t MAR01_2036_NOON = 2087985600; // after the NTP era change
constexpr int64_t JAN01_2026 = 1767225600;
// Lies 178 days after JAN01_2026: 3991593600 - 2208988800 = 1782604800 in Unix time, less
// 1767225600 leaves 15379200 seconds, or 178 times 86400.
constexpr uint32_t LEAP_EXPIRES = 3991593600U; // 2026-06-28 00:00:00 (NTP)

// A small but complete leap-second list: "#$" holds the update time, "#@" the expiry, then come
// the rows of start time and TAI offset, and "#h" the digest over those numbers. The last row has
// offset 35, which the tests look for to see that this table is in force. A test that changes a
// number has to drop the "#h" line, as the digest no longer fits.
const std::string LEAP_FILE = "#$\t3676924800\n"
                              "#@\t3991593600\n"
                              "3439756800\t34\t# 1 Jan 2009\n"
                              "3550089600\t35\t# 1 Jul 2012\n"
                              "#h\tc42bd7df 700dce50 73c5e635 3f1ab8a8 9c34f571\n";

using testfs::read_file;
using testfs::write_file;

// Splits at any run of white space, so a doubled blank or the closing newline leaves no trace in
// the result. Tests that care about the exact spacing have to look at the raw text as well.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

sockaddr_u addr4(const char* text) {
    return testaddr::addr4(text, 123);
}

// Rewrites a file and gives it a modification time of its own, so that a
// change is seen even within the file system's time-stamp granularity.
void rewrite_file(const std::string& path, const std::string& text, time_t mtime) {
    write_file(path, text);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // A failed assertion returns from this helper only, not from the test that called it. The
    // status change time cannot be chosen here; the system sets it to the moment of the call.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file that cannot be examined also gives false, so a caller has to show by other means that the
// file exists.
bool world_writable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// Runs each test on a still clock and in a directory of its own. The code under test keeps its
// state in globals, so the fixture saves or resets these around every test; otherwise one test's
// settings would reach the next.
class UtilTest : public ::testing::Test {
  protected:
    // The order matters. The clock is installed before the first set_time, and init_filegen runs
    // before init_util, which registers its generations there. The statistics directory comes last
    // because init_util sets it back to /var/NTP/, and the tests would then write outside their
    // own directory.
    void SetUp() override {
        previous_clock_ = set_clock_iface(&clock_);
        // The expected lines hold exact fractions such as 1.500, so no fuzz may enter the time;
        // the old value is kept for TearDown.
        saved_fuzz_ = sys_fuzz;
        set_sys_fuzz(0);
        set_time(JAN01_2024_0001, 500000000);
        saved_time_ = current_time;
        saved_stats_control_ = stats_control;
        init_filegen();
        init_leapsec();
        init_mon();
        init_util();
        stats_control = 1;
        drift_comp = 0;
        // A marker that none of the drift files used here contains: if it is still there after
        // stats_config, no frequency was taken over.
        init_drift_comp = -999;
        stats_config(STATS_STATSDIR, root_.c_str());
    }
    // Undoes SetUp while the fixture's members still exist. uninit_util goes first because it
    // takes its generations out of the registry that init_filegen then resets. The previous clock
    // has to be back before clock_ is destroyed with the fixture, or the global pointer would
    // dangle.
    void TearDown() override {
        uninit_util();
        init_filegen();
        init_leapsec();
        init_mon();
        init_auth();
        filegen_statsdir_source = nullptr;
        step_callback = nullptr;
        stats_control = saved_stats_control_;
        drift_comp = 0;
        init_drift_comp = 0;
        current_time = saved_time_;
        set_sys_fuzz(saved_fuzz_);
        set_clock_iface(previous_clock_);
    }

    void set_time(int64_t unix_secs, long nsec) {
        clock_.at.tv_sec = unix_secs;
        clock_.at.tv_nsec = nsec;
        init_systime(); // forget the previous reading: the clock may go back
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // The generation writes into dir/name itself (no suffix, no link).
    static void enable(filegen& gen, const char* name) {
        // Takes statsdir as it is at this moment, so a test that changes the directory has to do
        // so before it enables a stream.
        filegen_config(&gen, statsdir, name, FILEGEN_NONE, FILEGEN_FLAG_ENABLED);
    }
    std::string written(const char* name) const { return read_file(path(name)); }

    // Owned by the fixture, while the global clock interface only points to it between SetUp and
    // TearDown.
    fixed_clock clock_;
    clock_iface* previous_clock_ = nullptr;
    double saved_fuzz_ = 0;
    unsigned long saved_time_ = 0;
    int saved_stats_control_ = 0;
    // Has to stand before root_: members are initialised in the order of their declaration, and
    // root_ takes its path from this one.
    testfs::temp_dir tmp_{"quor-util"};
    const std::string root_ = tmp_.path();
};

// ---- statistics lines -------------------------------------------------------------

struct line_case {
    const char* stream;
    filegen* gen;
    // Run only after gen has been enabled. Some of these lambdas hold references to locals of the
    // test, so a case must not outlive it.
    std::function<void()> write;
    std::vector<std::string> rest; // the fields after the day and the seconds
};

TEST_F(UtilTest, EachStreamWritesItsFieldsAfterDayAndSeconds) {
    const sockaddr_u peer = addr4("192.0.2.1");
    const sockaddr_u local = addr4("192.0.2.2");
    const sockaddr_u clock_addr = addr4("127.127.1.0");
    // The second member counts in units of 2^-32 seconds: 0x80000000 is .5, 0x40000000 is .25 and
    // 0x20000000 is .125. These fractions are exact in binary, so nine printed digits show them
    // without rounding.
    const lfp t1{3913056000U, 0x80000000U}, t2{3913056000U, 0x40000000U};
    const lfp t3{3913056001U, 0}, t4{3913056001U, 0x20000000U};
    // The values are chosen to show scale and digits. In loopstats the second and fourth are
    // printed times a million: 12.3456e-6 becomes 12.346 with three digits and 0.0123e-6 becomes
    // 0.012300 with six. The first and third stay unscaled with nine digits. The peer status
    // 0x9614 appears in hex without its prefix.
    const std::vector<line_case> cases = {
        {"peerstats",
         &peerstats,
         [&] { record_peer_stats(&peer, 0x9614, 0.001234567, 0.02, 0.0005, -0.000123); },
         {"192.0.2.1", "9614", "0.001234567", "0.020000000", "0.000500000", "-0.000123000"}},
        {"loopstats",
         &loopstats,
         [] { record_loop_stats(-0.000012, 12.3456e-6, 0.0001, 0.0123e-6, 6); },
         {"-0.000012000", "12.346", "0.000100000", "0.012300", "6"}},
        {"clockstats",
         &clockstats,
         [&] { record_clock_stats(&clock_addr, "time code"); },
         {"127.127.1.0", "time", "code"}},
        {"rawstats",
         &rawstats,
         [&] {
             // At stratum 2 the reference id is printed as an address. Its bytes are C6, 33, 64
             // and 01 in network order, which read 198.51.100.1.
             record_raw_stats(&peer, &local, &t1, &t2, &t3, &t4, 0, 4, 4, 2, 6, -20, 0.0123,
                              0.000456, htonl(0xC6336401));
         },
         {"192.0.2.1", "192.0.2.2", "3913056000.500000000", "3913056000.250000000",
          "3913056001.000000000", "3913056001.125000000", "0", "4", "4", "2", "6", "-20",
          "0.012300", "0.000456", "198.51.100.1"}},
        {"protostats",
         &protostats,
         [] { record_proto_stats("0.0.0.0 0615 05 clock_sync"); },
         {"0.0.0.0", "0615", "05", "clock_sync"}},
        {"cryptostats",
         &cryptostats,
         [&] { record_crypto_stats(&peer, "flags 0x80021"); },
         {"192.0.2.1", "flags", "0x80021"}},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.stream);
        enable(*c.gen, c.stream);
        c.write();
        const std::string text = written(c.stream);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        // The first newline is also the last character, which rules out a second line as well as a
        // missing end.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
        // 1704067201 seconds are 19723 whole days and one second. Day 19723 plus 40587, the
        // Modified Julian Day of 1970-01-01, gives 60310; the second left over and the half second
        // of the clock give 1.500.
        std::vector<std::string> want = {"60310", "1.500"};
        want.insert(want.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(fields(text), want);
        // Needed beside the comparison above, because fields() would accept two blanks in a row.
        EXPECT_EQ(text.find("  "), std::string::npos) << "one space between fields";
    }
}

TEST_F(UtilTest, RawLineWithoutDestinationAndWithTextReferenceId) {
    enable(rawstats, "rawstats");
    const sockaddr_u src = addr4("192.0.2.7");
    const lfp t{3913056000U, 0};
    record_raw_stats(&src, nullptr, &t, &t, &t, &t, 3, 3, 4, 1, 4, -18, 0, 0.5,
                     refid_of_text("GPS"));
    const std::vector<std::string> f = fields(written("rawstats"));
    // Two fields for the time, two addresses, four time stamps, six integers, two root values and
    // the reference id make 17. A missing destination has to leave a "-" in its column, or every
    // later field would move one place to the left.
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(f[3], "-");
    EXPECT_EQ(f[11], "1");
    // At stratum 1 the id is text, not an address, and is set between dots.
    EXPECT_EQ(f[16], ".GPS.");
}

TEST_F(UtilTest, RawLineKeepsAHostileReferenceIdOnItsLine) {
    enable(rawstats, "rawstats");
    const sockaddr_u src = addr4("192.0.2.7");
    const lfp t{3913056000U, 0};
    uint32_t hostile = 0;
    // Exactly four bytes are copied, without the closing nul: a letter, a newline, a blank and a
    // byte outside ASCII.
    std::memcpy(&hostile, "A\n \xe9", 4);
    record_raw_stats(&src, nullptr, &t, &t, &t, &t, 0, 4, 4, 1, 4, -18, 0, 0.5, hostile);
    const std::string text = written("rawstats");
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    const std::vector<std::string> f = fields(text);
    // A blank let through would split the id into two fields and give 18; a newline would start a
    // second line.
    ASSERT_EQ(f.size(), 17u);
    // The letter stays, the three other bytes become one dot each, and the enclosing dots make six
    // characters in all.
    EXPECT_EQ(f[16], ".A....");
}

TEST_F(UtilTest, IPv6AddressesArePrintedWithoutPort) {
    enable(peerstats, "peerstats");
    enable(rawstats, "rawstats");
    sockaddr_u a{};
    a.sa6.sin6_family = AF_INET6;
    // Set to a real port so that one printed by mistake would show up in the expected text.
    a.sa6.sin6_port = htons(123);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &a.sa6.sin6_addr), 1);
    // The status 0x1a comes out as "1a": lower case, with no prefix and no padding to four digits.
    record_peer_stats(&a, 0x1a, 0, 0, 0, 0);
    EXPECT_EQ(written("peerstats"),
              "60310 1.500 2001:db8::1 1a 0.000000000 0.000000000 0.000000000 0.000000000\n");
    const lfp t{3913056000U, 0};
    record_raw_stats(&a, &a, &t, &t, &t, &t, 0, 4, 4, 16, 6, -20, 0, 0, 0);
    const std::vector<std::string> f = fields(written("rawstats"));
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(f[2], "2001:db8::1");
    EXPECT_EQ(f[3], "2001:db8::1");
}

TEST_F(UtilTest, CryptoLineWithoutAddressAndFormattedClockLine) {
    enable(cryptostats, "cryptostats");
    enable(clockstats, "clockstats");
    record_crypto_stats(nullptr, "update ok");
    EXPECT_EQ(written("cryptostats"), "60310 1.500 0.0.0.0 update ok\n");

    const sockaddr_u ref = addr4("127.127.20.1");
    const int n = mprintf_clock_stats(&ref, "%d%% of %s", 5, "ok");
    // The result is the length of the formatted text "5% of ok" alone; the day, seconds, address
    // and newline are not counted.
    EXPECT_EQ(n, 8);
    EXPECT_EQ(written("clockstats"), "60310 1.500 127.127.20.1 5% of ok\n");
}

TEST_F(UtilTest, TextCannotEndTheLineOrForgeAnother) {
    enable(clockstats, "clockstats");
    enable(protostats, "protostats");
    enable(cryptostats, "cryptostats");
    const sockaddr_u ref = addr4("127.127.20.1");
    record_clock_stats(&ref, "$GPRMC\r\n60310 0.000 127.127.20.1 forged");
    // A tab and the delete character 0x7f are replaced too, not just line ends.
    record_proto_stats("a\nb\tc\x7f");
    record_crypto_stats(nullptr, "subject\ncn");
    EXPECT_EQ(written("clockstats"),
              "60310 1.500 127.127.20.1 $GPRMC??60310 0.000 127.127.20.1 forged\n");
    EXPECT_EQ(written("protostats"), "60310 1.500 a?b?c?\n");
    EXPECT_EQ(written("cryptostats"), "60310 1.500 0.0.0.0 subject?cn\n");
}

TEST_F(UtilTest, SysLineCountsOneIntervalAndResetsTheCounters) {
    enable(sysstats, "sysstats");
    current_time = 5000;
    // The interval is the difference to current_time: 5000 - 1400 = 3600, the third field of the
    // line.
    sys_stattime = 1400;
    // Listed in the order of the columns, so that the values 1 to 10 set below reveal two counters
    // that were swapped.
    unsigned long* counters[] = {
        &sys_received,  &sys_processed, &sys_newversion, &sys_oldversion,    &sys_restricted,
        &sys_badlength, &sys_badauth,   &sys_declined,   &sys_limitrejected, &sys_kodsent};
    unsigned long v = 1;
    for (unsigned long* c : counters)
        *c = v++;
    record_sys_stats();
    EXPECT_EQ(written("sysstats"), "60310 1.500 3600 1 2 3 4 5 6 7 8 9 10\n");
    for (unsigned long* c : counters)
        EXPECT_EQ(*c, 0u);
    // The end of this interval is the start of the next, so no second is counted twice or lost
    // between two lines.
    EXPECT_EQ(sys_stattime, 5000u);
}

TEST_F(UtilTest, NothingWrittenOrResetWhenOffOrNotEnabled) {
    sys_received = 7;
    record_sys_stats(); // enabled by nothing: no file
    // The counters are reset only together with a written line; otherwise packets counted while
    // the stream is off would vanish from the statistics.
    EXPECT_EQ(sys_received, 7u);
    EXPECT_FALSE(fs::exists(path("sysstats")));

    enable(sysstats, "sysstats");
    enable(loopstats, "loopstats");
    // The global switch outranks the streams: both generations are enabled here, yet nothing may
    // be written.
    stats_control = 0;
    record_sys_stats();
    record_loop_stats(0, 0, 0, 0, 6);
    const sockaddr_u ref = addr4("127.127.1.0");
    mprintf_clock_stats(&ref, "x");
    EXPECT_EQ(sys_received, 7u);
    EXPECT_FALSE(fs::exists(path("sysstats")));
    EXPECT_FALSE(fs::exists(path("loopstats")));
    EXPECT_FALSE(fs::exists(path("clockstats")));
}

TEST_F(UtilTest, DayAndSecondsAcrossTheEraChange) {
    enable(protostats, "protostats");
    // In 32-bit NTP seconds this time has wrapped: 2087985600 + 2208988800 - 2^32 = 2007104. The
    // day still has to come out as 24166 + 40587 = 64753, with 43200 seconds for noon.
    set_time(MAR01_2036_NOON, 0);
    record_proto_stats("later");
    // The last millisecond of day 20454 + 40587 = 61041. It has to be printed as 86399.999 and
    // neither round up to 86400 nor move to the next day.
    set_time(JAN01_2026 + 86399, 999000000);
    record_proto_stats("end of day");
    EXPECT_EQ(written("protostats"), "64753 43200.000 later\n61041 86399.999 end of day\n");
}

TEST_F(UtilTest, StatsFilesAreNotWorldWritable) {
    // With an empty mask the file gets just the mode the code asks for; the usual mask would hide
    // a mode that is too wide. The mask belongs to the whole process, so it is put back right
    // after the write.
    const mode_t old = umask(0);
    enable(loopstats, "loopstats");
    record_loop_stats(0, 0, 0, 0, 4);
    umask(old);
    EXPECT_TRUE(fs::exists(path("loopstats")));
    EXPECT_FALSE(world_writable(path("loopstats")));
}

// Each generation type rolls over at its boundary as the system clock
// passes it, and the base name follows the file in use.
TEST_F(UtilTest, LoopstatsRollOverWithTheClockAndKeepTheLink) {
    struct rollover_case {
        const char* name;
        uint8_t type;
        int64_t boundary; // Unix time; for age the daemon's seconds
        const char* before;
        const char* after;
    };
    // Each boundary is the first second of the new period. The week changes on Monday 2021-01-04,
    // so the second before it already lies in 2021 but belongs to ISO week 53 of 2020. February
    // 2024 has 29 days. Age files are named after the start of their span in daemon seconds: 86399
    // still falls into a00000000, while 86400 opens a00086400.
    const rollover_case cases[] = {
        {"day", FILEGEN_DAY, 1704153600, "loopstats.20240101", "loopstats.20240102"},
        {"week", FILEGEN_WEEK, 1609718400, "loopstats.2020w53", "loopstats.2021w01"},
        {"month", FILEGEN_MONTH, 1709251200, "loopstats.202402", "loopstats.202403"},
        {"year", FILEGEN_YEAR, 1735689600, "loopstats.2024", "loopstats.2025"},
        {"age", FILEGEN_AGE, 86400, "loopstats.a00000000", "loopstats.a00086400"},
    };
    // stat follows links, so this holds for a hard link as well as for a symbolic one. Comparing
    // the inode is enough because both names lie in the same directory.
    auto same_file = [](const std::string& a, const std::string& b) {
        struct stat sa {
        }, sb{};
        return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino;
    };
    for (const rollover_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = path(c.name);
        fs::create_directory(dir);
        // The directory is handed over with its slash, in the form statsdir has, since the file
        // name is appended directly.
        filegen_config(&loopstats, (dir + "/").c_str(), "loopstats", c.type,
                       FILEGEN_FLAG_ENABLED | FILEGEN_FLAG_LINK);
        const bool age = c.type == FILEGEN_AGE;
        // An age generation follows current_time, so the clock stands still for it and only the
        // daemon's seconds cross the boundary. The other types do the reverse.
        const int64_t clock_before = age ? JAN01_2024_0001 : c.boundary - 1;
        const int64_t clock_after = age ? JAN01_2024_0001 : c.boundary;
        current_time = age ? static_cast<unsigned long>(c.boundary - 1) : 0;
        set_time(clock_before, 0);
        record_loop_stats(0.001, 1e-6, 0, 0, 6);
        const std::string first = dir + "/" + c.before;
        // Day, seconds and the five loop values.
        EXPECT_EQ(fields(read_file(first)).size(), 7u);
        // The plain name has to lead to the file in use, and after the rollover below to the new
        // one.
        EXPECT_TRUE(same_file(dir + "/loopstats", first));

        if (age) current_time = static_cast<unsigned long>(c.boundary);
        set_time(clock_after, 0);
        record_loop_stats(0.002, 1e-6, 0, 0, 6);
        const std::string second = dir + "/" + c.after;
        const std::vector<std::string> f = fields(read_file(second));
        ASSERT_EQ(f.size(), 7u);
        // For the day case 1704153600 / 86400 + 40587 = 60311, one more than in the first file; in
        // the age case the day stays 60310.
        EXPECT_EQ(f[0], std::to_string(clock_after / 86400 + 40587));
        EXPECT_EQ(f[2], "0.002000000");
        EXPECT_EQ(fields(read_file(first))[2], "0.001000000"); // the old file keeps its line
        EXPECT_TRUE(same_file(dir + "/loopstats", second));
    }
}

// ---- drift file -------------------------------------------------------------------

TEST_F(UtilTest, DriftFileIsReadAsTheInitialFrequency) {
    const std::string drift = path("drift");
    write_file(drift, "12.345\n");
    stats_config(STATS_DRIFTFILE, drift.c_str());
    // The file and init_drift_comp both hold parts per million, while drift_comp is a plain
    // fraction; 12.3456e-6 is thus written below as 12.346.
    EXPECT_DOUBLE_EQ(init_drift_comp, 12.345);
    ASSERT_NE(stats_drift_file, nullptr);
    EXPECT_STREQ(stats_drift_file, drift.c_str());
    EXPECT_STREQ(stats_temp_file, (drift + ".TEMP").c_str());

    drift_comp = 12.3456e-6;
    write_stats();
    EXPECT_EQ(read_file(drift), "12.346\n");
}

TEST_F(UtilTest, DriftFileIsReadAsOneNumberAndJunkIsLogged) {
    struct junk_case {
        const char* name;
        std::string text;
        bool accepted;
        double ppm;
    };
    // The rows with 300 characters reach past the part of the file that is read: filler after the
    // number does no harm, but a number that starts too late, or whose digits run up to the end,
    // is refused. Strings with a nul are built with an explicit length, and in "nul first" the
    // literal is split because "\01" would be read as one octal escape. Underflow gives a usable
    // 0, whereas overflow gives infinity and is refused.
    const std::vector<junk_case> cases = {
        {"plain", "-3.5\n", true, -3.5},
        {"blanks around", "  7 \r\n", true, 7},
        {"at the limit", "-500.000\n", true, -500},
        // What follows the number is not read.
        {"number with junk", "12.5 junk\n", true, 12.5},
        {"letters right after", "12.3abc\n", true, 12.3},
        {"two dots", "12.3.4\n", true, 12.3},
        {"second number", "1.0 2.0\n", true, 1.0},
        {"nul after the number", std::string("1.5\0\n", 5), true, 1.5},
        {"long file", "4.25\n" + std::string(300, 'x'), true, 4.25},
        {"underflow", "1e-400\n", true, 0},
        // Beyond the frequency limit: read as it is, clamped by the
        // discipline at drift initialisation.
        {"beyond the limit", "900\n", true, 900},
        {"beyond the negative limit", "-600\n", true, -600},
        // No number.
        {"empty", "", false, 0},
        {"only blanks", " \n\t\n", false, 0},
        {"words", "abc\n", false, 0},
        {"junk before the number", "x 12.5\n", false, 0},
        {"nul first",
         std::string("\0"
                     "1.5\n",
                     5),
         false, 0},
        {"number past what is read", std::string(300, ' ') + "1.5\n", false, 0},
        {"number cut where the read ends", std::string(300, '1') + "\n", false, 0},
        // Not finite.
        {"not a number", "nan\n", false, 0},
        {"infinite", "inf\n", false, 0},
        {"negative infinite", "-infinity\n", false, 0},
        {"overflow", "1e400\n", false, 0},
    };
    for (const junk_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string drift = path("drift");
        write_file(drift, c.text);
        // Set again for each row, since an accepted row leaves its own number behind.
        init_drift_comp = -999;
        LogCapture log;
        stats_config(STATS_DRIFTFILE, drift.c_str());
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(init_drift_comp, c.ppm);
            EXPECT_FALSE(log.contains("format error"));
        } else {
            EXPECT_EQ(init_drift_comp, -999);
            // One message per attempt, and it names the file.
            EXPECT_EQ(log.count("format error frequency file " + drift), 1);
        }
    }
}

TEST_F(UtilTest, MissingDriftFileIsSilentAndKeepsTheNames) {
    const std::string drift = path("none/drift");
    LogCapture log;
    stats_config(STATS_DRIFTFILE, drift.c_str());
    EXPECT_EQ(init_drift_comp, -999);
    // A missing file is the normal state before the first write, so it is no reason for a message;
    // the name is kept all the same.
    EXPECT_EQ(log.text(), "");
    EXPECT_STREQ(stats_drift_file, drift.c_str());

    stats_config(STATS_DRIFTFILE, "");      // empty: nothing
    stats_config(STATS_DRIFTFILE, nullptr); // none: nothing
    EXPECT_STREQ(stats_drift_file, drift.c_str());
}

TEST_F(UtilTest, DriftFileWrittenFirstThenOnlyPastTheHalvingThreshold) {
    const std::string drift = path("drift");
    stats_config(STATS_DRIFTFILE, drift.c_str());
    drift_comp = 10e-6;
    write_stats();
    EXPECT_EQ(read_file(drift), "10.000\n");
    EXPECT_FALSE(fs::exists(drift + ".TEMP"));
    // A successful write sets the threshold to its full value, here 1e-7 or 0.1 PPM.
    EXPECT_DOUBLE_EQ(wander_resid, 1e-7);

    // Without a change the threshold halves every hour: 0.1, 0.05, 0.025 PPM.
    const double halving[] = {0.05e-6, 0.025e-6, 0.0125e-6};
    for (double next : halving) {
        write_stats();
        EXPECT_DOUBLE_EQ(wander_resid, next);
    }
    // 0.012 PPM stays below 0.0125 PPM; 0.013 PPM later reaches 0.00625 PPM.
    drift_comp = 10.012e-6;
    write_stats();
    EXPECT_EQ(read_file(drift), "10.000\n");
    drift_comp = 10.013e-6;
    // The distance is taken from the last frequency written, not from the last one seen: 10.013 is
    // 0.013 PPM from 10.000 and passes 0.00625, though it is only 0.001 from the value of the call
    // before.
    write_stats();
    EXPECT_EQ(read_file(drift), "10.013\n");
    // The write starts the halving anew from the full threshold.
    EXPECT_DOUBLE_EQ(wander_resid, wander_threshold);
    EXPECT_DOUBLE_EQ(prev_drift_comp, 10.013e-6);
}

TEST_F(UtilTest, DriftFileIsNotWorldWritable) {
    const mode_t old = umask(0);
    const std::string drift = path("drift");
    stats_config(STATS_DRIFTFILE, drift.c_str());
    drift_comp = -1e-6;
    write_stats();
    umask(old);
    EXPECT_EQ(read_file(drift), "-1.000\n");
    EXPECT_FALSE(world_writable(drift));
}

TEST_F(UtilTest, FailedDriftWriteKeepsTheOldFileAndRetriesNextHour) {
    const std::string drift = path("drift");
    write_file(drift, "3.000\n");
    stats_config(STATS_DRIFTFILE, drift.c_str());
    drift_comp = 4e-6;
    // A directory in the place of the temporary file makes opening it for writing fail, even when
    // the test runs as root.
    fs::create_directory(drift + ".TEMP"); // the temporary file cannot be made
    {
        LogCapture log;
        write_stats();
        EXPECT_TRUE(log.contains("frequency file " + drift + ".TEMP: "));
    }
    EXPECT_EQ(read_file(drift), "3.000\n");
    // The failed write must not set the threshold: it stays at zero instead of 1e-7, and the next
    // call writes although the frequency is the same.
    EXPECT_EQ(wander_resid, 0.0);

    fs::remove(drift + ".TEMP");
    write_stats(); // same frequency, still written
    EXPECT_EQ(read_file(drift), "4.000\n");
}

TEST_F(UtilTest, TemporaryNameAsSymlinkIsNotFollowed) {
    const std::string drift = path("drift");
    const std::string victim = path("victim");
    write_file(victim, "keep\n");
    // A write that went through this link would replace the text of the victim by the frequency.
    fs::create_symlink(victim, drift + ".TEMP");
    stats_config(STATS_DRIFTFILE, drift.c_str());
    drift_comp = 2e-6;
    LogCapture log;
    write_stats();
    EXPECT_TRUE(log.contains("frequency file " + drift + ".TEMP: "));
    EXPECT_EQ(read_file(victim), "keep\n");
    // Without a temporary file there is no rename either, so the drift file does not come into
    // being.
    EXPECT_FALSE(fs::exists(drift));
}

TEST_F(UtilTest, FailedRenameIsLoggedAndLeavesNoTemporaryFile) {
    const std::string drift = path("drift");
    // Configured while the name is still free, so that the directory made next is met only by the
    // rename in write_stats.
    stats_config(STATS_DRIFTFILE, drift.c_str());
    fs::create_directory(drift);
    write_file(drift + "/keep", "x"); // a non-empty directory cannot be replaced
    drift_comp = 1e-6;
    LogCapture log;
    write_stats();
    EXPECT_TRUE(
        log.contains("Unable to rename temp drift file " + drift + ".TEMP to " + drift + ", "));
    EXPECT_FALSE(fs::exists(drift + ".TEMP"));
    EXPECT_EQ(wander_resid, 0.0);
}

TEST_F(UtilTest, WriteStatsWithoutDriftFileWritesOnlyTheSysLine) {
    enable(sysstats, "sysstats");
    write_stats();
    // Three fields for the time and the interval plus ten counters. The line is written even
    // though no drift file is set.
    EXPECT_EQ(fields(written("sysstats")).size(), 13u);
    EXPECT_EQ(wander_resid, 0.0);
}

// ---- stats_config: directory, pid file, other codes ---------------------------------

TEST_F(UtilTest, StatisticsDirectoryGetsItsSlashAndMovesTheGenerations) {
    const std::string other = root_ + "/other";
    fs::create_directory(other);
    stats_config(STATS_STATSDIR, other.c_str());
    // File names are appended to statsdir directly; without the added slash "other" and
    // "loopstats" would run together.
    EXPECT_EQ(std::string(statsdir), other + "/");
    // Generations registered earlier have to follow, not just those configured after the change.
    EXPECT_STREQ(loopstats.dir, (other + "/").c_str());
    EXPECT_STREQ(timingstats.dir, (other + "/").c_str());

    stats_config(STATS_STATSDIR, (root_ + "/").c_str()); // already ends in "/"
    EXPECT_EQ(std::string(statsdir), root_ + "/");
}

TEST_F(UtilTest, TooLongStatisticsDirectoryIsRefused) {
    // A copy, because statsdir itself changes with the calls below.
    const std::string before = statsdir;
    // The longest name accepted: 254 characters and the added slash make 255.
    const std::string longest(254, 'd');
    stats_config(STATS_STATSDIR, longest.c_str());
    EXPECT_EQ(std::string(statsdir), longest + "/");

    stats_config(STATS_STATSDIR, before.c_str());
    // 255 is the first length that is refused. The directory in force stays whole, with no
    // shortened name taken over.
    for (size_t len : {255u, 300u}) {
        LogCapture log;
        stats_config(STATS_STATSDIR, std::string(len, 'd').c_str());
        EXPECT_TRUE(log.contains("statsdir too long (>254, sigh)"));
        EXPECT_EQ(std::string(statsdir), before);
    }
}

TEST_F(UtilTest, PidFileHoldsTheProcessIdWithoutNewline) {
    const std::string pidfile = path("quord.pid");
    // Longer than the process id to be written, so a file that was not truncated would keep a tail
    // of these digits.
    write_file(pidfile, "123456789012\n");
    const mode_t old = umask(0);
    stats_config(STATS_PIDFILE, pidfile.c_str());
    umask(old);
    EXPECT_EQ(read_file(pidfile), std::to_string(getpid()));
    EXPECT_FALSE(world_writable(pidfile));

    LogCapture log;
    const std::string bad = path("none/quord.pid");
    stats_config(STATS_PIDFILE, bad.c_str());
    EXPECT_TRUE(log.contains("pid file " + bad + ": "));
}

TEST_F(UtilTest, UnknownCodesAreIgnored) {
    const std::string dir = statsdir;
    LogCapture log;
    // The argument is a plausible path, so a code wrongly taken for a known one would leave its
    // mark in one of the settings checked below.
    for (int code : {0, 5, 99, -1})
        stats_config(code, "/tmp/x");
    EXPECT_EQ(std::string(statsdir), dir);
    EXPECT_EQ(stats_drift_file, nullptr);
    EXPECT_EQ(leapseconds_file, nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST_F(UtilTest, InitRegistersTheEightGenerationsAndTheStepHook) {
    const char* names[] = {"peerstats", "loopstats",  "clockstats",  "rawstats",
                           "sysstats",  "protostats", "cryptostats", "timingstats"};
    filegen* gens[] = {&peerstats, &loopstats,  &clockstats,  &rawstats,
                       &sysstats,  &protostats, &cryptostats, &timingstats};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(filegen_get(names[i]), gens[i]) << names[i];
        EXPECT_STREQ(gens[i]->fname, names[i]);
    }
    EXPECT_EQ(step_callback, &quord_time_stepped);
    // SetUp has moved the directory to the test's own; a second call brings back the default and
    // carries the generations along.
    init_util();
    EXPECT_STREQ(statsdir, "/var/NTP/");
    EXPECT_STREQ(peerstats.dir, "/var/NTP/");
    uninit_util();
    EXPECT_EQ(filegen_get("peerstats"), nullptr);
}

// ---- leap-second file ---------------------------------------------------------------

TEST_F(UtilTest, LeapFileIsLoadedAndChecked) {
    // Before a leap-second file is configured the answer is the largest 32-bit integer, so no
    // expiry seems near.
    EXPECT_EQ(check_leap_file(), 2147483647);
    const std::string leapfile = path("leap-seconds");
    write_file(leapfile, LEAP_FILE);
    set_time(JAN01_2026, 0);
    stats_config(STATS_LEAPFILE, leapfile.c_str());
    ASSERT_NE(leapseconds_file, nullptr);
    EXPECT_STREQ(leapseconds_file, leapfile.c_str());
    leap_signature sig{};
    leapsec_getsig(&sig);
    // The offset comes from the last row of the table.
    EXPECT_EQ(sig.taiof, 35);
    EXPECT_EQ(sig.expire, LEAP_EXPIRES);
    // The status kept at loading is what later checks compare with to notice a change.
    EXPECT_NE(leapseconds_file_sb1.st_mtim.tv_sec, 0);

    EXPECT_EQ(check_leap_file(), 178); // 2026-01-01 to 2026-06-28
    set_time(JAN01_2026 + 200 * 86400, 0);
    // 200 days are past the 178 that were left. The result stops at 0, since -1 stands for a check
    // that failed.
    EXPECT_EQ(check_leap_file(), 0); // expired
}

TEST_F(UtilTest, ChangedLeapFileIsReloadedAndABadOneKeepsTheTable) {
    const std::string leapfile = path("leap-seconds");
    write_file(leapfile, LEAP_FILE);
    set_time(JAN01_2026, 0);
    stats_config(STATS_LEAPFILE, leapfile.c_str());

    // The rows run backwards in time, with 35 before 34, which makes this a format error although
    // each line is well formed.
    rewrite_file(leapfile, "#@\t3991593600\n3550089600\t35\n3439756800\t34\n", 1000000);
    {
        LogCapture log;
        EXPECT_EQ(check_leap_file(), -1);
        EXPECT_TRUE(log.contains("format error leapseconds file " + leapfile));
    }
    leap_signature sig{};
    leapsec_getsig(&sig);
    // The broken list also ends in 34, so 35 shows that the old table was kept whole.
    EXPECT_EQ(sig.taiof, 35);
    {
        // The same bad file is not read again; the kept table answers.
        LogCapture log;
        // The status is remembered even when loading fails; otherwise each check would read and
        // report the same file again.
        EXPECT_EQ(check_leap_file(), 178);
        EXPECT_EQ(log.text(), "");
    }

    // A newer expiry in a good file is picked up at the next check.
    std::string newer = LEAP_FILE;
    newer.replace(newer.find("3991593600"), 10, "4007404800"); // 2026-12-28
    // The digest no longer fits the changed expiry, so everything from "#h" on is cut off.
    newer.erase(newer.find("#h"));
    rewrite_file(leapfile, newer, 2000000);
    // 4007404800 - 2208988800 = 1798416000; less 1767225600 this leaves 31190400 seconds, or 361
    // days.
    EXPECT_EQ(check_leap_file(), 361);

    fs::remove(leapfile);
    LogCapture log;
    EXPECT_EQ(check_leap_file(), -1);
    EXPECT_TRUE(log.contains("check_leap_file: fopen(" + leapfile + "): "));
}

// A leap-second file that is a directory, a device, too large, unreadable
// or cut by a read error never empties the table loaded before; each says
// so. (A directory opened as a stream reads as an empty file, which loaded
// as an empty table.)
TEST_F(UtilTest, LeapFileThatIsNoFileKeepsTheTableAndSaysSo) {
    const std::string leapfile = path("leap-seconds");
    write_file(leapfile, LEAP_FILE);
    set_time(JAN01_2026, 0);
    stats_config(STATS_LEAPFILE, leapfile.c_str());
    const std::string big = path("big");
    // It begins with a valid list and is over the limit of 1048576 by the length of that list, so
    // only its size speaks against it.
    write_file(big, LEAP_FILE + std::string(1 << 20, '#'));
    const std::string unreadable = path("unreadable");
    write_file(unreadable, LEAP_FILE);
    chmod(unreadable.c_str(), 0);
    struct Row {
        std::string name;
        const char* why; // null: the open error alone
    } const rows[] = {
        {root_, "not a regular file but a directory, refused"},
        {"/dev/zero", "not a regular file but a character device, refused"},
        {big, "larger than 1048576, refused"},
        {unreadable, nullptr},
    };
    // The rows share the table loaded above, so a row that emptied it would fail here at once.
    for (const Row& r : rows) {
        if (r.why == nullptr && geteuid() == 0) continue; // root reads it anyway
        LogCapture log;
        stats_config(STATS_LEAPFILE, r.name.c_str());
        if (r.why != nullptr) {
            EXPECT_TRUE(log.contains(r.why)) << log.text();
        }
        EXPECT_TRUE(log.contains("leapseconds file " + r.name + ": ")) << log.text();
        EXPECT_TRUE(log.contains("leapseconds file " + r.name +
                                 " not loaded, the leap-second table stays as it was"))
            << log.text();
        leap_signature sig{};
        leapsec_getsig(&sig);
        EXPECT_EQ(sig.taiof, 35) << r.name;
        EXPECT_EQ(sig.expire, LEAP_EXPIRES) << r.name;
    }
}

// An unchanged file is not read again: a newer table from another source
// (here a fixed entry) stays in force.
TEST_F(UtilTest, UnchangedLeapFileIsNotReloaded) {
    const std::string leapfile = path("leap-seconds");
    write_file(leapfile, LEAP_FILE);
    set_time(JAN01_2026, 0);
    stats_config(STATS_LEAPFILE, leapfile.c_str());
    EXPECT_EQ(check_leap_file(), 178);
    const time_t pivot = JAN01_2026;
    // The entry expires later than the file does, which tells the two apart: 361 days while it is
    // in force, 178 if the file had been read again.
    ASSERT_EQ(leapsec_add_fix(36, 3976214400U, 4007404800U, &pivot), 1); // 2026-01-01, 2026-12-28
    EXPECT_EQ(check_leap_file(), 361);
    leap_signature sig{};
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 36);
}

// A change of the status alone (a new file renamed into place with the old
// modification time, say) is also a change.
TEST_F(UtilTest, LeapFileWithNewStatusChangeTimeIsReloaded) {
    const std::string leapfile = path("leap-seconds");
    write_file(leapfile, LEAP_FILE);
    set_time(JAN01_2026, 0);
    stats_config(STATS_LEAPFILE, leapfile.c_str());
    const time_t pivot = JAN01_2026;
    ASSERT_EQ(leapsec_add_fix(36, 3976214400U, 4007404800U, &pivot), 1);
    EXPECT_EQ(check_leap_file(), 361); // unchanged: the fixed entry stays
    // No call sets a file's status change time to a chosen value, so the remembered one is moved
    // back by a second instead.
    leapseconds_file_sb1.st_ctim.tv_sec -= 1;
    // Reading again puts the table of the file in place of the fixed entry, so the answer falls
    // from 361 to 178.
    EXPECT_EQ(check_leap_file(), 178); // read again
    leap_signature sig{};
    leapsec_getsig(&sig);
    EXPECT_EQ(sig.taiof, 35);
    // The remembered status has caught up with the one just taken, so the next check sees no
    // change.
    EXPECT_EQ(leapseconds_file_sb1.st_ctim.tv_sec, leapseconds_file_sb2.st_ctim.tv_sec);
}

TEST_F(UtilTest, UnreadableOrBadLeapFileIsLogged) {
    const std::string missing = path("missing");
    {
        LogCapture log;
        stats_config(STATS_LEAPFILE, missing.c_str());
        EXPECT_TRUE(log.contains("leapseconds file " + missing + ": "));
    }
    const std::string bad = path("bad");
    write_file(bad, "3439756800 x\n");
    LogCapture log;
    stats_config(STATS_LEAPFILE, bad.c_str());
    EXPECT_TRUE(log.contains("format error leapseconds file " + bad));
    // The name is kept even though its content was refused.
    EXPECT_STREQ(leapseconds_file, bad.c_str());
}

TEST(Fstostr, DateTextAndItsRing) {
    // The text ends with the minutes, so the one second past midnight is dropped.
    EXPECT_STREQ(fstostr(3913056001U), "202401010000");
    // 3600 + 120 seconds after midnight is 01:02, the last four digits.
    EXPECT_STREQ(fstostr(LEAP_EXPIRES + 3600 + 120), "202606280102");
}

// ---- keys ---------------------------------------------------------------------------

TEST_F(UtilTest, KeysAreReadAndReread) {
    init_auth();
    const std::string keys = path("keys");
    write_file(keys, "1 MD5 first\n");
    getauthkeys(keys.c_str());
    EXPECT_STREQ(key_file_name, keys.c_str());
    EXPECT_NE(auth_findkey(1), nullptr);

    write_file(keys, "2 MD5 second\n");
    rereadkeys();
    EXPECT_NE(auth_findkey(2), nullptr);
    // Rereading replaces the table and does not add to it: a key taken out of the file is no
    // longer valid.
    EXPECT_EQ(auth_findkey(1), nullptr);

    getauthkeys(""); // empty: nothing
    EXPECT_STREQ(key_file_name, keys.c_str());
}

TEST_F(UtilTest, RereadOfAVanishedKeyFileKeepsTheKeys) {
    init_auth();
    const std::string keys = path("keys");
    write_file(keys, "1 MD5 first\n");
    getauthkeys(keys.c_str());
    ASSERT_NE(auth_findkey(1), nullptr);
    fs::remove(keys);
    LogCapture log;
    rereadkeys();
    EXPECT_TRUE(log.contains(keys));
    // The old keys go only when a new file can be read; otherwise a file missing for a moment
    // would end all authentication.
    EXPECT_NE(auth_findkey(1), nullptr);
}

TEST_F(UtilTest, RereadWithoutKeyFileDoesNothing) {
    init_auth();
    // No name has been remembered, so there is nothing to open.
    rereadkeys();
    EXPECT_EQ(key_file_name, nullptr);
}

// ---- clock steps --------------------------------------------------------------------

TEST_F(UtilTest, StepEmptiesTheMruListAndKeepsItsReasons) {
    // Two separate reasons keep the monitor on. A step has to empty the list and still leave both
    // set, or a later stop for one reason would act on the wrong state.
    mon_start(MON_BY_CONFIG);
    mon_start(MON_BY_RESTRICT);
    interface ep {};
    recvbuf rb{};
    rb.dstadr = &ep;
    rb.recv_length = 48;
    // 0x23 is 00 100 011 in binary: leap 0, version 4, mode 3, which is a client request. 48 bytes
    // is the length of an NTP header without extensions.
    rb.recv_buffer[0] = 0x23;
    for (const char* a : {"192.0.2.1", "192.0.2.2"}) {
        // Two different sources give two entries; the same address twice would be counted in one.
        rb.recv_srcadr = addr4(a);
        rb.recv_time = lfp{3913056000U, 0};
        ntp_monitor(&rb, 0);
    }
    ASSERT_EQ(mru_entries, 2u);
    quord_time_stepped();
    EXPECT_EQ(mru_entries, 0u);
    // The list is a ring around its head, so a head that points to itself means empty.
    EXPECT_EQ(mon_mru_list.mru_older, &mon_mru_list);
    EXPECT_EQ(mon_enabled, MON_BY_CONFIG | MON_BY_RESTRICT);

    // With both reasons gone the monitor is off, and the restart within the step must not switch
    // it on again.
    mon_stop(MON_BY_CONFIG | MON_BY_RESTRICT);
    quord_time_stepped(); // monitor off: stays off
    EXPECT_EQ(mon_enabled, MON_OFF);
}

} // namespace
