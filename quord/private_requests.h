// The private request server (mode 7) as the rest of the daemon calls it.
// Until the server is built, private_requests_stub.cpp stands in.
#pragma once

#include <cstdint>

struct recvbuf;

void init_request();
// mod_okay: the sender may change settings.
void process_private(recvbuf* rbufp, int mod_okay);

// Settings the configuration makes.
extern uint32_t info_auth_keyid; // the request key; 0 accepts no authenticated request
void reset_auth_stats();
