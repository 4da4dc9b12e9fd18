// Type 32, the Chrono-log K: it sends its local date ("Y YY/MM/DD") and
// time of day ("Z HH:MM:SS") on its own; each time line is a sample.
#pragma once

#include <optional>
#include <string_view>

#include "refclock/timecode_lines.h"

struct peer;
struct recvbuf;

struct chronolog_unit {
    line_ends ends; // line_toggle and last_stamp
    int date_year;  // years since 1900
    int date_day;   // 1-31
    int date_month; // 1-12
    bool have_date; // a date line came
};

// What a line says.
struct chronolog_line {
    enum class kind { other, date, time, impossible } what;
    int year, month, day;     // date: years since 1900
    int hour, minute, second; // time
};
chronolog_line chronolog_decode(std::string_view line);

int chronolog_start(int unit, peer* p);
void chronolog_shutdown(int unit, peer* p);
void chronolog_poll(int unit, peer* p);
void chronolog_receive(recvbuf* rb);
