// Type 13, the Leitch CSD 5300 master clock controller on a 300-baud line.
// Each poll asks for the date ("D"), then for the time ("T"); of the three
// time lines that follow, the one nearest the local clock gives the sample.
// Unlike other drivers it keeps its units, in-use marks, stratum and
// reference identifier in driver-wide tables; only unit 0 exists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quor/fixed_point.h"
#include "refclock/refclock_io.h"

struct peer;
struct recvbuf;
struct termios;

inline constexpr int LEITCH_MAXUNITS = 1;
inline constexpr int LEITCH_LINE = 7; // six digits and the line end

// Where an exchange stands.
enum leitch_state : int16_t {
    LEITCH_IDLE = 0,
    LEITCH_DATE = 1, // "D" sent, the date line awaited
    LEITCH_TIME1 = 2,
    LEITCH_TIME2 = 3,
    LEITCH_TIME3 = 4,
};

struct leitch_unit {
    struct peer* peer;
    refclock_io io; // registered in place of the clock state's own
    uint8_t unit;
    int16_t year, year_day, month, day, hour, second, minute;
    int16_t state;
    uint16_t fudge_ms; // the fixed delay added to every reference time
    lfp ref_time1, ref_time2, ref_time3;
    lfp code_time1, code_time2, code_time3;
    uint32_t year_start;
};

// The driver-wide tables, one row per unit; leitch_init clears them.
namespace leitch {
extern leitch_unit leitchunits[LEITCH_MAXUNITS];
extern uint8_t unitinuse[LEITCH_MAXUNITS];
extern uint8_t stratumtouse[LEITCH_MAXUNITS];
extern uint32_t refid[LEITCH_MAXUNITS];
} // namespace leitch

// A date line YYMMDD: the year (YY up to 90 is 20YY), month, day and day of
// year; nothing for a line that is no date.
struct leitch_date {
    int year, month, day, year_day;
};
std::optional<leitch_date> leitch_decode_date(std::span<const char> digits);
// A time line HHMMSS; nothing for a line that is no time of day.
struct leitch_time {
    int hour, minute, second;
};
std::optional<leitch_time> leitch_decode_time(std::span<const char> digits);

// The line settings the driver gives the device.
void leitch_line_settings(termios& t);

void leitch_init();
int leitch_start(int unit, peer* p);
void leitch_shutdown(int unit, peer* p);
void leitch_poll(int unit, peer* p);
void leitch_control(int unit, const clock_stat* in, clock_stat* out, peer* p);
void leitch_receive(recvbuf* rb);
