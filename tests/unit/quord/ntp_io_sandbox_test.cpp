// Interface scans, broadcast and multicast reception on real interfaces.
// Runs inside the sandbox: it makes veth interfaces and binds port 123.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "ntp_peer.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/textconv.h"
#include "sandbox_only.h"

namespace {

constexpr unsigned short kPort = 12323;

// True only when the shell reports status 0. In a chain joined by && a failure of either command
// makes the whole call false, while the redirection covers just the last one.
bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Compares printed addresses, so text must be written as socktoa prints it, without a port. The
// first match is returned, or null when no endpoint has the address.
endpt* endpoint_for(const char* text) {
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link)
        if (std::strcmp(socktoa(&ep->sin), text) == 0) return ep;
    return nullptr;
}

// Keeps the address as its own text, so the record can still be read after a scan has deleted the
// endpoint.
struct Change {
    std::string address;
    int code;
};
// Callback for update_interfaces, which hands back its third argument as data; here that must be a
// vector of Change.
void record(void* data, interface_info* info) {
    static_cast<std::vector<Change>*>(data)->push_back({socktoa(&info->ep->sin), info->action});
}
// Returns the code of the first record for the address, so the vector has to be cleared between
// scans. The result is 0 if the address was not reported.
int code_for(const std::vector<Change>& changes, const char* address) {
    for (const Change& c : changes)
        if (c.address == address) return c.code;
    return 0;
}

// The veth pair and the endpoint list are made once and shared by the suite. An address, route or
// rule that a test adds therefore stays for the tests after it unless it is removed again.
class InterfaceScan : public ::testing::Test {
  protected:
    LogCapture log;
    // A failure in SetUpTestSuite would make GoogleTest skip every test,
    // and CTest count them skipped: the set-up keeps the command that
    // failed and each test fails on it in SetUp.
    static void SetUpTestSuite() {
        if (!in_sandbox()) return;
        signal(SIGIO, SIG_IGN); // the sockets raise it; nobody reads them here
        init_lib();
        for (const char* command :
             {"ip link add qa type veth peer name qb", "ip link set qa up && ip link set qb up",
              "ip addr add 10.1.0.1/24 brd 10.1.0.255 dev qa"}) {
            // Stops at the first failed command, so no sockets are created on a half-built set of
            // interfaces.
            if (!sh(command)) {
                setup_failed = command;
                return;
            }
        }
        // The interfaces already exist and carry their addresses at this point. create_sockets
        // does the first scan, so the endpoint list and the rules must be initialised before it.
        init_endpoints();
        init_nic_rules();
        create_sockets(kPort);
    }
    void SetUp() override {
        if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
        ASSERT_EQ(setup_failed, "") << "interface set-up failed";
    }
    // Stays empty when the set-up succeeds, and also outside the sandbox, where SetUp skips the
    // test before looking at it.
    static std::string setup_failed;
};
std::string InterfaceScan::setup_failed;

TEST_F(InterfaceScan, FirstScanListensOnEveryAddressAndTheWildcards) {
    ASSERT_NE(any_interface, nullptr);
    ASSERT_NE(any6_interface, nullptr);
    // The numbers show the order of creation: the IPv6 wildcard comes first and the IPv4 wildcard
    // second.
    EXPECT_EQ(any6_interface->ifnum, 0);
    EXPECT_EQ(any_interface->ifnum, 1);
    EXPECT_EQ(any_interface->ignore_packets, 1); // wildcards drop by default
    endpt* lo = endpoint_for("127.0.0.1");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(loopback_interface, lo);
    EXPECT_TRUE(lo->flags & EP_LOOPBACK);
    ASSERT_NE(endpoint_for("::1"), nullptr);
    endpt* qa = endpoint_for("10.1.0.1");
    ASSERT_NE(qa, nullptr);
    EXPECT_STREQ(qa->name, "qa");
    EXPECT_TRUE(qa->flags & EP_BROADCAST);
    EXPECT_STREQ(socktoa(&qa->bcast), "10.1.0.255");
    EXPECT_STREQ(socktoa(&qa->mask), "255.255.255.0");
    EXPECT_GE(qa->fd, 0);
    EXPECT_TRUE(activefd_isset(qa->fd));
}

