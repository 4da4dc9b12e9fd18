// The socket-address union used for every network address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

union sockaddr_u {
    struct sockaddr sa;
    struct sockaddr_in sa4;
    struct sockaddr_in6 sa6;
};
