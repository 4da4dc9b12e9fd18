#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <string>

namespace {

// The loopback address is named by the hosts file on every test machine,
// so neither lookup needs the network.
TEST(Socktohost, ConfirmedNameOfLoopback) {
    sockaddr_u lo;
    std::memset(&lo, 0, sizeof(lo));
    lo.sa4.sin_family = AF_INET;
    lo.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST];
    if (getnameinfo(&lo.sa, sizeof(lo.sa4), name, sizeof(name), nullptr, 0, NI_NAMEREQD) != 0) {
        GTEST_SKIP() << "127.0.0.1 has no name here";
    }
    const char* text = socktohost(&lo);
    // Either the name leads back to the address, or both are shown.
    EXPECT_TRUE(std::string(text) == name ||
                std::string(text) == std::string("127.0.0.1 (") + name + ")")
        << text;
}

} // namespace
