/*
 * Checks the helpers that open input and output files and refuse what is not a suitable regular
 * file. The fixture builds a fresh folder for each test, and the tables pair a name in it with the
 * errno and log text wanted. Input may come through a symbolic link but output may not, and a
 * refused output file must keep its content. A refusal is seen in three places: the return value,
 * errno and the captured log.
 */
#include "quor/safe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "temp_dir.h"

namespace {

// A folder with one of each kind of file in it.
class SafeFiles : public ::testing::Test {
  protected:
    // The regular file holds 5 octets, which the size limits below rely on. The dangling link's
    // target is never made, so a test can tell whether opening the link created it.
    void SetUp() override {
        write("regular", "12.5\n");
        ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink(path("regular").c_str(), path("link").c_str()), 0);
        ASSERT_EQ(symlink(path("missing-target").c_str(), path("dangling").c_str()), 0);
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path("socket").c_str());
        // Binding is what creates the socket file in the folder; the descriptor is kept in sock_
        // until TearDown.
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    }
    void TearDown() override { close(sock_); }
    std::string path(const char* name) const { return dir_ / name; }
    void write(const char* name, const std::string& text) const {
        testfs::write_file(path(name), text);
    }
    std::string read(const char* name) const { return testfs::read_file(path(name)); }

    testfs::temp_dir dir_{"quor-safe"};
    int sock_ = -1;
};

TEST_F(SafeFiles, InputMustBeARegularFileOfASaneSize) {
    struct Row {
        std::string name;
        // The limit is inclusive: 5 octets open with a limit of 5 and fail with EFBIG at 4.
        off_t limit;
        int want_errno;  // 0: opens
        const char* log; // expected in the log line, or null for none
    };
    const Row rows[] = {
        {path("regular"), 5, 0, nullptr},
        {path("link"), NO_SIZE_LIMIT, 0, nullptr}, // a link to a regular file is fine
        {path("regular"), 4, EFBIG, "5 octets, larger than 4, refused"},
        {path("dir"), NO_SIZE_LIMIT, EISDIR, "not a regular file but a directory, refused"},
        {path("fifo"), NO_SIZE_LIMIT, EINVAL, "not a regular file but a FIFO, refused"},
        {path("socket"), NO_SIZE_LIMIT, EINVAL, "not a regular file but a socket, refused"},
        {"/dev/zero", NO_SIZE_LIMIT, EINVAL, "not a regular file but a character device"},
        {"/dev/urandom", NO_SIZE_LIMIT, EINVAL, "not a regular file but a character device"},
        {path("missing"), NO_SIZE_LIMIT, ENOENT, nullptr},
        {path("dangling"), NO_SIZE_LIMIT, ENOENT, nullptr},
    };
    for (const Row& r : rows) {
        LogCapture log;
        // Cleared so that an errno left by an earlier row cannot satisfy this one.
        errno = 0;
        // Nothing has the FIFO open for writing, so a plain blocking open for reading would hang
        // the test here.
        FILE* fp = fopen_input_file(r.name.c_str(), r.limit, "test file");
        if (r.want_errno == 0) {
            ASSERT_NE(fp, nullptr) << r.name;
            char buf[8] = {};
            // The buffer has room for 8, so a count of 5 means that the whole file was read and
            // then its end was met.
            EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 5u) << r.name;
            std::fclose(fp);
        } else {
            EXPECT_EQ(fp, nullptr) << r.name;
            EXPECT_EQ(errno, r.want_errno) << r.name;
        }
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains("test file " + r.name + ": ")) << log.text();
            EXPECT_TRUE(log.contains(r.log)) << log.text();
        } else {
            // Success is silent, and so is a missing file, which is told to the caller through
            // errno alone.
            EXPECT_EQ(log.text(), "") << r.name;
        }
    }
}

TEST_F(SafeFiles, OutputNeverGoesThroughALinkOrIntoAnotherKindOfFile) {
    // Names are relative to the fixture's folder, and there is no success case: each row must be
    // refused.
    struct Row {
        const char* name;
        output_mode how;
        int want_errno;
        const char* log;
    };
    const Row rows[] = {
        {"link", output_mode::append, ELOOP, "a symbolic link, refused"},
        {"link", output_mode::truncate, ELOOP, "a symbolic link, refused"},
        {"dangling", output_mode::truncate, ELOOP, "a symbolic link, refused"},
        {"dir", output_mode::append, EISDIR, "not a regular file but a directory"},
        // No reader: the open must neither block nor succeed.
        {"fifo", output_mode::append, EINVAL, "not a regular file but a FIFO"},
        {"socket", output_mode::truncate, EINVAL, "not a regular file but a socket"},
    };
    for (const Row& r : rows) {
        LogCapture log;
        errno = 0;
        EXPECT_EQ(open_output_file(path(r.name).c_str(), r.how, 0644, "out file"), -1) << r.name;
        // On Linux, open itself reports ENXIO for a socket, or for a FIFO opened for writing
        // without blocking and without a reader. EINVAL is wanted instead, so the helper has to
        // set errno from the kind of file.
        EXPECT_EQ(errno, r.want_errno) << r.name;
        EXPECT_TRUE(log.contains(std::string("out file ") + path(r.name) + ": " + r.log))
            << log.text();
    }
    // The link's target was never touched, nor the dangling link's made.
    EXPECT_EQ(read("regular"), "12.5\n");
    struct stat st {};
    // stat is given the target's own name, so it succeeds only if opening the dangling link had
    // made the file.
    EXPECT_NE(stat(path("missing-target").c_str(), &st), 0);
}

TEST_F(SafeFiles, AFileWithASecondNameIsNotEmptied) {
    // Both names lead to the same file, so emptying it through one would lose the content seen
    // through the other. The names must be counted before anything is cut.
    ASSERT_EQ(link(path("regular").c_str(), path("hard").c_str()), 0);
    LogCapture log;
    EXPECT_EQ(open_output_file(path("hard").c_str(), output_mode::truncate, 0644, "pid file"), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(log.contains("has 2 names (hard links), refused")) << log.text();
    EXPECT_EQ(read("regular"), "12.5\n");
}

TEST_F(SafeFiles, RegularOutputIsAppendedOrEmptiedAndNewOnesCreated) {
    FILE* fp = fopen_output_file(path("regular").c_str(), output_mode::append, 0644, "log file");
    ASSERT_NE(fp, nullptr);
    std::fputs("more\n", fp);
    std::fclose(fp);
    EXPECT_EQ(read("regular"), "12.5\nmore\n");

    fp = fopen_output_file(path("regular").c_str(), output_mode::truncate, 0644, "pid file");
    ASSERT_NE(fp, nullptr);
    std::fputs("42", fp);
    std::fclose(fp);
    // Without the truncation the two characters would only overwrite the start, leaving
    // "42.5\nmore\n".
    EXPECT_EQ(read("regular"), "42");

    // The umask belongs to the whole process, so it is fixed for this one call and put back before
    // any assertion can leave the test. 0666 without 022 gives 0644.
    const mode_t old = umask(022);
    const int fd = open_output_file(path("new").c_str(), output_mode::truncate, 0666, "new file");
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // the umask still applies
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left blocking for the writer";
    close(fd);
}

} // namespace
