/*
 * Feeds a scripted interface list to the iterator and compares what it yields, rendered as text,
 * with expected lines. Tests fill the shared `fed` vector through the entry builders; the fixture
 * installs `fed_ops`, so creating an iterator reads `fed` by way of fed_read and fed_index. walk()
 * then steps through first, current and next, and show() turns a record into one comparable
 * string. `fed`, `fed_error` and `last_unexpected` are globals, so SetUp clears them and TearDown
 * sets both hooks back to null. A closing test calls isc_ioctl on a real pipe and needs none of
 * this.
 */
#include "isc/interfaceiter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "isc/error.h"
#include "isc/iflist.h"
#include "isc/net.h"
#include "quor/emalloc.h"

namespace {

// The list the iterator reads in these tests, and what reading it does.
std::vector<isc_ifentry> fed;
// Nonzero makes fed_read return this value and leave its output pointers untouched.
int fed_error = 0;

// Failure is the returned error number; errno is not set. On success the caller gets a block from
// emalloc that is not remembered here, so releasing it falls to the caller.
int fed_read(isc_ifentry** entries, size_t* count) {
    if (fed_error != 0) {
        return fed_error;
    }
    // One element more than needed keeps the request above zero octets when `fed` is empty; the
    // copy then moves nothing and the count is 0.
    auto* out = static_cast<isc_ifentry*>(emalloc((fed.size() + 1) * sizeof(isc_ifentry)));
    std::copy(fed.begin(), fed.end(), out);
    *entries = out;
    *count = fed.size();
    return 0;
}

// Interface indexes: "eth0" is 2, "ppp0" 3, "lo" 1; others have none.
unsigned int fed_index(const char* name) {
    std::string n = name;
    // Zero means "no index", as if_nametoindex answers for an unknown name. LinkLocalZones depends
    // on that with "nosuch".
    return n == "lo" ? 1 : n == "eth0" ? 2 : n == "ppp0" ? 3 : 0;
}

// Installed by address, so it needs static storage to stay valid until TearDown removes it.
constexpr isc_iflist_ops fed_ops = {fed_read, fed_index};

// Port and padding stay zero. Bad text is recorded with EXPECT because ASSERT needs a function
// that returns void.
sockaddr_storage v4(const char* text) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
    return ss;
}

// The scope goes into sin6_scope_id and leaves the address octets alone. A zone embedded in the
// address is written in the text instead, as in "fe80:5::3".
sockaddr_storage v6(const char* text, uint32_t scope = 0) {
    sockaddr_storage ss{};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
    return ss;
}

// Starts from zeros, so mask, broadcast, destination and prefix length read as unset until a
// caller fills them in. Copying one octet less than the field holds keeps an overlong name
// terminated.
isc_ifentry entry(const char* name, sockaddr_storage address, uint64_t flags) {
    isc_ifentry e{};
    strncpy(e.name, name, sizeof(e.name) - 1);
    e.address = address;
    e.flags = flags;
    return e;
}

isc_ifentry entry4(const char* name, const char* address, const char* mask, uint64_t flags,
                   const char* other = nullptr) {
    isc_ifentry e = entry(name, v4(address), flags);
    e.netmask = v4(mask);
    if (other != nullptr) {
        ((flags & IFF_POINTOPOINT) ? e.destination : e.broadcast) = v4(other);
    }
    return e;
}

// IPv6 entries carry a prefix length where entry4 has a mask. The length is stored unchecked, so
// tests can pass values beyond 128. The address comes ready made so that a caller can give it a
// scope.
isc_ifentry entry6(const char* name, sockaddr_storage address, unsigned int prefixlen,
                   uint64_t flags) {
    isc_ifentry e = entry(name, address, flags);
    e.prefixlen = prefixlen;
    return e;
}

