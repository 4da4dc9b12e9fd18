// Type 5, the Kinemetrics/TrueTime receivers (GOES, TM/TMD/XL, TCU-800,
// OMEGA, TL-3): the unit record, its identification states, kinds and
// events, and the pieces of the driver that tests and the fuzz target
// drive alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct peer;
struct recvbuf;

// The clock's kind, found by its answers; never changes once known.
enum class true_kind : int { unknown = 0, goes, tm, tcu, omega, tl3 };
enum class true_state : int {
    Base = 0,
    InqTM,
    InqTCU,
    InqOmega,
    InqGOES,
    InqTL3,
    Init,
    F18,
    F50,
    Start,
    Auto,
};
enum class true_event : int {
    Init = 0,
    Huh,
    F18,
    F50,
    F51,
    Satellite,
    TL3,
    Poll,
    Location,
    TS,
};

// Their names in the log and the debug file; "?" beyond the tables.
const char* true_kind_name(true_kind k);
const char* true_state_name(true_state s);
const char* true_event_name(true_event e);

struct true_file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct true_unit {
    uint32_t poll_countdown = 2; // polls left before the clock counts as silent
    uint32_t station_east = 0;   // 1 while a GOES clock reports the east satellite
    uint32_t polled = 0;         // a poll came: the next time code delivers
    true_state state = true_state::Base;
    true_kind clock_kind = true_kind::unknown;
    int unit = 0;
    std::unique_ptr<std::FILE, true_file_closer> debug_file; // flag2's /tmp/true%d.debug
    bool debug_failed = false;     // the file could not be made: no retry until flag2 clears
    const char* pending = nullptr; // the command that goes out when a wait is over
};

// A fresh unit record for a clock whose line is open in io.fd: attached,
// the association described, and the first words to the clock (ETX CR,
// then the identification's first step). The start's last step.
void true_begin(peer* p, int unit);
// The clock's receive function: one line per call.
void true_receive(recvbuf* rb);
// The state machine.
void true_doevent(peer* p, true_event e);
