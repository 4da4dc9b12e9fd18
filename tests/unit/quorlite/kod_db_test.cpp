// The Kiss-o'-Death database: loading, recording, searching and the file.
#include "kod_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "../libquor/log_capture.h"
#include "quor/globals.h"
#include "temp_dir.h"

namespace {

// Fixture for tests that share one process-wide database. Each test gets its own temporary folder,
// and path_ names a file there that does not exist until a test writes it or loading creates it.
class KodDb : public ::testing::Test {
  protected:
    // The entries are held in the global kod_db, so a reset on both sides keeps what one test
    // records from showing up in the next one, or in another suite of the same program.
    void SetUp() override { init_kod_db(); }
    void TearDown() override { init_kod_db(); }
    void write(const std::string& text) const { testfs::write_file(path_, text); }
    std::string read() const { return testfs::read_file(path_); }
    static std::string now_hex() {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%16.16llx", static_cast<unsigned long long>(time(nullptr)));
        return buf;
    }

    // Must stay declared before dir_ and path_: members are built in declaration order and both
    // initialisers depend on this one. TearDown runs before the members are destroyed, so the
    // database is reset while the folder still exists.
    testfs::temp_dir tmp_{"quorlite-kod"};
    const std::string dir_ = tmp_.path();
    const std::string path_ = dir_ + "/kod";
};

// Loading is also a save: with the second argument false, the file is written again as soon as it
// has been read. That is why the test compares both the entries in memory and the text on disk.
TEST_F(KodDb, LoadsEntriesAndRewritesThem) {
    write("0000000063a1b2c3 DENY 192.0.2.7\n\n0000000063a1b2c4 RSTR 2001:db8::1\n");
    kod_init_kod_db(path_.c_str(), false);
    ASSERT_EQ(kod_db.size(), 2u);
    EXPECT_STREQ(kod_db[0].hostname, "192.0.2.7");
    EXPECT_STREQ(kod_db[0].type, "DENY");
    EXPECT_EQ(kod_db[0].timestamp, 0x63a1b2c3);
    EXPECT_STREQ(kod_db[1].hostname, "2001:db8::1");
    // Written back at once, empty line gone.
    EXPECT_EQ(read(), "0000000063a1b2c3 DENY 192.0.2.7\n0000000063a1b2c4 RSTR 2001:db8::1\n");
    std::vector<kod_entry> found;
    // The result is the number of matching entries, and the vector receives copies of them. A null
    // pointer is accepted when the count is enough, as in the last check.
    EXPECT_EQ(search_entry("192.0.2.7", &found), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0].type, "DENY");
    EXPECT_EQ(search_entry("192.0.2.8", nullptr), 0);
}

// The value is 2 * 2^32 + 1 = 8589934593. If the time went through 32 bits anywhere, 1 would be
// left, so both the loaded number and the rewritten text are checked.
TEST_F(KodDb, TimesStay64Bit) {
    write("0000000200000001 DENY 192.0.2.7\n");
    kod_init_kod_db(path_.c_str(), false);
    ASSERT_EQ(kod_db.size(), 1u);
    EXPECT_EQ(kod_db[0].timestamp, 0x200000001LL);
    EXPECT_EQ(read(), "0000000200000001 DENY 192.0.2.7\n");
}

