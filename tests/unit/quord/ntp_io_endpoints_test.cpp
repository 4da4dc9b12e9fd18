/*
 * Checks how endpoints are listed, looked up, chosen for sending and taken away again, without
 * depending on the machine's own interfaces. Tests build endpoints with make(), which fills in
 * address, mask and flags and then registers them; with_socket() adds a loopback UDP socket where
 * packets must really move. The lists and packet totals are global, so init_endpoints runs before
 * and after each test, and tests that check the totals zero them first. Taking an endpoint away
 * needs remove_interface first and delete_interface after it.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "quor/recvbuff.h"
#include "test_addresses.h"

namespace {

// Endpoints made by hand; the fixture forgets them all afterwards.
class Endpoints : public ::testing::Test {
  protected:
    LogCapture log;
    std::vector<int> sockets;

    void SetUp() override { init_endpoints(); }
    void TearDown() override {
        init_endpoints();
        // Closes the descriptors still listed. A test in which the endpoint code closes a socket
        // must take it out of the vector first, or its number, perhaps reused by then, would be
        // closed a second time.
        for (int fd : sockets)
            close(fd);
    }

    // The fields are filled in before add_interface, because the multicast list an endpoint joins,
    // if any, depends on its address, name, flags and ignore_packets. A nonzero ignore makes an
    // endpoint that drops its packets.
    endpt* make(const char* name, const char* address, const char* mask, uint32_t flags,
                int ignore = 0) {
        endpt* ep = new_interface(nullptr);
        std::snprintf(ep->name, sizeof(ep->name), "%s", name);
        ep->sin = testaddr::parse(address);
        ep->mask = testaddr::parse(mask);
        ep->family = ep->sin.sa.sa_family;
        ep->flags = flags;
        ep->ignore_packets = ignore;
        add_addr_to_list(&ep->sin, ep);
        add_interface(ep);
        return ep;
    }

    // An endpoint with a real socket on 127.0.0.1 (any port).
    endpt* with_socket(endpt* ep) {
        // Port 0 lets the kernel pick a free port. The endpoint's sin keeps its made-up address,
        // so a test that needs the real one has to ask getsockname.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        sockets.push_back(fd);
        ep->fd = fd;
        return ep;
    }

    // Copies the mclink chain into a vector, so that tests compare the order as well as the
    // members.
    static std::vector<endpt*> list(endpt* head) {
        std::vector<endpt*> out;
        for (endpt* e = head; e != nullptr; e = e->mclink)
            out.push_back(e);
        return out;
    }
};

TEST_F(Endpoints, NumbersGrowAndListKeepsCreationOrder) {
    endpt* a = make("eth0", "192.0.2.1", "255.255.255.0", EP_UP);
    endpt* b = make("eth1", "198.51.100.1", "255.255.255.0", EP_UP);
    EXPECT_EQ(a->ifnum, 0);
    EXPECT_EQ(b->ifnum, 1);
    EXPECT_EQ(ep_list, a);
    EXPECT_EQ(a->link, b);
    EXPECT_EQ(ninterfaces, 2);
    // For IPv4 the reference id is the address itself, in network byte order.
    EXPECT_EQ(a->addr_refid, a->sin.sa4.sin_addr.s_addr);
    // Unlinking comes first; deleting an endpoint that is still listed would leave the list
    // pointing at it.
    remove_interface(a);
    delete_interface(a);
    endpt* c = make("eth2", "203.0.113.1", "255.255.255.0", EP_UP);
    EXPECT_EQ(c->ifnum, 2); // never reused
    // One left and one came, so b and c are counted, while the next number moved on to 2.
    EXPECT_EQ(ninterfaces, 2);
}

// Each endpoint left out fails one condition: lo is a loopback, eth1 drops packets and eth2 lacks
// EP_MULTICAST.
TEST_F(Endpoints, MulticastListTakesOnlyUsableEndpoints) {
    endpt* v4 = make("eth0", "192.0.2.1", "255.255.255.0", EP_UP | EP_MULTICAST);
    make("lo", "127.0.0.1", "255.0.0.0", EP_UP | EP_MULTICAST | EP_LOOPBACK);
    make("eth1", "198.51.100.1", "255.255.255.0", EP_UP | EP_MULTICAST, 1);
    make("eth2", "203.0.113.1", "255.255.255.0", EP_UP);
    endpt* v4b = make("eth3", "192.0.2.9", "255.255.255.0", EP_UP | EP_MULTICAST);
    EXPECT_EQ(list(mc4_list), (std::vector<endpt*>{v4b, v4})); // pushed at the head
    // Has to unlink v4b from mc4_list as well as from the main list, which is checked before the
    // endpoint is deleted.
    remove_interface(v4b);
    EXPECT_EQ(list(mc4_list), (std::vector<endpt*>{v4}));
    delete_interface(v4b);
}

// The list holds one sender per interface name, so each further eth0 address either replaces the
// current sender or stays off.
TEST_F(Endpoints, Ipv6MulticastListPrefersGlobalAndUniversalAddresses) {
    const char* m64 = "ffff:ffff:ffff:ffff::";
    const uint32_t f = EP_UP | EP_MULTICAST;
    endpt* ll = make("eth0", "fe80::1", m64, f);
    EXPECT_EQ(list(mc6_list), (std::vector<endpt*>{ll}));
    // A global address replaces the link-local one of the same interface.
    endpt* global = make("eth0", "2001:db8::1", m64, f);
    EXPECT_EQ(list(mc6_list), (std::vector<endpt*>{global}));
    // Another link-local address stays off while a global one is there.
    make("eth0", "fe80::2", m64, f);
    EXPECT_EQ(list(mc6_list), (std::vector<endpt*>{global}));
    // In the same subnet a universal interface identifier (bit 0x02 of
    // the ninth octet) wins over a local one.
    endpt* univ = make("eth0", "2001:db8::200:ff:fe00:1", m64, f);
    EXPECT_EQ(list(mc6_list), (std::vector<endpt*>{univ}));
    // The ninth octet is 0 here too, so the newer address does not displace the universal one.
    make("eth0", "2001:db8::3", m64, f);
    EXPECT_EQ(list(mc6_list), (std::vector<endpt*>{univ}));
    // Another interface has its own sender.
    endpt* other = make("eth1", "fe80::9", m64, f);
    EXPECT_EQ(list(mc6_list), (std::vector<endpt*>{univ, other})); // link-local at the tail
}

// The flag argument works in opposite ways: getinterface rejects an endpoint that has the flag,
// while find_flagged_addr_in_list requires it. Endpoint a has EP_UP, so the first returns null for
// it and the second returns a.
TEST_F(Endpoints, AddressListFindsAndForgets) {
    endpt* a = make("eth0", "192.0.2.1", "255.255.255.0", EP_UP);
    endpt* w = make("any", "0.0.0.0", "255.255.255.255", EP_UP | EP_WILDCARD);
    const sockaddr_u a_addr = testaddr::parse("192.0.2.1");
    EXPECT_EQ(find_addr_in_list(&a_addr), a);
    EXPECT_EQ(getinterface(&a_addr, 0), a);
    EXPECT_EQ(getinterface(&a_addr, EP_UP), nullptr);
    const sockaddr_u w_addr = testaddr::parse("0.0.0.0");
    EXPECT_EQ(getinterface(&w_addr, EP_WILDCARD), nullptr);
    // A duplicate is not added; a second address of the same endpoint is.
    add_addr_to_list(&a_addr, w);
    EXPECT_EQ(find_addr_in_list(&a_addr), a);
    const sockaddr_u group = testaddr::parse("224.0.1.1");
    add_addr_to_list(&group, a);
    EXPECT_EQ(find_flagged_addr_in_list(&group, EP_UP), a);
    EXPECT_EQ(find_flagged_addr_in_list(&group, EP_MCASTOPEN), nullptr);
    // Drops both addresses of a in one call and must leave the wildcard's entry in place.
    delete_interface_from_list(a);
    EXPECT_EQ(find_addr_in_list(&a_addr), nullptr);
    EXPECT_EQ(find_addr_in_list(&group), nullptr);
    EXPECT_EQ(find_addr_in_list(&w_addr), w);
}

// Distance is the larger address minus the smaller. From .150, .10 is 140 away and .100 is 50;
// .200 is 50 away as well but drops packets.
TEST_F(Endpoints, ClosestEndpointByAddressDistance) {
    make("eth0", "192.0.2.10", "255.255.255.0", EP_UP);
    endpt* near = make("eth1", "192.0.2.100", "255.255.255.0", EP_UP);
    make("eth2", "192.0.2.200", "255.255.255.0", EP_UP, 1); // dropping: never chosen
    make("lo", "127.0.0.1", "255.0.0.0", EP_UP | EP_LOOPBACK);
    const sockaddr_u target = testaddr::parse("192.0.2.150");
    EXPECT_EQ(findclosestinterface(&target, 0), near);
    const sockaddr_u low = testaddr::parse("10.0.0.1");
    EXPECT_EQ(findclosestinterface(&low, 0)->ifnum, 3); // loopback is nearest to 10/8
    EXPECT_EQ(findclosestinterface(&low, EP_LOOPBACK)->ifnum, 0);
    // No endpoint here is IPv6, and one of another family must not be offered instead.
    const sockaddr_u v6 = testaddr::parse("2001:db8::1");
    EXPECT_EQ(findclosestinterface(&v6, 0), nullptr);
}

TEST_F(Endpoints, ClosestIpv6EndpointComparesOctetsWithoutBorrow) {
    const char* m = "ffff:ffff:ffff:ffff::";
    // Here 0xff - 0xf0 = 0x0f. For ::1:0 the last octets 01 00 00 less 00 00 f0 give 01 00 10,
    // because 0x00 - 0xf0 wraps to 0x10 and takes nothing from the octet to its left. The first
    // distance is smaller.
    endpt* a = make("eth0", "2001:db8::ff", m, EP_UP); // distance ::0f
    make("eth1", "2001:db8::1:0", m, EP_UP);           // octet-wise, no borrow: ::1:0010
    const sockaddr_u target = testaddr::parse("2001:db8::f0");
    EXPECT_EQ(findclosestinterface(&target, 0), a);
    // Ties keep the first endpoint of the list.
    init_endpoints();
    endpt* first = make("eth0", "2001:db8::10", m, EP_UP);
    make("eth1", "2001:db8::30", m, EP_UP);
    // Both ::10 and ::30 are 0x10 away from ::20, so list order alone decides.
    const sockaddr_u mid = testaddr::parse("2001:db8::20");
    EXPECT_EQ(findclosestinterface(&mid, 0), first);
}

TEST_F(Endpoints, MulticastPacketGoesOutOnceFromEachListedEndpoint) {
    endpt* a = with_socket(make("eth0", "192.0.2.1", "255.255.255.0", EP_UP | EP_MULTICAST));
    endpt* b = with_socket(make("eth1", "198.51.100.1", "255.255.255.0", EP_UP | EP_MULTICAST));
    endpt* c = with_socket(make("eth2", "203.0.113.1", "255.255.255.0", EP_UP));
    // These totals are global and may hold counts from earlier tests, while the counters in a new
    // endpoint start at zero.
    packets_sent = packets_notsent = 0;
    const sockaddr_u group = [] {
        sockaddr_u g = testaddr::parse("224.0.1.1");
        g.sa4.sin_port = htons(123);
        return g;
    }();
    const char pkt[48] = {};
    // A group destination goes through mc4_list, which holds a and b. Endpoint c has no
    // EP_MULTICAST and is not on it, so the total is 2 even though c is passed in.
    sendpkt(&group, c, 0, pkt, sizeof(pkt));
    // Delivered or refused for lack of a route: each listed endpoint tried once.
    EXPECT_EQ(a->sent + a->notsent, 1UL);
    EXPECT_EQ(b->sent + b->notsent, 1UL);
    EXPECT_EQ(c->sent + c->notsent, 0UL); // the given endpoint is ignored
    EXPECT_EQ(packets_sent + packets_notsent, 2UL);
    // A ttl is set once per value; 0 leaves the socket alone.
    sendpkt(&group, nullptr, 7, pkt, sizeof(pkt));
    EXPECT_EQ(a->last_ttl, 7);
    sendpkt(&group, nullptr, 0, pkt, sizeof(pkt));
    EXPECT_EQ(a->last_ttl, 7);
}

TEST_F(Endpoints, UnicastSendCountsOnTheEndpoint) {
    endpt* a = with_socket(make("lo", "127.0.0.1", "255.0.0.0", EP_UP | EP_LOOPBACK));
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_u dest{};
    dest.sa4.sin_family = AF_INET;
    dest.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, &dest.sa, sizeof(dest.sa4)), 0);
    socklen_t len = sizeof(dest.sa4);
    // The socket was bound to port 0, so the port the kernel chose is read back into dest, which
    // then serves as the destination.
    getsockname(rx, &dest.sa, &len);
    packets_sent = packets_notsent = 0;
    const char pkt[48] = {};
    sendpkt(&dest, a, 0, pkt, sizeof(pkt));
    EXPECT_EQ(a->sent, 1UL);
    EXPECT_EQ(packets_sent, 1UL);
    char buf[64];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 48);
    close(rx);
    // No endpoint: nothing is sent or counted.
    sendpkt(&dest, nullptr, 0, pkt, sizeof(pkt));
    EXPECT_EQ(packets_sent + packets_notsent, 1UL);
}

TEST_F(Endpoints, LeavingAGroupEnds) {
    // The endpoint stays marked as joined (it holds another group) and the
    // leave fails (no socket): the walk still visits it once and ends.
    endpt* a = make("eth0", "192.0.2.1", "255.255.255.0", EP_UP | EP_MULTICAST);
    a->flags |= EP_MCASTOPEN;
    // Leaving one of two groups keeps EP_MCASTOPEN set. A search for the group among endpoints
    // with that flag would find this one again, so the address entry must go even when the leave
    // fails.
    a->num_mcast = 2;
    const sockaddr_u group = testaddr::parse("224.0.1.1");
    add_addr_to_list(&group, a);
    io_multicast_del(&group);
    EXPECT_EQ(find_addr_in_list(&group), nullptr);
    EXPECT_TRUE(a->flags & EP_MCASTOPEN);
    EXPECT_TRUE(log.contains("IP_DROP_MEMBERSHIP failed"));
    const sockaddr_u unicast = testaddr::parse("192.0.2.7");
    io_multicast_del(&unicast);
    EXPECT_TRUE(log.contains("invalid multicast address 192.0.2.7"));
}

TEST_F(Endpoints, BroadcastClientWithoutABroadcastEndpointStaysOff) {
    // Wildcard, loopback and dropping endpoints never listen for
    // broadcasts, nor one without a broadcast address.
    const uint32_t b = EP_UP | EP_BROADCAST;
    std::vector<endpt*> eps = {
        make("v4wildcard", "0.0.0.0", "255.255.255.255", b | EP_WILDCARD),
        make("lo", "127.0.0.1", "255.0.0.0", b | EP_LOOPBACK),
        make("eth0", "192.0.2.1", "255.255.255.0", b, 1),
        make("eth1", "198.51.100.1", "255.255.255.0", EP_UP),
    };
    // Switched on beforehand to show that io_setbclient turns it off when nothing can listen. The
    // message must come once for the whole call, not once per endpoint.
    broadcast_client_enabled = 1;
    io_setbclient();
    EXPECT_EQ(broadcast_client_enabled, 0);
    EXPECT_EQ(log.count("Unable to listen for broadcasts, no broadcast interfaces available"), 1);
    for (const endpt* ep : eps) {
        // A bfd of -1 means that no broadcast socket was opened.
        EXPECT_EQ(ep->bfd, -1) << ep->name;
        EXPECT_FALSE(ep->flags & EP_BCASTOPEN) << ep->name;
    }
}

TEST_F(Endpoints, RemovedEndpointTakesItsQueuedBuffersAlong) {
    init_recvbuff(10);
    endpt* gone = with_socket(make("eth0", "192.0.2.1", "255.255.255.0", EP_UP));
    endpt* stays = with_socket(make("eth1", "198.51.100.1", "255.255.255.0", EP_UP));
    // With the descriptor on this list, taking the endpoint away also closes it. The other socket
    // is not listed and is left to TearDown.
    add_fd_to_list(gone->fd, 0);
    // Sends one byte to each endpoint's own socket and reads it back in, so that each endpoint has
    // one full buffer waiting in the queue. The expected 1 matches the one-byte datagram.
    for (endpt* ep : {gone, stays}) {
        sockaddr_u self{};
        socklen_t len = sizeof(self.sa4);
        getsockname(ep->fd, &self.sa, &len);
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(out, "x", 1, 0, &self.sa, len);
        close(out);
        ASSERT_EQ(read_network_packet(ep->fd, ep, lfp{}), 1);
    }
    // Copied now because the endpoint must not be read after delete_interface.
    const int gone_fd = gone->fd;
    sockets.erase(std::find(sockets.begin(), sockets.end(), gone_fd)); // closed below
    remove_interface(gone);
    delete_interface(gone);
    // Only the buffer of the endpoint that stays is left to receive.
    recvbuf* rb = get_full_recv_buffer();
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->dstadr, stays);
    freerecvbuf(rb);
    // If the other buffer were still queued, its dstadr would point at the deleted endpoint.
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    // F_GETFD fails with -1 on a closed descriptor, which shows that removal closed the socket.
    EXPECT_EQ(fcntl(gone_fd, F_GETFD), -1);
}

} // namespace
