// Descriptor and file-name utilities; see include/quor/utilities.h.
#include "quor/utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "isc/assertions.h"
#include "quor/globals.h"
#include "quor/msyslog.h"

namespace {
// Moves descriptors out of the low numbers, makes descriptors non-blocking and hands a
// configuration name back as given; move_fd computes the shared boundary on first use and lowers
// it when it can get no descriptor at or above it.
constexpr int kBoundaryStep = 10;
int socket_boundary_value = -1; // only ever decreases once computed
} // namespace

// A limit of 1024 gives 20, 16 gives 6, and 10 or less gives 0, which turns moving off.
int initial_socket_boundary(long open_max) {
    return int(std::max(0L, std::min(open_max - 10, 20L)));
}

void init_socket_boundary() {
    socket_boundary_value = -1;
}

int socket_boundary() {
    return socket_boundary_value;
}

// The caller must go on with the returned number: after a move the old one is closed.
int move_fd(int fd) {
    REQUIRE((int)fd >= 0);
    if (socket_boundary_value == -1) {
        const long open_max = sysconf(_SC_OPEN_MAX);
        socket_boundary_value = initial_socket_boundary(open_max);
        if (debug >= 1)
            mprintf("move_fd: estimated max descriptors: %d, initial socket boundary: %d\n",
                    int(open_max), socket_boundary_value);
    }
    while (fd < socket_boundary_value) {
        const int newfd = fcntl(fd, F_DUPFD, socket_boundary_value);
        if (newfd != -1) {
            close(fd);
            return newfd;
        }
        // The lower boundary holds for later calls too: 20 drops to 10, then to 0, where fd comes
        // back unmoved.
        socket_boundary_value = std::max(0, socket_boundary_value - kBoundaryStep);
        if (debug >= 1)
            mprintf("move_fd: selecting new socket boundary: %d\n", socket_boundary_value);
        if (socket_boundary_value == 0) break;
    }
    return fd;
}

int make_socket_nonblocking(int fd) {
    // Adding to the existing flags keeps whatever the caller set before.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        msyslog(LOG_ERR, "fcntl(O_NONBLOCK) fails on fd #%d: %m", fd);
        std::exit(1);
    }
    return fd;
}

const char* FindConfig(const char* name) {
    return name;
}
