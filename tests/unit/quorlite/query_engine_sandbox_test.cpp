// The query engine inside its event loop: the transmit schedule, the
// duplicate and Kiss-o'-Death checks, reply matching, time-outs, the end of
// the loop and the worker hooks. Real UDP sockets on loopback, so inside
// the sandbox.
#include "query_engine.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "clock_setting.h"
#include "kod_db.h"
#include "quor/fixed_point.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/ntp_worker.h"
#include "quor/wire_bytes.h"
#include "quorlite_main.h"
#include "socket_addresses.h"
#include "temp_dir.h"

namespace {

// The default port suits the tests that queue addresses without sending; bound_udp passes 0
// instead.
sockaddr_u v4(const char* text, uint16_t port = 123) {
    return testaddr::addr4(text, port);
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads the choice back into
// the same address. The caller owns the descriptor and hands it to keep() so that TearDown closes
// it.
int bound_udp(const char* addr, uint16_t* port_out) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_u a = v4(addr, 0);
    bind(fd, &a.sa, sizeof a.sa4);
    socklen_t len = sizeof a.sa4;
    getsockname(fd, &a.sa, &len);
    if (port_out != nullptr) *port_out = ntohs(a.sa4.sin_port);
    return fd;
}

// The engine keeps its state in globals such as xmt_q, dns_ctxs, n_pending_ntp and shutting_down,
// so the fixture resets them around a test instead of building an object.
class Engine : public ::testing::Test {
  protected:
    // start_tv is read last, from the new base, because the transmit schedule and the limit on the
    // whole run are both measured from it. Tests move it back to make time pass without sleeping.
    void SetUp() override {
        init_query_engine();
        init_quorlite_settings();
        init_clock_setting();
        init_kod_db();
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        gettimeofday_cached(base, &start_tv);
    }
    // The engine is reset while the base still exists, since libevent wants events gone before the
    // event_base they belong to.
    void TearDown() override {
        init_query_engine();
        init_kod_db();
        event_base_free(base);
        base = nullptr;
        // Closing here also covers a test that returns early from a failed ASSERT.
        for (int fd : fds_)
            close(fd);
    }
    // dns_ctxs owns the context. The raw pointer stays good when more names are added, because a
    // growing container moves the unique_ptr and not the dns_ctx it points to.
    dns_ctx* name(const char* text, int flags = CTX_UCST) {
        auto d = std::make_unique<dns_ctx>();
        d->name = text;
        d->flags = flags;
        dns_ctxs.push_back(std::move(d));
        return dns_ctxs.back().get();
    }
    // Plays the part of a finished name lookup: idx is the position of the address in the name's
    // list, and queue_xmt turns it into a send time.
    void queue(dns_ctx* d, const sockaddr_u& a, unsigned idx) {
        auto s = std::make_unique<sent_pkt>();
        s->dctx = d;
        s->addr = a;
        // Counted before the call because queue_xmt may drop the address as a duplicate and take
        // the count back down. Counting afterwards would leave the total one too high for a
        // dropped address.
        ++n_pending_ntp;
        queue_xmt(sock4, d, std::move(s), idx);
    }
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

// The delay comes from the index within a name: a.test gets 0, 2 and 4 seconds for indexes 0, 1
// and 2, while b.test starts again at 0. The address of b.test is queued third but comes out
// second, so xmt_q is ordered by time, and equal times keep the order of queueing.
TEST_F(Engine, RequestsTwoSecondsApartPerNameAndFamily) {
    dns_ctx* a = name("a.test");
    dns_ctx* b = name("b.test");
    queue(a, v4("192.0.2.1"), 0);
    queue(a, v4("192.0.2.2"), 1);
    queue(b, v4("192.0.2.9"), 0);
    queue(a, v4("192.0.2.3"), 2);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const xmt_ctx& x : xmt_q) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &x.spkt->addr.sa4.sin_addr, text, sizeof text);
        got.emplace_back(text, x.sched - start_tv.tv_sec);
    }
    // The numbers are whole seconds after start_tv.
    const std::vector<std::pair<std::string, int64_t>> want = {
        {"192.0.2.1", 0}, {"192.0.2.9", 0}, {"192.0.2.2", 2}, {"192.0.2.3", 4}};
    // Queued within a second of start_tv.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        // The range is one second wide because the clock may tick over between SetUp and the
        // queueing.
        EXPECT_GE(got[i].second, want[i].second) << i;
        EXPECT_LE(got[i].second, want[i].second + 1) << i;
    }
    // Queueing must arm the timer as well, or the loop would have nothing to wake it for the first
    // request.
    EXPECT_NE(ev_xmt_timer, nullptr);
    EXPECT_TRUE(event_pending(ev_xmt_timer, EV_TIMEOUT, nullptr));
}

