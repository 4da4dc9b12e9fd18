/*
 * Runs the protocol probes against scripted socket calls. The global `host` tells the fake
 * functions what to answer and counts sockets made and closed, while `reports` collects
 * unexpected-error messages. isc__net_reset installs the calls and drops earlier probe results, so
 * the next query probes again. The result numbers seen here are 0 for working, 23 for missing, 34
 * for an unexpected socket error and 57 for disabled. The closing test uses the system's own
 * calls.
 */
#include <isc/error.h>
#include <isc/net.h>

#include "unix/net_syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace {

// A scripted host: what socket() does per family, and the address length
// the kernel reports for IPv6 sockets.
struct FakeHost {
    int v4_errno = 0;
    int v6_errno = 0;
    int dgram_errno = 0;
    socklen_t v6_addrlen = sizeof(sockaddr_in6);
    bool getsockname_fails = false;
    bool pktinfo_refused = false;
    int sockets_made = 0;
    int closed = 0;
};
FakeHost host;
std::vector<std::string> reports;

int fake_socket(int domain, int type, int) {
    // The datagram type is tested first, so `dgram_errno` governs those sockets for either family
    // and the stream probes keep their own settings.
    int err = type == SOCK_DGRAM  ? host.dgram_errno
              : domain == AF_INET ? host.v4_errno
                                  : host.v6_errno;
    if (err != 0) {
        errno = err;
        return -1;
    }
    ++host.sockets_made;
    // Numbers from 1001 up are mere labels; the other fakes ignore the descriptor.
    return 1000 + host.sockets_made;
}
int fake_close(int) {
    ++host.closed;
    return 0;
}
// Fills in just the length, which is what the IPv6 size check turns on; the address itself is left
// alone.
int fake_getsockname(int, sockaddr*, socklen_t* len) {
    if (host.getsockname_fails) {
        errno = EINVAL;
        return -1;
    }
    *len = host.v6_addrlen;
    return 0;
}
// The expectations make the test fail if another option than IPV6_RECVPKTINFO is set.
int fake_setsockopt(int, int level, int name, const void*, socklen_t) {
    EXPECT_EQ(level, IPPROTO_IPV6);
    EXPECT_EQ(name, IPV6_RECVPKTINFO);
    if (host.pktinfo_refused) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return 0;
}
constexpr isc_net_syscalls fake_calls = {fake_socket, fake_close, fake_getsockname,
                                         fake_setsockopt};

void record_report(const char*, int, const char* format, va_list args) {
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), format, args);
    reports.emplace_back(buf);
}

class NetProbe : public ::testing::Test {
  protected:
    // Tests also call this midway to start over with a fresh host, zeroed counters and no
    // remembered probe results.
    void SetUp() override {
        host = FakeHost{};
        reports.clear();
        isc__net_reset(&fake_calls);
        isc_error_setunexpected(record_report);
    }
    void TearDown() override {
        isc_error_setunexpected(nullptr);
        // Null puts the system's own calls back for tests that follow.
        isc__net_reset(nullptr);
    }
};

TEST_F(NetProbe, WorkingHostAndOnlyOneRound) {
    EXPECT_EQ(isc_net_probeipv4(), 0u);
    EXPECT_EQ(host.sockets_made, 2); // both probes run on first use
    EXPECT_EQ(isc_net_probeipv6(), 0u);
    EXPECT_EQ(isc_net_probeipv4(), 0u);
    EXPECT_EQ(host.sockets_made, 2); // later calls make no socket
    EXPECT_EQ(host.closed, 2);
    // Both answer 23 even though this host has working IPv6.
    EXPECT_EQ(isc_net_probeunix(), 23u);
    EXPECT_EQ(isc_net_probe_ipv6only(), 23u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(NetProbe, MissingFamilyIsNotFoundWithoutReport) {
    // These three errors mean the host lacks the protocol, which is an ordinary answer and so
    // leaves no report.
    for (int err : {EAFNOSUPPORT, EPROTONOSUPPORT, EINVAL}) {
        SetUp();
        host.v6_errno = err;
        EXPECT_EQ(isc_net_probeipv4(), 0u);
        EXPECT_EQ(isc_net_probeipv6(), 23u);
        EXPECT_EQ(isc_net_probe_ipv6only(), 23u);
        EXPECT_EQ(isc_net_probe_ipv6pktinfo(), 23u);
        EXPECT_TRUE(reports.empty());
    }
}

// The second query repeats the remembered 34 without a new report, and the IPv4 failure does not
// affect IPv6. rfind from position 0 tests for a prefix.
TEST_F(NetProbe, OtherSocketErrorsAreReportedOnce) {
    host.v4_errno = EMFILE;
    EXPECT_EQ(isc_net_probeipv4(), 34u);
    EXPECT_EQ(isc_net_probeipv4(), 34u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("socket() failed: ", 0), 0u) << reports[0];
    EXPECT_EQ(isc_net_probeipv6(), 0u);
}

TEST_F(NetProbe, Ipv6AddressSizeMustMatch) {
    host.v6_addrlen = sizeof(sockaddr_in6) - 4;
    EXPECT_EQ(isc_net_probeipv6(), 23u);
    // Two closes show that the IPv6 socket is released on this path too, besides the IPv4 one.
    EXPECT_EQ(host.closed, 2);
    SetUp();
    host.getsockname_fails = true;
    EXPECT_EQ(isc_net_probeipv6(), 23u);
    EXPECT_EQ(host.closed, 2);
    EXPECT_TRUE(reports.empty());
}

TEST_F(NetProbe, PacketInfoOption) {
    EXPECT_EQ(isc_net_probe_ipv6pktinfo(), 0u);
    SetUp();
    host.pktinfo_refused = true;
    EXPECT_EQ(isc_net_probe_ipv6pktinfo(), 23u);
    SetUp();
    // The stream probes still succeed here; the failure comes from the datagram socket used to try
    // the option.
    host.dgram_errno = ENFILE;
    EXPECT_EQ(isc_net_probe_ipv6pktinfo(), 34u);
    EXPECT_EQ(reports.size(), 1u);
}

// Disabling one family leaves the other alone, and enabling brings back what the probe found.
TEST_F(NetProbe, DisableAndEnable) {
    isc_net_disableipv4();
    EXPECT_EQ(isc_net_probeipv4(), 57u);
    EXPECT_EQ(isc_net_probeipv6(), 0u);
    isc_net_disableipv6();
    EXPECT_EQ(isc_net_probeipv6(), 57u);
    isc_net_enableipv4();
    isc_net_enableipv6();
    EXPECT_EQ(isc_net_probeipv4(), 0u);
    EXPECT_EQ(isc_net_probeipv6(), 0u);
    SetUp();
    host.v6_errno = EAFNOSUPPORT;
    isc_net_disableipv6();
    isc_net_enableipv6();
    EXPECT_EQ(isc_net_probeipv6(), 23u); // a missing protocol stays missing
}

TEST_F(NetProbe, UdpPortRange) {
    uint16_t low = 0, high = 0;
    EXPECT_EQ(isc_net_getudpportrange(AF_INET, &low, &high), 0u);
    EXPECT_EQ(low, 1024);
    EXPECT_EQ(high, 65535);
}

// Uses real sockets, so it needs a host that allows IPv4 stream sockets.
TEST(NetProbeHost, Ipv4StreamSocketsWork) {
    isc__net_reset(nullptr);
    EXPECT_EQ(isc_net_probeipv4(), 0u);
}

} // namespace
