// Name resolution through the worker: lookups, retries and their back-off
// (on a simulated clock), waking a sleeping child, canonical names, cut
// answers, reverse lookups and the address-list copies.
#include "worker_test_support.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "quor/msyslog.h"

using namespace worker_test;

namespace {

std::string addr_text(const sockaddr_u& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.sa.sa_family == AF_INET)
        inet_ntop(AF_INET, &a.sa4.sin_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &a.sa6.sin6_addr, buf, sizeof buf);
    return buf;
}

struct lookup_case {
    const char* name;
    const char* node;
    int flags;
    int family;
    const char* first_addr;
    const char* canon; // canonical name of the first address, "" for none
};

class Lookup : public WorkerTest, public ::testing::WithParamInterface<lookup_case> {};

// getaddrinfo_sometime returns before the answer is there; pump_until then waits until collect_gai
// has filled r. The callback gets the address of r as its context, so r must stay alive until done
// is set.
TEST_P(Lookup, CompletesThroughTheChild) {
    const auto& t = GetParam();
    struct addrinfo hints {};
    hints.ai_flags = t.flags;
    hints.ai_family = t.family;
    hints.ai_socktype = SOCK_DGRAM;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime(t.node, "123", &hints, 0, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    ASSERT_EQ(r.rescode, 0) << gai_strerror(r.rescode);
    ASSERT_FALSE(r.addrs.empty());
    EXPECT_EQ(addr_text(r.addrs[0]), t.first_addr);
    EXPECT_EQ(r.names[0], t.canon);
    // The port lies at the same offset in sockaddr_in and sockaddr_in6, so reading it through sa4
    // also serves the numeric_v6 row.
    EXPECT_EQ(ntohs(r.addrs[0].sa4.sin_port), 123);
}

// The localhost rows ask for AF_INET so that ::1 cannot come first. The numeric rows set
// AI_NUMERICHOST, which parses the text and makes no name service query.
INSTANTIATE_TEST_SUITE_P(
    Names, Lookup,
    ::testing::Values(lookup_case{"localhost", "localhost", 0, AF_INET, "127.0.0.1", ""},
                      lookup_case{"localhost_canonical", "localhost", AI_CANONNAME, AF_INET,
                                  "127.0.0.1", "localhost"},
                      lookup_case{"numeric_v4", "127.0.0.5", AI_NUMERICHOST, AF_UNSPEC, "127.0.0.5",
                                  ""},
                      lookup_case{"numeric_v6", "::1", AI_NUMERICHOST, AF_INET6, "::1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Stand-in lookups of the child -----------------------------------------

// Child-side script: the first `failures` calls fail with `failure`, then the
// lookup succeeds with 127.0.0.1 whose port is the child's clock minus
// kStart, which shows how long the child slept in all.
int failures = 0;
int failure = EAI_AGAIN;
// Counts in whichever process runs the lookup. The child works on the copy it got at the fork, so
// a test sets the script before its first request and cannot read the child's count here.
int calls = 0;
constexpr time_t kStart = 1'000'000'000;
time_t fake_now = kStart; // parent and child each move their own copy

time_t fake_time() {
    return fake_now;
}
unsigned int fake_sleep(unsigned int seconds) {
    fake_now += seconds;
    return 0;
}

// Builds the list from the last entry to the first, so the head is entry 0. Node, address and name
// are separate allocations, which free_list releases one by one.
struct addrinfo* make_list(int count, bool v6, const char* first_name, const char* second_name) {
    struct addrinfo* head = nullptr;
    for (int i = count - 1; i >= 0; --i) {
        auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
        auto* sa = static_cast<sockaddr_u*>(calloc(1, sizeof(sockaddr_u)));
        if (v6) {
            sa->sa6.sin6_family = AF_INET6;
            sa->sa6.sin6_addr.s6_addr[0] = 0x20;
            // The index takes two octets, so the 400 entries of the long answer stay distinct:
            // entry 300 ends in 0x01, 0x2c.
            sa->sa6.sin6_addr.s6_addr[14] = static_cast<uint8_t>(i >> 8);
            sa->sa6.sin6_addr.s6_addr[15] = static_cast<uint8_t>(i);
            ai->ai_addrlen = sizeof(sockaddr_in6);
        } else {
            sa->sa4.sin_family = AF_INET;
            sa->sa4.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(i));
            // Elapsed seconds on the simulated clock: after sleeps of 2 and 4 seconds the port is
            // 6. It is 0 while the clock stands at kStart.
            sa->sa4.sin_port = htons(static_cast<uint16_t>(fake_now - kStart));
            ai->ai_addrlen = sizeof(sockaddr_in);
        }
        ai->ai_family = sa->sa.sa_family;
        ai->ai_socktype = SOCK_DGRAM;
        ai->ai_addr = &sa->sa;
        // Entries from the third on have no name. An empty name is still copied by strdup and so
        // stays different from a null one.
        const char* name = i == 0 ? first_name : i == 1 ? second_name : nullptr;
        ai->ai_canonname = name != nullptr ? strdup(name) : nullptr;
        ai->ai_next = head;
        head = ai;
    }
    return head;
}

// The link is read before its node is freed. free accepts null, so an entry without a name needs
// no check.
void free_list(struct addrinfo* ai) {
    while (ai != nullptr) {
        struct addrinfo* next = ai->ai_next;
        free(ai->ai_addr);
        free(ai->ai_canonname);
        free(ai);
        ai = next;
    }
}

int scripted_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
    // The count before the increment is compared, so with failures at 7 the calls numbered 0 to 6
    // fail and the eighth succeeds. A failing call leaves *res untouched.
    if (calls++ < failures) return failure;
    *res = make_list(1, false, nullptr, nullptr);
    return 0;
}

class Resolver : public WorkerTest {
  protected:
    void SetUp() override {
        WorkerTest::SetUp();
        calls = 0;
        failures = 0;
        failure = EAI_AGAIN;
        fake_now = kStart;
        intres_getaddrinfo_fn = scripted_getaddrinfo;
        intres_freeaddrinfo_fn = free_list;
    }
};

// A retry argument of 0 asks for no retry. The script would succeed on a second call, so EAI_AGAIN
// without addresses shows that none was made.
TEST_F(Resolver, FailureWithoutRetryCompletesAtOnce) {
    failures = 1;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("name.test", "123", nullptr, 0, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, EAI_AGAIN);
    EXPECT_TRUE(r.addrs.empty());
}

TEST_F(Resolver, RetriesBackOffTwoFourEightUpToSixtyFourSeconds) {
    worker_time_fn = fake_time;
    worker_sleep_fn = fake_sleep;
    // Seven failures cover the doubling and its cap: waits of 2, 4, 8, 16, 32 and 64 seconds, then
    // 64 again, add up to 190.
    failures = 7;
    LogCapture log;
    gai_result r;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    ASSERT_EQ(getaddrinfo_sometime("name.test", "123", &hints, 2, collect_gai, &r), 0);
    // Each failure moves the context's slot on; the parent's clock follows
    // the child, which starts each retry at its slot.
    const time_t expected[] = {2, 6, 14, 30, 62, 126, 190};
    for (time_t at : expected) {
        blocking_child* c = blocking_children[0];
        // The slot equals the parent's clock until a failure is reported, so a difference marks
        // the next retry. r.done also ends the wait, so a lookup that finishes too early fails at
        // the assertion that follows.
        ASSERT_TRUE(pump_until([&] {
            return dnschild_contexts[0]->next_dns_timeslot != fake_now || r.done;
        })) << "retry due at +"
            << at;
        ASSERT_FALSE(r.done);
        EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, kStart + at);
        // Makes slot and clock equal again, which arms the wait for the next round. The child's
        // clock is a separate copy that moves in fake_sleep.
        fake_now = dnschild_contexts[0]->next_dns_timeslot;
        EXPECT_EQ(c, blocking_children[0]);
    }
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, 0);
    ASSERT_EQ(r.addrs.size(), 1u);
    // The child slept exactly to each retry time.
    EXPECT_EQ(ntohs(r.addrs[0].sa4.sin_port), 190);
    // Seven failures give one message: the later retries of this lookup are not logged.
    EXPECT_EQ(log.count("retrying DNS name.test (A): "), 1);
    EXPECT_TRUE(
        log.contains(std::string("retrying DNS name.test (A): ") + gai_strerror(EAI_AGAIN)));
    EXPECT_EQ(forks_seen(), 1u);
}

