// Stands in for the control and private message servers and the event
// reports until they exist: nothing is served or reported.
#include "placeholders.h"

void init_control() {}
void init_request() {}
void report_event(int /*err*/, peer * /*p*/, const char * /*str*/) {}
void set_sys_var(const char * /*data*/, unsigned long /*size*/, unsigned short /*def*/) {}
int mprintf_event(int /*evcode*/, peer * /*p*/, const char * /*fmt*/, ...)
{
    return 0;
}

// Without the servers a management request gets no reply.
void process_control(recvbuf * /*rbufp*/, int /*restrict_mask*/) {}
void process_private(recvbuf * /*rbufp*/, int /*mod_okay*/) {}

// Settings of the servers that the configuration makes; weak so that the
// servers' own take over.
[[gnu::weak]] uint32_t ctl_auth_keyid;
[[gnu::weak]] uint32_t info_auth_keyid;
[[gnu::weak]] char *saveconfigdir;
[[gnu::weak]] int ctlsettrap(sockaddr_u * /*raddr*/, interface * /*linter*/, int /*traptype*/,
                             int /*version*/)
{
    return 0;
}
[[gnu::weak]] void ctl_clr_stats() {}
[[gnu::weak]] void reset_auth_stats() {}

// The peer status word belongs to the control server; until it exists the
// statistics lines show none.
uint16_t ctlpeerstatus(peer * /*p*/)
{
    return 0;
}