TEST_F(InterfaceScan, AssociationsGetTheEndpointTheKernelWouldSendFrom) {
    endpt* lo = endpoint_for("127.0.0.1");
    endpt* qa = endpoint_for("10.1.0.1");
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(qa, nullptr);
    constexpr uint8_t kBroadcast = 0x04;
    struct Case {
        const char* remote;
        endpt* given;
        uint8_t cast;
        endpt* want;
    };
    const Case cases[] = {
        {"127.127.20.0", nullptr, 0, lo}, // a clock: the loopback endpoint
        {"10.1.0.2", nullptr, 0, qa},     // routed through qa's address
        {"10.1.0.2", lo, 0, lo},          // an endpoint given is kept
        {"10.1.0.255", nullptr, kBroadcast, qa},
        {"192.0.2.1", nullptr, 0, nullptr}, // no route: no endpoint, never a wildcard
        {"192.0.2.1", any_interface, 0, nullptr},
    };
    for (const Case& c : cases) {
        sockaddr_u remote{};
        remote.sa4.sin_family = AF_INET;
        remote.sa4.sin_port = htons(123);
        ASSERT_EQ(inet_pton(AF_INET, c.remote, &remote.sa4.sin_addr), 1);
        EXPECT_EQ(select_peerinterface(nullptr, &remote, c.given, c.cast), c.want) << c.remote;
    }
}

TEST_F(InterfaceScan, UpdateThatCreatesAnEndpointWakesTheResolver) {
    ASSERT_TRUE(sh("ip addr add 10.5.0.1/24 dev qb"));
    const int saved_debug = debug;
    // The message counted below is expected at debug level 1. The level is a global, so the old
    // value is put back afterwards.
    debug = 1;
    interface_update(nullptr, nullptr);
    interface_update(nullptr, nullptr); // nothing new: nobody woken
    debug = saved_debug;
    EXPECT_NE(endpoint_for("10.5.0.1"), nullptr);
    EXPECT_EQ(log.count("new interface(s) found: waking up resolver"), 1);
    ASSERT_TRUE(sh("ip addr del 10.5.0.1/24 dev qb"));
    // Scans once more so that the endpoint of the removed address is gone before the next test.
    update_interfaces(kPort, nullptr, nullptr);
}

TEST_F(InterfaceScan, RescanAddsNamesSharedAddressesAndRemoves) {
    ASSERT_TRUE(sh("ip addr add 10.2.0.1/24 dev qb"));
    std::vector<Change> changes;
    // The result is 1 when the scan made a new endpoint. Endpoints that were already there are
    // reported too, as IFS_EXISTS.
    EXPECT_EQ(update_interfaces(kPort, record, &changes), 1);
    EXPECT_EQ(code_for(changes, "10.2.0.1"), IFS_CREATED);
    EXPECT_EQ(code_for(changes, "10.1.0.1"), IFS_EXISTS);
    EXPECT_TRUE(log.contains("Listen normally on"));

    // The same address on both interfaces keeps one endpoint.
    ASSERT_TRUE(sh("ip addr add 10.1.0.1/24 dev qb"));
    changes.clear();
    // An address that is already known makes no endpoint, so the result is 0, although qb now
    // carries it as well.
    EXPECT_EQ(update_interfaces(kPort, record, &changes), 0);
    ASSERT_NE(endpoint_for("10.1.0.1"), nullptr);
    EXPECT_STREQ(endpoint_for("10.1.0.1")->name, "*multiple*");

    ASSERT_TRUE(sh("ip addr del 10.1.0.1/24 dev qb && ip addr del 10.2.0.1/24 dev qb"));
    changes.clear();
    update_interfaces(kPort, record, &changes);
    EXPECT_EQ(code_for(changes, "10.2.0.1"), IFS_DELETED);
    EXPECT_EQ(endpoint_for("10.2.0.1"), nullptr);
    EXPECT_TRUE(log.contains("Deleting interface #"));
    EXPECT_STREQ(endpoint_for("10.1.0.1")->name, "qa");
}