// A load can fail in two ways. A line of the wrong shape (number of spaces, length) drops all
// entries; a line of the right shape whose fields do not scan ends the load but keeps what came
// before. In both cases the user's file must stay untouched, at once and at exit.
TEST_F(KodDb, MalformedFilesAreNeitherUsedNorSaved) {
    struct Row {
        const char* text;
        size_t entries_kept;
        const char* message;
    };
    const std::string long_host(255, 'h');
    const std::string long_line = "0000000063a1b2c3 DENY " + std::string(300, 'h') + "\n";
    // The two texts sit on either side of the host limit: 254 characters load, 255 are a syntax
    // error. The time, the code and their two spaces add 22 characters in front.
    const std::string host_254 = "0000000063a1b2c3 DENY " + std::string(254, 'h') + "\n";
    const std::string host_255 = "0000000063a1b2c3 DENY " + long_host + "\n";
    // The scan failures below all have the two spaces a good line has, so they pass the shape
    // check first. They then fail on a time that is not hexadecimal, an empty code between two
    // spaces, a code of five letters and a time of seventeen digits.
    const Row rows[] = {
        // A host text with a space: three spaces, the whole database empty.
        {"0000000063a1b2c3 DENY 192.0.2.7\n0000000063a1b2c3 DENY host name\n", 0, "Syntax error"},
        {"0000000063a1b2c3 DENY\n", 0, "Syntax error"},
        {long_line.c_str(), 0, "Syntax error"},
        // Fields that do not scan: the entries before them stay in use.
        {"0000000063a1b2c3 DENY 192.0.2.7\nzzzz DENY 192.0.2.8\n", 1, "An error occured"},
        {"0000000063a1b2c3 DENY 192.0.2.7\n0000000063a1b2c3  192.0.2.8\n", 1, "An error occured"},
        {"0000000063a1b2c3 DENYX 192.0.2.7\n", 0, "An error occured"},
        {"00000000063a1b2c3 DENY 192.0.2.7\n", 0, "An error occured"},
        {host_255.c_str(), 0, "Syntax error"},
    };
    for (const Row& r : rows) {
        // The failed load of the previous row must not decide this one, so each row starts from a
        // reset database.
        init_kod_db();
        const std::string text(r.text);
        write(text);
        LogCapture log;
        kod_init_kod_db(path_.c_str(), false);
        EXPECT_EQ(kod_db.size(), r.entries_kept) << r.text;
        if (r.message != nullptr) {
            EXPECT_TRUE(log.contains(r.message)) << r.text << log.text();
        }
        EXPECT_EQ(read(), text) << "never rewritten: " << r.text;
        // A new entry gives the exit handler something to save. If the failed load had not turned
        // saving off, the file would now hold this one entry in place of the user's text.
        add_entry("198.51.100.9", "DENY");
        atexit_write_kod_db();
        EXPECT_EQ(read(), text) << "not saved at exit: " << r.text;
    }
    init_kod_db();
    write(host_254);
    kod_init_kod_db(path_.c_str(), false);
    EXPECT_EQ(kod_db.size(), 1u) << "a host of 254 characters is the longest";
}

// A last line without its newline is dropped, not reported as an error, so saving stays on and the
// rewrite removes the partial line from the file too.
TEST_F(KodDb, UnterminatedLastLineIsNotRead) {
    write("0000000063a1b2c3 DENY 192.0.2.7\n0000000063a1b2c3 DENY 192.0.2.8");
    kod_init_kod_db(path_.c_str(), false);
    ASSERT_EQ(kod_db.size(), 1u);
    EXPECT_EQ(read(), "0000000063a1b2c3 DENY 192.0.2.7\n");
    init_kod_db();
    write(std::string(100000, '\0')); // a file without newlines is given up on
    kod_init_kod_db(path_.c_str(), false);
    EXPECT_TRUE(kod_db.empty());
}

TEST_F(KodDb, RecordingKeepsOrderAndFirstCode) {
    write("");
    kod_init_kod_db(path_.c_str(), false);
    add_entry("192.0.2.9", "DENY");
    add_entry("192.0.2.10", "RSTR");
    add_entry("10.0.0.1", "DENY");
    ASSERT_EQ(kod_db.size(), 3u);
    EXPECT_STREQ(kod_db[0].hostname, "10.0.0.1");
    EXPECT_STREQ(kod_db[1].hostname, "192.0.2.10");
    EXPECT_STREQ(kod_db[2].hostname, "192.0.2.9");
    // Times are whole seconds, so two calls in a row could give the same one. Setting an old time
    // by hand makes the refresh visible without a wait.
    kod_db[2].timestamp = 5;
    add_entry("192.0.2.9", "RSTR"); // refreshes the time, the code stays
    ASSERT_EQ(kod_db.size(), 3u);
    EXPECT_STREQ(kod_db[2].type, "DENY");
    EXPECT_GT(kod_db[2].timestamp, 5);
    delete_entry("192.0.2.9", "RSTR"); // code differs: nothing
    EXPECT_EQ(kod_db.size(), 3u);
    delete_entry("192.0.2.9", "DENY");
    EXPECT_EQ(kod_db.size(), 2u);
    // The code is cut at four octets.
    add_entry("203.0.113.1", "RSTRXX");
    // The host starts with '2' and sorts after the remaining entries, so the new one is at the
    // back.
    EXPECT_STREQ(kod_db.back().type, "RSTR");
}

