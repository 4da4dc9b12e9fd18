#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/refclock_io.h"
#include "sim_clock.h"

namespace {

// A UDP socket on 127.0.0.1 with an ephemeral port, and its address.
struct LoopbackSocket {
    int fd = -1;
    sockaddr_in addr{};
    LoopbackSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~LoopbackSocket() { close(fd); }
    void send(size_t n) const {
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        std::vector<char> data(n, 'x');
        sendto(out, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
               sizeof(addr));
        close(out);
    }
};

endpt make_endpoint(int fd) {
    endpt ep;
    init_interface(&ep);
    ep.fd = fd;
    return ep;
}

class DescriptorSet : public ::testing::Test {
  protected:
    LogCapture log;
    void SetUp() override { activefds_clear(); }
    void TearDown() override { activefds_clear(); }
};

TEST_F(DescriptorSet, MaximumFollowsAddsAndRemoves) {
    maintain_activefds(3, 0);
    maintain_activefds(9, 0);
    maintain_activefds(5, 0);
    EXPECT_EQ(maxactivefd, 9);
    maintain_activefds(9, 1);
    EXPECT_EQ(maxactivefd, 5);
    maintain_activefds(3, 1);
    EXPECT_EQ(maxactivefd, 5);
    maintain_activefds(5, 1);
    EXPECT_EQ(maxactivefd, 0); // empty set: nothing stale is left
    EXPECT_FALSE(activefd_isset(5));
}

TEST_F(DescriptorSet, RemovingDescriptorZeroLast) {
    maintain_activefds(0, 0);
    maintain_activefds(0, 1);
    EXPECT_EQ(maxactivefd, 0);
    EXPECT_FALSE(activefd_isset(0));
}

TEST_F(DescriptorSet, OutOfRangeDescriptorEndsTheDaemon) {
    EXPECT_EXIT(maintain_activefds(1024, 0), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(maintain_activefds(-1, 0), ::testing::ExitedWithCode(1), "");
}

TEST_F(DescriptorSet, FdbitsDrawsEveryDescriptorAndEnds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    FD_SET(2, &set);
    EXPECT_STREQ(fdbits(3, &set), "-#-#");
    FD_SET(255, &set);
    const std::string wide = fdbits(1000, &set); // at most 255 down to 0
    ASSERT_EQ(wide.size(), 256U);
    EXPECT_EQ(wide.front(), '#');
    EXPECT_EQ(wide.substr(253), "#-#");
}

TEST_F(DescriptorSet, ListCloseRemovesFromSet) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    add_fd_to_list(fds[0], 1);
    EXPECT_TRUE(activefd_isset(fds[0]));
    close_and_delete_fd_from_list(fds[0]);
    EXPECT_FALSE(activefd_isset(fds[0]));
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1); // closed
    close_and_delete_fd_from_list(fds[0]); // not on the list: nothing happens
    close(fds[1]);
}

TEST_F(DescriptorSet, BadDescriptorIsWeededWithoutReadingTheGoodOnes) {
    LoopbackSocket good;
    endpt ep = make_endpoint(good.fd);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    const int bad = fds[0] > good.fd ? fds[0] : dup2(fds[0], good.fd + 5);
    if (bad != fds[0]) close(fds[0]);
    maintain_activefds(good.fd, 0);
    maintain_activefds(bad, 0);
    close(bad); // now stale in the set
    good.send(48);

    lfp now{};
    input_handler(&now); // select fails with EBADF, the stale one is dropped
    EXPECT_FALSE(activefd_isset(bad));
    EXPECT_NE(
        log.text().find("Removing bad file descriptor " + std::to_string(bad) + " from select set"),
        std::string::npos);
    EXPECT_EQ(maxactivefd, good.fd);
    char buf[100];
    EXPECT_EQ(recv(good.fd, buf, sizeof(buf), 0), 48); // the datagram is still there
    (void)ep;
}

