// The blocking worker: one child over socket pairs, idle exit and restart,
// a child per request, recovery when a child dies, and the parent's framing
// and checking of answers.
#define WORKER_TEST_DEFINE_HOOKS
#include "worker_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "log_capture.h"
#include "quor/msyslog.h"
#include "temp_dir.h"

using namespace worker_test;

namespace {

// Queues an IPv4 lookup of node with port 123 and returns 0 once it is queued, not once it is
// answered. The pointer r goes to collect_gai as its context, so the object behind it has to stay
// alive until the answer has been handled or given up.
int lookup_numeric(const char* node, gai_result* r) {
    const struct addrinfo hints = numeric_hints(AF_INET);
    return getaddrinfo_sometime(node, "123", &hints, 0, collect_gai, r);
}

// Takes the address through its IPv4 member without looking at the family, so it suits answers to
// AF_INET lookups such as those lookup_numeric makes.
std::string v4_text(const sockaddr_u& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sa4.sin_addr, buf, sizeof buf);
    return buf;
}

// Both requests are queued before pump_until runs, so the second one meets a child whose first
// answer the parent has not yet handled. The fork count staying at 1 shows that it joined that
// child's queue.
TEST_F(WorkerTest, FirstRequestForksOneChildThatServesTheNext) {
    gai_result a;
    gai_result b;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_EQ(lookup_numeric("127.0.0.2", &b), 0);
    // The count falls when the parent handles an answer, not when the child writes one. Nothing
    // has been pumped yet, so it is 2 here however fast the child is.
    EXPECT_EQ(intres_req_pending, 2u);
    EXPECT_EQ(forks_seen(), 1u);
    ASSERT_TRUE(pump_until([&] { return a.done && b.done; }));
    EXPECT_EQ(forks_seen(), 1u);
    ASSERT_EQ(a.rescode, 0);
    ASSERT_EQ(a.addrs.size(), 1u);
    EXPECT_EQ(v4_text(a.addrs[0]), "127.0.0.1");
    ASSERT_EQ(b.addrs.size(), 1u);
    EXPECT_EQ(v4_text(b.addrs[0]), "127.0.0.2");
    EXPECT_EQ(intres_req_pending, 0u);
    // Disarmed by the first request, armed for 180 s by the last answer.
    ASSERT_FALSE(timeout_requests.empty());
    EXPECT_EQ(timeout_requests.front(), 0u);
    EXPECT_EQ(timeout_requests.back(), 180u);
}

// The exit has two steps that must not be confused: the timer asks the child to leave, and the
// slot becomes reusable later, when the parent has read the end of file.
TEST_F(WorkerTest, IdleChildExitsAndTheNextRequestForksInTheSameSlot) {
    gai_result a;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    const pid_t first = blocking_children[0]->pid;

    // Calling the handler by hand stands in for the 180 seconds of idling.
    worker_idle_timer_fired();
    EXPECT_EQ(timeout_requests.back(), 0u);
    ASSERT_TRUE(pump_until([] { return blocking_children[0]->reusable != 0; }));
    EXPECT_EQ(blocking_children[0]->pid, 0);
    EXPECT_EQ(hook_calls.back().remove, 1);

    gai_result b;
    ASSERT_EQ(lookup_numeric("127.0.0.3", &b), 0);
    ASSERT_TRUE(pump_until([&] { return b.done; }));
    EXPECT_EQ(b.rescode, 0);
    EXPECT_EQ(forks_seen(), 2u);
    EXPECT_NE(blocking_children[0]->pid, first);
    // Later slots still being null shows that the second child took over slot 0 instead of opening
    // a new slot beside it.
    for (size_t i = 1; i < blocking_children_alloc; ++i)
        EXPECT_EQ(blocking_children[i], nullptr);
}

// Here the timer has fired but nothing is pumped before the next lookup, so the slot still holds
// the channels of a child that is on its way out. The request has to reach a new child all the
// same.
TEST_F(WorkerTest, RequestAfterExitWasAskedButNotSeenStillCompletes) {
    gai_result a;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    worker_idle_timer_fired();
    // The old child's end of file has not been read yet.
    gai_result b;
    ASSERT_EQ(lookup_numeric("127.0.0.4", &b), 0);
    ASSERT_TRUE(pump_until([&] { return b.done; }));
    EXPECT_EQ(b.rescode, 0);
    // The old answer channel was let go before the new one was watched.
    size_t removes = 0;
    for (const auto& h : hook_calls)
        removes += h.remove;
    // Exactly one removal: none would leave the old descriptor watched, and two would mean that
    // the channel was given up twice.
    EXPECT_EQ(removes, 1u);
}

