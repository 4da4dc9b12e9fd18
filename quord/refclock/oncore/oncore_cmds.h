// The commands the Oncore driver sends: identifier and parameter octets,
// without the frame. Those with values filled in before sending are
// templates copied first.
#pragma once

#include <cstdint>

// Holds the octets of the commands as constant arrays, each starting with its two-letter
// identifier. The array type carries the length, so a constant converts straight to an oncore_cmd
// span and reaches oncore_sendmsg with no separate count. A template is copied to a local buffer,
// filled from octet 2 on and sent from there, as oncore_config.cpp does for the position, the
// delays and the mask angle. Changing the length of a template therefore changes what is sent.
inline constexpr uint8_t oncore_cmd_Aa[] = {'A', 'a', 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Ab[] = {'A', 'b', 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Ac[] = {'A', 'c', 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Ad[] = {'A', 'd', 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Ae[] = {'A', 'e', 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Af[] = {'A', 'f', 0, 0, 0, 0, 0};
// With a single parameter octet this cannot go through send_with, which stores four octets a
// field; oncore_send_delays fills octet 2 itself.
inline constexpr uint8_t oncore_cmd_Ag[] = {'A', 'g', 0};
inline constexpr uint8_t oncore_cmd_Agx[] = {'A', 'g', 0xff};
// Latitude, longitude and height take four octets each, 2 to 13. Octet 14 is covered by no field
// and goes out as the 0 set here.
inline constexpr uint8_t oncore_cmd_As[] = {'A', 's', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Each of the three fields is 0x7fffffff. As a latitude that is 2147483647 mas, about 596 degrees,
// so it cannot pass for a real position.
inline constexpr uint8_t oncore_cmd_Asx[] = {'A',  's',  0x7f, 0xff, 0xff, 0xff, 0x7f, 0xff,
                                             0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff};
inline constexpr uint8_t oncore_cmd_At0[] = {'A', 't', 0};
inline constexpr uint8_t oncore_cmd_At1[] = {'A', 't', 1};
inline constexpr uint8_t oncore_cmd_At2[] = {'A', 't', 2};
inline constexpr uint8_t oncore_cmd_Atx[] = {'A', 't', 0xff};
inline constexpr uint8_t oncore_cmd_Au[] = {'A', 'u', 0, 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Av0[] = {'A', 'v', 0};
inline constexpr uint8_t oncore_cmd_Av1[] = {'A', 'v', 1};
inline constexpr uint8_t oncore_cmd_Aw[] = {'A', 'w', 1};
inline constexpr uint8_t oncore_cmd_Ay[] = {'A', 'y', 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Ayx[] = {'A', 'y', 0xff, 0xff, 0xff, 0xff};
inline constexpr uint8_t oncore_cmd_Az[] = {'A', 'z', 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Azx[] = {'A', 'z', 0xff, 0xff, 0xff, 0xff};
inline constexpr uint8_t oncore_cmd_AB[] = {'A', 'B', 4};
inline constexpr uint8_t oncore_cmd_Ba[] = {'B', 'a', 1};
inline constexpr uint8_t oncore_cmd_Ba0[] = {'B', 'a', 0};
inline constexpr uint8_t oncore_cmd_Bb[] = {'B', 'b', 1};
inline constexpr uint8_t oncore_cmd_Bd[] = {'B', 'd', 1};
inline constexpr uint8_t oncore_cmd_Be[] = {'B', 'e', 1};
inline constexpr uint8_t oncore_cmd_Bj[] = {'B', 'j', 0};
inline constexpr uint8_t oncore_cmd_Bl[] = {'B', 'l', 1};
inline constexpr uint8_t oncore_cmd_Bl_off[] = {'B', 'l', 0};
// Differs from oncore_cmd_Bn0 and oncore_cmd_Bnx only in octets 2 and 3: 1 1 here, 0 1 and 0 0
// there. The En commands follow the same pattern.
inline constexpr uint8_t oncore_cmd_Bn[] = {'B', 'n', 1, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Bn0[] = {'B', 'n', 0, 1, 0, 10, 2, 0, 0,
                                             0,   0,   0, 0, 0, 0,  0, 0};
inline constexpr uint8_t oncore_cmd_Bnx[] = {'B', 'n', 0, 0, 0, 10, 2, 0, 0,
                                             0,   0,   0, 0, 0, 0,  0, 0};
// Without parameters the framed command has the minimum length ONCORE_MIN_MSG: "@@", two
// identifier octets, the checksum 0x43 ^ 0x61 = 0x22, CR and LF make 7.
inline constexpr uint8_t oncore_cmd_Ca[] = {'C', 'a'};
inline constexpr uint8_t oncore_cmd_Cf[] = {'C', 'f'};
inline constexpr uint8_t oncore_cmd_Cg[] = {'C', 'g', 1};
inline constexpr uint8_t oncore_cmd_Cj[] = {'C', 'j'};
inline constexpr uint8_t oncore_cmd_Ea[] = {'E', 'a', 1};
inline constexpr uint8_t oncore_cmd_Ea0[] = {'E', 'a', 0};
inline constexpr uint8_t oncore_cmd_Ek[] = {'E', 'k', 0};
inline constexpr uint8_t oncore_cmd_En[] = {'E', 'n', 1, 1, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_En0[] = {'E', 'n', 0, 1, 0, 10, 2, 0, 0,
                                             0,   0,   0, 0, 0, 0,  0, 0};
inline constexpr uint8_t oncore_cmd_Enx[] = {'E', 'n', 0, 0, 0, 10, 2, 0, 0,
                                             0,   0,   0, 0, 0, 0,  0, 0};
inline constexpr uint8_t oncore_cmd_Fa[] = {'F', 'a'};
inline constexpr uint8_t oncore_cmd_Ga[] = {'G', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Must stay as long as oncore_cmd_Asx, 15 octets: oncore_ss chooses between the two in one
// conditional expression, and arrays of different lengths would decay to pointers there and lose
// their size.
inline constexpr uint8_t oncore_cmd_Gax[] = {'G',  'a',  0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr uint8_t oncore_cmd_Gb[] = {'G', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t oncore_cmd_Gc[] = {'G', 'c', 1};
inline constexpr uint8_t oncore_cmd_Gd0[] = {'G', 'd', 0};
inline constexpr uint8_t oncore_cmd_Gd1[] = {'G', 'd', 1};
inline constexpr uint8_t oncore_cmd_Gd2[] = {'G', 'd', 2};
inline constexpr uint8_t oncore_cmd_Gd3[] = {'G', 'd', 3};
inline constexpr uint8_t oncore_cmd_Ge[] = {'G', 'e', 1};
inline constexpr uint8_t oncore_cmd_Ge0[] = {'G', 'e', 0};
inline constexpr uint8_t oncore_cmd_Gj[] = {'G', 'j'};
inline constexpr uint8_t oncore_cmd_Ha[] = {'H', 'a', 1};
inline constexpr uint8_t oncore_cmd_Ha0[] = {'H', 'a', 0};
inline constexpr uint8_t oncore_cmd_Hn[] = {'H', 'n', 1};
inline constexpr uint8_t oncore_cmd_Hn0[] = {'H', 'n', 0};
inline constexpr uint8_t oncore_cmd_Ia[] = {'I', 'a'};