TEST_F(Resolver, FirstRetryIsNotLoggedWithoutSystemInformation) {
    worker_time_fn = fake_time;
    worker_sleep_fn = fake_sleep;
    failures = 1;
    const uint32_t saved = ntp_syslogmask;
    ntp_syslogmask &= ~NLOG_SYSINFO;
    LogCapture log;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("name.test", "123", nullptr, 2, collect_gai, &r), 0);
    const bool done = pump_until([&] {
        if (dnschild_contexts[0]->next_dns_timeslot != fake_now)
            fake_now = dnschild_contexts[0]->next_dns_timeslot;
        return r.done;
    });
    // The outcome is kept in done so that the mask is restored before an assertion can leave the
    // test; otherwise later tests would run without system information messages.
    ntp_syslogmask = saved;
    ASSERT_TRUE(done);
    EXPECT_EQ(r.rescode, 0);
    EXPECT_FALSE(log.contains("retrying DNS"));
}

TEST_F(Resolver, NoSuchNameIsFinalOnceTemporaryFailuresWereSeen) {
    worker_time_fn = fake_time;
    worker_sleep_fn = fake_sleep;
    // These two calls run in the parent before the child is forked. The first shows that
    // EAI_NONAME is worth a retry at this point; the second records that a temporary failure was
    // seen, and the child inherits that record.
    EXPECT_TRUE(should_retry_dns(EAI_NONAME, 0));
    EXPECT_TRUE(should_retry_dns(EAI_AGAIN, 0));
    // A second call would succeed, so EAI_NONAME as the final result proves that no retry took
    // place.
    failures = 1;
    failure = EAI_NONAME;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("name.test", "123", nullptr, 2, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, EAI_NONAME);
    EXPECT_EQ(calls, 0) << "counted in the child only";
}