// With worker_per_query set, the second request must not queue behind the first, so two forks are
// expected before any answer is pumped.
TEST_F(WorkerTest, WorkerPerQueryForksAChildPerRequest) {
    worker_per_query = 1;
    gai_result a;
    gai_result b;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_EQ(lookup_numeric("127.0.0.2", &b), 0);
    EXPECT_EQ(forks_seen(), 2u);
    // Both slots are dereferenced below, also inside the pump_until condition, so a missing child
    // has to end the test here.
    ASSERT_NE(blocking_children[0], nullptr);
    ASSERT_NE(blocking_children[1], nullptr);
    ASSERT_TRUE(pump_until([&] { return a.done && b.done; }));
    // Each child was told to exit after its answer.
    EXPECT_EQ(blocking_children[0]->req_write_pipe, -1);
    EXPECT_EQ(blocking_children[1]->req_write_pipe, -1);
    ASSERT_TRUE(pump_until(
        [] { return blocking_children[0]->reusable != 0 && blocking_children[1]->reusable != 0; }));
    // The idle timer has no part in this mode: each child leaves after its one answer, so no
    // timeout is ever armed or disarmed.
    EXPECT_TRUE(timeout_requests.empty());
}

// The slot's pid is 0 once its child has gone, and kill with pid 0 addresses the caller's whole
// process group. Waking must therefore pass over such a slot, and no failed signal may be logged.
TEST_F(WorkerTest, WakingAfterTheChildHasGoneSignalsNobody) {
    gai_result a;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    worker_idle_timer_fired();
    ASSERT_TRUE(pump_until([] { return blocking_children[0]->reusable != 0; }));
    LogCapture log;
    interrupt_worker_sleep();
    EXPECT_FALSE(log.contains("Unable to signal HUP"));
}

