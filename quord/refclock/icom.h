// Tuning an ICOM receiver over its CI-V serial line: a set-frequency frame
// is written, no answer is read.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int ICOM_FRAME_MAX = 12; // 11 octets for radio 0x04, else 12

// Opens the radio's line (read-write, non-blocking, no controlling
// terminal, never created) for writing at the speed code speed; the
// descriptor, or -1 with errno of the failing call. trace is not used.
int icom_init(const char* device, unsigned speed, int trace);
// Writes the frame that tunes radio id (0 to 127) to freq MHz: 0 when it
// was written whole, nonzero when it was not or the frequency cannot be
// encoded (negative, not finite, too many digits: nothing is written).
int icom_freq(int fd, int id, double freq);
// freq Hz, rounded, as len octets of binary-coded decimal, the low digits
// first and the low digit of each octet in its low four bits, zero filled,
// then 0xFD: len + 1 octets, or -1 with nothing written when the value does
// not fit len octets or out.
int doublefreq(double freq, std::span<uint8_t> out, int len);