// Family 0 marks an address the iterator left unset and shows as "-". A nonzero zone is appended
// in decimal, so fe80::1 in zone 2 reads "fe80::1%2".
std::string text(const isc_netaddr_t& a) {
    if (a.family == 0) {
        return "-";
    }
    char buf[64];
    // The octets at the start of `type` are read as IPv4 or IPv6 according to the family. 64
    // octets are more than the longest IPv6 text needs.
    inet_ntop(static_cast<int>(a.family), &a.type, buf, sizeof(buf));
    std::string s = buf;
    if (a.zone != 0) {
        s += "%" + std::to_string(a.zone);
    }
    return s;
}

// One record as text: name address mask bcast dest flags ifindex.
std::string show(const isc_interface_t& r) {
    char flags[16];
    snprintf(flags, sizeof(flags), "0x%x", r.flags);
    return std::string(r.name) + " " + text(r.address) + " " + text(r.netmask) + " " +
           text(r.broadcast) + " " + text(r.destination) + " " + flags + " " +
           std::to_string(r.ifindex);
}

// Begins with isc_interfaceiter_first, so it can be called again on the same iterator. An empty
// list answers ISC_R_NOMORE at once and gives an empty vector. The guard stops after 10000
// records, so an iterator that does not end fails the final check instead of hanging the test.
std::vector<std::string> walk(isc_interfaceiter_t* iter) {
    std::vector<std::string> out;
    isc_result_t result = isc_interfaceiter_first(iter);
    for (int guard = 0; result == ISC_R_SUCCESS && guard < 10000; guard++) {
        isc_interface_t r;
        EXPECT_EQ(isc_interfaceiter_current(iter, &r), ISC_R_SUCCESS);
        out.push_back(show(r));
        result = isc_interfaceiter_next(iter);
    }
    EXPECT_EQ(result, ISC_R_NOMORE);
    return out;
}

std::string last_unexpected;
// Receives the library's unexpected-error reports. The text is formatted at once because `args` is
// valid just for the duration of the call; a later report replaces an earlier one.
void capture(const char*, int, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, args);
    last_unexpected = buf;
}

// Holds one iterator for the test. Creation demands that the pointer be null, so a test that
// creates again has to destroy first.
class InterfaceIter : public testing::Test {
  protected:
    void SetUp() override {
        fed.clear();
        fed_error = 0;
        isc_iflist_set(&fed_ops);
        last_unexpected.clear();
        isc_error_setunexpected(capture);
    }
    void TearDown() override {
        isc_error_setunexpected(nullptr);
        isc_iflist_set(nullptr);
        // A test that destroyed its iterator, or whose creation failed, leaves `iter` null and
        // there is nothing to release.
        if (iter != nullptr) {
            isc_interfaceiter_destroy(&iter);
        }
    }
    // Leaves the iterator alive so that the test can walk it again. If creation fails, the failure
    // is recorded and the empty result avoids walking a null pointer.
    std::vector<std::string> create_and_walk() {
        EXPECT_EQ(isc_interfaceiter_create(mctx, &iter), ISC_R_SUCCESS);
        return iter != nullptr ? walk(iter) : std::vector<std::string>{};
    }
    // Creation asserts a non-null context; the address of this int supplies one.
    int context = 0;
    isc_mem_t* mctx = reinterpret_cast<isc_mem_t*>(&context);
    isc_interfaceiter_t* iter = nullptr;
};

// These are the system's flag bits; records show the iterator's own: up 0x1, point-to-point 0x2,
// loopback 0x4, broadcast 0x8, multicast 0x10. LOOP therefore appears as 0x5, ETHER as 0x1 + 0x8 +
// 0x10 = 0x19 and PTP as 0x1 + 0x2 + 0x10 = 0x13.
constexpr uint64_t LOOP = IFF_UP | IFF_LOOPBACK;
constexpr uint64_t ETHER = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
constexpr uint64_t PTP = IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST;

