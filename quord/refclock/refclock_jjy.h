// Type 40, the receivers of the Japanese JJY time signal and one GPS
// clock, all reporting Japan Standard Time (UTC + 9 h): the unit record
// and the pieces of the driver that tests and the fuzz target drive alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct peer;
struct recvbuf;

// The receiver models, chosen by the clock's mode (0 counts as 1).
inline constexpr uint8_t JJY_TRISTATE_JJY01 = 1;
inline constexpr uint8_t JJY_CDEX_JST2000 = 2;
inline constexpr uint8_t JJY_ECHOKEISOKUKI_LT2000 = 3;
inline constexpr uint8_t JJY_CITIZENTIC_JJY200 = 4;
inline constexpr uint8_t JJY_TRISTATE_GPSCLOCK01 = 5;

inline constexpr int JJY_RAW_CHARS = 62; // raw_buf holds at most these and a NUL

struct jjy_unit {
    uint8_t model = 0;
    int16_t lt2000_mode = 0; // 1 one-shot, 2 continuous
    int16_t version = 0;
    unsigned line_flags = 0; // LINE_CLK or LINE_RAW, as the device was opened
    uint8_t poll_pending = 0;
    int linecount = 0;    // lines received since the last poll
    int command_row = -1; // Tristate: the row of the command last sent; -1 none outstanding
    int line_error = 0;
    int jst_year = 0, jst_month = 0, jst_day = 0;
    int jst_hour = 0, jst_minute = 0, jst_second = 0, jst_msec = 0;
    int lines_expected = 0;
    int chars_expected[8] = {};
    int char_count = 0;
    char raw_buf[64] = {};
};

// The model of a mode; 0 for a mode no model has.
uint8_t jjy_model_of(uint32_t mode);
// A fresh unit record of that model for a clock whose line is open in
// io.fd: attached, the association described. The start's last step.
jjy_unit* jjy_begin(peer* p, uint8_t model);
// The clock's receive function.
void jjy_receive(recvbuf* rb);

// A printable rendering of text into out, always NUL-terminated when out
// has room for anything: control characters by name ("<STX>"), octets
// 0x7F and above as "<xHH>". Stops where the next piece does not fit.
void printableString(std::span<char> out, std::string_view text);
