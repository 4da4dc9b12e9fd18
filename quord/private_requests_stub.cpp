// Stands in for the private request server until it exists: no request
// is answered.
#include "private_requests.h"

uint32_t info_auth_keyid;

void init_request() {}
void process_private(recvbuf* /*rbufp*/, int /*mod_okay*/) {}
void reset_auth_stats() {}
