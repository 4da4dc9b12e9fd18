// Real lookups through the worker against a resolver set-up of the test's
// own: inside the sandbox a hosts file and a resolver file are mounted over
// the system's, and the only name server named is a loopback address where
// nothing listens, or where the test answers itself.
#define WORKER_TEST_DEFINE_HOOKS
#include "worker_test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "sandbox_only.h"
#include "temp_dir.h"

using namespace worker_test;

namespace {

constexpr time_t kStart = 1'500'000'000;
time_t fake_now = kStart;
time_t fake_time() {
    return fake_now;
}
// Moves the clock and returns at once, with 0 as sleep() does when the full time has passed. A
// forked child has its own copy of fake_now, so its sleeps do not move the test's clock.
unsigned int fake_sleep(unsigned int seconds) {
    fake_now += seconds;
    return 0;
}

class SandboxResolver : public WorkerTest {
  protected:
    void SetUp() override {
        // Checked before anything else, because the mounts below would otherwise cover the
        // machine's own files in /etc.
        if (!in_sandbox()) GTEST_SKIP() << "runs only inside the sandbox";
        WorkerTest::SetUp();
        const std::string hosts = dir_ / "hosts";
        const std::string resolv = dir_ / "resolv.conf";
        ASSERT_TRUE(testfs::write_file(hosts, "127.0.0.1 localhost\n127.0.0.42 ntp.test\n"));
        ASSERT_TRUE(
            testfs::write_file(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
        mounted_ = true;
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed assertion in SetUp, when there may be
        // nothing of ours to unmount.
        if (mounted_) {
            umount("/etc/hosts");
            umount("/etc/resolv.conf");
        }
        WorkerTest::TearDown();
    }
    testfs::temp_dir dir_{"quor-resolver"};
    bool mounted_ = false;
};

TEST_F(SandboxResolver, NameFromTheHostsFileResolves) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    // With one socket type asked for, getaddrinfo gives one entry per address and not one per
    // type, which the size check below relies on.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    // Filled through its address while pump_until runs, so it has to outlive the callback.
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("ntp.test", "123", &hints, 2, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    ASSERT_EQ(r.rescode, 0) << gai_strerror(r.rescode);
    ASSERT_EQ(r.addrs.size(), 1u);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &r.addrs[0].sa4.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.42");
    EXPECT_EQ(r.names[0], "ntp.test");
}

TEST_F(SandboxResolver, UnresolvableNameWithoutRetryFailsAtOnce) {
    gai_result r;
    // The 0 is the retry argument: the first failure goes straight to the callback. Which error
    // code arrives depends on the resolver, so the test only asks for a non-zero one.
    ASSERT_EQ(getaddrinfo_sometime("no-such-host.invalid", "123", nullptr, 0, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }, 20000));
    EXPECT_NE(r.rescode, 0);
    EXPECT_TRUE(r.addrs.empty());
}

TEST_F(SandboxResolver, UnresolvableNameIsRetriedWithBackOffAndLogged) {
    // Both hooks are set before the lookup is requested, so that a child forked from here on
    // inherits them.
    worker_time_fn = fake_time;
    worker_sleep_fn = fake_sleep;
    LogCapture log;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("no-such-host.invalid", "123", nullptr, 2, collect_gai, &r), 0);
    // Each failure doubles the wait, starting from the retry argument 2: waits of 2, 4 and 8
    // seconds put the slots at 2, 2+4=6 and 6+8=14 after kStart. The loop waits for the slot to
    // move away from fake_now, then sets the clock to it so that the next change can be seen the
    // same way.
    for (time_t at : {2, 6, 14}) {
        ASSERT_TRUE(
            pump_until([&] { return dnschild_contexts[0]->next_dns_timeslot != fake_now; }, 20000));
        EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, kStart + at);
        fake_now = dnschild_contexts[0]->next_dns_timeslot;
    }
    // Three failures have come back, yet the callback has not run, and only the first of them was
    // logged.
    EXPECT_FALSE(r.done);
    EXPECT_EQ(log.count("retrying DNS no-such-host.invalid: "), 1);
}

