// Type 27, Arcron radio clocks (MSF, DCF77, WWVB) on a 300-baud line:
// commands go out a character every 2 s from a four-place queue; time
// replies are stamped from the receive times of their chunks, corrected
// by the time the characters took on the line.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string_view>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;

inline constexpr int ARC_REPLY_LEN = 16; // a time reply, carriage return not kept

struct arc_unit {
    lfp reply_stamp;        // corrected receive time of the current time reply; 0: none yet
    int signal_status;      // low three bits of the last reply's flags octet
    int quality;            // 0 to 5 as last measured, -1 unknown
    uint32_t quality_stamp; // current_time after which a new quality average begins
    uint32_t next_resync;   // current_time of the next resync
    int resyncing;          // 1 while a resync is in progress
    char cmd_queue[5];      // waiting characters, the next first; free places 0
    uint32_t saved_flags;   // fudge flags last reported
    // The running average of the quality while synchronizing: per unit,
    // so two clocks do not mix their figures.
    int quality_sum;
    int quality_polls;
    int quality_average;
    bool line_end; // the reply's carriage return came with its last characters
};

// The driver's line: 300 baud 8N2, top bits stripped, raw, VMIN 1 VTIME 0.
void arc_line_settings(termios& t);

// Appends text to the queue: 1, or 0 (logged) when it does not fit.
int arc_send_slow(arc_unit* up, std::string_view text);
// Free places at the end of the queue, 0 to 4.
int arc_space_left(const arc_unit* up);
// The queue's handler: sends the next character, due again in 2 s.
void arc_action(peer* p);

// A fresh unit record for a clock whose line is registered in io.fd (the
// association's mode checked): attached, described, the resync armed.
void arc_begin(peer* p, int unit);
void arc_poll(int unit, peer* p);
void arc_receive(recvbuf* rb);
