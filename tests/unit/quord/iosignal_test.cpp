#include <arpa/inet.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "../libquor/log_capture.h"
#include "ntp_io.h"
#include "quor/iosignal.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/refclock_io.h"

namespace {

bool sigio_blocked() {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGIO) == 1;
}

// Up to 2 s for the SIGIO handler to note input.
bool wait_for_input() {
    for (int i = 0; i < 200 && !input_pending(); ++i)
        usleep(10000);
    return input_pending();
}

TEST(BlockSigio, NestsAndLogsUnbalancedUse) {
    LogCapture log;
    init_iosignal();
    block_sigio();
    EXPECT_TRUE(sigio_blocked());
    block_sigio();
    EXPECT_TRUE(log.contains("block_sigio: sigio_block_count > 1"));
    unblock_sigio();
    EXPECT_TRUE(log.contains("unblock_sigio: sigio_block_count > 0"));
    EXPECT_FALSE(sigio_blocked()); // unblocked whatever the count
    unblock_sigio();
    unblock_sigio();
    EXPECT_TRUE(log.contains("unblock_sigio: sigio_block_count < 0"));
    init_iosignal();
}

TEST(BlockIoAndAlarm, BlocksBothSignals) {
    block_io_and_alarm();
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGIO));
    EXPECT_TRUE(sigismember(&now, SIGALRM));
    unblock_io_and_alarm();
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGIO));
    EXPECT_FALSE(sigismember(&now, SIGALRM));
}

int reader_calls;
lfp reader_stamp;
void count_reader(lfp* ts) {
    ++reader_calls;
    reader_stamp = *ts;
}

TEST(SignalDrivenInput, SocketArrivalIsStampedThenReadInTheLoop) {
    init_systime();
    init_iosignal();
    set_signal(count_reader);
    EXPECT_EQ(using_sigio, 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    init_socket_sig(sv[0]);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_ASYNC);
    EXPECT_EQ(fcntl(sv[0], F_GETOWN), getpid());

    reader_calls = 0;
    EXPECT_FALSE(service_pending_input());
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_TRUE(wait_for_input());
    EXPECT_EQ(reader_calls, 0); // the handler itself reads nothing
    EXPECT_TRUE(service_pending_input());
    EXPECT_EQ(reader_calls, 1);
    EXPECT_NE(reader_stamp.seconds, 0U);
    EXPECT_FALSE(service_pending_input());
    close(sv[0]);
    close(sv[1]);
    signal(SIGIO, SIG_IGN);
    init_iosignal();
}

// The main loop takes what came during a batch without sleeping: a
// pending SIGIO becomes pending input with a stamp, a pending SIGALRM is
// handed back, and neither runs a handler; nothing pending gives 0.
TEST(SignalDrivenInput, PendingSignalsAreTakenWithoutTheirHandlers) {
    init_systime();
    init_iosignal();
    set_signal(count_reader);
    struct sigaction alarm_was {};
    struct sigaction count_alarm {};
    static int alarm_calls;
    alarm_calls = 0;
    count_alarm.sa_handler = [](int) { ++alarm_calls; };
    sigemptyset(&count_alarm.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &count_alarm, &alarm_was), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    init_socket_sig(sv[0]);
    reader_calls = 0;

    block_io_and_alarm();
    EXPECT_EQ(take_pending_signal(), 0);
    EXPECT_FALSE(input_pending());

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(take_pending_signal(), SIGIO);
    EXPECT_TRUE(input_pending());
    EXPECT_EQ(take_pending_signal(), 0); // taken once
    EXPECT_TRUE(service_pending_input());
    EXPECT_EQ(reader_calls, 1);
    EXPECT_NE(reader_stamp.seconds, 0U);

    ASSERT_EQ(raise(SIGALRM), 0);
    EXPECT_EQ(take_pending_signal(), SIGALRM);
    EXPECT_FALSE(input_pending());
    EXPECT_EQ(take_pending_signal(), 0);
    unblock_io_and_alarm();
    EXPECT_EQ(alarm_calls, 0); // neither handler ran
    EXPECT_FALSE(input_pending());

    sigaction(SIGALRM, &alarm_was, nullptr);
    close(sv[0]);
    close(sv[1]);
    signal(SIGIO, SIG_IGN);
    init_iosignal();
}

