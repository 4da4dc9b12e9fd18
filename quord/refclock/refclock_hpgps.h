// Type 26, the HP 58503A GPS time and frequency reference receiver (and, in
// mode 1, a compatible receiver of 7-bit odd-parity characters): the unit
// record and the pieces of the driver that tests and the fuzz target drive
// alone.
#pragma once

#include <cstddef>

struct peer;
struct recvbuf;

inline constexpr std::size_t HPGPS_SCREEN = 1841; // the status screen's text, its NUL included
inline constexpr int HPGPS_SCREEN_LINES = 22;     // lines of the status screen

struct hpgps_unit {
    int poll_countdown = 2; // polls left before the receiver counts as silent
    int tz_hour = 0;        // the receiver's time zone
    int tz_minute = 0;
    int screen_lines = 1;       // lines still wanted for the screen; the first: the identification
    std::size_t screen_end = 0; // where the next screen line goes
    char screen[HPGPS_SCREEN] = {};
};

// A fresh unit record for a receiver whose line is open in io.fd: attached,
// the association described, and the identification and time-zone
// queries written. The start's last step.
void hpgps_begin(peer* p);
// The clock's receive function: one line per call.
void hpgps_receive(recvbuf* rb);

// A local date and time of the receiver as UTC: year, day of the year and
// time of day.
struct hpgps_utc {
    int year, day, hour, minute, second;
};
// Local time to UTC across a day's and a year's end, for a zone of hours
// -12..13 and minutes -59..59; day is the day of the year (1 to 366).
hpgps_utc hpgps_to_utc(int year, int day, int hour, int minute, int second, int tz_hour,
                       int tz_minute);
