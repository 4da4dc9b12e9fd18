// The descriptor set, the readers of network packets and clock data, and
// the input handler that serves them in a fixed order.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

#include "isc/assertions.h"
#include "ntp_io.h"
#include "ntp_proto.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quor/textconv.h"
#include "refclock/refclock.h"
#include "refclock/refclock_io.h"

unsigned long handler_calls;
unsigned long handler_pkts;
unsigned long packets_received;
unsigned long packets_dropped;
unsigned long packets_ignored;
int maxactivefd;
asyncio_reader* asyncio_reader_list;
refclock_io* refio;

namespace {

constexpr int kMaxRead = 2120; // largest read into a receive buffer
constexpr int kDiscardArea = 1000;
// Room for the arrival stamp and a little more; a message that does not
// fit is cut by the kernel (MSG_CTRUNC) and the handler's time serves.
constexpr size_t kControlArea = CMSG_SPACE(sizeof(timespec)) + 64;
// Datagrams taken by one recvmmsg, and read from one descriptor in one
// pass of the input handler: a descriptor still not drained then is
// marked to be read again after the queued buffers have been served, so
// one busy socket cannot hold up the others or the main loop.
constexpr unsigned kBatch = 32;
constexpr int kPassBudget = 128;
// Failed reads tolerated in one pass: a pending socket error is taken by
// the first, and the datagrams behind it are still read.
constexpr int kPassErrors = 2;

// The vectors of one recvmmsg: each datagram with its own source address,
// data area and control area for its arrival stamp.
struct datagram_batch {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) unsigned char control[kBatch][kControlArea];

    void set(unsigned i, sockaddr_u* from, void* data, size_t len) {
        iov[i] = iovec{data, len};
        msghdr& h = msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = from;
        h.msg_namelen = sizeof(*from);
        h.msg_iov = &iov[i];
        h.msg_iovlen = 1;
        h.msg_control = control[i];
        h.msg_controllen = kControlArea;
        msgs[i].msg_len = 0;
    }
    int receive(int fd, unsigned count) {
        int n;
        do {
            n = recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        return n;
    }
};

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

fd_set activefds;

struct vsock {
    vsock* link;
    int fd;
    int type; // 0 socket, 1 file
};
vsock* fd_list;

// Datagrams that cannot be kept (a dropping endpoint, or the pool at its
// limit) are still read, so the socket does not stay readable, and each
// one is counted, an empty one too. Returns the recvmmsg result.
int discard_datagrams(int fd, endpt* ep, unsigned want, int* last_length) {
    char area[kDiscardArea];
    sockaddr_u from[kBatch];
    datagram_batch b;
    for (unsigned i = 0; i < want; ++i) {
        from[i] = sockaddr_u{};
        b.set(i, &from[i], area, sizeof(area));
        b.msgs[i].msg_hdr.msg_control = nullptr;
        b.msgs[i].msg_hdr.msg_controllen = 0;
    }
    const int n = b.receive(fd, want);
    for (int i = 0; i < n; ++i) {
        if (debug >= 4)
            mprintf("%s on (%lu) fd=%d from %s\n", ep->ignore_packets ? "ignore" : "drop",
                    free_recvbuffs(), fd, socktoa(&from[i]));
        if (ep->ignore_packets)
            ++packets_ignored;
        else
            ++packets_dropped;
        if (last_length != nullptr) *last_length = static_cast<int>(b.msgs[i].msg_len);
    }
    return n;
}

// The kernel's arrival stamp of the datagram just received, in the
// daemon's time; false when it is absent or not of the daemon's clock.
bool arrival_stamp(const msghdr& msg, lfp* when) {
#ifdef SCM_TIMESTAMPNS
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return false;
    auto& m = const_cast<msghdr&>(msg); // the macros take no const
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        return kernel_stamp_to_systime(stamp, when);
    }
#else
    (void)msg;
    (void)when;
#endif
    return false;
}

