// Stands in for the control and private message servers and the event
// reports until they exist: nothing is served or reported.
#include "ntp_peer.h"
#include "placeholders.h"

void init_control() {}
void init_request() {}
void report_event(int /*err*/, peer* /*p*/, const char* /*str*/) {}
void set_sys_var(const char* /*data*/, unsigned long /*size*/, unsigned short /*def*/) {}
int mprintf_event(int /*evcode*/, peer* /*p*/, const char* /*fmt*/, ...) {
    return 0;
}

// Without the servers a management request gets no reply.
void process_control(recvbuf* /*rbufp*/, int /*restrict_mask*/) {}
void process_private(recvbuf* /*rbufp*/, int /*mod_okay*/) {}

// Settings of the servers that the configuration makes; weak so that the
// servers' own take over.
[[gnu::weak]] uint32_t ctl_auth_keyid;
[[gnu::weak]] uint32_t info_auth_keyid;
[[gnu::weak]] char* saveconfigdir;
[[gnu::weak]] int ctlsettrap(sockaddr_u* /*raddr*/, interface* /*linter*/, int /*traptype*/,
                             int /*version*/) {
    return 0;
}
[[gnu::weak]] void ctl_clr_stats() {}
[[gnu::weak]] void reset_auth_stats() {}

// The association's status word as the control server reports it: the
// selection status with the configured, keyed, authentic, reachable and
// cast bits in the high octet, the event counter and last event below.
[[gnu::weak]] uint16_t ctlpeerstatus(peer* p) {
    unsigned status = static_cast<unsigned>(p->candidate & 0x7) << 8;
    if (p->assoc_flags & FLAG_CONFIG) status |= 0x8000;
    if (p->keyid != 0) status |= 0x4000;
    if (p->assoc_flags & FLAG_AUTHENTIC) status |= 0x2000;
    if (p->reach != 0) status |= 0x1000;
    if (p->cast_flags & (MDF_MCAST | MDF_BCAST | MDF_POOL | MDF_ACAST)) status |= 0x0800;
    status |= static_cast<unsigned>(p->num_events & 0xf) << 4;
    status |= p->last_event & 0xfU;
    return static_cast<uint16_t>(status);
}
