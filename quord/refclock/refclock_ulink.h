// Type 34, Ultralink WWVB receivers: the 24-character time code of the
// model 320 and the two 32-character codes of the 33x models, each line a
// sample at once; with flag1 each poll asks the receiver with 'T'.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "refclock/timecode_lines.h"

struct peer;
struct recvbuf;

struct ulink_unit {
    line_ends ends; // line_toggle and last_stamp
};

enum class ulink_format { m320, r33x, s33x }; // 24 characters; 32 beginning 'R' or 'S'

// A decoded time code; nothing for a line of no known format.
struct ulink_code {
    ulink_format format;
    char sync;   // synchronization character
    char mode;   // 24-character code only
    int quality; // 0 best ... 99 unknown
    int year, day, hour, minute, second;
    int32_t nsec; // 24-character code only; 0 in the others
    char leap;    // '+' a second to add, '-' one to drop
};
std::optional<ulink_code> ulink_decode(std::string_view line);
// Seconds of root dispersion for the code's quality.
double ulink_dispersion(const ulink_code& code);
// The leap indicator the code's samples carry (not synchronized: alarm).
uint8_t ulink_leap(const ulink_code& code);

int ulink_start(int unit, peer* p);
void ulink_shutdown(int unit, peer* p);
void ulink_poll(int unit, peer* p);
void ulink_receive(recvbuf* rb);