// Whether input (or its end) waits on fd, without reading it.
bool input_waits(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A read of 0 octets ends a device or pipe, but from a datagram socket it
// is an empty datagram and more may wait behind it.
bool is_datagram_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

void serve_refclocks(const fd_set& fds, const lfp& ts, int& handled) {
    for (refclock_io* rio = refio; rio != nullptr; rio = rio->next) {
        const int fd = rio->fd;
        if (fd < 0 || !FD_ISSET(fd, &fds)) continue;
        ++handled;
        // Read on while more waits: a device its driver opened blocking
        // must not stall every other input once it is drained.
        int n;
        int budget = kPassBudget;
        bool more;
        do {
            n = read_refclock_packet(fd, rio, ts);
            more = n > 0 || (n == 0 && is_datagram_socket(fd));
        } while (more && --budget > 0 && input_waits(fd));
        if (more && budget == 0) {
            input_again();
        } else if (n < 0 && !would_block(errno)) {
            const int error = errno;
            msyslog(LOG_ERR, "%s read: %m", refnumtoa(refclock_srcadr(rio)));
            maintain_activefds(fd, 1);
            note_clock_input_ended(rio, error);
        } else if (n == 0 && !more) {
            msyslog(LOG_ERR, "%s read EOF", refnumtoa(refclock_srcadr(rio)));
            maintain_activefds(fd, 1);
            note_clock_input_ended(rio, 0);
        }
    }
}

// Reads the socket in batches until it is drained (a batch comes back
// short: every later arrival raises SIGIO again) or the pass's budget is
// spent (then it is marked to be read again); returns the datagrams read.
int drain_socket(int fd, endpt* ep, const lfp& ts, int& handled) {
    int budget = kPassBudget;
    int errors = 0;
    while (budget > 0) {
        const unsigned want = budget < static_cast<int>(kBatch) ? budget : kBatch;
        ++handled;
        const int n = read_network_batch(fd, ep, ts, want, nullptr);
        if (n < 0) {
            if (would_block(errno) || ++errors >= kPassErrors) break;
            --budget;
            continue;
        }
        budget -= n;
        if (static_cast<unsigned>(n) < want) break;
    }
    if (budget <= 0) input_again();
    return kPassBudget - budget;
}

void serve_socket(int fd, endpt* ep, const fd_set& fds, const lfp& ts, int& handled) {
    if (fd >= 0 && FD_ISSET(fd, &fds)) drain_socket(fd, ep, ts, handled);
}

// The endpoint whose watched socket (main or broadcast) fd is, or none.
endpt* endpoint_of_socket(int fd) {
    if (!activefd_isset(fd)) return nullptr;
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        if (ep->fd == fd || ((ep->flags & EP_BCASTOPEN) && ep->bfd == fd)) return ep;
    }
    return nullptr;
}

// Input whose signals named only endpoint sockets: those are read, and no
// other descriptor is asked. False (nothing read) when a named descriptor
// is something else; then every descriptor is looked at.
bool serve_named_sockets(std::span<const int> named, const lfp& ts, int& handled) {
    if (named.empty()) return false;
    endpt* eps[8];
    if (named.size() > std::size(eps)) return false;
    for (size_t i = 0; i < named.size(); ++i) {
        eps[i] = endpoint_of_socket(named[i]);
        if (eps[i] == nullptr) return false;
    }
    bool stale = false;
    for (size_t i = 0; i < named.size(); ++i) {
        // Each datagram queued its own signal: after several were read
        // in one go, their other signals are still queued.
        stale = drain_socket(named[i], eps[i], ts, handled) > 1 || stale;
    }
    if (stale) input_again(); // flushed, and every descriptor looked at once
    return true;
}

void serve_endpoints(const fd_set& fds, const lfp& ts, int& handled) {
    for (endpt* ep = ep_list; ep != nullptr; ep = ep->link) {
        serve_socket(ep->fd, ep, fds, ts, handled);
        if (ep->flags & EP_BCASTOPEN) serve_socket(ep->bfd, ep, fds, ts, handled);
    }
}

void serve_readers(const fd_set& fds, int& handled) {
    asyncio_reader* next;
    for (asyncio_reader* r = asyncio_reader_list; r != nullptr; r = next) {
        next = r->link; // the callback may remove its reader
        if (r->fd >= 0 && FD_ISSET(r->fd, &fds)) {
            ++handled;
            r->receiver(r);
        }
    }
}

bool worker_input_waits(const blocking_child* c) {
    return c->resp_read_pipe >= 0 && input_waits(c->resp_read_pipe);
}

void serve_workers(const fd_set& fds, int& handled) {
    for (size_t i = 0; i < blocking_children_alloc; ++i) {
        blocking_child* c = blocking_children[i];
        if (c == nullptr || c->resp_read_pipe < 0) continue;
        if (FD_ISSET(c->resp_read_pipe, &fds)) {
            ++handled;
            // SIGIO comes once per arrival, not while input waits: read on
            // while another answer or the child's end is there, or it waits
            // for some unrelated wake-up.
            while (process_blocking_resp(c) > 0 && worker_input_waits(c)) {
            }
        }
    }
}