// Two messages are possible: one names both hosts when the names differ, the other is shorter and
// is used when the same name gave the address twice.
TEST_F(Engine, DuplicateAddressesAreDropped) {
    dns_ctx* a = name("a.test");
    dns_ctx* b = name("B.test");
    // A separate context whose name differs from B.test just in case. The shorter message expected
    // below shows that names are compared without regard to case.
    dns_ctx* b2 = name("b.TEST");
    ::testing::internal::CaptureStdout();
    queue(a, v4("192.0.2.1"), 0);
    queue(b, v4("192.0.2.1"), 0);
    queue(b2, v4("192.0.2.5"), 0);
    queue(b, v4("192.0.2.5"), 1);
    queue(a, v4("192.0.2.1", 124), 1); // another port is another server
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("192.0.2.1:123 a.test duplicate address from B.test ignored.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("192.0.2.5:123 B.test, duplicate address ignored.\n"), std::string::npos)
        << out;
    // Five addresses were queued and two dropped, which leaves three both in the queue and in the
    // pending count.
    EXPECT_EQ(xmt_q.size(), 3u);
    EXPECT_EQ(n_pending_ntp, 3);
}

// The run ends when no lookup and no reply is outstanding, or when a time has been derived and the
// wait option is off. With two replies pending and a time derived, for example, wait alone
// decides; with nothing pending, wait does not hold the run open.
TEST_F(Engine, ExitConditions) {
    struct Row {
        int dns, ntp;
        bool derived, wait, exits;
    };
    const Row rows[] = {
        {0, 0, false, false, true}, {1, 0, false, false, false}, {0, 1, false, false, false},
        {0, 2, true, false, true},  {0, 2, true, true, false},   {0, 0, true, true, true},
    };
    for (const Row& r : rows) {
        // check_exit_conditions sets this flag, so it is cleared for the next row; otherwise one
        // exiting row would carry over into the rows after it.
        shutting_down = 0;
        n_pending_dns = r.dns;
        n_pending_ntp = r.ntp;
        time_derived = r.derived;
        client_opts.wait = r.wait;
        check_exit_conditions();
        EXPECT_EQ(shutting_down, r.exits ? 1 : 0) << r.dns << r.ntp << r.derived << r.wait;
    }
    // Never below zero.
    n_pending_ntp = 0;
    dec_pending_ntp("x", nullptr);
    EXPECT_EQ(n_pending_ntp, 0);
}

// There are two separate limits, both strict: the age of one request since stime, and the age of
// the whole run since start_tv. The times are written by hand, so nothing is sent and the test
// need not wait.
TEST_F(Engine, QueriesTimeOutAndTheRunEnds) {
    response_timeout = 5;
    dns_ctx* a = name("a.test");
    queue(a, v4("192.0.2.1"), 0);
    queue(a, v4("192.0.2.2"), 1);
    // With no lookups outstanding, the pending replies are what keeps the run going.
    n_pending_dns = 0;
    timeval now{};
    gettimeofday_cached(base, &now);
    sent_pkt* old = xmt_q.front().spkt;
    // Six seconds is over the limit of five, so this request times out.
    old->stime = now.tv_sec - 6;
    sent_pkt* recent = (++xmt_q.begin())->spkt;
    // An age of exactly five seconds is not yet over the limit, so this one stays pending.
    recent->stime = now.tv_sec - 5;
    {
        LogCapture log;
        timeout_queries();
        EXPECT_TRUE(log.contains("a.test 192.0.2.1 no UCST response after 5 seconds"))
            << log.text();
        EXPECT_FALSE(log.contains("192.0.2.2")) << log.text();
    }
    // The request object outlives its time-out, marked done and not freed, so the pointer can
    // still be read.
    EXPECT_TRUE(old->done);
    EXPECT_FALSE(recent->done);
    EXPECT_EQ(n_pending_ntp, 1);
    // One reply is still outstanding, so the first time-out must not end the run.
    EXPECT_EQ(shutting_down, 0);
    // More than the time-out since the start: the run ends, and the query
    // still out is reported.
    start_tv.tv_sec -= 6;
    LogCapture log;
    timeout_queries();
    EXPECT_TRUE(log.contains("a.test 192.0.2.2 no UCST response after 5 seconds")) << log.text();
    EXPECT_EQ(shutting_down, 1);
}

// check_kod returns 1 for an address to skip and 0 for one that may be asked. It looks for the
// address in kod_db and takes no account of the entry's age.
TEST_F(Engine, AddressesWithAKissAreSkippedHoweverOld) {
    addrinfo ai{};
    sockaddr_u a = v4("192.0.2.7");
    ai.ai_family = AF_INET;
    ai.ai_addr = &a.sa;
    ai.ai_addrlen = sizeof a.sa4;
    EXPECT_EQ(check_kod(&ai), 0);
    // Checks the printed line together with the result, so a skip without its message fails, and
    // so does a message without a skip.
    const auto skipped = [&] {
        ::testing::internal::CaptureStdout();
        const int r = check_kod(&ai);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  r ? "prior KoD for 192.0.2.7, skipping.\n" : "");
        return r == 1;
    };
    // A kiss of this run.
    add_entry("192.0.2.7", "DENY");
    EXPECT_TRUE(skipped());
    // A kiss of December 2022 read from the file: entries never expire.
    init_kod_db();
    // The entry added above has just been cleared, so a match from here on can come from the file
    // alone.
    testfs::temp_dir dir{"quorlite-kod"};
    testfs::write_file(dir / "kod", "0000000063a1b2c3 DENY 192.0.2.7\n");
    kod_init_kod_db((dir / "kod").c_str(), true);
    ASSERT_EQ(kod_db.size(), 1u);
    EXPECT_TRUE(skipped());
    kod_db[0].timestamp = 0;
    EXPECT_TRUE(skipped()) << "an entry of 1970";
}