struct retry_case {
    int rescode;
    bool before_again;
    bool after_again;
};

TEST(ShouldRetryDns, DecidesByResultAndByWhatWasSeen) {
    const retry_case cases[] = {
        {EAI_NONAME, true, false},  {EAI_NODATA, true, false},  {EAI_FAIL, true, true},
        {EAI_SYSTEM, true, true},   {EAI_MEMORY, false, false}, {EAI_SERVICE, false, false},
        {EAI_FAMILY, false, false},
    };
    for (const auto& c : cases) {
        // Clears the memory of an earlier EAI_AGAIN. Without it the EAI_NODATA row, expected to be
        // true at first, would still be under the effect of the EAI_NONAME row.
        init_intres();
        EXPECT_EQ(should_retry_dns(c.rescode, EIO), c.before_again) << c.rescode;
        // Both a check and the step that changes the state for the next line.
        EXPECT_TRUE(should_retry_dns(EAI_AGAIN, 0));
        EXPECT_EQ(should_retry_dns(c.rescode, EIO), c.after_again) << c.rescode;
    }
    init_intres();
}

TEST_F(Resolver, WakingTheChildCutsItsScheduledSleepShort) {
    // A real sleep of an hour: only the wake-up can finish this lookup.
    gai_result first;
    // Completing one lookup first brings the child and its context into being, so that the
    // context's slot can be moved before the second request.
    ASSERT_EQ(getaddrinfo_sometime("name.test", "123", nullptr, 0, collect_gai, &first), 0);
    ASSERT_TRUE(pump_until([&] { return first.done; }));
    dnschild_contexts[0]->next_dns_timeslot = time(nullptr) + 3600;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("name.test", "123", nullptr, 0, collect_gai, &r), 0);
    interrupt_worker_sleep();
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, 0);
}

// --- Canonical names and long answers ---------------------------------------

const char* first_name = nullptr;
const char* second_name = nullptr;
int list_count = 3;
bool list_v6 = false;

// Ignores the name asked for and answers from the list settings above. The child reads its own
// copies of them, so they must be set before the first request.
int listing_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
    *res = make_list(list_count, list_v6, first_name, second_name);
    return 0;
}

struct canon_case {
    const char* name;
    const char* first;
    const char* second;
};

class CanonicalNames : public Resolver, public ::testing::WithParamInterface<canon_case> {};

