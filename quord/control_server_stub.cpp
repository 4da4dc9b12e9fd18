// Stands in for the control server until it exists: nothing is served,
// reported or trapped; the status word is built as the server would.
#include "control_server.h"

#include "ntp_peer.h"
#include "quor/control_message.h"

uint32_t ctl_auth_keyid;
char* saveconfigdir;

void init_control() {}

// Without the server a control request gets no reply.
void process_control(recvbuf* /*rbufp*/, int /*restrict_mask*/) {}

void report_event(int /*err*/, peer* /*p*/, const char* /*str*/) {}
int mprintf_event(int /*evcode*/, peer* /*p*/, const char* /*fmt*/, ...) {
    return 0;
}

void set_sys_var(const char* /*data*/, unsigned long /*size*/, unsigned short /*def*/) {}
int ctlsettrap(sockaddr_u* /*raddr*/, interface* /*linter*/, int /*traptype*/, int /*version*/) {
    return 0;
}
void ctl_clr_stats() {}

uint16_t ctlpeerstatus(peer* p) {
    unsigned statval = p->candidate & CTL_PST_SEL_MASK;
    if (p->assoc_flags & FLAG_CONFIG) statval |= CTL_PST_CONFIG;
    if (p->keyid != 0) statval |= CTL_PST_AUTHENABLE;
    if (p->assoc_flags & FLAG_AUTHENTIC) statval |= CTL_PST_AUTHENTIC;
    if (p->reach != 0) statval |= CTL_PST_REACH;
    if (p->cast_flags & (MDF_MCAST | MDF_BCAST | MDF_POOL | MDF_ACAST)) statval |= CTL_PST_BCAST;
    return CTL_PEER_STATUS(statval, p->num_events, p->last_event);
}
