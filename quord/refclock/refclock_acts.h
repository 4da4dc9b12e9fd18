// Type 18, telephone time services (NIST, USNO, PTB) through a Hayes
// modem, or a WWVB receiver or service on a direct line: the unit record
// and the pieces of the driver that tests and the fuzz target drive alone.
#pragma once

#include <cstddef>
#include <string>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;

// What a call is waiting for.
inline constexpr int S_IDLE = 0;
inline constexpr int S_OK = 1;      // the modem's "OK" to the set-up string
inline constexpr int S_CONNECT = 2; // "CONNECT" after the number
inline constexpr int S_MSG = 3;     // time codes

// Seconds.
inline constexpr int SETUP = 3;
inline constexpr int ANSWER = 60;
inline constexpr int TIMECODE = 60;
inline constexpr int REDIAL = 30;

inline constexpr int MAXCODE = 20;       // time codes taken in one call
inline constexpr int NIST_CODES = 10;    // NIST codes without '#' wait for this many
inline constexpr std::size_t LINE = 128; // room of the line being assembled

inline constexpr const char def_modem_setup[] = "ATB1&C0&D2E0L1M1Q0V1Y1";

struct acts_unit {
    int unit;
    int state;
    int timer; // seconds to the time-out of the state; 0 stopped
    int retry; // index of the next number to dial
    int code_count;
    lfp ontime_stamp;
    std::size_t line_len;
    char line[LINE];
    bool dropping;     // the line overflowed: octets up to the next line feed go
    bool lock_made;    // this call made the lock file, and removes it
    bool write_logged; // a failed write was logged in this call
    std::string setup; // the modem set-up string
};

// The clock's receive function.
void acts_receive(recvbuf* rb);
// One complete line, as the receive function hands it on.
void acts_message(peer* p, const char* line);
