// Type 31, the Rockwell Jupiter GPS receiver: its binary messages (little-
// endian words, a checksummed header and payload), the unit record, and
// the pieces of the driver that tests and the fuzz target drive alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "quor/fixed_point.h"
#include "refclock/refclock_pps.h"

struct peer;
struct recvbuf;

inline constexpr int JUPITER_STREAM = 1024;       // octets of input kept
inline constexpr std::size_t JUPITER_HEADER = 10; // sync, id, n, request id, flags, checksum
// The largest data word count whose message still fits the stream.
inline constexpr unsigned JUPITER_MAX_WORDS = (JUPITER_STREAM - JUPITER_HEADER - 2) / 2;

// Message identifiers.
inline constexpr uint16_t JUPITER_O_GPOS = 1000;  // position, with the GPS week
inline constexpr uint16_t JUPITER_O_ID = 1011;    // receiver identification
inline constexpr uint16_t JUPITER_O_PULSE = 1108; // time mark: the time of the next pulse
inline constexpr uint16_t JUPITER_I_PLAT = 1220;  // platform class
inline constexpr uint16_t JUPITER_ALL = 0xFFFF;   // every message (cancel)

// Flags octets of the messages sent.
inline constexpr uint8_t JUPITER_FLAG_LOG = 0x65;
inline constexpr uint8_t JUPITER_FLAG_CANCEL = 0x85;
inline constexpr uint8_t JUPITER_FLAG_QUERY = 0x0D;
inline constexpr uint8_t JUPITER_FLAG_PLATFORM = 0x05;

inline constexpr uint16_t JUPITER_PLATFORM_STATIC = 2;
inline constexpr uint16_t JUPITER_PLATFORM_MOVING = 5;

inline constexpr uint32_t WEEKSECS = 604800;
inline constexpr uint32_t JUPITER_NO_WEEK_SECS = 2 * WEEKSECS; // last_week_secs after configuration
inline constexpr uint32_t GPS_EPOCH_UNIX = 315964800;          // 1980-01-06

struct jupiterunit {
    struct peer* peer;
    int polls_left;   // polls that may pass without a message
    int poll_pending; // a poll wants the next sample delivered
    pps_params_t pps_params;
    pps_info_t pps_info; // the last event record fetched
    pps_handle_t pps_handle;
    int capture_assert; // 1 assert edge, 0 clear edge
    int kernel_pps;     // bind the kernel's PPS discipline (never asked for)
    timespec last_edge; // the last edge used
    lfp early_limit;    // |fudgetime2|
    uint32_t pos_week;
    uint32_t pos_week_secs;
    uint32_t gps_week; // 0: not known yet
    uint32_t last_week_secs;
    uint32_t time_mark; // Unix seconds the last time mark announced
    uint32_t set_time;  // set-time counter of the last time mark, 10 ms units
    int want_id;        // an identification reply is expected
    int mobile;
    uint8_t seen_flags; // fudge flags at the last configuration
    uint8_t stream[JUPITER_STREAM];
    int stream_len;
};

// The checksum word of little-endian words: covered words and checksum sum
// to 0 modulo 65536. A trailing odd octet is not covered.
uint16_t jupiter_cksum(std::span<const uint8_t> words);
// A whole message into out (10 octets, or 2n + 12 with n data words), both
// checksums filled; the octet count, 0 when out is too small.
std::size_t jupiter_frame(std::span<uint8_t> out, uint16_t id, uint8_t flags,
                          std::span<const uint16_t> data);

// The length of one complete, checked message at the start of the stream,
// or 0 (waiting for more, or input thrown away).
int jupiter_recv(jupiterunit* up);
// The clock's receive function: reassembles the stream and dispatches.
void jupiter_receive(recvbuf* rb);
// The configuration sent to the receiver; always 1.
int jupiter_config(jupiterunit* up);
// 0 when a new PPS edge was taken into the clock's last_rec, else 1.
int jupiter_pps(jupiterunit* up);
// Null, or the reason the message gave no time or week.
const char* jupiter_parse_t(jupiterunit* up, std::span<const uint8_t> data);
const char* jupiter_parse_gpos(jupiterunit* up, std::span<const uint8_t> data);
