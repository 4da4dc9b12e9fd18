// Type 20, the NMEA GPS receiver: sentences from a serial line
// ("/dev/gpsN") or from a TCP relay named by a symbolic link there
// ("host:port"), optionally refined by the receiver's PPS signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor/fixed_point.h"
#include "refclock/nmea_fields.h"
#include "refclock/refclock_io.h"
#include "refclock/refclock_pps.h"

struct peer;
struct recvbuf;
struct nmea_lookup;

// Mode word bits (the server line's "mode").
inline constexpr uint32_t NMEA_MESSAGE_MASK = 0xFF0F; // bits that select sentences
inline constexpr uint32_t NMEA_BAUDRATE_MASK = 0x0070;
inline constexpr int NMEA_BAUDRATE_SHIFT = 4;
inline constexpr uint32_t NMEA_DELAYMEAS_MASK = 0x0080;
inline constexpr uint32_t NMEA_EXTLOG_MASK = 0x10000;
inline constexpr uint32_t NMEA_DATETRUST_MASK = 0x20000;

inline constexpr int8_t NMEA_PRECISION = -9;      // about 2 ms
inline constexpr int8_t NMEA_PPS_PRECISION = -20; // about a microsecond

// The driver's unit record.
struct nmea_unit {
    pps_state pps;
    int pps_fd = -1; // may be the serial descriptor itself
    uint8_t pps_tried = 0;
    uint8_t pps_lit = 0;
    uint8_t pps_gate = 0; // a sample related to an edge since the last poll
    uint8_t gps_time = 0; // ZDG seen: only ZDG from then on
    uint16_t century_guess = 0;
    int16_t epoch_warp = 0;
    lfp prev_reftime{~0U, ~0U};
    // Counters, reset at every poll.
    uint32_t lines = 0; // well formed
    uint32_t used = 0;
    uint32_t unsynced = 0; // receiver not synchronized
    uint32_t broken = 0;   // checksum level, time or date errors
    uint32_t skipped = 0;  // not selected, same second, not ZDG in GPS-time mode
    uint32_t pps_phased = 0;
    uint8_t cksum_level[NMEA_ARRAY_SIZE] = {2, 0, 0, 0, 0, 0}; // RMC must carry one

    // The device: a relay's octets arrive as a stream, so a line may come
    // in parts (or several in one read).
    bool is_socket = false;
    bool reopen_due = false;       // the device is to be opened at the next poll
    nmea_lookup* lookup = nullptr; // a relay's host name being resolved
    char partial[256] = {};
    std::size_t partial_length = 0;
    lfp partial_time{};
};

// What nmead_open found at the device path.
struct nmead_result {
    enum class status { connecting, resolving, no_relay, failed };
    status what;
    int fd; // connecting: the socket
};
// The TCP relay that the symbolic link at path names as "host:port": a
// numeric address is connected without waiting; a host name is looked up
// by the name-lookup worker, and the clock's device is then connected and
// registered once the answer comes.
nmead_result nmead_open(const char* path, peer* p);

void nmea_receive(recvbuf* rb);
// The device's input ended: it is closed, and the next poll opens it anew.
void nmea_input_ended(refclock_io* rio, int error);
void nmea_control(int unit, const clock_stat* in, clock_stat* out, peer* p);
