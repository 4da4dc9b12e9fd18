// Type 4, the Spectracom WWVB and GPS receivers: the unit record and the
// pieces of the driver that tests and the fuzz target drive alone.
#pragma once

#include <cstdint>

#include "quor/fixed_point.h"
#include "refclock/refclock_pps.h"

struct peer;
struct recvbuf;

struct wwvb_unit {
    pps_state pps{};           // the PPS binding on the serial line
    int pps_tried = 0;         // flag1 seen set, the binding attempted
    int pps_on = 0;            // the binding exists
    int code_count = 0;        // time codes decoded since the last poll
    int pps_count = 0;         // PPS samples since the last poll
    lfp last_stamp{};          // receive time of the last line end taken as a CR
    int prev_eol_cr = 0;       // the last line end was taken as a CR
    uint8_t last_hour = 0;     // hour of the time code at the last poll
    uint8_t monitor_lines = 0; // bad lines still to copy to clockstats
};

// A fresh unit record for a clock whose line is open in io.fd: attached
// and the association described. The start's last step.
void wwvb_begin(peer* p);
// The clock's receive function: one line (or line end) per call.
void wwvb_receive(recvbuf* rb);
