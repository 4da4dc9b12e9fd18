// Type 10, the Austron 2201A GPS receiver: the unit record, the
// statistics commands and the receive function that tests and the fuzz
// target drive alone.
#pragma once

#include <cstddef>

struct recvbuf;

inline constexpr std::size_t AS2201_STATS = 200;      // the clockstats line, with its NUL
inline constexpr std::size_t AS2201_STATS_ROOM = 198; // what text may fill of it
inline constexpr int AS2201_COMMANDS = 20;

// Sent one per time code with flag4, in this order, then again from the first.
inline constexpr const char* as2201_stat_command[AS2201_COMMANDS] = {
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "ID;OPT;VER\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "POS;PPS;PPSOFF\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "LORAN TDATA\r", "UTC\r",
    "ITF\r", "ETF\r", "LORAN ENSEMBLE\r", "TRSTAT\r",      "OSC;ET;TEMP\r",
};

struct as2201_unit {
    std::size_t stats_end; // where the next text goes in stats
    char stats[AS2201_STATS];
    int lines_left;    // answer lines still expected
    int command_index; // the next statistics command
};

// One line from the receiver: a time code, an answer count or an answer line.
void as2201_receive(recvbuf* rb);
