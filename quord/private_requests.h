// The private request server (mode 7) as the rest of the daemon calls it:
// the request entry point, the request key the configuration sets, the
// reset of the authentication counters it reports, and the hook replies
// leave through.
#pragma once

#include <cstdint>
#include <span>

#include "quor/sockaddr.h"

struct recvbuf;
struct interface;

void init_request();
// One received mode-7 request; mod_okay: the sender may change settings.
// Every answer leaves through priv_sendpkt.
void process_private(recvbuf* rbufp, int mod_okay);
// Does the request carry a MAC that verifies under a trusted key?
bool priv_request_signed(std::span<const uint8_t> pkt);

// Settings the configuration makes.
extern uint32_t& info_auth_keyid; // the request key; 0 accepts no authenticated request
// Zeroes the key lookup and MAC counters and starts their period anew.
void reset_auth_stats();

// How replies leave (sendpkt; tests catch them here).
using priv_sender = void (*)(const sockaddr_u* dest, interface* ep, int ttl, const void* pkt,
                             int len);
extern priv_sender priv_sendpkt;
