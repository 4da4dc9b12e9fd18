// Type 42, the Zyfer GPStarplus receiver: the unit record and the receive
// function that tests and the fuzz target drive alone.
#pragma once

#include <cstdint>

struct recvbuf;

inline constexpr int ZYFER_MESSAGE = 29; // characters of a "!TIME" message

struct zyfer_unit {
    uint8_t polled;     // a poll came: the next good message delivers
    int poll_countdown; // polls left before the receiver counts as silent
};

// Octets from the receiver, gathered into "!TIME" messages.
void zyfer_receive(recvbuf* rb);
