// Result codes of the base library and their texts.
#pragma once

#include <cstdint>

struct isc_msgcat_t;

typedef unsigned int isc_result_t;

// The codes belong to the library's interface: callers compare them with
// ISC_R_SUCCESS and the texts below are looked up by number.
inline constexpr isc_result_t ISC_R_SUCCESS = 0;
inline constexpr isc_result_t ISC_R_NOMEMORY = 1;
inline constexpr isc_result_t ISC_R_TIMEDOUT = 2;
inline constexpr isc_result_t ISC_R_NOTHREADS = 3;
inline constexpr isc_result_t ISC_R_ADDRNOTAVAIL = 4;
inline constexpr isc_result_t ISC_R_ADDRINUSE = 5;
inline constexpr isc_result_t ISC_R_NOPERM = 6;
inline constexpr isc_result_t ISC_R_NOCONN = 7;
inline constexpr isc_result_t ISC_R_NETUNREACH = 8;
inline constexpr isc_result_t ISC_R_HOSTUNREACH = 9;
inline constexpr isc_result_t ISC_R_NETDOWN = 10;
inline constexpr isc_result_t ISC_R_HOSTDOWN = 11;
inline constexpr isc_result_t ISC_R_CONNREFUSED = 12;
inline constexpr isc_result_t ISC_R_NORESOURCES = 13;
inline constexpr isc_result_t ISC_R_EOF = 14;
inline constexpr isc_result_t ISC_R_BOUND = 15;
inline constexpr isc_result_t ISC_R_RELOAD = 16;
inline constexpr isc_result_t ISC_R_LOCKBUSY = 17;
inline constexpr isc_result_t ISC_R_EXISTS = 18;
inline constexpr isc_result_t ISC_R_NOSPACE = 19;
inline constexpr isc_result_t ISC_R_CANCELED = 20;
inline constexpr isc_result_t ISC_R_NOTBOUND = 21;
inline constexpr isc_result_t ISC_R_SHUTTINGDOWN = 22;
inline constexpr isc_result_t ISC_R_NOTFOUND = 23;
inline constexpr isc_result_t ISC_R_UNEXPECTEDEND = 24;
inline constexpr isc_result_t ISC_R_FAILURE = 25;
inline constexpr isc_result_t ISC_R_IOERROR = 26;
inline constexpr isc_result_t ISC_R_NOTIMPLEMENTED = 27;
inline constexpr isc_result_t ISC_R_UNBALANCED = 28;
inline constexpr isc_result_t ISC_R_NOMORE = 29;
inline constexpr isc_result_t ISC_R_INVALIDFILE = 30;
inline constexpr isc_result_t ISC_R_BADBASE64 = 31;
inline constexpr isc_result_t ISC_R_UNEXPECTEDTOKEN = 32;
inline constexpr isc_result_t ISC_R_QUOTA = 33;
inline constexpr isc_result_t ISC_R_UNEXPECTED = 34;
inline constexpr isc_result_t ISC_R_ALREADYRUNNING = 35;
inline constexpr isc_result_t ISC_R_IGNORE = 36;
inline constexpr isc_result_t ISC_R_MASKNONCONTIG = 37;
inline constexpr isc_result_t ISC_R_FILENOTFOUND = 38;
inline constexpr isc_result_t ISC_R_FILEEXISTS = 39;
inline constexpr isc_result_t ISC_R_NOTCONNECTED = 40;
inline constexpr isc_result_t ISC_R_RANGE = 41;
inline constexpr isc_result_t ISC_R_NOENTROPY = 42;
inline constexpr isc_result_t ISC_R_MULTICAST = 43;
inline constexpr isc_result_t ISC_R_NOTFILE = 44;
inline constexpr isc_result_t ISC_R_NOTDIRECTORY = 45;
inline constexpr isc_result_t ISC_R_QUEUEFULL = 46;
inline constexpr isc_result_t ISC_R_FAMILYMISMATCH = 47;
inline constexpr isc_result_t ISC_R_FAMILYNOSUPPORT = 48;
inline constexpr isc_result_t ISC_R_BADHEX = 49;
inline constexpr isc_result_t ISC_R_TOOMANYOPENFILES = 50;
inline constexpr isc_result_t ISC_R_NOTBLOCKING = 51;
inline constexpr isc_result_t ISC_R_UNBALANCEDQUOTES = 52;
inline constexpr isc_result_t ISC_R_INPROGRESS = 53;
inline constexpr isc_result_t ISC_R_CONNECTIONRESET = 54;
inline constexpr isc_result_t ISC_R_SOFTQUOTA = 55;
inline constexpr isc_result_t ISC_R_BADNUMBER = 56;
inline constexpr isc_result_t ISC_R_DISABLED = 57;
inline constexpr isc_result_t ISC_R_MAXSIZE = 58;
inline constexpr isc_result_t ISC_R_BADADDRESSFORM = 59;
inline constexpr isc_result_t ISC_R_BADBASE32 = 60;
inline constexpr isc_result_t ISC_R_UNSET = 61;
inline constexpr unsigned int ISC_R_NRESULTS = 62;

// Further tables start at a multiple of this and hold at most this many codes.
inline constexpr unsigned int ISC_RESULTCLASS_SIZE = 65536;

// The text of a code; "(result code text not available)" for an unknown one.
const char* isc_result_totext(isc_result_t result);

// Adds a table of texts for codes base .. base + nresults - 1.
// Returns ISC_R_SUCCESS or ISC_R_NOMEMORY.
isc_result_t isc_result_register(unsigned int base, unsigned int nresults, const char** text,
                                 struct isc_msgcat_t* msgcat, int set);