class NetworkRead : public ::testing::Test {
  protected:
    void SetUp() override {
        init_recvbuff(10);
        packets_dropped = packets_ignored = packets_received = 0;
    }
    void TearDown() override {
        for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer())
            freerecvbuf(rb);
    }
};

TEST_F(NetworkRead, LongDatagramIsCutAndQueued) {
    LoopbackSocket s;
    endpt ep = make_endpoint(s.fd);
    s.send(3000);
    lfp ts{123, 456};
    EXPECT_EQ(read_network_packet(s.fd, &ep, ts), 2120);
    EXPECT_EQ(read_network_packet(s.fd, &ep, ts), -1); // would block
    EXPECT_EQ(packets_received, 1UL);
    EXPECT_EQ(ep.received, 1UL);
    recvbuf* rb = get_full_recv_buffer();
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->recv_length, 2120);
    EXPECT_EQ(rb->dstadr, &ep);
    EXPECT_EQ(rb->fd, s.fd);
    EXPECT_EQ(rb->recv_time.seconds, 123U);
    EXPECT_EQ(rb->receiver, &receive);
    EXPECT_EQ(rb->recv_srcadr.sa4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    freerecvbuf(rb);
}

TEST_F(NetworkRead, DroppingEndpointReadsAndCountsIgnored) {
    LoopbackSocket s;
    endpt ep = make_endpoint(s.fd);
    ep.ignore_packets = 1;
    s.send(48);
    EXPECT_EQ(read_network_packet(s.fd, &ep, lfp{}), 48);
    EXPECT_EQ(packets_ignored, 1UL);
    EXPECT_EQ(packets_received, 0UL);
    EXPECT_FALSE(has_full_recv_buffer());
}

// Every free buffer of a pool grown to its limit, taken.
std::vector<recvbuf*> take_pool_to_its_limit() {
    reserve_recv_buffers(RECV_POOL_LIMIT);
    std::vector<recvbuf*> taken;
    for (recvbuf* rb = get_free_recv_buffer(); rb != nullptr; rb = get_free_recv_buffer())
        taken.push_back(rb);
    return taken;
}

// With no free buffer the pool grows first and the datagram is kept; only
// a pool at its limit drops, counted, and the datagram is still taken
// from the socket so that it does not stay readable.
TEST_F(NetworkRead, PoolGrowsBeforeItDropsAndDropsOnlyAtItsLimit) {
    struct Case {
        const char* what;
        bool at_limit;
    };
    for (const Case c : {Case{"no free buffer", false}, Case{"pool at its limit", true}}) {
        init_recvbuff(10);
        packets_dropped = packets_received = 0;
        std::vector<recvbuf*> taken;
        if (c.at_limit) {
            taken = take_pool_to_its_limit();
            EXPECT_EQ(total_recvbuffs(), RECV_POOL_LIMIT) << c.what;
        } else {
            for (recvbuf* rb = get_free_recv_buffer(); rb != nullptr; rb = get_free_recv_buffer())
                taken.push_back(rb);
        }
        LoopbackSocket s;
        endpt ep = make_endpoint(s.fd);
        s.send(48);
        EXPECT_EQ(read_network_packet(s.fd, &ep, lfp{}), 48) << c.what;
        EXPECT_EQ(packets_dropped, c.at_limit ? 1UL : 0UL) << c.what;
        EXPECT_EQ(packets_received, c.at_limit ? 0UL : 1UL) << c.what;
        EXPECT_EQ(has_full_recv_buffer(), !c.at_limit) << c.what;
        EXPECT_LE(total_recvbuffs(), RECV_POOL_LIMIT) << c.what;
        char buf[10];
        EXPECT_EQ(recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT), -1) << c.what << ": not consumed";
        for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer())
            freerecvbuf(rb);
        for (recvbuf* rb : taken)
            freerecvbuf(rb);
    }
}

// The kernel's arrival stamp of the datagram waiting on fd, read without
// taking the datagram; {0, 0} when there is none.
timespec peek_arrival_stamp(int fd) {
    char data[64];
    iovec iov{data, sizeof(data)};
    alignas(cmsghdr) unsigned char control[128];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    timespec stamp{};
    if (recvmsg(fd, &msg, MSG_PEEK) < 0) return stamp;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
    return stamp;
}

