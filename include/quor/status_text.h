// Status words, event codes and flag words as the fixed names that logs,
// management replies and the query programs print.
#pragma once

#include <cstdint>

// Status word types accepted by statustoa().
inline constexpr int TYPE_SYS = 1;
inline constexpr int TYPE_PEER = 2;
inline constexpr int TYPE_CLOCK = 3;

// One row of the reference-clock type table.
struct clktype {
    int code;              // type number; 0 for unused types, -1 ends the table
    const char* clocktype; // description, "<device> (<type>)"
    const char* abbrev;    // short name
};

inline constexpr int CLKTYPES_ROWS = 47; // 46 types and the end row
extern const clktype clktypes[CLKTYPES_ROWS];

// Texts live in the result ring or are constants; callers copy what they keep.
const char* statustoa(int type, int st);
const char* eventstr(int num);
const char* ceventstr(int num);
const char* peer_st_flags(std::uint32_t pst);   // low 8 bits
const char* res_match_flags(std::uint32_t mf);  // low 16 bits
const char* res_access_flags(std::uint32_t af); // low 16 bits
const char* k_st_flags(std::uint32_t st);
const char* clockname(int num); // null when no row has the type number