// A server socket on 127.0.0.1 and the engine's IPv4 socket; replies are
// sent from the server socket and read through the loop.
class Exchange : public Engine {
  protected:
    // The order matters: the server socket is bound first because its port goes into the queued
    // address, and the client sockets are opened before queue(), which hands over the value of
    // sock4 at that moment.
    void SetUp() override {
        Engine::SetUp();
        uint16_t port = 0;
        server_ = keep(bound_udp("127.0.0.1", &port));
        server_addr_ = v4("127.0.0.1", port);
        open_sockets();
        ASSERT_NE(sock4, -1);
        n_pending_dns = 0;
        d_ = name("srv.test");
        queue(d_, server_addr_, 0);
    }
    // Runs the loop until the request reaches the server; its octets.
    std::vector<uint8_t> request() {
        // Each round runs the loop without blocking, so that the transmit timer can fire, then
        // waits up to 20 ms on the server socket. A hundred rounds give the request about two
        // seconds to arrive.
        for (int i = 0; i < 100; ++i) {
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            pollfd p{server_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                uint8_t buf[200];
                socklen_t len = sizeof client_;
                // The sender's address is kept in client_, which deliver() uses as its
                // destination, so request() must come before the first deliver().
                const ssize_t n = recvfrom(server_, buf, sizeof buf, 0, &client_.sa, &len);
                // A failing recvfrom returns -1, which would put the end of the range before its
                // start; the max turns that into an empty vector.
                return std::vector<uint8_t>(buf, buf + std::max<ssize_t>(n, 0));
            }
        }
        // No request came in time; callers notice by checking the size.
        return {};
    }
    // Builds a server reply to req. A client recognises its answer by the origin time, which must
    // equal the transmit time it sent.
    std::vector<uint8_t> reply_to(const std::vector<uint8_t>& req, bool right_origin) {
        pkt r{};
        r.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOWARNING, 4, MODE_SERVER);
        r.stratum = 3;
        r.precision = -20;
        r.org = get_lfp(req, PKT_OFF_XMT);
        // Flipping the lowest bit is the smallest possible mismatch, so the comparison has to
        // cover the full 64 bits to notice it.
        if (!right_origin) r.org.fraction ^= 1;
        // The other two times repeat the origin time, so the reply needs no clock of its own.
        r.rec = r.org;
        r.xmt = r.org;
        std::vector<uint8_t> out(LEN_PKT_NOMAC);
        pkt_build(r, out);
        return out;
    }
    // Sends one datagram to the client and lets the engine handle it. Waiting up to a second for
    // sock4 to become readable comes first, so that the single pass of the loop finds the datagram
    // there.
    void deliver(const std::vector<uint8_t>& datagram, int from_fd) {
        sendto(from_fd, datagram.data(), datagram.size(), 0, &client_.sa, sizeof client_.sa4);
        for (int i = 0; i < 50; ++i) {
            pollfd p{sock4, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) break;
        }
        event_base_loop(base, EVLOOP_ONCE);
    }
    int server_ = -1;
    sockaddr_u server_addr_{};
    sockaddr_u client_{};
    dns_ctx* d_ = nullptr;
};

