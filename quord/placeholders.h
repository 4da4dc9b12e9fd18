// Entry points of daemon subsystems that the start-up and the I/O code
// call. Each group is defined for now by a *_placeholders.cpp file doing
// the least that keeps its callers correct; the subsystem's own header
// takes the declarations over when it is built.
#pragma once

#include <cstdint>

#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto_settings.h"
#include "ntp_restrict.h"
#include "ntp_timer.h" // the one-second timer and its leap-second state
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct interface;

// Control and private messages, events (control_placeholders.cpp).
void init_control();
void init_request();
void report_event(int err, peer *p, const char *str);
int mprintf_event(int evcode, peer *p, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_sys_var(const char *data, unsigned long size, unsigned short def);
uint16_t ctlpeerstatus(peer *p);

// Transmission and poll control (transmit_placeholders.cpp).
void poll_update(peer *p, uint8_t mpoll);

// Selection and clock update: the system variables (selection_placeholders.cpp).
extern uint8_t sys_leap;
extern uint8_t sys_stratum;
extern uint32_t sys_refid; // wire order
extern double sys_rootdelay;
extern double sys_rootdisp;

// Associations, reception (serving_placeholders.cpp); the restrictions and
// the MRU list have their own headers.
void init_peer();
void set_peerdstadr(peer *p, interface *dstadr);
void refresh_all_peerinterfaces();
void receive(recvbuf *rbufp);
extern unsigned long placeholder_received; // packets the placeholder receive dropped
extern unsigned long sys_received;
extern unsigned long sys_newversion;
extern unsigned long sys_oldversion;
extern unsigned long sys_badlength;
extern unsigned long sys_restricted;
extern unsigned long sys_limitrejected;
extern unsigned long sys_declined;
extern unsigned long sys_badauth;
extern unsigned long sys_kodsent;
extern unsigned long sys_processed;

// Statistics files: see ntp_util.h.

// Reference clocks (refclock_placeholders.cpp): see refclock_io.h.
void init_refclock();

// Mode-6 and mode-7 requests (control_placeholders.cpp).
void process_control(recvbuf *rbufp, int restrict_mask);
void process_private(recvbuf *rbufp, int mod_okay);
extern uint32_t ctl_auth_keyid;
extern uint32_t info_auth_keyid;
extern char *saveconfigdir;
int ctlsettrap(sockaddr_u *raddr, interface *linter, int traptype, int version);
void ctl_clr_stats();
void reset_auth_stats();

// Associations and their protocol state (association_placeholders.cpp).
using associd_t = uint16_t;
peer *peer_config(const sockaddr_u *srcadr, const char *hostname, interface *dstadr, uint8_t hmode,
                  uint8_t version, uint8_t minpoll, uint8_t maxpoll, uint32_t flags, uint32_t ttl,
                  uint32_t key, const char *group);
void unpeer(peer *p);
peer *findexistingpeer(const sockaddr_u *addr, const char *hostname, peer *start, int mode,
                       uint8_t cast_flags);
peer *findpeerbyassoc(associd_t assoc);
void peer_clear(peer *p, const char *ident);
void peer_all_reset();
void peer_clr_stats();
extern int sys_automax; // Autokey key-list lifetime, log2 seconds (ntp_config.cpp)


// Autokey (autokey_placeholders.cpp).
struct pkt;
struct exten;
struct autokey_value;
struct cert_info;
extern uint32_t crypto_flags;
extern int crypto_nid;
extern char *sys_groupname;
extern cert_info *cinfo;
uint32_t session_key(const sockaddr_u *srcadr, const sockaddr_u *dstadr, uint32_t keyno,
                     uint32_t private_value, unsigned long lifetime);
int crypto_recv(peer *p, recvbuf *rbufp);
int crypto_xmit(peer *p, pkt *xpkt, recvbuf *rbufp, int start, exten *ep, uint32_t cookie);
exten *crypto_args(peer *p, uint32_t opcode, unsigned short associd, const char *str);
uint32_t crypto_ident(peer *p);
void make_keylist(peer *p, interface *dstadr);
void crypto_update();
void value_free(autokey_value *vp);
void crypto_config(int item, const char *cp);
void crypto_setup();