// A name server of the test's own on 127.0.0.1:53: it holds the first
// query unanswered, which tells the test that the child is inside its
// lookup, and answers the later ones with one IPv4 address.
class SandboxKilledChild : public SandboxResolver {
  protected:
    void SetUp() override {
        SandboxResolver::SetUp();
        // A skip or failed assertion in the base SetUp returns from that function only, so it has
        // to be looked for here. The rewrite below shows through the mount only if it changes the
        // file in place: a bind mount follows the inode, not the path.
        if (IsSkipped() || HasFatalFailure()) return;
        // Long enough that the held query cannot time out before the kill.
        ASSERT_TRUE(testfs::write_file(dir_ / "resolv.conf",
                                       "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"));
        // Bound before any lookup starts, so queries wait in the socket's queue even while nobody
        // is reading.
        dns_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(dns_, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(dns_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    }
    void TearDown() override {
        // The thread is joined before dns_ is closed, since it polls that descriptor. Pid 0 is
        // passed over below because kill(0, ...) would signal the test's whole process group.
        stop_answering();
        for (size_t i = 0; i < blocking_children_alloc; ++i)
            if (blocking_children[i] != nullptr && blocking_children[i]->pid != 0)
                kill(blocking_children[i]->pid, SIGKILL);
        if (dns_ >= 0) close(dns_);
        SandboxResolver::TearDown();
    }
    // Waits up to 10 s for one query and drops it; false when none came.
    bool hold_one_query() {
        pollfd p{dns_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        uint8_t q[512];
        // More than the 12-byte DNS header means that a question came with it.
        return recv(dns_, q, sizeof q, 0) > 12;
    }
    // From now on every query is answered with `ip`.
    void answer_with(const char* ip) {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        // Call this after hold_one_query, as both read from dns_ and would compete for queries.
        // The 50 ms poll bounds how long the thread takes to notice stop_, and a failed receive
        // becomes length 0, for which dns_answer returns nothing to send.
        answering_ = std::thread([this, a] {
            while (!stop_) {
                pollfd p{dns_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                uint8_t q[512];
                sockaddr_in from{};
                socklen_t fromlen = sizeof from;
                const ssize_t n =
                    recvfrom(dns_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
                std::vector<uint8_t> r = dns_answer(q, n > 0 ? static_cast<size_t>(n) : 0, a);
                if (!r.empty())
                    sendto(dns_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           fromlen);
            }
        });
    }
    void stop_answering() {
        // May be called twice, by the test and again by TearDown: the second call finds no thread
        // to join. stop_ stays set, so a thread started afterwards would end at once.
        stop_ = true;
        if (answering_.joinable()) answering_.join();
    }
    // The query's header and question, then one A record for that name.
    static std::vector<uint8_t> dns_answer(const uint8_t* q, size_t n, in_addr a) {
        // Walks the labels of the name after the 12-byte header. For late.test, end goes 12, 17,
        // 22, where the zero byte stands, and adding 5 gives 27, the end of the question. A query
        // that is cut short leaves end beyond n and gets an empty result.
        size_t end = 12;
        while (end < n && q[end] != 0)
            end += q[end] + 1u;
        end += 5; // the root label, type and class
        if (n < 12 || end > n) return {};
        std::vector<uint8_t> r(q, q + end);
        const uint8_t flags_counts[] = {0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
        // Bytes 0 and 1 keep the query's id, without which the resolver would not accept the
        // reply; the ten bytes written here fill the rest of the header.
        std::memcpy(r.data() + 2, flags_counts, sizeof flags_counts);
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        // s_addr is already in network byte order, so its bytes are copied as they lie.
        const auto* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
        r.insert(r.end(), ab, ab + 4);
        return r;
    }
    int dns_ = -1;
    std::thread answering_;
    std::atomic<bool> stop_{false};
};

TEST_F(SandboxKilledChild, ChildKilledInsideALookupIsReplacedAndTheLookupCompletes) {
    LogCapture log;
    struct addrinfo hints {};
    // dns_answer sends an IPv4 record without looking at the type asked for, so the lookup must be
    // limited to IPv4.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("late.test", "123", &hints, 2, collect_gai, &r), 0);
    const pid_t first = blocking_children[0]->pid;
    ASSERT_TRUE(hold_one_query()) << "the child never asked the name server";
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Answering starts only after the kill, so the result can come only from a later child's
    // query.
    answer_with("127.0.0.43");
    ASSERT_TRUE(pump_until([&] { return r.done; }, 20000));
    stop_answering();
    ASSERT_EQ(r.rescode, 0) << gai_strerror(r.rescode);
    ASSERT_EQ(r.addrs.size(), 1u);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &r.addrs[0].sa4.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.43");
    EXPECT_NE(blocking_children[0]->pid, first);
    // The first child and its one replacement. The request carried over must also leave the
    // pending count at zero.
    EXPECT_EQ(forks_seen(), 2u);
    EXPECT_EQ(intres_req_pending, 0u);
    EXPECT_TRUE(log.contains("worker child gone with 1 request(s) unanswered"));
}

} // namespace
