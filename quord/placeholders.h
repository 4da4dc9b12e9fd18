// Entry points of daemon subsystems that the start-up and the I/O code
// call. Each group is defined for now by a *_placeholders.cpp file doing
// the least that keeps its callers correct; the subsystem's own header
// takes the declarations over when it is built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto.h" // associations, packets, reception and its counters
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
void report_event(int err, peer* p, const char* str);
int mprintf_event(int evcode, peer* p, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_sys_var(const char* data, unsigned long size, unsigned short def);
uint16_t ctlpeerstatus(peer* p);

// Transmission and poll control: see ntp_proto.h and ntp_proto_xmit.h.

// Selection and clock update: the system variables (ntp_proto_select.cpp).
extern uint8_t sys_leap;
extern uint8_t sys_stratum;
extern uint32_t sys_refid; // wire order
extern double sys_rootdelay;
extern double sys_rootdisp;

// Statistics files: see ntp_util.h.

// Reference clocks (refclock_placeholders.cpp): see refclock_io.h.
void init_refclock();

// Mode-6 and mode-7 requests (control_placeholders.cpp).
void process_control(recvbuf* rbufp, int restrict_mask);
void process_private(recvbuf* rbufp, int mod_okay);
extern uint32_t ctl_auth_keyid;
extern uint32_t info_auth_keyid;
extern char* saveconfigdir;
int ctlsettrap(sockaddr_u* raddr, interface* linter, int traptype, int version);
void ctl_clr_stats();
void reset_auth_stats();

// Associations: see ntp_peer.h; restarting one: see ntp_proto.h.
extern int sys_automax; // Autokey key-list lifetime, log2 seconds (ntp_config.cpp)

// Autokey (autokey_placeholders.cpp).
struct autokey_value;
struct cert_info;
extern uint32_t crypto_flags;
extern int crypto_nid;
extern char* sys_groupname;
extern uint32_t sys_private; // server private value
extern cert_info* cinfo;
uint32_t session_key(const sockaddr_u* srcadr, const sockaddr_u* dstadr, uint32_t keyno,
                     uint32_t private_value, unsigned long lifetime);
int crypto_recv(peer* p, recvbuf* rbufp);
int crypto_xmit(peer* p, std::span<uint8_t> xpkt, recvbuf* rbufp, int start,
                std::span<const uint8_t> ep, uint32_t cookie);
std::vector<uint8_t> crypto_args(peer* p, uint32_t opcode, unsigned short associd, const char* str);
uint32_t crypto_ident(peer* p);
void make_keylist(peer* p, interface* dstadr);
void crypto_update();
void value_free(autokey_value* vp);
void crypto_config(int item, const char* cp);
void crypto_setup();
