// Type 3, the PSTI/Traconex WWV/WWVH receiver: the unit record and the
// pieces of the driver that tests and the fuzz target drive alone.
#pragma once

#include <cstddef>

struct peer;
struct recvbuf;

struct pst_unit {
    int line_count = 0;     // answer lines received since the last poll
    std::size_t fill = 0;   // where the next line goes in the clock's a_lastcode
    bool delivered = false; // a code went to the filter at once since the last poll
};

// A fresh unit record for a clock whose line is open in io.fd: attached
// and the association described. The start's last step.
void pst_begin(peer* p);
// The clock's receive function: one answer line per call.
void pst_receive(recvbuf* rb);
