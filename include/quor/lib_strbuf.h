// The result ring: text conversions return their text in the next of a
// small set of static buffers, so that callers need not free it and several
// results can appear in one formatted message. A result stays valid until
// LIB_NUMBUF further buffers have been taken. Not safe for concurrent use.
#pragma once

#include <cstddef>

inline constexpr std::size_t LIB_NUMBUF = 16;
inline constexpr std::size_t LIB_BUFLENGTH = 128;

extern char lib_stringbuf[LIB_NUMBUF][LIB_BUFLENGTH];
extern std::size_t lib_nextbuf;

// Clears the next buffer of the ring, advances the ring and returns the
// buffer (LIB_BUFLENGTH characters).
char* lib_getbuf();

// Formats into the next ring buffer, cut to LIB_BUFLENGTH - 1 characters.
char* lib_bufprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Library state set by init_lib.
extern int lib_inited;
extern bool ipv4_works;
extern bool ipv6_works;

// One-time library set-up: probes IPv4 and IPv6, starts the clock module.
// Later calls return at once.
void init_lib();