// IPv6 addresses first, then IPv4, each in list order; other families and
// unspecified addresses are skipped.
TEST_F(InterfaceIter, OrderFlagsAndMasks) {
    // Placed first in the list to show that an entry of another family at the head does not stop
    // the reading.
    isc_ifentry packet = entry("eth0", sockaddr_storage{}, ETHER);
    packet.address.ss_family = AF_PACKET;
    fed = {
        packet,
        entry4("lo", "127.0.0.1", "255.0.0.0", LOOP),
        entry4("eth0", "10.0.0.5", "255.255.255.0", ETHER, "10.0.0.255"),
        entry4("eth0", "0.0.0.0", "255.255.255.0", ETHER, "10.0.0.255"),
        entry4("ppp0", "10.9.0.1", "255.255.255.255", PTP, "10.9.0.2"),
        entry6("lo", v6("::1"), 128, LOOP),
        entry6("eth0", v6("fe80::1"), 64, ETHER), // zone from the interface index
        entry6("eth0", v6("::"), 64, ETHER),
        entry6("eth0", v6("2001:db8::5"), 64, ETHER),
        entry6("eth0", v6("2001:db8::6"), 0, ETHER),
        entry6("eth0", v6("2001:db8::7"), 61, IFF_BROADCAST), // down
        entry6("ppp0", v6("2001:db8:9::1"), 128, PTP),
    };
    // entry6 takes no destination, so it is added afterwards; this relies on the ppp0 entry
    // staying last.
    fed.back().destination = v6("2001:db8:9::2");
    // Prefix lengths turn into masks: 61 is seven full octets plus five bits, so the eighth octet
    // is f8 and the group reads fff8, while 0 gives "::". The last column is the interface index,
    // which stays 0 for IPv4 records even where fed_index knows the name.
    std::vector<std::string> want = {
        "lo ::1 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff - - 0x5 1",
        "eth0 fe80::1%2 ffff:ffff:ffff:ffff:: - - 0x19 2",
        "eth0 2001:db8::5 ffff:ffff:ffff:ffff:: - - 0x19 2",
        "eth0 2001:db8::6 :: - - 0x19 2",
        "eth0 2001:db8::7 ffff:ffff:ffff:fff8:: - - 0x8 2",
        "ppp0 2001:db8:9::1 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff - 2001:db8:9::2 0x13 3",
        "lo 127.0.0.1 255.0.0.0 - - 0x5 0",
        "eth0 10.0.0.5 255.255.255.0 10.0.0.255 - 0x19 0",
        "ppp0 10.9.0.1 255.255.255.255 - 10.9.0.2 0x13 0",
    };
    EXPECT_EQ(create_and_walk(), want);
}

// Link-local zones: the scope identifier, or a zone embedded in octets 2
// and 3 (moved out of the address); on the IPv6 list the interface index wins.
TEST_F(InterfaceIter, LinkLocalZones) {
    // The first entry gets zone 2 from the index of "eth0" despite its scope of 7. "nosuch" has
    // index 0, so its scope 7 stands; without a scope, the 5 in "fe80:5::3" becomes the zone and
    // leaves the address as fe80::3. With none of these the zone stays 0 and no "%" is printed.
    fed = {
        entry6("eth0", v6("fe80::1", 7), 64, ETHER),
        entry6("nosuch", v6("fe80::2", 7), 64, ETHER),
        entry6("nosuch", v6("fe80:5::3"), 64, ETHER),
        entry6("nosuch", v6("fe80::4"), 64, ETHER),
    };
    std::vector<std::string> want = {
        "eth0 fe80::1%2 ffff:ffff:ffff:ffff:: - - 0x19 2",
        "nosuch fe80::2%7 ffff:ffff:ffff:ffff:: - - 0x19 0",
        "nosuch fe80::3%5 ffff:ffff:ffff:ffff:: - - 0x19 0",
        "nosuch fe80::4 ffff:ffff:ffff:ffff:: - - 0x19 0",
    };
    EXPECT_EQ(create_and_walk(), want);
}

