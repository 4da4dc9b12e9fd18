// The options open_socket gives a socket: address reuse as asked, the
// type of service on IPv4, IPv6 kept to IPv6, bound, non-blocking and
// signal-driven; a bind that fails is logged and leaves nothing open.
// Runs inside the sandbox (it binds loopback addresses).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "quor/lib_strbuf.h"
#include "quor/textconv.h"
#include "sandbox_only.h"
#include "socket_addresses.h"

namespace {

sockaddr_u address(const char* text, unsigned short port) {
    return testaddr::addr46(text, port);
}

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, level, name, &v, &len) != 0) return -2;
    return v;
}

TEST(OpenSocket, OptionsOfTheSocketItReturns) {
    if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
    signal(SIGIO, SIG_IGN); // the sockets raise it; nobody reads them here
    init_lib();
    struct Case {
        const char* addr;
        unsigned short port;
        int turn_off_reuse;
        int reuse; // SO_REUSEADDR afterwards
    };
    const Case cases[] = {
        {"127.0.0.1", 12331, 1, 0},
        {"127.0.0.1", 12332, 0, 1},
        {"::1", 12333, 1, 0},
        {"::1", 12334, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " reuse off " + std::to_string(c.turn_off_reuse));
        const sockaddr_u a = address(c.addr, c.port);
        const int fd = open_socket(&a, 0, c.turn_off_reuse, nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), c.reuse);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
        if (a.sa.sa_family == AF_INET)
            EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), 0xb8);
        else
            EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        const int fl = fcntl(fd, F_GETFL);
        EXPECT_TRUE(fl & O_NONBLOCK);
        EXPECT_TRUE(fl & O_ASYNC);
        EXPECT_EQ(fcntl(fd, F_GETOWN), getpid());
        sockaddr_u bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(fd, &bound.sa, &len), 0);
        EXPECT_STREQ(socktoa(&bound), c.addr);
        EXPECT_EQ(ntohs(bound.sa4.sin_port), c.port);
        close_and_delete_fd_from_list(fd);
    }
}

TEST(OpenSocket, FailedBindIsLoggedAndClosed) {
    if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
    signal(SIGIO, SIG_IGN);
    init_lib();
    struct Case {
        const char* addr;
        unsigned scope; // IPv6 scope identifier
        const char* message;
    };
    // Addresses no interface of the sandbox has; a scope is shown once.
    const Case cases[] = {
        {"192.0.2.1", 0,
         "AF_INET 192.0.2.1#12335 flags 0x0 failed: Cannot assign requested address"},
        {"2001:db8::1", 0,
         "AF_INET6 2001:db8::1#12335 flags 0x0 failed: Cannot assign requested address"},
        {"fe80::99", 1,
         "AF_INET6 fe80::99%1#12335 flags 0x0 failed: Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        LogCapture log;
        const int probe = dup(0); // the lowest free descriptor before
        ASSERT_GE(probe, 0);
        close(probe);
        sockaddr_u a = address(c.addr, 12335);
        if (a.sa.sa_family == AF_INET6) a.sa6.sin6_scope_id = c.scope;
        EXPECT_EQ(open_socket(&a, 0, 0, nullptr), -1);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        const int after = dup(0);
        EXPECT_EQ(after, probe) << "a descriptor was left open";
        close(after);
    }
    // A port already bound without reuse: the second socket is refused.
    LogCapture log;
    const sockaddr_u a = address("127.0.0.1", 12336);
    const int first = open_socket(&a, 0, 1, nullptr);
    ASSERT_GE(first, 0);
    EXPECT_EQ(open_socket(&a, 0, 1, nullptr), -1);
    EXPECT_TRUE(log.contains("AF_INET 127.0.0.1#12336 flags 0x0 failed: Address already in use"))
        << log.text();
    close_and_delete_fd_from_list(first);
}

} // namespace
