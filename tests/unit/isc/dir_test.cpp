/*
 * Runs the directory calls against a real directory that the fixture makes for each test and
 * deletes afterwards. The process id in its name keeps test processes running side by side apart.
 * Outcomes are checked as result codes, and where a call makes or lists something, also against
 * the file system itself.
 */
#include "isc/dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Dir : public testing::Test {
  protected:
    void SetUp() override {
        base = std::string(testing::TempDir()) + "/isc_dir_" + std::to_string(getpid());
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + base + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string base;
};

TEST_F(Dir, ReadListsEntriesAndResetStartsAgain) {
    for (const char* name : {"a", "bb"}) {
        FILE* f = fopen((base + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    isc_dir_t dir;
    isc_dir_init(&dir);
    ASSERT_EQ(isc_dir_open(&dir, base.c_str()), ISC_R_SUCCESS);
    EXPECT_EQ(std::string(dir.dirname), base + "/*");
    // The second pass finds the entries again only if the reset rewinds the open directory. Names
    // go into a set because the system promises no order for them.
    for (int pass = 0; pass < 2; pass++) {
        std::set<std::string> seen;
        isc_result_t result;
        while ((result = isc_dir_read(&dir)) == ISC_R_SUCCESS) {
            EXPECT_EQ(dir.entry.length, strlen(dir.entry.name));
            seen.insert(dir.entry.name);
        }
        EXPECT_EQ(result, ISC_R_NOMORE);
        EXPECT_EQ(seen, (std::set<std::string>{".", "..", "a", "bb"}));
        EXPECT_EQ(isc_dir_reset(&dir), ISC_R_SUCCESS);
    }
    isc_dir_close(&dir);
}

TEST_F(Dir, OpenFailuresAreResultCodes) {
    struct Row {
        std::string name;
        isc_result_t result;
    };
    // Opening appends the two characters of the pattern. 1022 + 2 = 1024 is too long, while 1021 +
    // 2 = 1023 still fits and fails only when the system rejects the name.
    const Row rows[] = {
        {base + "/missing", ISC_R_FILENOTFOUND},
        {"/dev/null", ISC_R_INVALIDFILE},
        {std::string(1022, 'x'), ISC_R_NOSPACE},
        {"/" + std::string(1020, 'x'), ISC_R_INVALIDFILE}, // fits the pattern, too long a name
    };
    for (const Row& r : rows) {
        isc_dir_t dir;
        isc_dir_init(&dir);
        EXPECT_EQ(isc_dir_open(&dir, r.name.c_str()), r.result) << r.name.size();
    }
}

TEST_F(Dir, ChdirAndChroot) {
    char old[1024];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    EXPECT_EQ(isc_dir_chdir(base.c_str()), ISC_R_SUCCESS);
    // A relative name, looked up in base because the call before moved there.
    EXPECT_EQ(isc_dir_chdir("missing"), ISC_R_FILENOTFOUND);
    // The working directory belongs to the whole process, so it is put back for later tests.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(isc_dir_chroot("/"), ISC_R_NOTIMPLEMENTED);
    EXPECT_EQ(isc_dir_chroot(base.c_str()), ISC_R_NOTIMPLEMENTED);
}

TEST_F(Dir, CreateUniqueUsesPidThenCountsOn) {
    std::string pid = std::to_string(getpid());
    // The pid is padded with zeros to the width of the eight X's: 1234 gives d-00001234, and the
    // second name is then d-a0001234.
    std::string want = base + "/d-" + std::string(8 - pid.size(), '0') + pid;
    std::string templet = base + "/d-XXXXXXXX";
    std::string first = templet;
    ASSERT_EQ(isc_dir_createunique(first.data()), ISC_R_SUCCESS);
    EXPECT_EQ(first, want);
    std::string second = templet;
    ASSERT_EQ(isc_dir_createunique(second.data()), ISC_R_SUCCESS);
    // The first replaced character moves on: a digit becomes 'a'.
    EXPECT_EQ(second, base + "/d-a" + want.substr(want.size() - 7));
    struct stat st;
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Dir, CreateUniqueWithoutXAndExistingNameIsFileExists) {
    std::string name = base + "/fixed";
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    // Without an X there is no other name to try, so the collision itself is the result.
    EXPECT_EQ(isc_dir_createunique(name.data()), ISC_R_FILEEXISTS);
    std::string missing_parent = base + "/no/such/XX";
    EXPECT_EQ(isc_dir_createunique(missing_parent.data()), ISC_R_FILENOTFOUND);
}

} // namespace