// A prefix length beyond 128 must not run past the 16-octet mask.
TEST_F(InterfaceIter, OverlongPrefixIsClamped) {
    // 129 is one past the limit; 4000000000 would turn negative if it were held in a signed 32-bit
    // integer.
    fed = {entry6("eth0", v6("2001:db8::1"), 129, ETHER),
           entry6("eth0", v6("2001:db8::2"), 4000000000U, ETHER)};
    std::vector<std::string> walked = create_and_walk();
    ASSERT_EQ(walked.size(), 2u);
    for (const std::string& line : walked) {
        // The spaces on both sides make the match cover the whole mask column.
        EXPECT_NE(line.find(" ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "), std::string::npos)
            << line;
    }
}

// Covers no entries at all, then entries that are skipped altogether, then a usable entry in the
// IPv4 list alone. The destroy calls in between are needed because creation asserts a null
// pointer.
TEST_F(InterfaceIter, EmptyListsAndSkippedEntriesOnly) {
    EXPECT_TRUE(create_and_walk().empty());
    isc_interfaceiter_destroy(&iter);
    fed = {entry6("eth0", v6("::"), 64, ETHER), entry4("eth0", "0.0.0.0", "0.0.0.0", ETHER)};
    EXPECT_TRUE(create_and_walk().empty());
    isc_interfaceiter_destroy(&iter);
    // Nothing usable in the IPv6 list: the walk crosses to the IPv4 list.
    fed = {entry6("eth0", v6("::"), 64, ETHER), entry4("lo", "127.0.0.1", "255.0.0.0", LOOP)};
    EXPECT_EQ(create_and_walk(), std::vector<std::string>{"lo 127.0.0.1 255.0.0.0 - - 0x5 0"});
}

TEST_F(InterfaceIter, FirstAgainRestartsTheWalk) {
    fed = {entry4("lo", "127.0.0.1", "255.0.0.0", LOOP), entry6("lo", v6("::1"), 128, LOOP)};
    std::vector<std::string> once = create_and_walk();
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(walk(iter), once);
    // With one record per list, a single next moves from the IPv6 list into the IPv4 list. Calling
    // first there has to return to the IPv6 record, which is once[0] although it was fed second.
    ASSERT_EQ(isc_interfaceiter_first(iter), ISC_R_SUCCESS);
    ASSERT_EQ(isc_interfaceiter_next(iter), ISC_R_SUCCESS);
    ASSERT_EQ(isc_interfaceiter_first(iter), ISC_R_SUCCESS);
    isc_interface_t r;
    isc_interfaceiter_current(iter, &r);
    EXPECT_EQ(show(r), once[0]);
}

// Without IPv6 only the IPv4 list is walked.
TEST_F(InterfaceIter, WithoutIPv6OnlyIPv4) {
    fed = {entry4("lo", "127.0.0.1", "255.0.0.0", LOOP), entry6("lo", v6("::1"), 128, LOOP)};
    // Probed before disabling, because on a host without IPv6 the result would be the same with or
    // without the switch.
    if (isc_net_probeipv6() != ISC_R_SUCCESS) {
        GTEST_SKIP() << "no IPv6 here";
    }
    isc_net_disableipv6();
    std::vector<std::string> walked = create_and_walk();
    // The switch is process-wide state, so it is turned back on before the result is checked and
    // other tests see IPv6 again.
    isc_net_enableipv6();
    EXPECT_EQ(walked, std::vector<std::string>{"lo 127.0.0.1 255.0.0.0 - - 0x5 0"});
}

