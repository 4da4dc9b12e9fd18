// Message catalogue lookup. No catalogue file is ever read: every lookup
// yields the built-in default text it is given.
#pragma once

#include <cstdint>

struct isc_msgcat_t {
    uint32_t magic; // 0x4d436174, "MCat"
};

constexpr uint32_t ISC_MSGCAT_MAGIC = 0x4d436174;

// Message sets and numbers of the base library.
constexpr int ISC_MSGSET_GENERAL = 1;
constexpr int ISC_MSG_FAILED = 101;     // "failed"
constexpr int ISC_MSG_FATALERROR = 110; // "fatal error"
constexpr int ISC_MSGSET_RESULT = 2;
constexpr int ISC_MSGSET_IFITERIOCTL = 7;
constexpr int ISC_MSG_MAKESCANSOCKET = 501; // "making interface scan socket: %s"
constexpr int ISC_MSG_GETIFCONFIG = 502;    // "get interface configuration: %s"
// "get interface configuration: maximum buffer size exceeded"
constexpr int ISC_MSG_BUFFERMAX = 503;
constexpr int ISC_MSG_GETDESTADDR = 504; // "%s: getting destination address: %s"
constexpr int ISC_MSG_GETNETMASK = 505;  // "%s: getting netmask: %s"
constexpr int ISC_MSG_GETBCSTADDR = 506; // "%s: getting broadcast address: %s"
constexpr int ISC_MSGSET_NETADDR = 12;
constexpr int ISC_MSG_UNKNOWNADDR = 1001; // "<unknown address, family %u>"

// The library's catalogue; null until isc_lib_initmsgcat runs.
extern isc_msgcat_t* isc_msgcat;

// Opens "libisc.cat" into isc_msgcat on the first call only.
void isc_lib_initmsgcat();

// *catp must be null; on allocation failure it stays null.
void isc_msgcat_open(const char* name, isc_msgcat_t** catp);
// *catp must be valid or null; it becomes null.
void isc_msgcat_close(isc_msgcat_t** catp);
// Always the default text.
const char* isc_msgcat_get(isc_msgcat_t* msgcat, int set, int message, const char* default_text);