// The size check has to come before a child is chosen or anything is counted. A refusal therefore
// leaves no fork and no pending request behind, and the caller learns of it from the -1 and errno,
// not from the callback.
TEST_F(WorkerTest, RequestTooLongForAMessageIsRefusedBeforeSending) {
    LogCapture log;
    const std::string node(5000, 'a');
    gai_result r;
    // Cleared so that the EFAULT checked below can come from this call alone.
    errno = 0;
    EXPECT_EQ(getaddrinfo_sometime(node.c_str(), "123", nullptr, 2, collect_gai, &r), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_TRUE(log.contains("unable to queue getaddrinfo request"));
    EXPECT_EQ(forks_seen(), 0u);
    EXPECT_EQ(intres_req_pending, 0u);
}

// The parent finds out about the death while sending. Nothing is pumped between the kill and the
// second lookup, so the slot still looks alive when the request is written to it.
TEST_F(WorkerTest, RequestToAChildFoundDeadWhileSendingGoesToANewOne) {
    gai_result a;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    const pid_t first = blocking_children[0]->pid;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Gone (and reaped, SIGCHLD being ignored) before its end of file is read.
    for (int i = 0; i < 1000 && kill(first, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gai_result b;
    ASSERT_EQ(lookup_numeric("127.0.0.8", &b), 0);
    ASSERT_TRUE(pump_until([&] { return b.done; }));
    EXPECT_EQ(b.rescode, 0);
    ASSERT_EQ(b.addrs.size(), 1u);
    EXPECT_EQ(v4_text(b.addrs[0]), "127.0.0.8");
    EXPECT_EQ(forks_seen(), 2u);
}

// The child's lookup reports its open descriptors as an address: 127.x.y.z
// with x the descriptors 0-2 that are open, y those above 2.
int fd_counting_getaddrinfo(const char*, const char*, const struct addrinfo*,
                            struct addrinfo** res) {
    // This runs in the forked child, whose memory the parent does not share, so the counts cannot
    // be handed back in variables. They travel as the looked-up address through the normal answer
    // path instead.
    int low = 0;
    int high = 0;
    // F_GETFD fails on a closed descriptor and changes nothing on an open one, which makes it a
    // plain probe.
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++(fd < 3 ? low : high);
    struct addrinfo hints = numeric_hints(AF_INET);
    const std::string text = "127." + std::to_string(low) + "." + std::to_string(high) + ".1";
    return getaddrinfo(text.c_str(), "123", &hints, res);
}

// The extra descriptor is opened before the fork, so the child inherits it. If the child did not
// close it, the third part of the address would be 3 instead of 2.
TEST_F(WorkerTest, ChildKeepsOnlyStandardDescriptorsAndItsChannels) {
    const int extra = open("/dev/null", O_RDONLY);
    ASSERT_GE(extra, 0);
    // Must be set before the first lookup, as the child works with the copy of the pointer that it
    // gets at the fork.
    intres_getaddrinfo_fn = fd_counting_getaddrinfo;
    gai_result r;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &r), 0);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    close(extra);
    ASSERT_EQ(r.rescode, 0);
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_EQ(v4_text(r.addrs[0]), "127.3.2.1");
}

// Fails the way socketpair does, with -1 and errno set, and leaves the array untouched, which
// pushes the parent to its other kind of channel.
int no_socketpair(int, int, int, int[2]) {
    errno = EAFNOSUPPORT;
    return -1;
}

// Covers two things that differ for pipes: the parent has to tell the hook what kind of descriptor
// it watches, and writing to a pipe without a reader raises SIGPIPE.
TEST_F(WorkerTest, WithoutSocketPairsTheChannelsArePipes) {
    worker_socketpair_fn = no_socketpair;
    gai_result a;
    ASSERT_EQ(lookup_numeric("127.0.0.1", &a), 0);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    EXPECT_EQ(a.rescode, 0);
    ASSERT_FALSE(hook_calls.empty());
    EXPECT_EQ(hook_calls[0].is_pipe, 1);
    EXPECT_EQ(blocking_children[0]->ispipe, 1);
    EXPECT_EQ(forks_seen(), 1u) << "the child could answer over its pipe";

    // A pipe to a child that has gone: no SIGPIPE, the request goes to a
    // new child.
    const pid_t first = blocking_children[0]->pid;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Signal 0 sends nothing and just asks whether the process still exists. The wait is bounded
    // at 1000 times 5 ms, about five seconds.
    for (int i = 0; i < 1000 && kill(first, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gai_result b;
    ASSERT_EQ(lookup_numeric("127.0.0.6", &b), 0);
    ASSERT_TRUE(pump_until([&] { return b.done; }));
    EXPECT_EQ(b.rescode, 0);
    EXPECT_EQ(forks_seen(), 2u);
    // A delivered SIGPIPE would have ended the test process by default. One that was blocked
    // during the write would still be waiting, and that is what is looked for here.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// --- A child killed while it serves a request --------------------------

// The stand-in lookup of the child: while the block file exists it marks
// that it started and waits to be killed (removing the file first when
// one_shot), else it looks the name up.
std::string block_file;
// Files carry the signals between test and child, since after the fork neither sees changes to the
// other's variables.
std::string started_file;
// The child gets its copy at the fork, so a test has to set this before its first lookup.
bool one_shot = true;

// With one_shot, the first child blocks and its replacement answers. Without it the block file
// stays, and every child forked while it exists blocks in its turn.
int pausing_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res) {
    if (access(block_file.c_str(), F_OK) == 0) {
        // The file is removed before the start is marked. In the other order the test could see
        // the mark and kill the child with the block file still there, and the replacement would
        // block as well.
        if (one_shot) unlink(block_file.c_str());
        close(open(started_file.c_str(), O_CREAT | O_WRONLY, 0600));
        // pause returns after a signal handler has run, so it is repeated until the kill arrives.
        for (;;)
            pause();
    }
    return getaddrinfo(node, service, hints, res);
}

// Fixture for children that die in the middle of a lookup. The files and the replaced lookup
// function are in place before a test forks its first child, and the children find them through
// what they inherit.
class KilledChildTest : public WorkerTest {
  protected:
    void SetUp() override {
        WorkerTest::SetUp();
        block_file = dir_ / "block";
        started_file = dir_ / "started";
        // Only the existence of the file matters, so it is created empty.
        close(open(block_file.c_str(), O_CREAT | O_WRONLY, 0600));
        intres_getaddrinfo_fn = pausing_getaddrinfo;
    }
    void TearDown() override {
        // A child caught in pausing_getaddrinfo does not notice its channels closing and has to be
        // killed. This comes before the base class's tear-down, while the slots still give the
        // pids. Slots with pid 0 are passed over, as kill would take 0 for the test's own process
        // group.
        for (size_t i = 0; i < blocking_children_alloc; ++i)
            if (blocking_children[i] != nullptr && blocking_children[i]->pid != 0)
                kill(blocking_children[i]->pid, SIGKILL);
        unlink(block_file.c_str());
        unlink(started_file.c_str());
        WorkerTest::TearDown();
    }
    // Waits until a child is inside the lookup, then kills it.
    void kill_child_mid_request() {
        // Waits at most 1000 times 10 ms, about ten seconds, for the mark of the child in slot 0.
        bool started = false;
        for (int i = 0; i < 1000 && !started; ++i) {
            started = access(started_file.c_str(), F_OK) == 0;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A fatal failure leaves this helper but not the test that called it, so the calling test
        // runs on to its own checks.
        ASSERT_TRUE(started);
        // Removed so that a second call waits for the mark of the next child and does not take
        // this one for it.
        unlink(started_file.c_str());
        ASSERT_NE(blocking_children[0]->pid, 0);
        ASSERT_EQ(kill(blocking_children[0]->pid, SIGKILL), 0);
    }
    testfs::temp_dir dir_{"quor-worker"};
};

// The caller sees a single success: the loss and the second sending show just in the log, the fork
// count and the new pid.
TEST_F(KilledChildTest, RequestIsSentAgainAndCompletes) {
    one_shot = true;
    LogCapture log;
    gai_result r;
    ASSERT_EQ(lookup_numeric("127.0.0.9", &r), 0);
    // Noted before anything is pumped, since pumping puts the replacement's pid into the same
    // slot.
    const pid_t first = blocking_children[0]->pid;
    kill_child_mid_request();
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, 0);
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_EQ(v4_text(r.addrs[0]), "127.0.0.9");
    EXPECT_NE(blocking_children[0]->pid, first);
    EXPECT_EQ(forks_seen(), 2u);
    EXPECT_EQ(intres_req_pending, 0u);
    EXPECT_TRUE(log.contains("worker child gone with 1 request(s) unanswered"));
}

// A request is sent again once. After the second loss it must complete with an error, or a lookup
// that kills its child would keep forking new ones.
TEST_F(KilledChildTest, RequestLostTwiceCompletesWithAnError) {
    one_shot = false;
    LogCapture log;
    gai_result r;
    ASSERT_EQ(lookup_numeric("127.0.0.9", &r), 0);
    kill_child_mid_request();
    // Reading the end of file sends the request to a new child, which
    // blocks in its turn.
    ASSERT_TRUE(pump_until([] { return access(started_file.c_str(), F_OK) == 0; }));
    kill_child_mid_request();
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    // EAI_SYSTEM refers the caller to errno, so the reason, ECHILD, has to be passed along with
    // it.
    EXPECT_EQ(r.rescode, EAI_SYSTEM);
    EXPECT_EQ(r.gai_errno, ECHILD);
    EXPECT_TRUE(r.addrs.empty());
    EXPECT_EQ(intres_req_pending, 0u);
    EXPECT_TRUE(log.contains("giving up on it"));
}

// --- The parent's reading of answers, against a child played by the test -

// A child slot whose channels the test holds: the parent writes requests to
// req_peer and reads answers written to resp_peer.
struct played_child {
    // The test owns the two peer ends and closes them itself. The descriptor in parent_resp
    // belongs to the slot and is noted here just for comparison, so tests do not close it.
    int req_peer = -1;
    int resp_peer = -1;
    int parent_resp = -1;
    blocking_child* c = nullptr;
};

// Builds a slot by hand that the parent takes for an idle child. A lookup made afterwards writes
// its request to req_peer without forking.
played_child play_child() {
    played_child p;
    int req[2];
    int resp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, req), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, resp), 0);
    size_t slot = 0;
    available_blocking_child_slot(&slot);
    // The zeroed memory leaves pid at 0, which fits a slot with no process behind it.
    auto* c = static_cast<blocking_child*>(calloc(1, sizeof(blocking_child)));
    c->req_write_pipe = req[0];
    c->resp_read_pipe = resp[0];
    // The child's ends stay with the test, so the slot holds -1 for them, like a parent that has
    // closed them after a fork.
    c->req_read_pipe = -1;
    c->resp_write_pipe = -1;
    c->reusable = 1; // taken by the first request
    blocking_children[slot] = c;
    p.req_peer = req[1];
    p.resp_peer = resp[1];
    p.parent_resp = resp[0];
    p.c = c;
    return p;
}

