// Reception over real UDP on loopback: a client socket sends, the test
// reads the datagram into a receive buffer as the daemon's reader would,
// and reception answers through the real send path. Runs inside the
// sandbox.
#include <arpa/inet.h>
#include <openssl/obj_mac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "proto_test_support.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "sandbox_only.h"

namespace {

using namespace prototest;

constexpr uint16_t kServerPort = 12324;
constexpr keyid_t kKey = 7;

// Returns the descriptor, or -1 when either the socket or the bind fails, so callers need only one
// check. Port 0 lets the kernel pick a free port, which the clients use; the server needs its
// fixed one.
int udp_socket(const char* addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_u a = testaddr::addr4(addr, port);
    if (fd >= 0 && bind(fd, &a.sa, sizeof(a.sa4)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> request(uint8_t version, uint64_t xmt) {
    std::vector<uint8_t> b(48, 0);
    // The version sits above the three mode bits and the leap bits stay 0: version 4 with client
    // mode 3 gives 4 << 3 | 3 = 0x23.
    b[0] = static_cast<uint8_t>(version << 3 | MODE_CLIENT);
    // Big-endian, as on the wire: i = 0 shifts by 56 and puts the top byte at offset 40, the start
    // of the transmit timestamp.
    for (int i = 0; i < 8; ++i)
        b[40 + i] = static_cast<uint8_t>(xmt >> (56 - 8 * i));
    return b;
}

uint64_t get64(const std::vector<uint8_t>& b, std::size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | b[off + i];
    return v;
}

class ReceiveOverUdp : public ::testing::Test {
  protected:
    interface ep {};
    int server = -1;
    recvbuf rb{};

    void SetUp() override {
        // The skip leaves SetUp before a socket exists and the test body does not run, but
        // TearDown still does, which is why server starts at -1.
        if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
        reset_receive_path();
        trust_md5_key(kKey, "udp-secret");
        server = udp_socket("127.0.0.1", kServerPort);
        ASSERT_GE(server, 0);
        // Built after the socket because the endpoint carries its descriptor.
        ep = test_endpoint("127.0.0.1", kServerPort, server);
    }
    void TearDown() override {
        if (server >= 0) close(server);
        // Monitoring and restrictions are global state that tests here change, so both are set up
        // afresh even when an assertion ended the test early.
        init_mon();
        init_restrict();
    }

    // Sends data from the client socket, hands what the server socket read
    // to reception, and returns the reply (empty when none came within
    // 200 ms).
    std::vector<uint8_t> exchange(int client, const std::vector<uint8_t>& data) {
        const sockaddr_u to = testaddr::addr4("127.0.0.1", kServerPort);
        if (sendto(client, data.data(), data.size(), 0, &to.sa, sizeof(to.sa4)) < 0) return {};
        // A fresh buffer keeps the length, address and bytes of an earlier exchange out of this
        // one.
        rb = recvbuf{};
        socklen_t len = sizeof(rb.recv_srcadr);
        // The read blocks, but the loopback datagram is already queued by the send above. It takes
        // the oldest one, so each exchange must drain what it sent.
        const ssize_t n =
            recvfrom(server, rb.recv_buffer, sizeof(rb.recv_buffer), 0, &rb.recv_srcadr.sa, &len);
        if (n < 0) return {};
        rb.recv_length = static_cast<int>(n);
        rb.dstadr = &ep;
        rb.fd = server;
        get_systime(&rb.recv_time);
        receive(&rb);
        pollfd pfd{client, POLLIN, 0};
        std::vector<uint8_t> reply(1024);
        if (poll(&pfd, 1, 200) != 1) // the reply, if any, was sent before this
            return {};
        const ssize_t r = recv(client, reply.data(), reply.size(), 0);
        // A failed read shrinks the reply to empty, so callers see it the same way as silence.
        reply.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        return reply;
    }
};

TEST_F(ReceiveOverUdp, ClientsOfVersionsFourAndThreeGetServerReplies) {
    const int client = udp_socket("127.0.0.1", 0);
    ASSERT_GE(client, 0);
    for (uint8_t version : {4, 3}) {
        // The version is added so that the two requests differ and a reply to the first cannot
        // pass for a reply to the second.
        const uint64_t xmt = 0x1122334455667788ULL + version;
        const std::vector<uint8_t> r = exchange(client, request(version, xmt));
        ASSERT_EQ(r.size(), 48U) << int(version);
        EXPECT_EQ(PKT_MODE(r[0]), MODE_SERVER);
        EXPECT_EQ(PKT_VERSION(r[0]), version);
        EXPECT_EQ(r[1], STRATUM_TO_PKT(sys_stratum));
        EXPECT_EQ(std::memcmp(r.data() + 12, &sys_refid, 4), 0);
        EXPECT_EQ(get64(r, 24), xmt) << "origin echoes the request";
        EXPECT_LE(get64(r, 32), get64(r, 40)) << "received before transmitted";
    }
    close(client);
}

TEST_F(ReceiveOverUdp, ValidMacIsAnsweredWithMacForgedMacWithCryptoNak) {
    const int client = udp_socket("127.0.0.1", 0);
    ASSERT_GE(client, 0);
    std::vector<uint8_t> req = request(4, 42);
    req.resize(48 + MAX_MAC_LEN);
    // The buffer is first grown to the largest MAC, then cut to the length actually written. With
    // MD5 that is a 4-byte key id plus a 16-byte digest, 68 bytes in all.
    req.resize(48 + authencrypt(kKey, req, 48));
    std::vector<uint8_t> r = exchange(client, req);
    ASSERT_EQ(r.size(), req.size());
    EXPECT_TRUE(authdecrypt(kKey, r, 48, r.size() - 48));

    req[50] ^= 0x80; // a forged digest
    r = exchange(client, req);
    // A crypto-NAK is the 48-byte header followed by a key id of zero and no digest, hence 52. The
    // OR below is 0 only if all four bytes are.
    ASSERT_EQ(r.size(), 52U);
    EXPECT_EQ(r[48] | r[49] | r[50] | r[51], 0) << "crypto-NAK";
    EXPECT_EQ(sys_badauth, 1UL);
    close(client);
}

TEST_F(ReceiveOverUdp, FloodGetsKissOfDeathThenSilenceOthersAreServed) {
    mon_start(MON_BY_CONFIG);
    restrict_host("127.0.0.1", RES_LIMITED | RES_KOD);
    const int flooder = udp_socket("127.0.0.1", 0);
    const int other = udp_socket("127.0.0.5", 0);
    ASSERT_GE(flooder, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(exchange(flooder, request(4, 1)).size(), 48U);
    const std::vector<uint8_t> kod = exchange(flooder, request(4, 2));
    ASSERT_EQ(kod.size(), 48U);
    EXPECT_EQ(std::memcmp(kod.data() + 12, "RATE", 4), 0);
    // Stratum 0 marks the packet as a kiss, and the reference id then carries the code RATE.
    EXPECT_EQ(kod[1], 0);
    // Each silent exchange waits out the full 200 ms poll, so this loop takes about a second.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(exchange(flooder, request(4, 3 + i)).empty()) << i;
    const std::vector<uint8_t> served = exchange(other, request(4, 9));
    ASSERT_EQ(served.size(), 48U);
    EXPECT_NE(std::memcmp(served.data() + 12, "RATE", 4), 0);
    mon_stop(MON_BY_CONFIG);
    close(flooder);
    close(other);
}

TEST_F(ReceiveOverUdp, IgnoreNoserveAndNoquery) {
    const int client = udp_socket("127.0.0.1", 0);
    ASSERT_GE(client, 0);
    struct Case {
        uint16_t flags;
        bool time_served;
    } const cases[] = {{RES_IGNORE, false}, {RES_NOSERVE, false}, {RES_NOQUERY, true}};
    for (const Case& c : cases) {
        // Starts each case from a new table, so that flags of the previous case cannot decide the
        // result.
        init_restrict();
        restrict_host("127.0.0.1", c.flags);
        EXPECT_EQ(!exchange(client, request(4, 5)).empty(), c.time_served) << c.flags;
    }
    std::vector<uint8_t> control(12, 0);
    // Version 2 with control mode 6 gives 0x16. The noquery restriction from the last case is
    // still in force here, so that case must stay last.
    control[0] = 2 << 3 | MODE_CONTROL;
    // The refused time requests above may have counted too; resetting here ties the count of 1 to
    // the control message alone.
    init_receive_counters();
    EXPECT_TRUE(exchange(client, control).empty());
    EXPECT_EQ(sys_restricted, 1UL) << "noquery refuses control messages";
    close(client);
}

} // namespace
