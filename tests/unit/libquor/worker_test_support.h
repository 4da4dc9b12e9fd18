// Shared by the worker and resolver tests: the program hooks the worker
// needs (defined once per test program by WORKER_TEST_DEFINE_HOOKS), a fixture
// that starts every test with no child, and a pump that reads answers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <vector>

#include "quor/ntp_intres.h"
#include "quor/ntp_worker.h"
#include "worker_pump.h"

namespace worker_test {

struct hook_call {
    int fd;
    int is_pipe;
    int remove;
};

// What the program hooks saw.
extern std::vector<unsigned int> timeout_requests;
extern std::vector<hook_call> hook_calls;

inline void recording_addremove(int fd, int is_pipe, int remove) {
    hook_calls.push_back({fd, is_pipe, remove});
}

inline size_t forks_seen() {
    size_t n = 0;
    for (const auto& h : hook_calls)
        n += h.remove == 0;
    return n;
}

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_worker();
        init_intres();
        timeout_requests.clear();
        hook_calls.clear();
        addremove_io_fd = recording_addremove;
        worker_time_fn = worker_real_time;
        worker_sleep_fn = worker_real_sleep;
        worker_socketpair_fn = socketpair;
    }
    void TearDown() override {
        init_worker();
        init_intres();
        addremove_io_fd = nullptr;
        worker_time_fn = worker_real_time;
        worker_sleep_fn = worker_real_sleep;
        worker_socketpair_fn = socketpair;
        // Forking ignores SIGCHLD; the other tests of this program wait for
        // their own children.
        signal(SIGCHLD, SIG_DFL);
    }
};

// One finished address lookup, copied out of the completion.
struct gai_result {
    bool done = false;
    int rescode = -1;
    int gai_errno = 0;
    std::vector<sockaddr_u> addrs;
    std::vector<std::string> names; // "" for no name
};

inline void collect_gai(int rescode, int gai_errno, void* context, const char* /*name*/,
                        const char* /*service*/, const struct addrinfo* /*hints*/,
                        const struct addrinfo* res) {
    auto* r = static_cast<gai_result*>(context);
    EXPECT_FALSE(r->done) << "completed twice";
    r->done = true;
    r->rescode = rescode;
    r->gai_errno = gai_errno;
    for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        sockaddr_u a{};
        std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        r->addrs.push_back(a);
        r->names.emplace_back(ai->ai_canonname != nullptr ? ai->ai_canonname : "");
    }
}

inline struct addrinfo numeric_hints(int family = AF_UNSPEC) {
    struct addrinfo h {};
    h.ai_flags = AI_NUMERICHOST;
    h.ai_family = family;
    h.ai_socktype = SOCK_DGRAM;
    return h;
}

} // namespace worker_test

#ifdef WORKER_TEST_DEFINE_HOOKS
namespace worker_test {
std::vector<unsigned int> timeout_requests;
std::vector<hook_call> hook_calls;
} // namespace worker_test

void intres_timeout_req(unsigned int seconds) {
    worker_test::timeout_requests.push_back(seconds);
}
void kill_asyncio(int /*startfd*/) {}
#endif
