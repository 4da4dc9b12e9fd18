// What every clock-touching test relies on: inside tools/sandbox the
// command is root of its own namespaces, may bind port 123, and cannot
// change the host's clock. Each call below asks for a change of (almost)
// nothing, so that even a broken sandbox would do no real harm.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

namespace {

// True when this process runs in a user namespace that maps only a part of
// the host's ids, as the sandbox's does; an environment variable alone is
// not trusted.
bool in_user_namespace() {
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    if (!(map >> inside >> outside >> count)) return false;
    return !(inside == "0" && outside == "0" && count == "4294967295");
}

class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_user_namespace()) GTEST_SKIP() << "runs only inside tools/sandbox";
    }
};

TEST_F(Sandbox, IsRootInside) {
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(Sandbox, ClockSettingCallsAreRefused) {
    struct Case {
        const char* name;
        int (*call)();
    };
    static constexpr Case cases[] = {
        {"clock_settime",
         [] {
             timespec now{};
             clock_gettime(CLOCK_REALTIME, &now);
             return clock_settime(CLOCK_REALTIME, &now);
         }},
        {"settimeofday",
         [] {
             timeval now{};
             gettimeofday(&now, nullptr);
             return settimeofday(&now, nullptr);
         }},
        {"adjtime",
         [] {
             timeval zero{};
             return adjtime(&zero, nullptr);
         }},
        {"adjtimex frequency",
         [] {
             timex tx{};
             if (adjtimex(&tx) < 0) // a read, with no modes, is allowed
                 return -2;
             long freq = tx.freq;
             tx = timex{};
             tx.modes = ADJ_FREQUENCY;
             tx.freq = freq; // the value it already has
             return adjtimex(&tx);
         }},
        {"adjtimex status",
         [] {
             timex tx{};
             if (adjtimex(&tx) < 0) return -2;
             int status = tx.status;
             tx = timex{};
             tx.modes = ADJ_STATUS;
             tx.status = status;
             return adjtimex(&tx);
         }},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, EPERM) << c.name;
    }
}

TEST_F(Sandbox, ReadingTheKernelClockStillWorks) {
    timex tx{};
    EXPECT_GE(adjtimex(&tx), 0);
    timespec now{};
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
}

TEST_F(Sandbox, Port123CanBeBoundOnLoopback) {
    for (int family : {AF_INET, AF_INET6}) {
        int fd = socket(family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0) << family;
        int rc;
        if (family == AF_INET) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(123);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        } else {
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = htons(123);
            sin6.sin6_addr = in6addr_loopback;
            rc = bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
        }
        EXPECT_EQ(rc, 0) << family << ": " << strerror(errno);
        close(fd);
    }
}

TEST_F(Sandbox, OnlyLoopbackExists) {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::getline(dev, line);
    std::getline(dev, line); // two header lines
    std::ostringstream names;
    while (std::getline(dev, line)) {
        std::string name = line.substr(0, line.find(':'));
        name.erase(0, name.find_first_not_of(' '));
        names << name << ' ';
    }
    EXPECT_EQ(names.str(), "lo ");
}

} // namespace
