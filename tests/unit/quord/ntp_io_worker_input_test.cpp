// The main loop's reading of the worker child's answers: SIGIO comes once
// per arrival, so one wake-up must read every answer waiting, and the end
// of a child that died behind its last answer.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "quor/ntp_intres.h"
#include "quor/ntp_worker.h"

namespace {

struct lookup_result {
    bool done = false;
    int rescode = -1;
};

void note_lookup(int rescode, int /*gai_errno*/, void* context, const char* /*name*/,
                 const char* /*service*/, const struct addrinfo* /*hints*/,
                 const struct addrinfo* /*res*/) {
    auto* r = static_cast<lookup_result*>(context);
    r->done = true;
    r->rescode = rescode;
}

void lookup(const char* node, lookup_result* r) {
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    ASSERT_EQ(getaddrinfo_sometime(node, "123", &hints, 0, note_lookup, r), 0);
}

// The answer channel in the select set, without SIGIO (which would end the
// test program).
void select_only(int fd, int /*is_pipe*/, int remove) {
    maintain_activefds(fd, remove);
}

// Octets waiting on the child's answer channel, once at least `want` are
// there (or 10 s passed).
int wait_queued(int want) {
    int n = 0;
    for (int i = 0; i < 1000; ++i) {
        const blocking_child* c = blocking_children[0];
        if (c != nullptr && c->resp_read_pipe >= 0 && ioctl(c->resp_read_pipe, FIONREAD, &n) == 0 &&
            n >= want)
            return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
}

class WorkerInput : public ::testing::Test {
  protected:
    LogCapture log;
    void SetUp() override {
        activefds_clear();
        init_worker();
        init_intres();
        addremove_io_fd = select_only;
    }
    void TearDown() override {
        init_worker();
        init_intres();
        addremove_io_fd = nullptr;
        activefds_clear();
        signal(SIGCHLD, SIG_DFL);
    }
    // One answer's size, from a lookup read the ordinary way.
    int answer_size() {
        lookup_result first;
        lookup("127.0.0.1", &first);
        const int size = wait_queued(1);
        lfp now{};
        input_handler(&now);
        EXPECT_TRUE(first.done);
        return size;
    }
};

TEST_F(WorkerInput, OneWakeUpReadsEveryAnswerWaiting) {
    const int size = answer_size();
    ASSERT_GT(size, 0);
    lookup_result a, b;
    lookup("127.0.0.2", &a);
    lookup("127.0.0.3", &b);
    ASSERT_GE(wait_queued(2 * size), 2 * size);
    lfp now{};
    input_handler(&now);
    EXPECT_TRUE(a.done);
    EXPECT_TRUE(b.done);
    EXPECT_EQ(a.rescode, 0);
    EXPECT_EQ(b.rescode, 0);
}

TEST_F(WorkerInput, ChildGoneBehindItsLastAnswerIsSeenAtTheSameWakeUp) {
    const int size = answer_size();
    ASSERT_GT(size, 0);
    lookup_result a;
    lookup("127.0.0.2", &a);
    ASSERT_GE(wait_queued(size), size);
    const pid_t child = blocking_children[0]->pid;
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Forking ignored SIGCHLD: the child is reaped as it ends.
    for (int i = 0; i < 1000 && kill(child, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(kill(child, 0), 0);
    lfp now{};
    input_handler(&now);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(blocking_children[0]->pid, 0); // seen gone, its channel closed
    EXPECT_EQ(blocking_children[0]->resp_read_pipe, -1);
}

} // namespace