TEST_F(NetworkRead, ReceiveTimeIsTheKernelsArrivalStampWhenItCounts) {
    struct Case {
        const char* what;
        bool stamped;     // the socket asks for arrival stamps
        bool host_clock;  // the host's clock (else a simulated one) is in use
        bool from_kernel; // the receive time is the kernel's stamp
    };
    const Case cases[] = {
        {"stamped socket, host's clock", true, true, true},
        {"socket without stamps", false, true, false},
        {"stamped socket, simulated clock", true, false, false},
    };
    const double saved_fuzz = sys_fuzz;
    set_sys_fuzz(0); // the stamp converts exactly
    for (const Case& c : cases) {
        simclock::sim_clock simulated(1.0e9);
        clock_iface* previous = set_clock_iface(c.host_clock ? nullptr : &simulated);
        LoopbackSocket s;
        sockaddr_u local{};
        std::memcpy(&local.sa4, &s.addr, sizeof(s.addr));
        if (c.stamped) {
            ASSERT_TRUE(enable_arrival_stamps(s.fd, &local)) << c.what;
        }
        endpt ep = make_endpoint(s.fd);
        s.send(48);
        const timespec stamp = peek_arrival_stamp(s.fd);
        EXPECT_EQ(stamp.tv_sec != 0, c.stamped) << c.what;
        const lfp handler{123, 456}; // the handler's reading, long before
        EXPECT_EQ(read_network_packet(s.fd, &ep, handler), 48) << c.what;
        recvbuf* rb = get_full_recv_buffer();
        ASSERT_NE(rb, nullptr) << c.what;
        const lfp want = c.from_kernel ? tspec_stamp_to_lfp(stamp) : handler;
        EXPECT_EQ(rb->recv_time, want) << c.what;
        EXPECT_EQ(rb->recv_length, 48) << c.what;
        freerecvbuf(rb);
        set_clock_iface(previous);
    }
    set_sys_fuzz(saved_fuzz);
}

// Clock devices and the input handler's classes, read by input_handler
// itself. Registered descriptors raise SIGIO, which nobody needs here.
class InputHandler : public ::testing::Test {
  protected:
    LogCapture log;
    void SetUp() override {
        signal(SIGIO, SIG_IGN);
        init_recvbuff(10);
        activefds_clear();
        init_endpoints();
        handler_calls = handler_pkts = packets_received = 0;
    }
    void TearDown() override {
        for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer())
            freerecvbuf(rb);
        init_endpoints();
        activefds_clear();
    }
};

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TEST_F(InputHandler, ClockAtEndOfFileOrFailingIsLoggedOnceAndNoLongerWatched) {
    struct Case {
        const char* what;
        bool directory;     // a descriptor read() refuses; else a pipe at end of file
        const char* logged; // after the clock's name
        size_t buffers;     // queued before the end
    };
    const Case cases[] = {
        {"end of file", false, " read EOF", 1},
        {"read error", true, " read: Is a directory", 0},
    };
    for (const Case& c : cases) {
        const int before = log.count(c.logged);
        int device = -1;
        int other = -1;
        if (c.directory) {
            device = open(".", O_RDONLY | O_DIRECTORY);
            ASSERT_GE(device, 0) << c.what;
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0) << c.what;
            device = fds[0];
            other = fds[1];
            ASSERT_EQ(write(other, "clock", 5), 5);
        }
        set_nonblocking(device);
        refclock_io rio{};
        rio.fd = device;
        ASSERT_EQ(io_addclock(&rio), 1) << c.what;
        if (other != -1) close(other); // the pipe's end of file

        lfp ts{};
        input_handler(&ts);
        input_handler(&ts); // no longer watched: not read, not logged again
        EXPECT_EQ(log.count(c.logged) - before, 1) << c.what << "\n" << log.text();
        EXPECT_FALSE(activefd_isset(device)) << c.what;
        EXPECT_NE(fcntl(device, F_GETFD), -1) << c.what << ": closed";
        EXPECT_EQ(rio.active, 1) << c.what << ": no longer registered";
        EXPECT_EQ(full_recvbuffs(), c.buffers) << c.what;
        EXPECT_EQ(rio.received, c.buffers) << c.what;
        io_closeclock(&rio);
        EXPECT_EQ(fcntl(device, F_GETFD), -1) << c.what;
    }
}