TEST_F(InterfaceScan, AssociationOfAGoneAddressMovesToTheNextEndpoint) {
    // 10.6.0.9 is reached from qb's 10.6.0.1; once that address goes, a
    // second route through qa takes over.
    ASSERT_TRUE(sh("ip addr add 10.6.0.1/24 dev qb"));
    // The route that comes with qb's address has a lower metric and wins at first. It vanishes
    // with the address, which leaves this one with source 10.1.0.1.
    ASSERT_TRUE(sh("ip route add 10.6.0.0/24 dev qa src 10.1.0.1 metric 500"));
    update_interfaces(kPort, nullptr, nullptr);
    endpt* gone = endpoint_for("10.6.0.1");
    ASSERT_NE(gone, nullptr);
    init_peer();
    sockaddr_u remote{};
    remote.sa4.sin_family = AF_INET;
    remote.sa4.sin_port = htons(123);
    inet_pton(AF_INET, "10.6.0.9", &remote.sa4.sin_addr);
    peer* p =
        newpeer(&remote, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, 0, MDF_UCAST, 0, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dstadr, gone);

    ASSERT_TRUE(sh("ip addr del 10.6.0.1/24 dev qb"));
    update_interfaces(kPort, nullptr, nullptr);
    // From here on the pointer gone must not be followed, since the scan has removed that
    // endpoint.
    EXPECT_EQ(endpoint_for("10.6.0.1"), nullptr);
    EXPECT_TRUE(log.contains(", 10.6.0.1#12323, interface stats: received=0, sent="));
    EXPECT_EQ(p->dstadr, endpoint_for("10.1.0.1"));
    EXPECT_TRUE(log.contains("10.6.0.9 local addr 10.6.0.1 -> <null>"));
    unpeer(p);
    ASSERT_TRUE(sh("ip route del 10.6.0.0/24 dev qa"));
}

TEST_F(InterfaceScan, RulesDecideAtTheNextScan) {
    ASSERT_TRUE(sh("ip addr add 10.3.0.1/24 dev qb"));
    add_nic_rule(MATCH_IFADDR, "10.3.0.0", 24, ACTION_DROP);
    add_nic_rule(MATCH_IFNAME, "qa", -1, ACTION_LISTEN);
    update_interfaces(kPort, nullptr, nullptr);
    ASSERT_NE(endpoint_for("10.3.0.1"), nullptr);
    EXPECT_EQ(endpoint_for("10.3.0.1")->ignore_packets, 1);
    EXPECT_TRUE(log.contains("Listen and drop on"));
    EXPECT_EQ(endpoint_for("10.1.0.1")->ignore_packets, 0);
    // The rules go before the last scan, so that scan returns the endpoints to the default
    // behaviour.
    init_nic_rules();
    ASSERT_TRUE(sh("ip addr del 10.3.0.1/24 dev qb"));
    update_interfaces(kPort, nullptr, nullptr);
}

TEST_F(InterfaceScan, BroadcastClientOpensAndClosesBroadcastSockets) {
    io_setbclient();
    endpt* qa = endpoint_for("10.1.0.1");
    ASSERT_NE(qa, nullptr);
    EXPECT_EQ(broadcast_client_enabled, 1);
    EXPECT_TRUE(qa->flags & EP_BCASTOPEN);
    EXPECT_GE(qa->bfd, 0);
    EXPECT_TRUE(log.contains("Listen for broadcasts to 10.1.0.255 on interface #"));
    EXPECT_FALSE(endpoint_for("127.0.0.1")->flags & EP_BCASTOPEN);
    io_unsetbclient();
    EXPECT_EQ(broadcast_client_enabled, 0);
    // Only the broadcast descriptor is closed; the endpoint itself stays, so qa can still be read
    // here.
    EXPECT_EQ(qa->bfd, -1);
    EXPECT_FALSE(qa->flags & EP_BCASTOPEN);
    EXPECT_TRUE(log.contains("stop listening for broadcasts to 10.1.0.255"));
}

TEST_F(InterfaceScan, MulticastGroupIsJoinedOnceAndLeft) {
    ASSERT_TRUE(sh("ip route add 224.0.0.0/4 dev qa"));
    sockaddr_u group{};
    group.sa4.sin_family = AF_INET;
    inet_pton(AF_INET, "224.0.1.1", &group.sa4.sin_addr);
    io_multicast_add(&group);
    EXPECT_TRUE(log.contains("Joined "));
    // Asking again for a joined group is logged and changes nothing else, hence the single "Joined
    // " line.
    io_multicast_add(&group);
    EXPECT_EQ(log.count("Duplicate request found for multicast address 224.0.1.1"), 1);
    EXPECT_EQ(log.count("Joined "), 1);
    endpt* mc = find_flagged_addr_in_list(&group, EP_MCASTOPEN);
    ASSERT_NE(mc, nullptr);
    EXPECT_TRUE(mc->flags & EP_MCASTIF);
    io_multicast_del(&group);
    EXPECT_EQ(find_addr_in_list(&group), nullptr);
    // Leaving the group takes it out of the address list but keeps the endpoint, which is why mc
    // can still be checked.
    EXPECT_FALSE(mc->flags & EP_MCASTOPEN);
    EXPECT_EQ(mc->num_mcast, 0);
}

} // namespace
