// Type 11, the Arbiter 1088A/B GPS receiver: the unit record and the
// receive function that tests and the fuzz target drive alone.
#pragma once

#include <cstddef>

#include "quor/fixed_point.h"

struct recvbuf;

inline constexpr std::size_t ARB_STATUS = 40;   // with its NUL
inline constexpr std::size_t ARB_POSITION = 80; // with its NUL

struct arb_unit {
    lfp last_stamp; // receive time of the line before
    int line_count; // lines since the poll's commands ended
    char quality;   // from the last TQ reply
    char status[ARB_STATUS];
    char position[ARB_POSITION];
};

// One line from the receiver: a reply to the poll's commands or a time code.
void arb_receive(recvbuf* rb);
