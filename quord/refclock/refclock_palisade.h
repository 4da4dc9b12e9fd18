// Type 29, Trimble GPS timing receivers over TSIP (Palisade, Praecis,
// Thunderbolt, Acutime Gold): the unit record, the line settings of each
// variant, and the pieces of the driver that tests and the fuzz target
// drive alone.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

struct peer;
struct recvbuf;
struct refclock_state;

// TSIP framing.
inline constexpr uint8_t TSIP_DLE = 0x10;
inline constexpr uint8_t TSIP_ETX = 0x03;

// The variant, from the association's mode word AND 0x7F.
inline constexpr int CLK_TRIMBLE = 0;
inline constexpr int CLK_PRAECIS = 1;
inline constexpr int CLK_THUNDERBOLT = 2;
inline constexpr int CLK_ACUTIME = 3;

// parse_state values.
inline constexpr int8_t TSIP_PARSED_EMPTY = 0;
inline constexpr int8_t TSIP_PARSED_FULL = 1;
inline constexpr int8_t TSIP_PARSED_DLE_1 = 2; // after the DLE that starts a packet
inline constexpr int8_t TSIP_PARSED_DATA = 3;
inline constexpr int8_t TSIP_PARSED_DLE_2 = 4; // after a DLE in the data

inline constexpr int TSIP_MAX_DATA = 127;        // data octets of a packet, identifier excluded
inline constexpr std::size_t PRAECIS_TEXT = 100; // characters of a Praecis text reply

struct palisade_unit {
    int16_t unit_number;
    int awaiting; // above 0: a poll waits for its answer; 0 delivered; -1 after an error
    uint8_t leap_flags;
    int8_t parse_state;
    int16_t packet_len;                // data octets received
    uint8_t packet[1 + TSIP_MAX_DATA]; // the identifier, then the data
    int variant;
    // The Praecis text reply being collected after a poll.
    int praecis_msg;
    std::size_t praecis_len;
    char praecis_text[PRAECIS_TEXT];
};

// The line settings a variant asks for, from what the line had: odd
// parity and no CR-to-NL mapping; the Thunderbolt 8 data bits without
// parity, at 9600 baud.
termios palisade_line_modes(termios t, int variant);
// Day of the year (1 to 366), or -1 for a month outside 1 to 12.
int day_of_year(int day, int month, int year);

// The clock's receive function: the TSIP byte parser.
void palisade_io(recvbuf* rb);
// 0: nothing to deliver; 1 or 2: the clock's time fields hold a new time.
int TSIP_decode(peer* p);
// Pulses RTS and takes the pulse's time into last_rec: 0, or -1.
int HW_poll(refclock_state* pp);
