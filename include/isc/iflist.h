// The host's list of interface addresses, as the interface iterator reads it.
// The system's list comes from getifaddrs and if_nametoindex; tests install
// a list of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

inline constexpr size_t ISC_IF_NAMELEN = 32;

// One address of one interface. Unused socket addresses have family 0.
struct isc_ifentry {
    char name[ISC_IF_NAMELEN]; // NUL-terminated
    struct sockaddr_storage address;
    struct sockaddr_storage netmask; // IPv4 entries
    unsigned int prefixlen;          // IPv6 entries: the prefix length
    struct sockaddr_storage broadcast;
    struct sockaddr_storage destination; // far end of a point-to-point link
    uint64_t flags;                      // the system's IFF_* bits
};

struct isc_iflist_ops {
    // Every address of every interface in the system's order, in a new
    // array from emalloc (freed with free); returns 0 or an errno value.
    int (*read)(isc_ifentry** entries, size_t* count);
    // The system's index of an interface; 0 when there is none.
    unsigned int (*nametoindex)(const char* name);
};

// The system's list.
extern const isc_iflist_ops isc_iflist_system;

// Installs the list the iterator reads; null puts back the system's.
void isc_iflist_set(const isc_iflist_ops* ops);
const isc_iflist_ops* isc_iflist_get();
