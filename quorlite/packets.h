// The client's request, the checks a reply must pass, and what a usable
// reply gives: offset, distance and the result line.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "quor/sockaddr.h"

struct client_key;

// Room for a request: the header, a key identifier and a digest of up to
// 24 octets.
inline constexpr size_t QUORLITE_REQ_MAX = 76;

// Verdicts of process_pkt; a positive verdict is the length of a usable
// reply.
inline constexpr int VERDICT_SERVER_BAD = -1;  // wrong version or mode, or not synchronized
inline constexpr int VERDICT_PACKET_BAD = -2;  // length, MAC layout or origin time stamp
inline constexpr int VERDICT_AUTH_FAILED = -3; // authentication asked for and not proven
inline constexpr int VERDICT_KOD_DENY = -4;    // Kiss-o'-Death DENY or RSTR
inline constexpr int VERDICT_KOD_RATE = -5;    // Kiss-o'-Death RATE

// Octet 0: leap, version and mode, out-of-range values replaced.
void set_li_vn_mode(std::span<uint8_t> pkt_data, int leap, int version, int mode);
// Builds the request for a send time in NTP seconds into buf: its length
// (48, or with a key 52 plus the digest).
int generate_pkt(std::span<uint8_t, QUORLITE_REQ_MAX> buf, const timeval& tv_xmt, int key_id,
                 const client_key* pkt_key);
// The verdict on a reply to the request spkt. *answers (when given) tells
// whether the reply answers that request: its origin time stamp is the
// request's transmit time stamp and authentication, when asked for, is
// proven; only such a reply ends its query.
int process_pkt(std::span<const uint8_t> rpkt, const sockaddr_u* sender, int mode,
                std::span<const uint8_t> spkt, const char* func_name, bool* answers);
// Offset, precision and synchronization distance in seconds of a reply
// received at tv_dst (Unix seconds).
void offset_calculation(std::span<const uint8_t> rpkt, const timeval& tv_dst, double* offset,
                        double* precision, double* synch_distance);
// Acts on a verdict: records a kiss, or prints the result line and sets
// the clock when asked to. 0 when the clock was set or nothing was to be
// done, 1 for a reply that gave no result or a failed setting, -1 for an
// unusable server.
int handle_pkt(int rpktl, std::span<const uint8_t> rpkt, const sockaddr_u* host,
               const char* hostname);
// Decimals shown for an offset at this precision (seconds): 0 to 6.
int offset_digits(double precision);