// What the clocks of the next test were told, and when.
struct ended_call {
    refclock_io* rio;
    int error;
    int received_before; // buffers that had reached receive by then
    bool closed;         // io_closeclock closed the old descriptor
};
std::vector<ended_call> ended_calls;
int buffers_received;
int reopened_fd = -1; // the device a clock's slot opened anew, and its writer
int reopened_writer = -1;

void count_buffer(recvbuf*) {
    ++buffers_received;
}

void reopen_clock(refclock_io* rio, int error) {
    const int old = rio->fd;
    io_closeclock(rio); // as a driver would from here
    ended_calls.push_back({rio, error, buffers_received, fcntl(old, F_GETFD) == -1});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    set_nonblocking(fds[0]);
    rio->fd = reopened_fd = fds[0];
    reopened_writer = fds[1]; // kept open: no end of file on the new device
    EXPECT_EQ(io_addclock(rio), 1);
}

// A clock's slot hears of the end of its input once, in the main loop's
// turn after the buffers queued before the end, never during the input
// handler's walk; a clock later in the walk is still read in that pass.
TEST_F(InputHandler, ClockIsToldOnceThatItsInputEndedAfterItsQueuedBuffers) {
    struct Case {
        const char* what;
        bool directory; // a descriptor read() refuses; else a pipe at end of file
        int error;
        int buffers;       // of the ended clock, queued before the end
        bool closed_first; // io_closeclock before the main loop's turn: not told
    };
    const Case cases[] = {
        {"end of file", false, 0, 1, false},
        {"read error", true, EISDIR, 0, false},
        {"closed before told", false, 0, 1, true},
    };
    for (const Case& c : cases) {
        ended_calls.clear();
        buffers_received = 0;
        reopened_fd = -1;
        int other[2];
        ASSERT_EQ(pipe(other), 0);
        set_nonblocking(other[0]);
        refclock_io later{}; // registered first: served after the ended one
        later.fd = other[0];
        later.receive = count_buffer;
        ASSERT_EQ(io_addclock(&later), 1) << c.what;

        int device = -1;
        int writer = -1;
        if (c.directory) {
            device = open(".", O_RDONLY | O_DIRECTORY);
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            device = fds[0];
            writer = fds[1];
            ASSERT_EQ(write(writer, "clock", 5), 5);
            close(writer);
        }
        ASSERT_GE(device, 0) << c.what;
        set_nonblocking(device);
        refclock_io rio{};
        rio.fd = device;
        rio.receive = count_buffer;
        rio.input_ended = reopen_clock;
        ASSERT_EQ(io_addclock(&rio), 1) << c.what;
        ASSERT_EQ(refio, &rio);
        ASSERT_EQ(write(other[1], "later", 5), 5);

        lfp ts{};
        input_handler(&ts);
        EXPECT_TRUE(ended_calls.empty()) << c.what << ": told inside the walk";
        EXPECT_EQ(later.received, 1U) << c.what << ": the later clock was not read";
        EXPECT_EQ(rio.received, static_cast<uint32_t>(c.buffers)) << c.what;
        if (c.closed_first) io_closeclock(&rio);
        for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer()) {
            rb->receiver(rb);
            freerecvbuf(rb);
        }
        serve_ended_clocks();
        serve_ended_clocks(); // told once
        input_handler(&ts);   // the end is not found again
        serve_ended_clocks();
        if (c.closed_first) {
            EXPECT_TRUE(ended_calls.empty()) << c.what;
        } else {
            ASSERT_EQ(ended_calls.size(), 1U) << c.what;
            EXPECT_EQ(ended_calls[0].rio, &rio) << c.what;
            EXPECT_EQ(ended_calls[0].error, c.error) << c.what;
            EXPECT_EQ(ended_calls[0].received_before, c.buffers + 1) << c.what;
            // Closed (the old descriptor with it) and registered anew.
            EXPECT_TRUE(ended_calls[0].closed) << c.what;
            EXPECT_EQ(rio.fd, reopened_fd) << c.what;
            EXPECT_EQ(rio.active, 1) << c.what;
            EXPECT_TRUE(activefd_isset(reopened_fd)) << c.what;
            io_closeclock(&rio);
            close(reopened_writer);
        }
        io_closeclock(&later);
        close(other[1]);
    }
}