// IPv4 names are cut to 16 characters, IPv6 names to 31.
TEST_F(InterfaceIter, NameLengths) {
    const char* longname = "abcdefghijklmnopqrstuvwxyz0123456789";
    fed = {entry4(longname, "10.1.1.1", "255.0.0.0", ETHER),
           entry6(longname, v6("2001:db8::1"), 64, ETHER)};
    std::vector<std::string> walked = create_and_walk();
    ASSERT_EQ(walked.size(), 2u);
    // The IPv6 record comes first in the walk although it was fed second. 26 letters and "01234"
    // make 31 characters; "a" to "p" make 16.
    EXPECT_EQ(walked[0].substr(0, walked[0].find(' ')), "abcdefghijklmnopqrstuvwxyz01234");
    EXPECT_EQ(walked[1].substr(0, walked[1].find(' ')), "abcdefghijklmnop");
}

// The expected text is built from the number fed_read returned, so the error has to travel by
// return value.
TEST_F(InterfaceIter, ReadFailureIsReportedAndNothingCreated) {
    fed_error = ENOBUFS;
    EXPECT_EQ(isc_interfaceiter_create(mctx, &iter), ISC_R_UNEXPECTED);
    EXPECT_EQ(iter, nullptr);
    EXPECT_EQ(last_unexpected, std::string("get interface configuration: ") + strerror(ENOBUFS));
}

// The lists are bounded as a 1 MiB interface buffer would bound them.
TEST_F(InterfaceIter, ListTooLongForTheBufferLimit) {
    // 2786 IPv6 entries still fit and 2787 do not. The first iterator is destroyed in between so
    // that `iter` is null for the second attempt.
    fed.assign(2786, entry6("eth0", v6("2001:db8::1"), 64, ETHER));
    ASSERT_EQ(isc_interfaceiter_create(mctx, &iter), ISC_R_SUCCESS);
    isc_interfaceiter_destroy(&iter);
    fed.push_back(fed.back());
    EXPECT_EQ(isc_interfaceiter_create(mctx, &iter), ISC_R_UNEXPECTED);
    EXPECT_EQ(iter, nullptr);
    EXPECT_EQ(last_unexpected, "get interface configuration: maximum buffer size exceeded");
    // The bound holds for IPv4 entries as well: 32766 of them are refused.
    fed.assign(32766, entry4("eth0", "10.0.0.1", "255.0.0.0", ETHER));
    EXPECT_EQ(isc_interfaceiter_create(mctx, &iter), ISC_R_UNEXPECTED);
}

// EXPECT_DEATH runs its statement in a child process, so `iter` in this process changes just
// through the direct calls. The patterns are regular expressions, hence the escaped star.
TEST_F(InterfaceIter, MisuseIsAnAssertion) {
    isc_interfaceiter_t* none = nullptr;
    EXPECT_DEATH(isc_interfaceiter_create(nullptr, &none), "mctx != 0");
    EXPECT_DEATH(isc_interfaceiter_create(mctx, nullptr), "iterp != 0");
    ASSERT_EQ(isc_interfaceiter_create(mctx, &iter), ISC_R_SUCCESS);
    EXPECT_DEATH(isc_interfaceiter_create(mctx, &iter), "\\*iterp == 0");
    isc_interface_t r;
    // Right after creation there is no current record.
    EXPECT_DEATH(isc_interfaceiter_current(iter, &r), "iter->result == 0");
    EXPECT_DEATH(isc_interfaceiter_destroy(nullptr), "iterp != 0");
    isc_interfaceiter_destroy(&iter);
    EXPECT_EQ(iter, nullptr);
}

// Three unread octets in the pipe make FIONREAD answer 3. On the closed descriptor both the -1 and
// errno have to come through unchanged.
TEST(IscIoctl, PassesTheCallThrough) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    int pending = 0;
    EXPECT_EQ(isc_ioctl(fds[0], FIONREAD, reinterpret_cast<char*>(&pending)), 0);
    EXPECT_EQ(pending, 3);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(isc_ioctl(fds[0], FIONREAD, reinterpret_cast<char*>(&pending)), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
