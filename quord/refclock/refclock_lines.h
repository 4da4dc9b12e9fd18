// Clock devices and their input: opening and setting up a serial line for
// a driver, and taking what the daemon read from it as one line of
// printable text or as raw octets, with the time the data arrived.
#pragma once

#include <span>

#include "quor/fixed_point.h"

struct peer;
struct recvbuf;

// Line flags of refclock_open and refclock_setup; several may be combined.
inline constexpr unsigned LINE_STD = 0x000;    // canonical input, 8 data bits, no parity
inline constexpr unsigned LINE_CLK = 0x001;    // accepted; no effect here
inline constexpr unsigned LINE_CLKPPS = 0x002; // accepted; no effect here
inline constexpr unsigned LINE_ACTS = 0x004;   // accepted; no effect here
inline constexpr unsigned LINE_CHU = 0x008;    // accepted; no effect here
inline constexpr unsigned LINE_PPS = 0x010;    // accepted; no effect here
inline constexpr unsigned LINE_RAW = 0x020;    // no line editing: a read returns each octet
inline constexpr unsigned LINE_ECHO = 0x040;   // echo on
inline constexpr unsigned LINE_REMOTE = 0x080; // with DSR up, honour the modem lines
inline constexpr unsigned LINE_7O1 = 0x100;    // 7 data bits, odd parity

// Opens the device read-write and non-blocking (never as descriptor 0),
// sets the line up and drains what waits; -1 on failure (logged).
// speed is a termios speed code (B9600 ...); 0 keeps the line's speed and
// modes and changes only the input mode.
int refclock_open(const char* dev, unsigned speed, unsigned lflags);
// 1 when the line is set up, 0 on failure (logged, errno kept).
int refclock_setup(int fd, unsigned speed, unsigned lflags);
// Registers an open clock line with the input handler: every read from fd
// goes to receive, for the clock of association p. False when it cannot
// be, the descriptor then closed and the clock's io.fd -1.
bool refclock_add_line(peer* p, int fd, void (*receive)(recvbuf*));

// The printable characters (0x20 to 0x7E, top bit cleared) of the buffer
// as a NUL-terminated line; returns how many were placed. When none is,
// the line keeps its old contents. *ts gets the receive time.
int refclock_gtlin(const recvbuf* rb, std::span<char> line, lfp* ts);
// The buffer's octets as they are, at most line.size() - 1 of them and a
// NUL after them; returns how many were placed. *ts gets the receive time.
int refclock_gtraw(const recvbuf* rb, std::span<char> line, lfp* ts);