TEST_F(InputHandler, ClockThatCannotRaiseSigioIsNotRegistered) {
    const int stale = open("/dev/null", O_RDONLY);
    ASSERT_GE(stale, 0);
    close(stale);
    refclock_io rio{};
    rio.fd = stale;
    EXPECT_EQ(io_addclock(&rio), 0);
    EXPECT_EQ(refio, nullptr);
    EXPECT_FALSE(activefd_isset(stale));
    EXPECT_TRUE(
        log.contains("init_clock_sig: fcntl(O_ASYNC, F_SETOWN) failed: Bad file descriptor"))
        << log.text();
}

TEST_F(InputHandler, BlockingClockDeviceIsReadWithoutWaitingForMore) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // left blocking, its writer open
    refclock_io rio{};
    rio.fd = fds[0];
    ASSERT_EQ(io_addclock(&rio), 1);
    ASSERT_EQ(write(fds[1], "clock", 5), 5);
    alarm(10); // a handler waiting for more would end the test here
    lfp ts{};
    input_handler(&ts);
    alarm(0);
    EXPECT_EQ(full_recvbuffs(), 1UL);
    EXPECT_TRUE(activefd_isset(fds[0])); // still watched
    EXPECT_FALSE(log.contains("read"));
    io_closeclock(&rio);
    close(fds[1]);
}

TEST_F(InputHandler, ClockDataWithoutAFreeBufferGrowThePoolAndAreDroppedOnlyAtItsLimit) {
    for (const bool at_limit : {false, true}) {
        init_recvbuff(10);
        std::vector<recvbuf*> taken;
        if (at_limit) {
            taken = take_pool_to_its_limit();
        } else {
            for (recvbuf* rb = get_free_recv_buffer(); rb != nullptr; rb = get_free_recv_buffer())
                taken.push_back(rb);
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        set_nonblocking(fds[0]);
        refclock_io rio{};
        rio.fd = fds[0];
        packets_dropped = 0;
        ASSERT_EQ(write(fds[1], "clock", 5), 5);
        EXPECT_EQ(read_refclock_packet(fds[0], &rio, lfp{}), 5) << at_limit;
        EXPECT_EQ(packets_dropped, at_limit ? 1UL : 0UL) << at_limit;
        EXPECT_EQ(rio.received, at_limit ? 0UL : 1UL) << at_limit;
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), -1) << at_limit; // the data were taken all the same
        for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer())
            freerecvbuf(rb);
        for (recvbuf* rb : taken)
            freerecvbuf(rb);
        close(fds[0]);
        close(fds[1]);
    }
}

// Zero octets end a pipe, but from a datagram socket they are an empty
// datagram: the data behind it are still read and the clock stays watched.
TEST_F(InputHandler, EmptyDatagramOfAClockSocketIsNoEndOfFile) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    set_nonblocking(sv[0]);
    refclock_io rio{};
    rio.fd = sv[0];
    ASSERT_EQ(io_addclock(&rio), 1);
    ASSERT_EQ(send(sv[1], "", 0, 0), 0);
    ASSERT_EQ(send(sv[1], "", 0, 0), 0);
    ASSERT_EQ(send(sv[1], "clock", 5, 0), 5);
    lfp ts{};
    input_handler(&ts);
    EXPECT_FALSE(log.contains("read EOF")) << log.text();
    EXPECT_TRUE(activefd_isset(sv[0]));
    EXPECT_EQ(full_recvbuffs(), 1UL);
    io_closeclock(&rio);
    close(sv[1]);
}

