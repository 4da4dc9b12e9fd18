// Real lookups through the worker against a resolver set-up of the test's
// own: inside the sandbox a hosts file and a resolver file are mounted over
// the system's, and the only name server named is a loopback address where
// nothing listens.
#define WORKER_TEST_DEFINE_HOOKS
#include "worker_test_support.h"

#include <arpa/inet.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log_capture.h"

using namespace worker_test;

namespace {

bool write_file(const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::fputs(text, f);
    return std::fclose(f) == 0;
}

constexpr time_t kStart = 1'500'000'000;
time_t fake_now = kStart;
time_t fake_time() {
    return fake_now;
}
unsigned int fake_sleep(unsigned int seconds) {
    fake_now += seconds;
    return 0;
}

class SandboxResolver : public WorkerTest {
protected:
    void SetUp() override {
        const char* sandboxed = std::getenv("QUOR_SANDBOXED");
        if (sandboxed == nullptr || std::string(sandboxed) != "1")
            GTEST_SKIP() << "runs only inside the sandbox";
        WorkerTest::SetUp();
        char tmpl[] = "/tmp/quor-resolver-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string hosts = dir_ + "/hosts";
        const std::string resolv = dir_ + "/resolv.conf";
        ASSERT_TRUE(write_file(hosts, "127.0.0.1 localhost\n127.0.0.42 ntp.test\n"));
        ASSERT_TRUE(write_file(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            umount("/etc/hosts");
            umount("/etc/resolv.conf");
        }
        if (!dir_.empty()) {
            std::remove((dir_ + "/hosts").c_str());
            std::remove((dir_ + "/resolv.conf").c_str());
            rmdir(dir_.c_str());
        }
        WorkerTest::TearDown();
    }
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(SandboxResolver, NameFromTheHostsFileResolves) {
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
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
    ASSERT_EQ(getaddrinfo_sometime("no-such-host.invalid", "123", nullptr, 0, collect_gai, &r),
              0);
    ASSERT_TRUE(pump_until([&] { return r.done; }, 20000));
    EXPECT_NE(r.rescode, 0);
    EXPECT_TRUE(r.addrs.empty());
}

TEST_F(SandboxResolver, UnresolvableNameIsRetriedWithBackOffAndLogged) {
    worker_time_fn = fake_time;
    worker_sleep_fn = fake_sleep;
    LogCapture log;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("no-such-host.invalid", "123", nullptr, 2, collect_gai, &r),
              0);
    for (time_t at : {2, 6, 14}) {
        ASSERT_TRUE(pump_until([&] { return dnschild_contexts[0]->next_dns_timeslot != fake_now; },
                               20000));
        EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, kStart + at);
        fake_now = dnschild_contexts[0]->next_dns_timeslot;
    }
    EXPECT_FALSE(r.done);
    EXPECT_EQ(log.count("retrying DNS no-such-host.invalid: "), 1);
}

} // namespace
