#include "isc/stdio.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string temp_path(const char* name) {
    return std::string(testing::TempDir()) + "/isc_stdio_" + std::to_string(getpid()) + name;
}

TEST(Stdio, OpenFailuresGiveResultCodes) {
    FILE* f = nullptr;
    EXPECT_EQ(isc_stdio_open("/nonexistent-dir/x", "r", &f), ISC_R_FILENOTFOUND);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(isc_stdio_open("/dev/null/x", "r", &f), ISC_R_INVALIDFILE);
    EXPECT_EQ(f, nullptr);
}

// A short read at the end of the stream is "end of file", with the count kept.
TEST(Stdio, ReadWriteSeekFlushSync) {
    std::string path = temp_path("rw");
    FILE* f = nullptr;
    ASSERT_EQ(isc_stdio_open(path.c_str(), "w+", &f), ISC_R_SUCCESS);
    size_t n = 0;
    EXPECT_EQ(isc_stdio_write("abcd", 1, 4, f, &n), ISC_R_SUCCESS);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(isc_stdio_flush(f), ISC_R_SUCCESS);
    EXPECT_EQ(isc_stdio_sync(f), ISC_R_SUCCESS);
    EXPECT_EQ(isc_stdio_seek(f, 0, SEEK_SET), ISC_R_SUCCESS);
    char buf[10];
    EXPECT_EQ(isc_stdio_read(buf, 1, 10, f, &n), ISC_R_EOF);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(isc_stdio_seek(f, -100, SEEK_SET), ISC_R_INVALIDFILE);
    EXPECT_EQ(isc_stdio_seek(f, 0, SEEK_SET), ISC_R_SUCCESS);
    EXPECT_EQ(isc_stdio_read(buf, 1, 2, f, nullptr), ISC_R_SUCCESS);
    EXPECT_EQ(isc_stdio_close(f), ISC_R_SUCCESS);
    unlink(path.c_str());
}

// A descriptor that cannot be synced (a pipe) counts as synced.
TEST(Stdio, SyncOfUnsyncableDescriptorSucceeds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* f = fdopen(fds[1], "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(isc_stdio_sync(f), ISC_R_SUCCESS);
    fclose(f);
    close(fds[0]);
}

// Writing into a pipe whose reader is gone fails with the errno's code.
TEST(Stdio, WriteFailureGivesErrnoCode) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FILE* f = fdopen(fds[1], "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    auto old = signal(SIGPIPE, SIG_IGN);
    size_t n = 99;
    EXPECT_EQ(isc_stdio_write("x", 1, 1, f, &n), ISC_R_CONNECTIONRESET);
    EXPECT_EQ(n, 0u);
    signal(SIGPIPE, old);
    fclose(f);
}

} // namespace