// An endpoint on a loopback socket, on the endpoint list and watched.
endpt* watched_endpoint(const LoopbackSocket& s) {
    endpt* ep = new_interface(nullptr);
    ep->sin.sa4.sin_family = AF_INET;
    ep->sin.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ep->family = AF_INET;
    ep->fd = s.fd;
    add_interface(ep);
    maintain_activefds(s.fd, 0);
    return ep;
}

// Empty datagrams are datagrams: those behind them are read in the same
// pass, on a listening endpoint (queued; reception counts them too short)
// and on a dropping one (each counted ignored).
TEST_F(InputHandler, EmptyDatagramsDoNotStallTheDatagramsBehindThem) {
    for (const bool dropping : {false, true}) {
        LoopbackSocket s;
        endpt* ep = watched_endpoint(s);
        ep->ignore_packets = dropping ? 1 : 0;
        packets_received = packets_ignored = 0;
        const size_t lengths[] = {0, 0, 48, 1, 47, 48, 0, 68};
        for (size_t n : lengths)
            s.send(n);
        lfp ts{};
        input_handler(&ts);
        char buf[10];
        EXPECT_EQ(recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT), -1) << dropping << ": not all read";
        EXPECT_EQ(packets_ignored, dropping ? std::size(lengths) : 0UL);
        EXPECT_EQ(packets_received, dropping ? 0UL : std::size(lengths));
        for (size_t n : lengths) {
            if (dropping) break;
            recvbuf* rb = get_full_recv_buffer();
            ASSERT_NE(rb, nullptr);
            EXPECT_EQ(rb->recv_length, static_cast<int>(n));
            freerecvbuf(rb);
        }
        EXPECT_FALSE(has_full_recv_buffer());
        remove_interface(ep);
        delete_interface(ep);
        activefds_clear();
    }
}

// A socket that holds more than one pass reads is marked to be read again
// once the queue has been served; nothing is lost and nothing dropped.
TEST_F(InputHandler, BusySocketIsReadInPassesAndMarkedToBeReadAgain) {
    init_systime();
    init_iosignal();
    set_signal([](lfp*) {}); // the mark is cleared by taking it
    signal(SIGIO, SIG_IGN);
    LoopbackSocket s;
    const int rcvbuf = 1 << 20;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    watched_endpoint(s);
    constexpr int kSent = 300;
    for (int i = 0; i < kSent; ++i)
        s.send(48);
    packets_received = packets_dropped = 0;
    int passes = 0;
    lfp ts{};
    do {
        ++passes;
        service_pending_input();
        input_handler(&ts);
        for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer())
            freerecvbuf(rb);
    } while (input_pending() && passes < 10);
    EXPECT_EQ(packets_received, static_cast<unsigned long>(kSent));
    EXPECT_EQ(packets_dropped, 0UL);
    EXPECT_GE(passes, 3); // 128 a pass
    EXPECT_FALSE(input_pending());
    EXPECT_LE(total_recvbuffs(), RECV_POOL_LIMIT);
    init_iosignal();
}

unsigned long buffers_when_reader_ran;
void note_reader(asyncio_reader* r) {
    char c;
    while (read(r->fd, &c, 1) == 1) {
    }
    buffers_when_reader_ran = full_recvbuffs();
}