// Takes one request off the channel, header first, because the octets field there gives the length
// of the whole message, header included. The request must already have been sent, otherwise the
// read waits.
std::vector<uint8_t> read_request(int fd) {
    blocking_header h{};
    EXPECT_EQ(read(fd, &h, sizeof h), static_cast<ssize_t>(sizeof h));
    std::vector<uint8_t> msg(h.octets);
    std::memcpy(msg.data(), &h, sizeof h);
    EXPECT_EQ(read(fd, msg.data() + sizeof h, h.octets - sizeof h),
              static_cast<ssize_t>(h.octets - sizeof h));
    return msg;
}

// Field offsets in a one-address answer message.
constexpr size_t kResp = sizeof(blocking_header);
// The parts follow one another: header, gai_resp, one address record, one fixed-size address slot,
// then the text area with the names.
constexpr size_t kRec = kResp + sizeof(gai_resp);
constexpr size_t kSlot = kRec + sizeof(gai_ai_rec);
constexpr size_t kText = kSlot + GAI_ADDR_SLOT;

// A sound answer to req: one IPv4 address with a canonical name.
std::vector<uint8_t> one_address_answer(const std::vector<uint8_t>& req, const char* ip,
                                        const char* canon) {
    // Type and id are copied from the request, because the parent matches an answer to its request
    // by them.
    blocking_header rh{};
    std::memcpy(&rh, req.data(), sizeof rh);
    // The terminating zero belongs to the text area, so "bad" takes 4 octets.
    const size_t textlen = std::strlen(canon) + 1;
    std::vector<uint8_t> m(kText + textlen);
    const blocking_header h{static_cast<uint32_t>(m.size()), BLOCKING_RESP_MAGIC, rh.rtype, 0,
                            rh.req_id};
    std::memcpy(m.data(), &h, sizeof h);
    // This length counts from kResp and so leaves out the header, unlike the one in the header
    // itself.
    const gai_resp g{static_cast<uint32_t>(m.size() - kResp), 0, 0, 0, 1,
                     static_cast<uint32_t>(textlen)};
    std::memcpy(m.data() + kResp, &g, sizeof g);
    // The last member points to the name, counting from 1: the value 1 means the first octet of
    // the text area.
    const gai_ai_rec rec{0, AF_INET, SOCK_DGRAM, IPPROTO_UDP, sizeof(sockaddr_in), 1};
    std::memcpy(m.data() + kRec, &rec, sizeof rec);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(123);
    inet_pton(AF_INET, ip, &sin.sin_addr);
    std::memcpy(m.data() + kSlot, &sin, sizeof sin);
    std::memcpy(m.data() + kText, canon, textlen);
    return m;
}

