// Stands in for the private (mode-7) message server until it exists:
// nothing is served.
#include "placeholders.h"

void init_request() {}

// Without the server a private request gets no reply.
void process_private(recvbuf* /*rbufp*/, int /*mod_okay*/) {}

uint32_t info_auth_keyid;
void reset_auth_stats() {}
