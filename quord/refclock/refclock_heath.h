// Type 19, the Heath GC-1000 WWV/WWVH clock. The poll is the on-time mark:
// RTS drops, the local time is taken, 'T' goes out and RTS rises again;
// the one time code that answers is decoded against that time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct peer;
struct recvbuf;

inline constexpr int HEATH_LENGTH = 23; // "HH:MM:SS.T....MM/DD/YY"

// Speeds by the low two bits of the configured mode.
extern const unsigned heath_speed[4];

// A time code's fields; nothing when the line is not one.
struct heath_code {
    int hour, minute, second;
    char tenths; // a digit, or anything else when not synchronized
    int month, day, year;
};
std::optional<heath_code> heath_decode(std::string_view line);
// The day of the year of a date with a two-digit year (leap when divisible
// by 4); 0 for a date that does not exist.
int heath_day_of_year(int month, int day, int year);

int heath_start(int unit, peer* p);
void heath_shutdown(int unit, peer* p);
void heath_poll(int unit, peer* p);
void heath_receive(recvbuf* rb);
