// quorset's sockets: up to two UDP sockets (one per family), reading
// replies into receive buffers, and sending requests.
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "quorset.h"

namespace quorset {

namespace {

[[noreturn]] void fatal(const char* msg) {
    msyslog(LOG_ERR, "%s", msg);
    std::exit(1);
}

// One socket of the wildcard address's family; false when the platform
// does not support the family (the result is skipped).
bool open_socket(const addrinfo* ai) {
    const int fd = socket(ai->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) return false;
        fatal("socket() failed: %m");
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fatal("setsockopt() SO_REUSEADDR failed: %m");
    // An IPv6 socket keeps to IPv6, so that it can share port 123 with the
    // IPv4 one; IPv4 servers are reached through the IPv4 socket.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (!opts.unpriv_port && !debug && !opts.simple_query) {
        sockaddr_u wild{};
        std::memcpy(&wild, ai->ai_addr, std::min(sizeof wild, size_t(ai->ai_addrlen)));
        if (wild.sa.sa_family == AF_INET)
            wild.sa4.sin_port = htons(NTP_PORT);
        else
            wild.sa6.sin6_port = htons(NTP_PORT);
        if (bind(fd, &wild.sa, sockaddr_len(&wild)) < 0) {
            if (errno == EADDRINUSE) fatal("the NTP socket is in use, exiting");
            fatal("bind() fails: %m");
        }
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fatal("fcntl(FNDELAY|FASYNC) fails: %m");
    run.fd[run.nbsock] = fd;
    run.fd_family[run.nbsock] = ai->ai_family;
    run.fdmask[run.nbsock] = pollfd{fd, POLLIN, 0};
    ++run.nbsock;
    return true;
}

// Reads one datagram from fd: into a free buffer, or dropped.
void read_one(int fd) {
    lfp ts{};
    get_systime(&ts);
    // One buffer is always left free: draining the full queue with the
    // pool empty would grow it, and a flood could then grow it without end.
    if (run.initializing || free_recvbuffs() <= 1) {
        uint8_t scrap[SCRAP_SIZE];
        (void)recv(fd, scrap, sizeof scrap, 0);
        return;
    }
    recvbuf* rb = get_free_recv_buffer();
    if (rb == nullptr) return;
    socklen_t fromlen = sizeof rb->recv_srcadr;
    const ssize_t n =
        recvfrom(fd, rb->recv_buffer, sizeof rb->recv_buffer, 0, &rb->recv_srcadr.sa, &fromlen);
    if (n < 0) {
        freerecvbuf(rb);
        return;
    }
    rb->fd = fd;
    rb->recv_length = int(n);
    rb->recv_time = ts;
    add_full_recv_buffer(rb);
}

} // namespace

void init_io() {
    init_recvbuff(run.sys_numservers + 2);
    addrinfo hints{};
    hints.ai_family = opts.ai_fam_templ;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(nullptr, "ntp", &hints, &res) != 0) fatal("getaddrinfo() failed: %m");
    for (const addrinfo* ai = res; ai != nullptr && run.nbsock < 2; ai = ai->ai_next) {
        // One socket per family.
        if (run.nbsock == 1 && run.fd_family[0] == ai->ai_family) continue;
        open_socket(ai);
    }
    freeaddrinfo(res);
}

void input_handler() {
    // Bounded: a flood must not keep the loop from its alarm ticks.
    const unsigned long limit = total_recvbuffs() + 16;
    for (unsigned long reads = 0; reads < limit; ++reads) {
        pollfd ready[2];
        for (int i = 0; i < run.nbsock; ++i)
            ready[i] = pollfd{run.fd[i], POLLIN, 0};
        const int n = poll(ready, nfds_t(run.nbsock), 0);
        if (n < 0) {
            if (errno != EINTR) msyslog(LOG_ERR, "poll() error: %m");
            return;
        }
        if (n == 0) return;
        int fd = -1;
        for (int i = 0; i < run.nbsock && fd < 0; ++i)
            if (ready[i].revents != 0) fd = ready[i].fd;
        if (fd < 0) return;
        read_one(fd);
    }
}

void sendpkt(const sockaddr_u* dest, std::span<const uint8_t> pkt) {
    int fd = -1;
    for (int i = 0; i < run.nbsock; ++i)
        if (run.fd_family[i] == dest->sa.sa_family) fd = run.fd[i];
    if (fd < 0) fatal("cannot find family compatible socket to send ntp packet");
    if (sendto(fd, pkt.data(), pkt.size(), 0, &dest->sa, sockaddr_len(dest)) < 0 &&
        errno != EAGAIN && errno != ENOBUFS)
        msyslog(LOG_ERR, "sendto(%s): %m", socktohost(dest));
}

} // namespace quorset
