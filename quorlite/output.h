// Texts of the result line and the debug dumps.
#pragma once

#include <netdb.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

// "2024-05-01 12:00:00.000000 (+0100)": local time with microseconds and
// the zone's standard-time offset (summer time is not counted).
std::string tv_to_str(const timeval& tv);
// The zone's standard-time offset in minutes at secs, east of UTC positive.
long std_time_offset_minutes(time_t secs);
// "name address" when the name is not the address text, else the address;
// a text in the result ring.
const char* hostnameaddr(const char* name, const sockaddr_u* addr);
// The numeric address text, as a copy.
std::string ss_to_str(const sockaddr_u* addr);
std::string addrinfo_to_str(const struct addrinfo* ai);

// Debug dumps between lines of 80 dashes.
void pkt_output(std::span<const uint8_t> octets, FILE* out);
void l_fp_output_bin(lfp ts, FILE* out);
void l_fp_output_dec(lfp ts, FILE* out);
// The time stamp as prettydate shows it, on one line.
void l_fp_output(lfp ts, FILE* out);