TEST_F(Exchange, OnlyTheAnswerEndsTheQuery) {
    const std::vector<uint8_t> req = request();
    ASSERT_EQ(req.size(), LEN_PKT_NOMAC);
    // Leap 3, version 4 and mode 3 pack into 3 * 64 + 4 * 8 + 3 = 227, or 0xe3.
    EXPECT_EQ(req[0], PKT_LI_VN_MODE(LEAP_NOTINSYNC, 4, MODE_CLIENT));
    // The poll field is a power of two: 8 means 256 seconds.
    EXPECT_EQ(req[2], 8);
    // An empty xmt_q means the request has gone out; its packet is then found in the IPv4 list.
    // Were it still queued, s would be null and the next check would stop the test.
    sent_pkt* s = xmt_q.empty() ? fam_listheads[0].front().get() : nullptr;
    ASSERT_NE(s, nullptr);
    // stime holds the send time, from which timeout_queries measures the age of a request.
    EXPECT_NE(s->stime, 0);

    // From another address: dropped with a warning.
    const int stranger = keep(bound_udp("127.0.0.2", nullptr));
    {
        LogCapture log;
        deliver(reply_to(req, true), stranger);
        EXPECT_TRUE(log.contains("Packet from unexpected source 127.0.0.2:")) << log.text();
    }
    // From the server, not answering the request: refused, still waiting.
    {
        LogCapture log;
        deliver(reply_to(req, false), server_);
        EXPECT_TRUE(log.contains("response org expected to match sent xmt")) << log.text();
    }
    // Neither of the two packets may use up the request, or a stray datagram could end the query
    // before the real answer comes.
    EXPECT_FALSE(s->done);
    EXPECT_EQ(n_pending_ntp, 1);
    EXPECT_EQ(time_derived, 0);
    // The answer, from another port of the server's address.
    const int other_port = keep(bound_udp("127.0.0.1", nullptr));
    LogCapture log;
    deliver(reply_to(req, true), other_port);
    EXPECT_TRUE(s->done);
    EXPECT_EQ(n_pending_ntp, 0);
    EXPECT_EQ(time_derived, 1);
    // The one pending request is answered, so nothing is left to wait for.
    EXPECT_EQ(shutting_down, 1);
    // The s3 is the stratum that reply_to() puts in the packet.
    EXPECT_TRUE(log.contains(" srv.test 127.0.0.1 s3")) << log.text();
}