// After EBADF from select: drop every descriptor that is no longer open.
// fcntl(F_GETFD) tells without reading, so no datagram is consumed.
void weed_bad_descriptors() {
    int prior = 0;
    for (int j = 0; j <= maxactivefd; ++j) {
        if (!FD_ISSET(j, &activefds)) continue;
        if (fcntl(j, F_GETFD) == -1 && errno == EBADF) {
            msyslog(LOG_ERR, "Removing bad file descriptor %d from select set", j);
            FD_CLR(j, &activefds);
            if (j == maxactivefd) maxactivefd = prior;
        } else {
            prior = j;
        }
    }
}

} // namespace

void maintain_activefds(int fd, int closing) {
    if (fd < 0 || fd >= QUOR_FD_SETSIZE) {
        msyslog(LOG_ERR, "Too many sockets in use, FD_SETSIZE %d exceeded by fd %d",
                QUOR_FD_SETSIZE, fd);
        exit(1);
    }
    if (!closing) {
        FD_SET(fd, &activefds);
        if (fd > maxactivefd) maxactivefd = fd;
        return;
    }
    FD_CLR(fd, &activefds);
    if (maxactivefd != 0 && fd == maxactivefd) {
        int i = fd - 1;
        while (i >= 0 && !FD_ISSET(i, &activefds))
            --i;
        // An empty set is described by 0, as before the first descriptor.
        maxactivefd = i >= 0 ? i : 0;
    }
}

bool activefd_isset(int fd) {
    return fd >= 0 && fd < QUOR_FD_SETSIZE && FD_ISSET(fd, &activefds);
}

void activefds_clear() {
    FD_ZERO(&activefds);
    maxactivefd = 0;
}

void add_fd_to_list(int fd, int type) {
    auto* entry = new vsock{fd_list, fd, type};
    fd_list = entry;
    maintain_activefds(fd, 0);
}

void close_and_delete_fd_from_list(int fd) {
    vsock** pp = &fd_list;
    while (*pp != nullptr && (*pp)->fd != fd)
        pp = &(*pp)->link;
    vsock* entry = *pp;
    if (entry == nullptr) return;
    *pp = entry->link;
    if (entry->type != 0 && entry->type != 1) {
        msyslog(LOG_ERR, "internal error - illegal descriptor type %d - EXITING", entry->type);
        exit(1);
    }
    close(entry->fd);
    delete entry;
    maintain_activefds(fd, 1);
}

asyncio_reader* new_asyncio_reader() {
    return new asyncio_reader{nullptr, -1, nullptr};
}

void delete_asyncio_reader(asyncio_reader* reader) {
    delete reader;
}

void add_asyncio_reader(asyncio_reader* reader, int type) {
    reader->link = asyncio_reader_list;
    asyncio_reader_list = reader;
    add_fd_to_list(reader->fd, type);
}

void remove_asyncio_reader(asyncio_reader* reader) {
    asyncio_reader** pp = &asyncio_reader_list;
    while (*pp != nullptr && *pp != reader)
        pp = &(*pp)->link;
    if (*pp != nullptr) *pp = reader->link;
    reader->link = nullptr;
    if (reader->fd != -1) close_and_delete_fd_from_list(reader->fd);
    reader->fd = -1;
}

void quord_addremove_io_fd(int fd, int /*is_pipe*/, int remove) {
    init_socket_sig(fd);
    maintain_activefds(fd, remove);
}

void init_io() {
    init_recvbuff(10);
    interface_interval = 300;
    addremove_io_fd = quord_addremove_io_fd;
    set_signal(input_handler);
}

const char* fdbits(int count, const fd_set* set) {
    // One character per descriptor from count (at most 255) down to 0,
    // and the terminating zero.
    static char buffer[256 + 1];
    if (count > 255) count = 255;
    char* p = buffer;
    for (int i = count; i >= 0; --i)
        *p++ = FD_ISSET(i, set) ? '#' : '-';
    *p = '\0';
    return buffer;
}