TEST(SignalDrivenInput, TerminalOfAClockRaisesSigio) {
    LogCapture log;
    init_systime();
    init_iosignal();
    init_recvbuff(10);
    activefds_clear();
    set_signal(input_handler);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);

    refclock_io rio{};
    rio.fd = slave;
    rio.read_size = 4;
    ASSERT_EQ(io_addclock(&rio), 1);
    EXPECT_EQ(rio.active, 1);
    EXPECT_TRUE(activefd_isset(slave));

    ASSERT_EQ(write(master, "abcdefgh\n", 9), 9);
    ASSERT_TRUE(wait_for_input());
    block_io_and_alarm();
    EXPECT_TRUE(service_pending_input());
    unblock_io_and_alarm();
    // Read in chunks of the wanted length until the device would block.
    recvbuf* rb = get_full_recv_buffer();
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->recv_length, 4);
    EXPECT_EQ(std::memcmp(rb->recv_buffer, "abcd", 4), 0);
    EXPECT_EQ(rb->fd, slave);
    EXPECT_EQ(rb->dstadr, nullptr);
    freerecvbuf(rb);
    EXPECT_GE(rio.received, 2UL);

    io_closeclock(&rio);
    EXPECT_EQ(rio.fd, -1);
    EXPECT_EQ(rio.active, 0);
    EXPECT_FALSE(activefd_isset(slave));
    EXPECT_FALSE(has_full_recv_buffer()); // its queued buffers went with it
    EXPECT_EQ(fcntl(slave, F_GETFD), -1);
    close(master);
    signal(SIGIO, SIG_IGN);
    init_iosignal();
    activefds_clear();
}

// A socket's signal names it: the reader reads that socket alone, with no
// select over every descriptor (a stale descriptor in the set shows it:
// select would fail and weed it). A plain SIGIO names nothing, and then
// every descriptor is looked at. After a read of several datagrams on one
// signal, the queued signals of the others are flushed and every
// descriptor is looked at once.
TEST(SignalDrivenInput, NamedSocketIsReadAloneAndPlainSigioLooksAtAll) {
    LogCapture log;
    init_systime();
    init_iosignal();
    init_recvbuff(10);
    activefds_clear();
    init_endpoints();
    set_signal(input_handler);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    endpt* ep = new_interface(nullptr);
    ep->sin.sa4.sin_family = AF_INET;
    ep->sin.sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ep->family = AF_INET;
    ep->fd = sv[0];
    add_interface(ep);
    maintain_activefds(sv[0], 0);
    init_socket_sig(sv[0]);
    const int stale = dup(sv[1]);
    maintain_activefds(stale, 0);
    close(stale);
    block_io_and_alarm();

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(take_pending_signal(), SIGIO);
    ASSERT_EQ(named_input().size(), 1U);
    EXPECT_EQ(named_input()[0], sv[0]);
    EXPECT_TRUE(service_pending_input());
    EXPECT_EQ(full_recvbuffs(), 1UL);
    EXPECT_FALSE(log.contains("Removing bad file descriptor")) << "select ran";
    EXPECT_FALSE(input_pending());

    // Two datagrams, two signals: the first read takes both, and the
    // other signal is thrown away with a look at every descriptor.
    ASSERT_EQ(write(sv[1], "y", 1), 1);
    ASSERT_EQ(write(sv[1], "z", 1), 1);
    EXPECT_EQ(take_pending_signal(), SIGIO);
    EXPECT_TRUE(service_pending_input());
    EXPECT_EQ(full_recvbuffs(), 3UL);
    EXPECT_TRUE(input_pending());
    EXPECT_TRUE(named_input().empty());
    EXPECT_TRUE(service_pending_input()); // select: the stale one is weeded
    EXPECT_TRUE(log.contains("Removing bad file descriptor"));
    EXPECT_EQ(take_pending_signal(), 0) << "the second signal was not flushed";

    ASSERT_EQ(raise(SIGIO), 0);
    EXPECT_EQ(take_pending_signal(), SIGIO);
    EXPECT_TRUE(named_input().empty()); // a plain SIGIO: every descriptor
    EXPECT_TRUE(service_pending_input());
    unblock_io_and_alarm();

    for (recvbuf* rb = get_full_recv_buffer(); rb != nullptr; rb = get_full_recv_buffer())
        freerecvbuf(rb);
    remove_interface(ep);
    delete_interface(ep);
    close(sv[0]);
    close(sv[1]);
    signal(SIGIO, SIG_IGN);
    init_iosignal();
    activefds_clear();
}

TEST(KillAsyncio, ClosesEveryDescriptorOfTheList) {
    activefds_clear();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    add_fd_to_list(fds[0], 1);
    add_fd_to_list(fds[1], 1);
    kill_asyncio(0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    EXPECT_EQ(maxactivefd, 0);
    EXPECT_FALSE(activefd_isset(fds[0]));
}

} // namespace