// Loading does not sort, while recording relies on the order to find its place. A file out of
// order can therefore end up with the same host twice.
TEST_F(KodDb, UnsortedFileLoadsAsItIs) {
    write("0000000063a1b2c3 DENY 192.0.2.9\n0000000063a1b2c3 DENY 10.0.0.1\n");
    kod_init_kod_db(path_.c_str(), false);
    ASSERT_EQ(kod_db.size(), 2u);
    EXPECT_STREQ(kod_db[0].hostname, "192.0.2.9");
    add_entry("10.0.0.1", "RSTR"); // found first is 192.0.2.9, not less: inserted before it
    EXPECT_EQ(search_entry("10.0.0.1", nullptr), 2);
}

// Neither folder a nor folder b exists beforehand. Loading makes them along with an empty file,
// and the later save must leave that one file alone in its folder.
TEST_F(KodDb, SavedAtExitAndCreatedWhenMissing) {
    const std::string nested = dir_ + "/a/b/kod";
    kod_init_kod_db(nested.c_str(), false);
    struct stat st {};
    ASSERT_EQ(stat(nested.c_str(), &st), 0) << "created with its folders";
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    add_entry("192.0.2.7", "DENY");
    atexit_write_kod_db();
    std::ifstream in(nested);
    std::string line;
    std::getline(in, line);
    // The first sixteen characters are the time of recording, which differs from run to run, so
    // the comparison starts at the space after them.
    EXPECT_EQ(line.substr(16), " DENY 192.0.2.7");
    // No temporary file left behind.
    EXPECT_EQ(std::system(("test $(ls '" + dir_ + "/a/b' | wc -l) -eq 1").c_str()), 0);
}

// With the second argument true the file is loaded for searching, but neither loading nor the exit
// handler writes it back.
TEST_F(KodDb, ReadOnlyAndUnopenableFiles) {
    write("0000000063a1b2c3 DENY 192.0.2.7\n");
    kod_init_kod_db(path_.c_str(), true);
    EXPECT_EQ(kod_db.size(), 1u);
    add_entry("192.0.2.8", "DENY");
    atexit_write_kod_db();
    EXPECT_EQ(read(), "0000000063a1b2c3 DENY 192.0.2.7\n");

    // A folder or a FIFO where the file belongs: refused at once.
    const std::string fifo = dir_ + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
    // here, so a plain open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& bad : {dir_, fifo}) {
        init_kod_db();
        LogCapture log;
        kod_init_kod_db(bad.c_str(), false);
        EXPECT_TRUE(log.contains("kod_init_kod_db(): Cannot open KoD db file " + bad)) << bad;
        EXPECT_TRUE(kod_db.empty());
    }
}

// The null device reads as empty and swallows what is written. It must be neither reported as a
// strange file nor replaced by a regular one.
TEST_F(KodDb, DevNullIsQuietAndWrittenInPlace) {
    LogCapture log;
    kod_init_kod_db("/dev/null", false);
    add_entry("192.0.2.7", "DENY");
    EXPECT_EQ(write_kod_db(), 1);
    EXPECT_EQ(log.text(), "");
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    // Saving through a temporary file and a rename would put a regular file at this path when the
    // test has the rights for it. The character device must still be there.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

} // namespace
