// Type 37, the Forum Graphic GPS dating station: the unit record, the
// requests and the receive function that tests and the fuzz target drive
// alone.
#pragma once

#include <cstddef>
#include <cstdint>

struct recvbuf;

inline constexpr uint8_t FG_DLE = 0x10;
inline constexpr std::size_t FG_REQUEST = 26; // octets of a request
inline constexpr std::size_t FG_ANSWER_MIN = 24;
inline constexpr int FG_ODD_HOURS = 10; // decodes of 10:10 before the shifted layout

// The first four octets of each request; the other 22 are zero.
inline constexpr uint8_t fginit[4] = {FG_DLE, 0x48, FG_DLE, 0x0D};
inline constexpr uint8_t fgdate[4] = {FG_DLE, 0x44, FG_DLE, 0x0D};

struct fg_unit {
    int answers;        // 0 until the answer to the initialisation is skipped
    int odd_hour_count; // decodes of 10:10
};

// One answer from the station.
void fg_receive(recvbuf* rb);
// Writes fginit; 1 when all 26 octets were written.
int fg_init(int fd);