TEST_F(InputHandler, ServesClocksThenEndpointsThenReadersAndCountsUntilCleared) {
    int clock[2];
    ASSERT_EQ(pipe(clock), 0);
    set_nonblocking(clock[0]);
    refclock_io rio{};
    rio.fd = clock[0];
    ASSERT_EQ(io_addclock(&rio), 1);

    LoopbackSocket s;
    endpt* ep = watched_endpoint(s);

    int extra[2];
    ASSERT_EQ(pipe(extra), 0);
    set_nonblocking(extra[0]);
    asyncio_reader* reader = new_asyncio_reader();
    reader->fd = extra[0];
    reader->receiver = note_reader;
    add_asyncio_reader(reader, 1);

    ASSERT_EQ(write(clock[1], "clock", 5), 5);
    s.send(48);
    ASSERT_EQ(write(extra[1], "r", 1), 1);
    buffers_when_reader_ran = 0;
    lfp ts{7, 8};
    input_handler(&ts);
    EXPECT_EQ(handler_calls, 1UL);
    EXPECT_EQ(handler_pkts, 1UL);
    EXPECT_EQ(packets_received, 2UL);
    EXPECT_EQ(buffers_when_reader_ran, 2UL); // both read before the reader ran
    recvbuf* first = get_full_recv_buffer();
    recvbuf* second = get_full_recv_buffer();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->dstadr, nullptr); // the clock's data first
    EXPECT_EQ(first->recv_length, 5);
    EXPECT_EQ(first->recv_time, ts);
    EXPECT_EQ(second->dstadr, ep);
    EXPECT_EQ(second->recv_length, 48);
    freerecvbuf(first);
    freerecvbuf(second);

    input_handler(&ts); // nothing ready: a call, but no call with input
    EXPECT_EQ(handler_calls, 2UL);
    EXPECT_EQ(handler_pkts, 1UL);

    // The I/O counters reset together, and the time of the reset is kept.
    packets_dropped = packets_ignored = packets_sent = packets_notsent = 3;
    const unsigned long saved_time = current_time;
    current_time = 42;
    io_clr_stats();
    for (unsigned long counter : {packets_dropped, packets_ignored, packets_received, packets_sent,
                                  packets_notsent, handler_calls, handler_pkts})
        EXPECT_EQ(counter, 0UL);
    EXPECT_EQ(io_timereset, 42UL);
    current_time = saved_time;

    remove_asyncio_reader(reader);
    delete_asyncio_reader(reader);
    close(extra[1]);
    io_closeclock(&rio);
    close(clock[1]);
}

TEST(RoutingNotices, WalkStopsAndSchedules) {
    auto msg = [](uint32_t len, uint16_t type) {
        std::vector<uint8_t> m(len < 16 ? 16 : len, 0);
        std::memcpy(m.data(), &len, 4);
        std::memcpy(m.data() + 4, &type, 2);
        return m;
    };
    auto join = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    constexpr uint16_t kNewAddr = 20, kDelAddr = 21, kNewLink = 16, kNewRoute = 24, kGetRoute = 26;
    EXPECT_TRUE(routing_buffer_wants_rescan(msg(16, kNewAddr)));
    EXPECT_TRUE(routing_buffer_wants_rescan(msg(24, kDelAddr)));
    EXPECT_TRUE(routing_buffer_wants_rescan(msg(16, kNewLink)));
    EXPECT_TRUE(routing_buffer_wants_rescan(msg(16, kNewRoute)));
    EXPECT_FALSE(routing_buffer_wants_rescan(msg(16, kGetRoute)));
    EXPECT_FALSE(routing_buffer_wants_rescan({}));
    // A later message counts when the walk reaches it.
    EXPECT_TRUE(routing_buffer_wants_rescan(join({msg(16, kGetRoute), msg(16, kNewAddr)})));
    // A zero length ends the walk: what follows is never looked at.
    EXPECT_FALSE(routing_buffer_wants_rescan(join({msg(0, kGetRoute), msg(16, kNewAddr)})));
    // A length past the data read ends it too.
    auto longer = msg(16, kNewAddr);
    const uint32_t big = 4096;
    std::memcpy(longer.data(), &big, 4);
    EXPECT_FALSE(routing_buffer_wants_rescan(longer));
    // A header cut short is not read.
    auto cut = msg(16, kNewAddr);
    cut.resize(10);
    EXPECT_FALSE(routing_buffer_wants_rescan(cut));
}

} // namespace
