// Once-only probes of the host's IPv4 and IPv6 support.
//
// Each probe works its result out on first use and then returns it
// unchanged; 0 means the protocol can be used, anything else that it cannot.
#pragma once

#include <cstdint>

#include <isc/result.h>

isc_result_t isc_net_probeipv4();
isc_result_t isc_net_probeipv6();
isc_result_t isc_net_probeunix();
isc_result_t isc_net_probe_ipv6only();
isc_result_t isc_net_probe_ipv6pktinfo();

// Turn a working protocol's result into "disabled" and back; other results
// stay as they are.
void isc_net_disableipv4();
void isc_net_disableipv6();
void isc_net_enableipv4();
void isc_net_enableipv6();

isc_result_t isc_net_getudpportrange(int af, uint16_t* low, uint16_t* high);
