// Type 17, the Datum Precision Time System: each poll sends a six-octet
// request, the clock answers with seven octets of binary-coded decimal
// (day of year, time, milliseconds) stamped at the arrival of the first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;
struct termios;

inline constexpr int DATUM_ANSWER = 7; // octets of an answer

struct datum_unit {
    struct peer* peer;
    int fd;
    int unit;
    lfp answer_time; // receive time of the answer's first octet
    lfp ref_time;
    uint32_t year_start;
    int count; // answers decoded
    int day, hour, minute, second, msec, usec;
    char reply[8];
    int8_t nbytes; // octets of the current answer so far; 8: too many, waits for the next poll
};

// A decoded answer; nothing when a digit is above 9 or a field out of range.
struct datum_answer {
    int day, hour, minute, second, msec;
};
std::optional<datum_answer> datum_decode(std::span<const uint8_t, DATUM_ANSWER> reply);

// The line settings the driver gives the device.
void datum_line_settings(termios& t);

namespace datum {
inline constexpr int TIME_REQUEST_SIZE = 6;
extern uint8_t TIME_REQUEST[TIME_REQUEST_SIZE]; // "//k/mn", set by datum_init
extern int nunits;                              // units started
} // namespace datum

void datum_init();
int datum_pts_start(int unit, peer* p);
void datum_shutdown(int unit, peer* p);
void datum_poll(int unit, peer* p);
void datum_receive(recvbuf* rb);
