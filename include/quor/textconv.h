// Text conversions: parsers of numbers, time values and numeric addresses,
// and formatters whose results live in the result ring (lib_strbuf.h).
//
// Parsers return 1 and store the value on success; on failure they return 0
// and leave the output untouched. They accept text from any source (files,
// the network) and never read past the terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/time.h>

#include <quor/fixed_point.h>
#include <quor/sockaddr.h>

// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), else -1.
constexpr int hex_val(char x) {
    if (x >= '0' && x <= '9') return x - '0';
    if (x >= 'a' && x <= 'f') return x - 'a' + 10;
    if (x >= 'A' && x <= 'F') return x - 'A' + 10;
    return -1;
}

// Integers.
int atoint(const char* str, long* ival);
int atouint(const char* str, unsigned long* uval);
int hextoint(const char* str, unsigned long* pu);
int octtoint(const char* str, unsigned long* ival);

// Fixed-point time values: decimal seconds (atolfp), decimal milliseconds
// (mstolfp), hexadecimal "seconds.fraction" (hextolfp).
int atolfp(const char* str, lfp* lfp);
int mstolfp(const char* str, lfp* lfp);
int hextolfp(const char* str, lfp* lfp);

// Numeric IPv4 or IPv6 address, bare or in brackets, with an optional port
// (default 123).
int decodenetnum(const char* num, sockaddr_u* netnum);

// Fixed-point values as decimal text.
char* dolfptoa(uint32_t fpi, uint32_t fpv, int neg, short ndec, int msec);
char* mfptoa(uint32_t fpi, uint32_t fpf, short ndec);
char* mfptoms(uint32_t fpi, uint32_t fpf, short ndec);
char* dofptoa(uint32_t fpv, int neg, short ndec, int msec);
char* fptoa(int32_t fpv, short ndec);
char* fptoms(int32_t fpv, short ndec);

// Addresses and identifiers.
char* numtoa(uint32_t num);
char* refid_str(uint32_t refid, int stratum);
// A stratum 0 or 1 identifier (octets in wire order) as plain text: its
// octets up to the first NUL, those outside printable ASCII shown as ".".
// Returns how many characters it wrote before the NUL.
size_t refid_chars(uint32_t refid, char (&out)[5]);
const char* refnumtoa(const sockaddr_u* num);
const char* modetoa(size_t mode);
const char* socktoa(const sockaddr_u* sock);
const char* sockporttoa(const sockaddr_u* sock);
const char* socktohost(const sockaddr_u* sock);
// An address as the query programs show it: with host names shown and an
// address set, the host name (a reference clock's name for its
// pseudo-address); otherwise the number.
const char* nntohost_shown(const sockaddr_u* netnum, bool showhostnames);
sockaddr_u* netof(const sockaddr_u* hostaddr);
uint16_t sock_hash(const sockaddr_u* addr);
int sockaddr_masktoprefixlen(const sockaddr_u* psa);

// Dates. prettydate and gmprettydate show an NTP time stamp as local time
// or UTC with its hexadecimal words; ntp2unix_tm gives the broken-down time
// of NTP seconds unfolded near the current time (null when there is none);
// uglydate is the compact UTC form; humanlogtime and humantime show the
// current local time and a local time of day.
const char* prettydate(const lfp* ts);
const char* gmprettydate(const lfp* ts);
struct tm* ntp2unix_tm(uint32_t ntp, int local);
const char* uglydate(const lfp* ts);
const char* humanlogtime();
const char* humantime(time_t cursec);

// Seconds with a sub-second value of `prec` digits; a negative precision
// asks for the unsigned form.
const char* format_time_fraction(time_t secs, long frac, int prec);
const char* tvaltoa(timeval x);
const char* tspectoa(timespec x);
