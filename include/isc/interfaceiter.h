// Walks every address configured on the host's network interfaces: the
// IPv6 addresses first, then the IPv4 addresses, each in the system's order.
#pragma once

#include <isc/mem.h>
#include <isc/netaddr.h>
#include <isc/result.h>

#include <cstdint>

// Flags of an isc_interface.
inline constexpr unsigned int INTERFACE_F_UP = 0x00000001U;
inline constexpr unsigned int INTERFACE_F_POINTTOPOINT = 0x00000002U;
inline constexpr unsigned int INTERFACE_F_LOOPBACK = 0x00000004U;
inline constexpr unsigned int INTERFACE_F_BROADCAST = 0x00000008U;
inline constexpr unsigned int INTERFACE_F_MULTICAST = 0x00000010U;
inline constexpr unsigned int INTERFACE_F_PRIVACY = 0x00000020U; // never set here

struct isc_interface {
    char name[32];         // NUL-padded
    unsigned int family;   // AF_INET or AF_INET6
    isc_netaddr_t address; // IPv6: with its zone
    isc_netaddr_t netmask;
    isc_netaddr_t broadcast;   // all zero unless INTERFACE_F_BROADCAST
    isc_netaddr_t destination; // all zero unless INTERFACE_F_POINTTOPOINT
    unsigned int flags;
    unsigned int ifindex; // 0 for IPv4 addresses
};
typedef struct isc_interface isc_interface_t;

struct isc_interfaceiter;
typedef struct isc_interfaceiter isc_interfaceiter_t;

inline constexpr uint32_t IFITER_MAGIC = 0x49464954U; // "IFIT"

// ISC_R_SUCCESS, ISC_R_NOMEMORY, or ISC_R_UNEXPECTED when the list cannot be
// read; nothing stays allocated after a failure.
isc_result_t isc_interfaceiter_create(isc_mem_t* mctx, isc_interfaceiter_t** iterp);
// ISC_R_SUCCESS on the first usable address, ISC_R_NOMORE when there is none.
isc_result_t isc_interfaceiter_first(isc_interfaceiter_t* iter);
isc_result_t isc_interfaceiter_current(isc_interfaceiter_t* iter, isc_interface_t* ifdata);
isc_result_t isc_interfaceiter_next(isc_interfaceiter_t* iter);
void isc_interfaceiter_destroy(isc_interfaceiter_t** iterp);

// ioctl, repeated while it is interrupted (at most 3 calls in all).
int isc_ioctl(int fildes, int req, char* arg);
