// Interface change notices: a NETLINK_ROUTE socket subscribed to link,
// address and route changes asks for an interface rescan two seconds
// later. Without it the periodic rescan remains.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ntp_io.h"
#include "ntp_timer.h"
#include "quor/globals.h"
#include "quor/iosignal.h"
#include "quor/msyslog.h"
#include "quor/utilities.h"

namespace {

constexpr size_t kReadArea = 5120;
constexpr int kMaxReadsPerCall = 64;
constexpr size_t kHeaderLen = 16; // length u32, type u16, flags u16, seq u32, pid u32

uint32_t read_u32(std::span<const uint8_t> b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, sizeof(v)); // host order, as the kernel writes it
    return v;
}

uint16_t read_u16(std::span<const uint8_t> b, size_t off) {
    uint16_t v;
    std::memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

bool type_wants_rescan(uint16_t type) {
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return true;
    default:
        return false;
    }
}

asyncio_reader* routing_reader;

} // namespace

bool routing_buffer_wants_rescan(std::span<const uint8_t> buf) {
    bool rescan = false;
    size_t off = 0;
    while (buf.size() - off >= kHeaderLen) {
        const uint32_t len = read_u32(buf, off);
        const uint16_t type = read_u16(buf, off + 4);
        // A length that is shorter than a header (0 included) or runs past
        // the data read ends the walk.
        if (len < kHeaderLen || len > buf.size() - off) break;
        if (type_wants_rescan(type)) {
            if (debug >= 3) mprintf("routing message op = %d: scheduling interface update\n", type);
            rescan = true;
        } else if (debug >= 4) {
            mprintf("routing message op = %d: ignored\n", type);
        }
        const size_t step = NLMSG_ALIGN(len);
        if (step > buf.size() - off) break;
        off += step;
    }
    return rescan;
}

void process_routing_msgs(asyncio_reader* reader) {
    bool rescan = false;
    int i = 0;
    for (; i < kMaxReadsPerCall; ++i) {
        uint8_t area[kReadArea];
        const ssize_t n = recv(reader->fd, area, sizeof(area), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            if (errno == ENOBUFS) { // notices were lost: look at everything
                rescan = true;
                continue;
            }
            msyslog(LOG_ERR, "i/o error on routing socket %m - disabling");
            remove_asyncio_reader(reader);
            delete_asyncio_reader(reader);
            if (reader == routing_reader) routing_reader = nullptr;
            break;
        }
        // An empty message is a message: those behind it are read too.
        if (routing_buffer_wants_rescan(std::span<const uint8_t>(area, static_cast<size_t>(n))))
            rescan = true;
    }
    if (i == kMaxReadsPerCall) input_again(); // more may wait: come back after the queue
    if (rescan) timer_interfacetimeout(current_time + 2);
}

void init_async_notifications() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                   RTMGRP_IPV6_ROUTE;
    if (fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        const int err = errno;
        close(fd);
        fd = -1;
        errno = err;
    }
    if (fd == -1) {
        msyslog(LOG_ERR, "unable to open routing socket (%m) - using polled interface update");
        return;
    }
    fd = move_fd(fd);
    make_socket_nonblocking(fd);
    init_socket_sig(fd);
    asyncio_reader* reader = new_asyncio_reader();
    reader->fd = fd;
    reader->receiver = process_routing_msgs;
    add_asyncio_reader(reader, 0);
    routing_reader = reader;
    msyslog(LOG_INFO, "Listening on routing socket on fd #%d for interface updates", fd);
}