int read_network_batch(int fd, endpt* ep, const lfp& ts, unsigned want, int* last_length) {
    if (want == 0) return 0;
    if (want > kBatch) want = kBatch;
    if (ep->ignore_packets) return discard_datagrams(fd, ep, want, last_length);
    const unsigned long have = reserve_recv_buffers(want);
    if (have == 0) return discard_datagrams(fd, ep, want, last_length); // the pool is at its limit
    const unsigned count = have < want ? static_cast<unsigned>(have) : want;

    recvbuf* rbs[kBatch];
    datagram_batch b;
    for (unsigned i = 0; i < count; ++i) {
        rbs[i] = get_free_recv_buffer();
        b.set(i, &rbs[i]->recv_srcadr, rbs[i]->recv_buffer, kMaxRead);
    }
    const int n = b.receive(fd, count);
    const int saved_errno = errno;
    if (n < 0 && !would_block(saved_errno)) {
        // An error that stays would otherwise log a line at every wakeup.
        static log_limit read_error{"recvfrom"};
        const char* from = socktoa(&rbs[0]->recv_srcadr);
        errno = saved_errno; // for "%m", whatever the text conversion did
        msyslog_limited(read_error, LOG_ERR, "recvfrom(%s) fd=%d: %m", from, fd);
        if (debug >= 5) mprintf("read_network_packet: fd=%d dropped (bad recvfrom)\n", fd);
    }
    for (int i = 0; i < n; ++i) {
        recvbuf* rb = rbs[i];
        const int len = static_cast<int>(b.msgs[i].msg_len);
        if (debug >= 3)
            mprintf("read_network_packet: fd=%d length %d from %s\n", fd, len,
                    socktoa(&rb->recv_srcadr));
        rb->dstadr = ep;
        rb->fd = fd;
        if (!arrival_stamp(b.msgs[i].msg_hdr, &rb->recv_time)) rb->recv_time = ts;
        rb->receiver = receive;
        rb->recv_length = len; // an empty datagram too: reception counts it too short
        add_full_recv_buffer(rb);
        ++ep->received;
        ++packets_received;
        if (last_length != nullptr) *last_length = len;
    }
    for (unsigned i = n > 0 ? static_cast<unsigned>(n) : 0; i < count; ++i)
        freerecvbuf(rbs[i]);
    errno = saved_errno;
    return n;
}

int read_network_packet(int fd, endpt* ep, const lfp& ts) {
    int len = 0;
    const int n = read_network_batch(fd, ep, ts, 1, &len);
    return n > 0 ? len : n;
}

int read_refclock_packet(int fd, refclock_io* rio, const lfp& ts) {
    recvbuf* rb = reserve_recv_buffers(1) > 0 ? get_free_recv_buffer() : nullptr;
    if (rb == nullptr) {
        char area[kDiscardArea];
        const ssize_t n = read(fd, area, sizeof(area));
        ++packets_dropped;
        return static_cast<int>(n);
    }
    const int want = (rio->read_size > 0 && rio->read_size <= kMaxRead) ? rio->read_size : kMaxRead;
    ssize_t n;
    do {
        n = read(fd, rb->recv_buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        const int saved_errno = errno;
        freerecvbuf(rb);
        errno = saved_errno;
        return static_cast<int>(n);
    }
    rb->recv_length = static_cast<int>(n);
    rb->recv_peer = rio->peer;
    rb->dstadr = nullptr;
    rb->fd = fd;
    rb->recv_time = ts;
    rb->receiver = rio->receive;
    if (indicate_refclock_packet(rio, rb) == 0) {
        ++rio->received;
        ++packets_received;
    }
    return static_cast<int>(n);
}

void input_handler(lfp* cts) {
    ++handler_calls;
    const lfp ts = *cts;
    int handled = 0;
    if (serve_named_sockets(named_input(), ts, handled)) {
        ++handler_pkts;
        return;
    }
    flush_input_signals();
    fd_set fds = activefds;
    timeval tv{0, 0};
    const int nfound = select(maxactivefd + 1, &fds, nullptr, nullptr, &tv);
    if (nfound < 0) {
        if (errno != EINTR)
            msyslog(LOG_ERR, "select(%d, %s, 0L, 0L, &0.0) error: %m", maxactivefd + 1,
                    fdbits(maxactivefd, &activefds));
        if (errno == EBADF) weed_bad_descriptors();
        return;
    }
    if (nfound == 0) return;

    ++handler_pkts;
    serve_refclocks(fds, ts, handled);
    serve_endpoints(fds, ts, handled);
    serve_readers(fds, handled);
    serve_workers(fds, handled);
    if (handled == 0 && debug) msyslog(LOG_DEBUG, "input_handler: select() returned 0");
}

int io_handler() {
    return wait_for_signal();
}

void io_clr_stats() {
    packets_dropped = 0;
    packets_ignored = 0;
    packets_received = 0;
    packets_sent = 0;
    packets_notsent = 0;
    handler_calls = 0;
    handler_pkts = 0;
    io_timereset = current_time;
}

void kill_asyncio(int /*startfd*/) {
    block_sigio();
    maxactivefd = 0;
    while (fd_list != nullptr)
        close_and_delete_fd_from_list(fd_list->fd);
    unblock_sigio();
}
