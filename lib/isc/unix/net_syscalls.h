// The socket calls behind the protocol probes, replaceable so that tests can
// play hosts without IPv6 or out of descriptors. Not a public interface.
#pragma once

#include <sys/socket.h>

struct isc_net_syscalls {
    int (*socket)(int domain, int type, int protocol);
    int (*close)(int fd);
    int (*getsockname)(int fd, struct sockaddr* addr, socklen_t* len);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
};

// Installs `calls` (null: the platform's) and forgets every probe result,
// so the next probe runs afresh.
void isc__net_reset(const isc_net_syscalls* calls);
