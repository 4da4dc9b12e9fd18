/*
 * Covers the file helpers in two groups: pure name handling, which needs no files, and calls that
 * act on a real directory made and deleted around each test. The tests that pick unique names pass
 * a writable template and then read the chosen name back out of it. Failures are expected as
 * result codes, and several tests also check that the output pointer stays null. Tests that change
 * the working directory or the umask put it back, because both belong to the whole process.
 */
#include "isc/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "isc/random.h"

namespace {

class File : public testing::Test {
  protected:
    void SetUp() override {
        char real[4096];
        // Symbolic links are resolved first because AbsolutePath compares base with a path built
        // from getcwd, which reports the resolved directory.
        ASSERT_NE(realpath(testing::TempDir().c_str(), real), nullptr);
        base = std::string(real) + "/isc_file_" + std::to_string(getpid());
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + base + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return base + "/" + name; }
    // A failed assertion leaves only this helper, not the test that called it, so the test goes on
    // without the file.
    void touch(const char* name) const {
        FILE* f = fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("data", f);
        fclose(f);
    }
    std::string base;
    int context = 0;
    isc_mem_t* mctx = reinterpret_cast<isc_mem_t*>(&context);
};

TEST(FileNames, TemplateAndProgname) {
    struct Row {
        const char* path;
        const char* templet;
        size_t size;
        isc_result_t result;
        const char* want;
    };
    // The directory of the path is joined to the last component of the template, so a/b/ is
    // dropped in the second row. "/var/log/" has 9 characters and "tmp-XX" 6, which with the null
    // makes 16: a size of 16 fits and 15 does not.
    const Row rows[] = {
        {"/var/log/x.log", "tmp-XX", 64, ISC_R_SUCCESS, "/var/log/tmp-XX"},
        {"x.log", "a/b/tmp-XX", 64, ISC_R_SUCCESS, "tmp-XX"},
        {"/var/log/x.log", "tmp-XX", 16, ISC_R_SUCCESS, "/var/log/tmp-XX"},
        {"/var/log/x.log", "tmp-XX", 15, ISC_R_NOSPACE, nullptr},
        {"x", "tmp", 3, ISC_R_NOSPACE, nullptr},
    };
    for (const Row& r : rows) {
        char buf[64] = "";
        EXPECT_EQ(isc_file_template(r.path, r.templet, buf, r.size), r.result) << r.path;
        if (r.want != nullptr) {
            EXPECT_STREQ(buf, r.want);
        }
    }
    char buf[32];
    EXPECT_EQ(isc_file_mktemplate("/a/b", buf, sizeof(buf)), ISC_R_SUCCESS);
    EXPECT_STREQ(buf, "/a/tmp-XXXXXXXXXX");
    // Five characters and the null need exactly 6 octets, so the size of 5 further down is
    // refused.
    EXPECT_EQ(isc_file_progname("/usr/sbin/quord", buf, 6), ISC_R_SUCCESS);
    EXPECT_STREQ(buf, "quord");
    EXPECT_EQ(isc_file_progname("/usr/sbin/quord", buf, 5), ISC_R_NOSPACE);
}

TEST(FileNames, Predicates) {
    struct Row {
        const char* name;
        bool absolute, current, idempotent;
        const char* base;
    };
    // Idempotent means that changing to the directory twice ends in the same place as once. That
    // holds for an absolute path and for ".", but not for "x" or "..", which are taken from
    // wherever the first change led.
    const Row rows[] = {
        {"/etc/x", true, false, true, "x"}, {".", false, true, true, "."},
        {"./x", false, false, false, "x"},  {"x", false, false, false, "x"},
        {"dir/", false, false, false, ""},  {"..", false, false, false, ".."},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(isc_file_isabsolute(r.name), r.absolute) << r.name;
        EXPECT_EQ(isc_file_iscurrentdir(r.name), r.current) << r.name;
        EXPECT_EQ(isc_file_ischdiridempotent(r.name), r.idempotent) << r.name;
        EXPECT_STREQ(isc_file_basename(r.name), r.base) << r.name;
    }
}

TEST_F(File, SplitPath) {
    struct Row {
        const char* path;
        isc_result_t result;
        const char* dir;
        const char* name;
    };
    // A path that ends in a slash has no file name and is refused. A bare name gets "." as its
    // directory, and "/name" keeps "/" instead of an empty string.
    const Row rows[] = {
        {"name", ISC_R_SUCCESS, ".", "name"},         {"/name", ISC_R_SUCCESS, "/", "name"},
        {"/a/b/name", ISC_R_SUCCESS, "/a/b", "name"}, {"a/", ISC_R_INVALIDFILE, nullptr, nullptr},
        {"/", ISC_R_INVALIDFILE, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        char* dir = nullptr;
        const char* name = nullptr;
        EXPECT_EQ(isc_file_splitpath(mctx, r.path, &dir, &name), r.result) << r.path;
        if (r.result == ISC_R_SUCCESS) {
            EXPECT_STREQ(dir, r.dir);
            EXPECT_STREQ(name, r.name);
        } else {
            EXPECT_EQ(dir, nullptr);
        }
        // The caller owns the directory string. After a failure it is null, which free accepts.
        free(dir);
    }
}

TEST_F(File, AttributesAndRemoval) {
    touch("f");
    std::string f = path("f");
    EXPECT_TRUE(isc_file_exists(f.c_str()));
    EXPECT_EQ(isc_file_isplainfile(f.c_str()), ISC_R_SUCCESS);
    EXPECT_EQ(isc_file_isplainfile(base.c_str()), ISC_R_INVALIDFILE);
    EXPECT_EQ(isc_file_isplainfile(path("missing").c_str()), ISC_R_FILENOTFOUND);
    // The quarter second does not survive the round trip: the time read back has the same seconds
    // and zero nanoseconds.
    isc_time_t t{1000000000, 250000000};
    EXPECT_EQ(isc_file_settime(f.c_str(), &t), ISC_R_SUCCESS);
    isc_time_t got{};
    EXPECT_EQ(isc_file_getmodtime(f.c_str(), &got), ISC_R_SUCCESS);
    EXPECT_EQ(got.seconds, 1000000000u);
    EXPECT_EQ(got.nanoseconds, 0u);
    EXPECT_EQ(isc_file_getmodtime(path("missing").c_str(), &got), ISC_R_FILENOTFOUND);
    EXPECT_EQ(isc_file_settime(path("missing").c_str(), &t), ISC_R_FILENOTFOUND);
    // The file held the four octets of "data", so a size of 2 shows that it was really cut.
    EXPECT_EQ(isc_file_truncate(f.c_str(), 2), ISC_R_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(isc_file_rename(f.c_str(), path("g").c_str()), ISC_R_SUCCESS);
    // The same call again: f was moved away by the first, so the source is now missing.
    EXPECT_EQ(isc_file_rename(f.c_str(), path("g").c_str()), ISC_R_FILENOTFOUND);
    EXPECT_EQ(isc_file_remove(path("g").c_str()), ISC_R_SUCCESS);
    EXPECT_EQ(isc_file_remove(path("g").c_str()), ISC_R_FILENOTFOUND);
    EXPECT_FALSE(isc_file_exists(path("g").c_str()));
    EXPECT_EQ(isc_file_truncate(path("g").c_str(), 0), ISC_R_FILENOTFOUND);
}

TEST_F(File, AbsolutePath) {
    char old[1024];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    char buf[8];
    EXPECT_EQ(isc_file_absolutepath("etc", buf, sizeof(buf)), ISC_R_SUCCESS);
    EXPECT_STREQ(buf, "/etc"); // the root's slash is not doubled
    // "/etc" needs 5 octets of the 8, but "/abcdefg" has 8 characters and would need a ninth for
    // the null.
    EXPECT_EQ(isc_file_absolutepath("abcdefg", buf, sizeof(buf)), ISC_R_NOSPACE);
    ASSERT_EQ(chdir(base.c_str()), 0);
    char big[2048];
    EXPECT_EQ(isc_file_absolutepath("x", big, sizeof(big)), ISC_R_SUCCESS);
    EXPECT_EQ(std::string(big), base + "/x");
    EXPECT_EQ(isc_file_absolutepath("x", buf, 2), ISC_R_NOSPACE); // getcwd itself too small
    EXPECT_EQ(isc_file_absolutepath("x", buf, 0), ISC_R_NOSPACE); // no room at all
    // Leaves base before TearDown deletes it, so that later tests do not run in a removed
    // directory.
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(File, OpenUniqueReplacesTrailingX) {
    std::string templet = path("u-XXXXXX");
    FILE* f = nullptr;
    // The chosen name is written over the X's in the string's own storage, so the stat below can
    // use templet as the final name.
    ASSERT_EQ(isc_file_openuniqueprivate(templet.data(), &f), ISC_R_SUCCESS);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(templet.substr(templet.size() - 6), "XXXXXX");
    EXPECT_EQ(templet.substr(0, templet.size() - 6), path("u-"));
    EXPECT_EQ(fputs("x", f), 1);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(templet.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The same random start: the second file counts on from the first name.
TEST_F(File, OpenUniqueCountsOnWhenTheNameExists) {
    std::string a = path("c-XX"), b = path("c-XX");
    FILE *fa = nullptr, *fb = nullptr;
    isc_random_seed(7);
    ASSERT_EQ(isc_file_openunique(a.data(), &fa), ISC_R_SUCCESS);
    // Seeding again makes the second call start from the name the first one has just taken.
    isc_random_seed(7);
    ASSERT_EQ(isc_file_openunique(b.data(), &fb), ISC_R_SUCCESS);
    EXPECT_NE(a, b);
    // The last character is unchanged and the names differ, so it was the first replaced character
    // that moved on.
    EXPECT_EQ(a.substr(a.size() - 1), b.substr(b.size() - 1));
    fclose(fa);
    fclose(fb);
}

// A template whose name exists and has no X to vary, and an empty one, fail.
TEST_F(File, OpenUniqueFailures) {
    touch("fixed");
    std::string fixed = path("fixed");
    FILE* f = nullptr;
    EXPECT_EQ(isc_file_openunique(fixed.data(), &f), ISC_R_FAILURE);
    // An array rather than a literal, because the template parameter is writable.
    char empty[] = "";
    EXPECT_EQ(isc_file_openunique(empty, &f), ISC_R_FAILURE);
    std::string nodir = path("no/such/XX");
    // A missing parent is not a name collision, so its own error comes back instead of the general
    // failure.
    EXPECT_EQ(isc_file_openunique(nodir.data(), &f), ISC_R_FILENOTFOUND);
    EXPECT_EQ(f, nullptr);
}

// Unique files are never world-writable, whatever the umask.
TEST_F(File, OpenUniqueIsNeverWorldWritable) {
    // With a umask of 0 no permission bits are masked out, so the mode seen below is exactly the
    // one the call asked for. The old umask is restored before the assertion, which could
    // otherwise leave the test with it still cleared.
    mode_t old = umask(0);
    std::string templet = path("w-XXXX");
    FILE* f = nullptr;
    isc_result_t result = isc_file_openunique(templet.data(), &f);
    umask(old);
    ASSERT_EQ(result, ISC_R_SUCCESS);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(templet.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(File, RenameUnique) {
    touch("old");
    std::string templet = path("r-XXXX");
    EXPECT_EQ(isc_file_renameunique(path("old").c_str(), templet.data()), ISC_R_SUCCESS);
    EXPECT_FALSE(isc_file_exists(path("old").c_str()));
    EXPECT_TRUE(isc_file_exists(templet.c_str()));
    std::string again = path("r2-XXXX");
    // The first rename used up the source, so a missing source is reported as such and not as a
    // name collision.
    EXPECT_EQ(isc_file_renameunique(path("old").c_str(), again.data()), ISC_R_FILENOTFOUND);
}

TEST_F(File, SafeCreate) {
    FILE* f = nullptr;
    ASSERT_EQ(isc_file_safecreate(path("s").c_str(), &f), ISC_R_SUCCESS);
    // Gives the file some content, so that the second create can be seen to empty it.
    fputs("hello", f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(path("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    f = nullptr;
    ASSERT_EQ(isc_file_safecreate(path("s").c_str(), &f), ISC_R_SUCCESS);
    fclose(f);
    ASSERT_EQ(stat(path("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0); // an existing regular file is truncated
    f = nullptr;
    // A directory exists under this name but is not a regular file, so it is refused and f stays
    // null.
    EXPECT_EQ(isc_file_safecreate(base.c_str(), &f), ISC_R_INVALIDFILE);
    EXPECT_EQ(isc_file_safecreate(path("no/such").c_str(), &f), ISC_R_FILENOTFOUND);
    EXPECT_EQ(f, nullptr);
}

} // namespace