// Copies octet by octet, so off needs no alignment. The type of v decides how many octets are
// overwritten, which is why callers name it; off plus that size must lie within m.
template <typename T> void poke(std::vector<uint8_t>& m, size_t off, T v) {
    std::memcpy(m.data() + off, &v, sizeof v);
}

struct framing_case {
    const char* name;
    bool nonblocking;
};

class AnswerFraming : public WorkerTest, public ::testing::WithParamInterface<framing_case> {};

// Each read may return a single octet, so the parent has to keep a partial answer until the rest
// comes. On the nonblocking channel it also meets moments with nothing to read in the middle of a
// message.
TEST_P(AnswerFraming, AnswerTricklingInOctetByOctetIsOneAnswer) {
    played_child p = play_child();
    if (GetParam().nonblocking)
        fcntl(p.parent_resp, F_SETFL, fcntl(p.parent_resp, F_GETFL) | O_NONBLOCK);
    gai_result r;
    ASSERT_EQ(lookup_numeric("192.0.2.1", &r), 0);
    EXPECT_EQ(forks_seen(), 0u);
    const auto answer = one_address_answer(read_request(p.req_peer), "192.0.2.1", "trickle");
    // Writing needs its own thread: the parent may wait inside a read for the rest of the answer,
    // and the octets must go on arriving meanwhile.
    std::thread writer([&] {
        for (uint8_t b : answer) {
            ASSERT_EQ(write(p.resp_peer, &b, 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const bool done = pump_until([&] { return r.done; });
    // Joined before the result is asserted, because leaving the test with a joinable thread would
    // end the whole program.
    writer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(r.rescode, 0);
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_EQ(v4_text(r.addrs[0]), "192.0.2.1");
    EXPECT_EQ(r.names[0], "trickle");
    // Nothing was taken for a dead child.
    EXPECT_EQ(p.c->resp_read_pipe, p.parent_resp);
    EXPECT_TRUE(hook_calls.empty());
    close(p.req_peer);
    close(p.resp_peer);
}

INSTANTIATE_TEST_SUITE_P(Channels, AnswerFraming,
                         ::testing::Values(framing_case{"blocking", false},
                                           framing_case{"nonblocking", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child's side: a request arriving octet by octet is read whole and
// answered once, and the end of the channel ends the request loop.
TEST_F(WorkerTest, RequestTricklingInOctetByOctetIsServedOnce) {
    // The played child serves to obtain a genuine request as the parent builds it. Its octets are
    // then fed to the child's loop, which runs here in the test process over a second set of
    // channels.
    played_child p = play_child();
    gai_result r;
    ASSERT_EQ(lookup_numeric("192.0.2.9", &r), 0);
    const std::vector<uint8_t> request = read_request(p.req_peer);
    blocking_header sent{};
    std::memcpy(&sent, request.data(), sizeof sent);

    int req[2];
    int resp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, req), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, resp), 0);
    blocking_child child{};
    child.req_write_pipe = child.resp_read_pipe = -1;
    child.req_read_pipe = req[0];
    child.resp_write_pipe = resp[1];
    std::thread writer([&] {
        for (uint8_t b : request) {
            ASSERT_EQ(write(req[1], &b, 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Closing the end makes the loop return. Without it blocking_child_common would wait for a
        // further request and the test would hang.
        close(req[1]);
    });
    EXPECT_EQ(blocking_child_common(&child), 0);
    writer.join();
    close(req[0]);
    // The last writing end has to be closed, or the final one-octet read would wait instead of
    // reporting the end of the channel.
    close(resp[1]);

    // Exactly one answer, to that request, then the end of the channel.
    blocking_header h{};
    ASSERT_EQ(read(resp[0], &h, sizeof h), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.magic_sig, BLOCKING_RESP_MAGIC);
    EXPECT_EQ(h.rtype, static_cast<uint32_t>(BLOCKING_GETADDRINFO));
    EXPECT_EQ(h.req_id, sent.req_id);
    // Guards the subtraction on the next line, which would wrap to a huge size if octets were
    // below the header's length.
    ASSERT_GT(h.octets, sizeof h);
    std::vector<uint8_t> body(h.octets - sizeof h);
    ASSERT_EQ(read(resp[0], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    gai_resp g{};
    std::memcpy(&g, body.data(), sizeof g);
    EXPECT_EQ(g.retcode, 0);
    ASSERT_EQ(g.ai_count, 1u);
    sockaddr_in sin{};
    // The body starts after the header, so the address lies behind gai_resp and one record, which
    // is kSlot less kResp.
    std::memcpy(&sin, body.data() + sizeof(gai_resp) + sizeof(gai_ai_rec), sizeof sin);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.9");
    uint8_t more = 0;
    EXPECT_EQ(read(resp[0], &more, 1), 0);
    close(resp[0]);
    // The parent's lookup is answered too, so nothing is left pending.
    const auto answer = one_address_answer(request, "192.0.2.9", "served");
    ASSERT_EQ(write(p.resp_peer, answer.data(), answer.size()), ssize_t(answer.size()));
    EXPECT_TRUE(pump_until([&] { return r.done; }));
    close(p.req_peer);
    close(p.resp_peer);
}

// A read that finds nothing on a nonblocking channel fails, while one on a closed channel returns
// 0. The parent must keep the two apart: the first leaves the slot, the channel and the pending
// request as they were.
TEST_F(WorkerTest, NothingWaitingOnANonblockingChannelIsNoDeadChild) {
    played_child p = play_child();
    fcntl(p.parent_resp, F_SETFL, fcntl(p.parent_resp, F_GETFL) | O_NONBLOCK);
    gai_result r;
    ASSERT_EQ(lookup_numeric("192.0.2.1", &r), 0);
    EXPECT_EQ(process_blocking_resp(p.c), 0);
    EXPECT_EQ(p.c->resp_read_pipe, p.parent_resp);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(intres_req_pending, 1u);
    // The answer comes later, and the lookup ends.
    const auto answer = one_address_answer(read_request(p.req_peer), "192.0.2.1", "later");
    ASSERT_EQ(write(p.resp_peer, answer.data(), answer.size()), ssize_t(answer.size()));
    EXPECT_TRUE(pump_until([&] { return r.done; }));
    close(p.req_peer);
    close(p.resp_peer);
}

// One way to damage a sound answer; name also labels the test instance.
struct refusal_case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>& m);
};

// Each entry spoils one thing, so a refusal can be put down to it. Offsets 0, 4, 8 and 16 are the
// header's length, magic, type and id; from kResp, 4 is the result code, 16 the address count and
// 20 the text length. The extreme values also try the arithmetic of the checks: 0xfffffff0 plus 16
// is 0 in 32 bits.
const refusal_case kRefusals[] = {
    {"length_at_answer_limit", [](auto& m) { poke<uint32_t>(m, 0, BLOCKING_RESP_LIMIT); }},
    {"length_of_header_only", [](auto& m) { poke<uint32_t>(m, 0, sizeof(blocking_header)); }},
    {"request_magic", [](auto& m) { poke<uint32_t>(m, 4, BLOCKING_REQ_MAGIC); }},
    {"other_request_type", [](auto& m) { poke<uint32_t>(m, 8, BLOCKING_GETNAMEINFO); }},
    {"unknown_request_id", [](auto& m) { poke<uint64_t>(m, 16, 0x7fff0000u); }},
    {"payload_length_differs", [](auto& m) { poke<uint32_t>(m, kResp, m.size() - kResp + 4); }},
    {"more_addresses_than_sent", [](auto& m) { poke<uint32_t>(m, kResp + 16, 2); }},
    {"huge_address_count", [](auto& m) { poke<uint32_t>(m, kResp + 16, 0xffffffffu); }},
    {"text_area_longer_than_message", [](auto& m) { poke<uint32_t>(m, kResp + 20, 0xfffffff0u); }},
    {"address_longer_than_its_slot", [](auto& m) { poke<uint32_t>(m, kRec + 16, 29); }},
    {"name_beyond_text_area", [](auto& m) { poke<uint32_t>(m, kRec + 20, 200); }},
    {"name_not_terminated", [](auto& m) { m.back() = 'x'; }},
    {"addresses_with_a_failure", [](auto& m) { poke<int32_t>(m, kResp + 4, EAI_AGAIN); }},
    {"child_gone_part_way", [](auto& m) { m.resize(m.size() / 2); }},
};

class AnswerRefusal : public WorkerTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(AnswerRefusal, IsRefusedAndTheRequestGoesToANewChild) {
    played_child p = play_child();
    gai_result r;
    ASSERT_EQ(lookup_numeric("127.0.0.7", &r), 0);
    auto answer = one_address_answer(read_request(p.req_peer), "192.0.2.66", "bad");
    GetParam().spoil(answer);
    ASSERT_EQ(write(p.resp_peer, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    // Half a message alone would leave the parent waiting for the rest. Ending the channel turns
    // it into a child that died while writing.
    if (std::string(GetParam().name) == "child_gone_part_way") shutdown(p.resp_peer, SHUT_WR);
    // The return is 0 although the answer was refused, and the callback has not run: the request
    // lives on with the next child.
    EXPECT_EQ(process_blocking_resp(p.c), 0);
    EXPECT_FALSE(r.done);
    // The played child was let go and a real one took the request over.
    ASSERT_FALSE(hook_calls.empty());
    // The first hook call being the removal shows that the old channel was let go before the new
    // child's channel was watched.
    EXPECT_EQ(hook_calls.front().fd, p.parent_resp);
    EXPECT_EQ(hook_calls.front().remove, 1);
    ASSERT_TRUE(pump_until([&] { return r.done; }));
    EXPECT_EQ(r.rescode, 0);
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_EQ(v4_text(r.addrs[0]), "127.0.0.7");
    close(p.req_peer);
    close(p.resp_peer);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
