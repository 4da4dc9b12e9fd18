// Network-address values of the base library: constructors, tests, prefix
// comparison and text conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include <isc/result.h>

#include <netinet/in.h>

union sockaddr_u;
struct isc_buffer;

struct isc_netaddr {
    uint32_t family; // AF_INET or AF_INET6
    union {
        struct in_addr in;   // IPv4 in the first 4 octets, network order
        struct in6_addr in6; // all 16 octets
    } type;
    uint32_t zone; // IPv6 scope number; 0 for none, always 0 for IPv4
};
using isc_netaddr_t = isc_netaddr;

// Constructors.
void isc_netaddr_fromsockaddr(isc_netaddr_t* t, const sockaddr_u* s);
void isc_netaddr_fromin(isc_netaddr_t* na, const struct in_addr* ina);
void isc_netaddr_fromin6(isc_netaddr_t* na, const struct in6_addr* ina6);
isc_result_t isc_netaddr_frompath(isc_netaddr_t* na, const char* path);
void isc_netaddr_any(isc_netaddr_t* netaddr);
void isc_netaddr_any6(isc_netaddr_t* netaddr);
void isc_netaddr_fromv4mapped(isc_netaddr_t* t, const isc_netaddr_t* s);

// Zone (IPv6 scope).
void isc_netaddr_setzone(isc_netaddr_t* netaddr, uint32_t zone);
uint32_t isc_netaddr_getzone(const isc_netaddr_t* netaddr);

// Comparisons.
bool isc_netaddr_equal(const isc_netaddr_t* a, const isc_netaddr_t* b);
bool isc_netaddr_eqprefix(const isc_netaddr_t* a, const isc_netaddr_t* b, unsigned int prefixlen);
isc_result_t isc_netaddr_masktoprefixlen(const isc_netaddr_t* s, unsigned int* lenp);
isc_result_t isc_netaddr_prefixok(const isc_netaddr_t* na, unsigned int prefixlen);

// Address classes.
bool isc_netaddr_ismulticast(const isc_netaddr_t* na);
bool isc_netaddr_isexperimental(const isc_netaddr_t* na);
bool isc_netaddr_islinklocal(const isc_netaddr_t* na);
bool isc_netaddr_issitelocal(const isc_netaddr_t* na);

// Text: appended to a base-library buffer, or written NUL-terminated into
// an array of `size` characters.
isc_result_t isc_netaddr_totext(const isc_netaddr_t* netaddr, isc_buffer* target);
void isc_netaddr_format(const isc_netaddr_t* na, char* array, unsigned int size);
