/*
 * Checks how descriptors are moved above a boundary, leaving the low numbers free, and how they
 * are made non-blocking. The boundary is state of the whole process, set by init_socket_boundary()
 * before move_fd() is used. Cases that end the program or lower its limits therefore run in a
 * child.
 */
#include "quor/utilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "quor/msyslog.h"

namespace {

TEST(SocketBoundary, FromOpenMax) {
    struct Row {
        long open_max;
        int boundary;
    };
    // The boundary is the limit less 10, held between 0 and 20: 25 gives 15, 30 gives 20, and 5 or
    // -1 give 0.
    constexpr Row rows[] = {{256, 20}, {1024, 20}, {30, 20}, {25, 15}, {10, 0}, {5, 0}, {-1, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(initial_socket_boundary(r.open_max), r.boundary) << r.open_max;
}

TEST(MoveFd, MovesLowDescriptorsUp) {
    init_socket_boundary();
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_LT(fd, 20);
    const int moved = move_fd(fd);
    EXPECT_GE(moved, socket_boundary());
    EXPECT_EQ(socket_boundary(), 20);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // the original was closed
    // Already above: unchanged and still open.
    EXPECT_EQ(move_fd(moved), moved);
    EXPECT_NE(fcntl(moved, F_GETFD), -1);
    close(moved);
}

// Once the limit drops to 15 descriptors, F_DUPFD at 20 fails: the boundary
// drops to 10 and stays there. Runs in a child; the exit status says what
// failed.
int boundary_drop_child() {
    init_socket_boundary();
    const int first = move_fd(open("/dev/null", O_RDONLY));
    if (socket_boundary() != 20 || first < 20) return 2;
    rlimit rl{};
    // The hard limit is lowered too, and an unprivileged process cannot raise it again. With 15
    // descriptors the highest number is 14, so 20 is out of reach but 10 still fits.
    rl.rlim_cur = rl.rlim_max = 15;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || fd >= 10) return 3;
    const int moved = move_fd(fd);
    if (socket_boundary() != 10 || moved < 10) return 4;
    const int moved2 = move_fd(open("/dev/null", O_RDONLY));
    if (socket_boundary() != 10 || moved2 < 10) return 5;
    return 0;
}

TEST(MoveFdDeathTest, BoundaryDropsWhenDuplicationFails) {
    // _exit() hands the function's result over as the status without running exit handlers in the
    // child.
    EXPECT_EXIT(_exit(boundary_drop_child()), ::testing::ExitedWithCode(0), "");
}

TEST(MoveFdDeathTest, NegativeDescriptorIsAnAssertion) {
    EXPECT_DEATH(move_fd(-1), "REQUIRE\\(\\(int\\)fd >= 0\\) failed");
}

// The descriptor's other status flags survive.
TEST(NonBlocking, AddsToTheExistingFlags) {
    const std::string path = ::testing::TempDir() + "quor_nb_" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(make_socket_nonblocking(fd), fd);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    close(fd);
    unlink(path.c_str());
}

TEST(NonBlockingDeathTest, FailureLogsAndExits) {
    EXPECT_EXIT((syslogit = 0, make_socket_nonblocking(987)), ::testing::ExitedWithCode(1),
                "fcntl\\(O_NONBLOCK\\) fails on fd #987: Bad file descriptor");
}

TEST(FindConfig, NameUnchanged) {
    const char* name = "/etc/ntp.conf";
    // Compares the pointers, not the text: the caller gets its own string back.
    EXPECT_EQ(FindConfig(name), name);
}

} // namespace
