// The interface iterator against real interfaces, made in the sandbox's
// private network namespace.
#include "isc/interfaceiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <net/if.h>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_only.h"

namespace {

// True only when the shell reports exit status 0. The command's output is dropped, so a failed
// set-up can be traced only by the command text kept in setup_failed.
bool run(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return system(quiet.c_str()) == 0;
}

// An empty result means either that the command could not be started or that it printed nothing;
// its exit status is not looked at.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    // A line longer than the buffer arrives in pieces, which appending joins again.
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}

std::string text(const isc_netaddr_t& a) {
    if (a.family == 0) {
        return "-";
    }
    char buf[64];
    inet_ntop(static_cast<int>(a.family), &a.type, buf, sizeof(buf));
    return buf;
}

// "name address" of every address the system lists, IPv6 first: what
// `ip -o addr show` prints, one family at a time, in its own order.
std::vector<std::string> system_order() {
    std::vector<std::string> order;
    // The families are listed in this sequence because the result is compared with the walk as a
    // whole, order included.
    for (const char* family : {"-6", "-4"}) {
        std::istringstream lines(output_of(std::string("ip -o ") + family + " addr show"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string index, name, kind, address;
            fields >> index >> name >> kind >> address;
            order.push_back(name + " " + address.substr(0, address.find('/')));
        }
    }
    return order;
}

// The same walk in two forms: order keeps every record in sequence, while by_address is for lookup
// and keeps only the last record if an address occurs twice.
struct walked {
    std::vector<std::string> order;
    std::map<std::string, isc_interface_t> by_address;
};

walked walk_system() {
    walked w;
    int context = 0;
    isc_interfaceiter_t* iter = nullptr;
    EXPECT_EQ(isc_interfaceiter_create(reinterpret_cast<isc_mem_t*>(&context), &iter),
              ISC_R_SUCCESS);
    // The function returns a value, so GoogleTest's ASSERT macros cannot be used in it and a
    // missing iterator has to be caught by hand.
    if (iter == nullptr) {
        return w;
    }
    isc_result_t result = isc_interfaceiter_first(iter);
    // The guard ends a walk that never reports its end. After 1000 records result is still
    // ISC_R_SUCCESS, so the ISC_R_NOMORE check below fails instead of the test hanging.
    for (int guard = 0; result == ISC_R_SUCCESS && guard < 1000; guard++) {
        isc_interface_t r;
        EXPECT_EQ(isc_interfaceiter_current(iter, &r), ISC_R_SUCCESS);
        w.order.push_back(std::string(r.name) + " " + text(r.address));
        w.by_address[text(r.address)] = r;
        result = isc_interfaceiter_next(iter);
    }
    EXPECT_EQ(result, ISC_R_NOMORE);
    isc_interfaceiter_destroy(&iter);
    return w;
}

class InterfaceIterSandbox : public testing::Test {
  protected:
    // Interfaces are only ever made in the sandbox's own namespace. A
    // failure in SetUpTestSuite would make GoogleTest skip every test, and
    // CTest count them skipped: the set-up keeps what failed and each test
    // fails on it here instead.
    void SetUp() override {
        if (!in_sandbox()) {
            GTEST_SKIP() << "needs the sandbox";
        }
        if (!tun_usable) {
            GTEST_SKIP() << "/dev/net/tun cannot be opened by this user (the host's device mode)";
        }
        ASSERT_EQ(setup_failed, "") << "interface set-up failed";
    }
    // Makes the interfaces once for the whole suite; the tests only read them, so neither depends
    // on the other having run.
    static void SetUpTestSuite() {
        if (!in_sandbox()) {
            return;
        }
        // The point-to-point interface is a tun device; a host whose device
        // node only root may open leaves an ordinary user without one.
        int tun = open("/dev/net/tun", O_RDWR);
        tun_usable = tun >= 0;
        if (tun >= 0) {
            close(tun);
        } else {
            return;
        }
        // No automatic link-local addresses: the test sets every address itself.
        std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1\n";
        // An Ethernet-like interface: a dummy where the kernel has it, else a bridge.
        ether_kind = run("ip link add e0 type dummy") ? "dummy" : "bridge";
        if (ether_kind == "bridge" && !run("ip link add e0 type bridge")) {
            setup_failed = "ip link add e0 type bridge";
            return;
        }
        const char* setup[] = {
            "ip link add va type veth peer name vb",
            "ip tuntap add t0 mode tun",
            "ip link set e0 up",
            "ip link set va up",
            "ip link set t0 up",
            "ip addr add 10.1.2.3/24 brd + dev e0",
            "ip addr add 10.1.2.4/24 dev e0",
            "ip addr add 2001:db8:1::5/64 dev e0 nodad",
            "ip addr add fe80::1234/64 dev e0 nodad",
            "ip addr add 192.168.7.1/30 brd + dev va",
            "ip addr add 2001:db8:7::1/120 dev va nodad",
            "ip addr add 192.168.7.2/30 brd + dev vb",
            "ip addr add 10.9.0.1 peer 10.9.0.2/32 dev t0",
            "ip addr add 2001:db8:9::1 peer 2001:db8:9::2/128 dev t0 nodad",
        };
        for (const char* command : setup) {
            // Stops at the first failure, as later commands need the links made by earlier ones.
            if (!run(command)) {
                setup_failed = command;
                return;
            }
        }
    }
    // These are static because SetUpTestSuite runs before any fixture object exists; SetUp and the
    // tests then read them.
    static std::string ether_kind;
    static bool tun_usable;
    static std::string setup_failed; // the command that failed
};
std::string InterfaceIterSandbox::ether_kind;
bool InterfaceIterSandbox::tun_usable = false;
std::string InterfaceIterSandbox::setup_failed;

TEST_F(InterfaceIterSandbox, ListsEveryAddressInTheSystemsOrderIPv6First) {
    std::vector<std::string> want = system_order();
    walked got = walk_system();
    EXPECT_EQ(got.order, want) << "ethernet-like interface: " << ether_kind;
    // The interfaces made here, in that order.
    std::vector<std::string> ours;
    for (const std::string& line : got.order) {
        // The loopback addresses are not made by the set-up. The space in the prefix keeps other
        // names that begin with "lo" from being dropped too.
        if (line.rfind("lo ", 0) != 0) {
            ours.push_back(line);
        }
    }
    std::vector<std::string> expected = {
        "e0 2001:db8:1::5", "e0 fe80::1234",  "va 2001:db8:7::1", "t0 2001:db8:9::1", "e0 10.1.2.3",
        "e0 10.1.2.4",      "vb 192.168.7.2", "va 192.168.7.1",   "t0 10.9.0.1",
    };
    // Interface order is the kernel's (index order); check families and per-interface order.
    auto position = [&](const std::string& s) {
        // A line that is not found gives ours.size(), which is why the loop below takes any
        // smaller position as present.
        return std::find(ours.begin(), ours.end(), s) - ours.begin();
    };
    for (const std::string& s : expected) {
        EXPECT_LT(position(s), static_cast<long>(ours.size())) << s << " missing";
    }
    // These hold whatever index the kernel gave each interface: IPv6 comes before IPv4, and the
    // addresses of one interface keep the order in which they were added.
    EXPECT_LT(position("t0 2001:db8:9::1"), position("e0 10.1.2.3"));
    EXPECT_LT(position("e0 10.1.2.3"), position("e0 10.1.2.4"));
    // Every expected line was looked up above, so an equal count rules out extra ones.
    EXPECT_EQ(ours.size(), expected.size());
}

TEST_F(InterfaceIterSandbox, RecordsCarryFlagsMasksAndAddresses) {
    walked got = walk_system();
    // The kernel assigns the indexes, so they are looked up by name instead of written into the
    // rows.
    unsigned int e0 = if_nametoindex("e0"), va = if_nametoindex("va"), t0 = if_nametoindex("t0");
    ASSERT_NE(e0, 0u);
    struct Row {
        const char* address;
        const char* name;
        unsigned int flags;
        const char* netmask;
        const char* broadcast;
        const char* destination;
        unsigned int ifindex;
        unsigned int zone;
    };
    constexpr unsigned int UP = INTERFACE_F_UP, BC = INTERFACE_F_BROADCAST,
                           MC = INTERFACE_F_MULTICAST, PP = INTERFACE_F_POINTTOPOINT,
                           LO = INTERFACE_F_LOOPBACK;
    // "-" stands for an address the record lacks. The IPv6 rows expect the real interface index
    // and the IPv4 rows 0. Only the link-local fe80::1234 has a zone, equal to the index of e0,
    // because such an address is unique only on its own link.
    const Row rows[] = {
        {"::1", "lo", UP | LO, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "-", "-",
         if_nametoindex("lo"), 0},
        {"2001:db8:1::5", "e0", UP | BC, "ffff:ffff:ffff:ffff::", "-", "-", e0, 0},
        {"fe80::1234", "e0", UP | BC, "ffff:ffff:ffff:ffff::", "-", "-", e0, e0},
        {"2001:db8:7::1", "va", UP | BC | MC, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", "-", "-",
         va, 0},
        {"2001:db8:9::1", "t0", UP | PP | MC, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "-",
         "2001:db8:9::2", t0, 0},
        {"127.0.0.1", "lo", UP | LO, "255.0.0.0", "-", "-", 0, 0},
        {"10.1.2.3", "e0", UP | BC, "255.255.255.0", "10.1.2.255", "-", 0, 0},
        {"10.1.2.4", "e0", UP | BC, "255.255.255.0", "0.0.0.0", "-", 0, 0},
        {"192.168.7.1", "va", UP | BC | MC, "255.255.255.252", "192.168.7.3", "-", 0, 0},
        {"192.168.7.2", "vb", BC | MC, "255.255.255.252", "192.168.7.3", "-", 0, 0},
        {"10.9.0.1", "t0", UP | PP | MC, "255.255.255.255", "-", "10.9.0.2", 0, 0},
    };
    for (const Row& row : rows) {
        auto it = got.by_address.find(row.address);
        // Has to end the test on a missing address, because the next line dereferences the
        // iterator.
        ASSERT_NE(it, got.by_address.end()) << row.address;
        const isc_interface_t& r = it->second;
        unsigned int flags = row.flags;
        if (std::string(row.name) == "e0") {
            // Copies the multicast bit from the record into the expected value, so either kind of
            // e0 passes while its other flags are still compared exactly.
            flags |= r.flags & MC; // a bridge is multicast-capable, a dummy is not
        }
        EXPECT_STREQ(r.name, row.name) << row.address;
        // A colon appears in the IPv6 addresses and in none of the IPv4 ones, so the text decides
        // the family expected.
        EXPECT_EQ(r.family, strchr(row.address, ':') ? unsigned{AF_INET6} : unsigned{AF_INET});
        EXPECT_EQ(r.flags, flags) << row.address;
        EXPECT_EQ(text(r.netmask), row.netmask) << row.address;
        EXPECT_EQ(text(r.broadcast), row.broadcast) << row.address;
        EXPECT_EQ(text(r.destination), row.destination) << row.address;
        EXPECT_EQ(r.ifindex, row.ifindex) << row.address;
        EXPECT_EQ(r.address.zone, row.zone) << row.address;
    }
}

} // namespace