TEST_F(Exchange, AFloodNeitherFloodsTheLogNorStopsTheTimeOuts) {
    ASSERT_EQ(request().size(), LEN_PKT_NOMAC);
    const int stranger = keep(bound_udp("127.0.0.2", nullptr));
    // As long as a full NTP header, but from an address that was not asked.
    const std::vector<uint8_t> junk(48, 0x55);
    {
        LogCapture log;
        for (int i = 0; i < 20; ++i)
            deliver(junk, stranger);
        // Twenty datagrams must give at least one warning and at most ten, so the warnings are
        // limited in rate and not switched off.
        const int lines = log.count("Packet from unexpected source");
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 10) << "a few a second at most";
    }
    // The sockets are never idle while datagrams keep coming; the run ends
    // all the same once its time is up.
    // (Only the IPv4 socket here, whose idle time-out the flood holds off.)
    if (ev_sock6 != nullptr) event_free(ev_sock6);
    // Cleared after the event is freed, as sock6 is after its close, so that a later reset or
    // shutdown does not release them a second time.
    ev_sock6 = nullptr;
    if (sock6 != -1) close(sock6);
    sock6 = -1;
    response_timeout = 1;
    // Five seconds against a limit of one: the run is overdue before the first datagram of this
    // loop arrives.
    start_tv.tv_sec -= 5;
    // The pause of 20 ms a round gives the engine at least two seconds to notice the time, with
    // another datagram sent in each round.
    for (int i = 0; i < 100 && !shutting_down; ++i) {
        deliver(junk, stranger);
        usleep(20000);
    }
    EXPECT_EQ(shutting_down, 1);
}

TEST_F(Engine, WorkerHooks) {
    // The idle timer: made on first use, armed for a non-zero time.
    intres_timeout_req(30);
    ASSERT_NE(ev_worker_timeout, nullptr);
    EXPECT_TRUE(event_pending(ev_worker_timeout, EV_TIMEOUT, nullptr));
    // Zero disarms the timer but keeps the event, which is why it can still be queried on the next
    // line.
    intres_timeout_req(0);
    EXPECT_FALSE(event_pending(ev_worker_timeout, EV_TIMEOUT, nullptr));

    // The answer channel of a child is watched, and the watch removed.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    keep(sv[0]);
    keep(sv[1]);
    blocking_child child{};
    // quorlite_addremove_fd finds the child by comparing the descriptor with this field.
    child.resp_read_pipe = sv[0];
    blocking_child* slots[1] = {&child};
    // The global table is pointed at an array on the stack, so the old table and its size are put
    // back before the array goes away.
    blocking_child** saved = blocking_children;
    const size_t saved_alloc = blocking_children_alloc;
    blocking_children = slots;
    blocking_children_alloc = 1;
    quorlite_addremove_fd(sv[1], 0, 0); // not a child's: nothing
    EXPECT_EQ(child.resp_context, nullptr);
    // The second argument says whether the descriptor is a pipe and the third whether to remove
    // it. Adding stores the read event in the child's resp_context, and removing sets that back to
    // null.
    quorlite_addremove_fd(sv[0], 0, 0);
    ASSERT_NE(child.resp_context, nullptr);
    EXPECT_TRUE(event_pending(static_cast<event*>(child.resp_context), EV_READ, nullptr));
    quorlite_addremove_fd(sv[0], 0, 1);
    EXPECT_EQ(child.resp_context, nullptr);
    blocking_children = saved;
    blocking_children_alloc = saved_alloc;

    // In a forked child the client's sockets are closed.
    open_sockets();
    kill_asyncio(0);
    // The value -1 marks a socket as closed, so the descriptor number cannot be used again by
    // mistake.
    EXPECT_EQ(sock4, -1);
    EXPECT_EQ(sock6, -1);
}

// The statement runs in a child process, so the changed log settings and the exit do not reach the
// other tests. Logging goes to the terminal because EXPECT_EXIT compares the child's standard
// error.
TEST_F(Engine, WorkerPipesAreRefusedDeathTest) {
    EXPECT_EXIT(
        {
            syslogit = 0;
            msyslog_term = 1;
            quorlite_addremove_fd(5, 1, 0);
        },
        ::testing::ExitedWithCode(1), "fatal: pipes not supported on systems with socketpair()");
}

} // namespace
