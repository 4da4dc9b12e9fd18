// Socket addresses from numeric text, for the fuzz targets that play
// senders and endpoints.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "quor/sockaddr.h"

inline sockaddr_u v4(const char* text, uint16_t port) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sa4.sin_addr);
    return a;
}

inline sockaddr_u v6(const char* text, uint16_t port) {
    sockaddr_u a{};
    a.sa6.sin6_family = AF_INET6;
    a.sa6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sa6.sin6_addr);
    return a;
}
