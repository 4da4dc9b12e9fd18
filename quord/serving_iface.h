// The restriction and MRU-list entry points that the association and
// reception code call. Their own headers take over once they exist; until
// then serving_placeholders.cpp defines them.
#pragma once

#include <cstdint>

#include "quor/sockaddr.h"

struct recvbuf;

#if __has_include("ntp_restrict.h")
#include "ntp_restrict.h"
#else
inline constexpr uint16_t RES_IGNORE = 0x0001;
inline constexpr uint16_t RES_NOSERVE = 0x0002;
inline constexpr uint16_t RES_NOTRUST = 0x0004;
inline constexpr uint16_t RES_VERSION = 0x0008;
inline constexpr uint16_t RES_NOPEER = 0x0010;
inline constexpr uint16_t RES_LIMITED = 0x0020;
inline constexpr uint16_t RES_NOQUERY = 0x0040;
inline constexpr uint16_t RES_NOMODIFY = 0x0080;
inline constexpr uint16_t RES_KOD = 0x0400;
inline constexpr uint16_t RES_FLAKE = 0x1000;
uint16_t restrictions(const sockaddr_u *srcadr);
void restrict_source(const sockaddr_u *addr, int farewell, uint32_t expire);
#endif

#if __has_include("ntp_monitor.h")
#include "ntp_monitor.h"
#else
uint16_t ntp_monitor(recvbuf *rbufp, uint16_t flags);
extern uint8_t ntp_minpoll; // rate-limit average interval, log2 seconds
#endif