TEST_P(CanonicalNames, EveryNameSurvivesItsPosition) {
    first_name = GetParam().first;
    second_name = GetParam().second;
    list_count = 3;
    list_v6 = false;
    intres_getaddrinfo_fn = listing_getaddrinfo;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("three.test", "123", nullptr, 0, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    ASSERT_EQ(r.rescode, 0);
    ASSERT_EQ(r.addrs.size(), 3u);
    EXPECT_EQ(addr_text(r.addrs[0]), "127.0.0.1");
    EXPECT_EQ(addr_text(r.addrs[2]), "127.0.0.3");
    EXPECT_EQ(r.names[0], GetParam().first != nullptr ? GetParam().first : "");
    EXPECT_EQ(r.names[1], GetParam().second != nullptr ? GetParam().second : "");
    // The third entry has no name in any row, so a name that slipped on to a later address would
    // show up here.
    EXPECT_EQ(r.names[2], "");
}

INSTANTIATE_TEST_SUITE_P(Names, CanonicalNames,
                         ::testing::Values(canon_case{"first_only", "first.test", nullptr},
                                           canon_case{"second_only", nullptr, "second.test"},
                                           canon_case{"both", "first.test", "second.test"},
                                           canon_case{"empty_first", "", nullptr},
                                           canon_case{"none", nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Resolver, AnswerTooLongForAMessageIsCutToTheAddressesThatFit) {
    first_name = "first.test";
    second_name = nullptr;
    list_count = 400; // 400 IPv6 addresses do not fit 16 KiB
    list_v6 = true;
    intres_getaddrinfo_fn = listing_getaddrinfo;
    gai_result r;
    ASSERT_EQ(getaddrinfo_sometime("many.test", "123", nullptr, 0, collect_gai, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    ASSERT_EQ(r.rescode, 0);
    const size_t per = sizeof(gai_ai_rec) + GAI_ADDR_SLOT;
    // What is left for addresses once the headers and the single name with its NUL, 11 octets, are
    // taken off.
    const size_t room = BLOCKING_RESP_LIMIT - sizeof(blocking_header) - sizeof(gai_resp) -
                        (std::strlen("first.test") + 1);
    // The records must stay strictly below room: if room were exactly ten records long, (room - 1)
    // / per would give nine.
    EXPECT_EQ(r.addrs.size(), (room - 1) / per);
    EXPECT_EQ(r.names[0], "first.test");
    // The leading addresses are kept in their order. The low octet is compared, so 255 is followed
    // by 0 on both sides.
    for (size_t i = 0; i < r.addrs.size(); ++i)
        EXPECT_EQ(r.addrs[i].sa6.sin6_addr.s6_addr[15], static_cast<uint8_t>(i)) << i;
    // The child lived on and serves the next lookup.
    EXPECT_NE(blocking_children[0]->pid, 0);
    EXPECT_NE(blocking_children[0]->req_write_pipe, -1);
}

// --- Reverse lookups ------------------------------------------------------------

struct gni_result {
    bool done = false;
    int rescode = -1;
    std::string host;
    std::string serv;
    bool has_host = false;
};

// Null strings are stored as empty ones, since a std::string cannot be assigned from null;
// has_host keeps the difference for the host.
void collect_gni(int rescode, int, sockaddr_u*, int, const char* host, const char* service,
                 void* context) {
    auto* r = static_cast<gni_result*>(context);
    r->done = true;
    r->rescode = rescode;
    r->has_host = host != nullptr;
    r->host = host != nullptr ? host : "";
    r->serv = service != nullptr ? service : "";
}

// The numeric flags turn address and port into text without a query, so the result does not depend
// on the machine's name service.
TEST_F(WorkerTest, ReverseLookupGivesHostAndService) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(123);
    a.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gni_result r;
    ASSERT_EQ(getnameinfo_sometime(&a, 64, 16, NI_NUMERICHOST | NI_NUMERICSERV, collect_gni, &r),
              0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, 0);
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.serv, "123");
}

int gni_calls = 0;
int scripted_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t,
                         int) {
    return gni_calls++ == 0 ? EAI_AGAIN : EAI_NONAME;
}

// Reverse lookups take no retry argument; the result alone decides. EAI_AGAIN brings one retry and
// is remembered, which makes the EAI_NONAME that follows final.
TEST_F(WorkerTest, ReverseLookupRetriesUntilTheFailureIsFinal) {
    worker_time_fn = fake_time;
    worker_sleep_fn = fake_sleep;
    fake_now = kStart;
    gni_calls = 0;
    intres_getnameinfo_fn = scripted_getnameinfo;
    sockaddr_u a{};
    a.sa6.sin6_family = AF_INET6;
    a.sa6.sin6_addr = in6addr_loopback;
    gni_result r;
    ASSERT_EQ(getnameinfo_sometime(&a, 64, 0, 0, collect_gni, &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, EAI_NONAME);
    EXPECT_FALSE(r.has_host);
    // The one retry was due four seconds after the start, and the final failure did not move the
    // slot again.
    EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, kStart + 4);
}

// --- Address-list copies --------------------------------------------------------

TEST(CopyAddrinfo, ListAndFirstEntryAreOneBlockEach) {
    fake_now = kStart;
    struct addrinfo* src = make_list(3, false, "first.test", "second.test");
    struct addrinfo* all = copy_addrinfo_list_impl(src);
    struct addrinfo* one = copy_addrinfo_impl(src);
    // Freed before the copies are read, so they must not point into the source's addresses or
    // names.
    free_list(src);
    ASSERT_NE(all, nullptr);
    int n = 0;
    for (const struct addrinfo* ai = all; ai != nullptr; ai = ai->ai_next, ++n) {
        sockaddr_u a{};
        std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        EXPECT_EQ(ntohl(a.sa4.sin_addr.s_addr), 0x7f000001u + static_cast<uint32_t>(n));
    }
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(all->ai_canonname, "first.test");
    EXPECT_STREQ(all->ai_next->ai_canonname, "second.test");
    EXPECT_EQ(all->ai_next->ai_next->ai_canonname, nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->ai_next, nullptr);
    EXPECT_STREQ(one->ai_canonname, "first.test");
    EXPECT_EQ(copy_addrinfo_list_impl(nullptr), nullptr);
    // One free per copy releases its nodes, addresses and names, as each copy is a single block;
    // free_list would pass free pointers into the middle of it.
    free(all);
    free(one);
}

} // namespace
