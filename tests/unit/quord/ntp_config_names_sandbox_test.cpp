// Host names in the configuration never block the applier: servers,
// associations to remove and trap receivers each queue a lookup in the
// worker child, and the answer, read later from the main flow, acts on the
// address. The child's lookup is a stand-in that notes what it was asked
// and answers from a table. Runs in the sandbox because applying a tree
// opens the daemon's sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_apply_support.h"
#include "leak_check.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "quor/msyslog.h"
#include "quor/ntp_intres.h"
#include "quor/ntp_worker.h"
#include "socket_addresses.h"
#include "temp_dir.h"
#include "worker_pump.h"

using namespace cfgtest;

namespace {

std::string asked_file;

struct name_entry {
    const char* name;
    const char* address;
};
constexpr name_entry kNames[] = {
    {"server.test", "192.0.2.5"},
    {"gone.test", "192.0.2.6"},
    {"trap.test", "192.0.2.7"},
};

// Runs in the child: notes "name service family" and answers from kNames.
int table_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                      struct addrinfo** res) {
    if (FILE* f = std::fopen(asked_file.c_str(), "a")) {
        std::fprintf(f, "%s %s %d\n", node, service != nullptr ? service : "-",
                     hints != nullptr ? hints->ai_family : -1);
        std::fclose(f);
    }
    for (const auto& e : kNames) {
        if (std::strcmp(node, e.name) != 0) continue;
        struct addrinfo h = hints != nullptr ? *hints : addrinfo{};
        h.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
        // The service may be a name ("ntp"): the table answers port 123.
        const bool numeric = service != nullptr && service[0] >= '0' && service[0] <= '9';
        return getaddrinfo(e.address, numeric ? service : "123", &h, res);
    }
    return EAI_NONAME;
}

using worker_test::pump_until;

sockaddr_u v4(const char* text) {
    return testaddr::addr4(text, 123);
}

class ConfigNames : public ::testing::Test {
  protected:
    void SetUp() override {
        free_all_config_trees();
        init_config_state();
        init_worker();
        init_intres();
        init_peer();
        asked_file = dir_ / "asked";
        intres_getaddrinfo_fn = table_getaddrinfo;
        ntp_syslogmask = ~0u;
    }
    void TearDown() override {
        for (const auto& e : kNames) {
            const sockaddr_u a = v4(e.address);
            if (peer* p = findexistingpeer(&a, nullptr, nullptr, -1, 0)) unpeer(p);
        }
        init_worker();
        init_intres();
        init_peer();
        free_all_config_trees();
        init_config_state();
        // Forking ignores SIGCHLD; other tests of this program wait for
        // their own children.
        signal(SIGCHLD, SIG_DFL);
    }
    std::string asked() { return testfs::read_file(asked_file); }
    testfs::temp_dir dir_{"quor-names"};
};

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST_F(ConfigNames, ServerUnpeerAndTrapNamesAreLookedUpInTheWorker) {
    log_capture cap;
    config_tree* tree = parse_into_history("server 192.0.2.6\n"
                                           "server server.test\n"
                                           "unpeer gone.test\n"
                                           "trap trap.test\n");
    config_quord(tree);
    // Nothing was answered while the tree was applied.
    EXPECT_EQ(intres_req_pending, 3u);
    const sockaddr_u gone = v4("192.0.2.6");
    ASSERT_NE(findexistingpeer(&gone, nullptr, nullptr, -1, 0), nullptr);

    ASSERT_TRUE(pump_until([] { return intres_req_pending == 0; }));
    const std::string a = asked();
    EXPECT_TRUE(contains(a, "server.test ntp 0\n")) << a;
    EXPECT_TRUE(contains(a, "gone.test ntp 0\n")) << a;
    EXPECT_TRUE(contains(a, "trap.test 18447 0\n")) << a;

    const std::string log = cap.text();
    EXPECT_TRUE(contains(log, "DNS server.test -> 192.0.2.5")) << log;
    const sockaddr_u server = v4("192.0.2.5");
    EXPECT_NE(findexistingpeer(&server, nullptr, nullptr, -1, 0), nullptr);
    EXPECT_TRUE(contains(log, "unpeered gone.test (A) -> 192.0.2.6")) << log;
    EXPECT_EQ(findexistingpeer(&gone, nullptr, nullptr, -1, 0), nullptr);
    EXPECT_FALSE(contains(log, "giving up resolving")) << log;
}

TEST_F(ConfigNames, ConfigureRequestNamesAreLookedUpInTheWorkerToo) {
    // Applied in the main loop, a configure request must not wait for a
    // name: its lookups are queued like those of the file, and its
    // restriction by name, which would be looked up at once, is refused.
    log_capture cap;
    config_quord(parse_into_history("server server.test iburst\n"
                                    "trap trap.test\n"
                                    "restrict server.test noserve\n"
                                    "mru maxage 66\n",
                                    true));
    EXPECT_EQ(intres_req_pending, 2u);
    EXPECT_EQ(mru_maxage, 66);
    EXPECT_TRUE(
        contains(cap.text(), "restrict: ignoring line 3, address/host 'server.test' unusable."))
        << cap.text();
    ASSERT_TRUE(pump_until([] { return intres_req_pending == 0; }));
    const std::string a = asked();
    EXPECT_TRUE(contains(a, "server.test ntp 0\n")) << a;
    EXPECT_TRUE(contains(a, "trap.test 18447 0\n")) << a;
    const sockaddr_u server = v4("192.0.2.5");
    EXPECT_NE(findexistingpeer(&server, nullptr, nullptr, -1, 0), nullptr) << cap.text();
}

TEST_F(ConfigNames, UnpeerByAssociationOrAddressRemovesWithoutALookup) {
    config_quord(parse_into_history("server 192.0.2.5\nserver 192.0.2.6\n"));
    const sockaddr_u first = v4("192.0.2.5");
    const sockaddr_u second = v4("192.0.2.6");
    peer* p = findexistingpeer(&first, nullptr, nullptr, -1, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(findexistingpeer(&second, nullptr, nullptr, -1, 0), nullptr);

    log_capture cap;
    // No association has the identifier 0: it removes nothing.
    const std::string text =
        "unpeer 0\nunpeer " + std::to_string(p->associd) + "\nunpeer 192.0.2.6\n";
    config_quord(parse_into_history(text));
    const std::string log = cap.text();
    EXPECT_TRUE(contains(log, "unpeered 192.0.2.5\n")) << log;
    EXPECT_TRUE(contains(log, "unpeered 192.0.2.6\n")) << log;
    EXPECT_EQ(findexistingpeer(&first, nullptr, nullptr, -1, 0), nullptr);
    EXPECT_EQ(findexistingpeer(&second, nullptr, nullptr, -1, 0), nullptr);
    EXPECT_EQ(intres_req_pending, 0u);
}

size_t count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(ConfigNames, NamesThatDoNotResolveAreLoggedAndTriedAgain) {
    log_capture cap;
    config_tree* tree = parse_into_history("server nowhere.test\n"
                                           "unpeer nowhere.test\n"
                                           "trap nowhere.test\n");
    {
        // The lookups stay queued for their next try when the test ends:
        // the contexts their callers gave them are never handed back.
        const leak_check_pause pause;
        config_quord(tree);
    }
    ASSERT_TRUE(pump_until([&] { return count(cap.text(), "retrying DNS nowhere.test: ") == 3; }))
        << cap.text();
    // Still queued, for their next try.
    EXPECT_EQ(intres_req_pending, 3u);
    EXPECT_FALSE(contains(cap.text(), "giving up resolving"));
}

} // namespace
