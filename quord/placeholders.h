// Entry points of daemon subsystems that the start-up and the I/O code
// call. Each group is defined for now by a *_placeholders.cpp file doing
// the least that keeps its callers correct; the subsystem's own header
// takes the declarations over when it is built.
#pragma once

#include <cstdint>

#include "ntp_loopfilter.h"
#include "ntp_proto_settings.h"
#include "quor/fixed_point.h"
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct interface;

// Configuration (config_placeholders.cpp).
extern const char *config_file;
void getconfig(int argc, char **argv);
void ntp_rlimit(int rl_what, long long rl_value, int rl_scale, const char *rl_sstr);

// Control and private messages, events (control_placeholders.cpp).
void init_control();
void init_request();
void report_event(int err, peer *p, const char *str);
int mprintf_event(int evcode, peer *p, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_sys_var(const char *data, unsigned long size, unsigned short def);

// Timer (timer_placeholders.cpp).
extern volatile int alarm_flag;
void init_timer();
void timer();
void timer_interfacetimeout(unsigned long timeout);
void intres_timeout_req(unsigned int seconds);
void reinit_timer();

// Selection and clock update: the system variables (selection_placeholders.cpp).
extern peer *sys_peer;
extern uint8_t sys_leap;
extern uint8_t sys_stratum;
extern uint32_t sys_refid; // wire order
extern double sys_rootdelay;
extern double sys_rootdisp;
extern lfp sys_reftime;
extern double sys_jitter;
extern int sys_survivors;
extern uint8_t sys_poll;
extern unsigned long orphwait;

// Transmission and poll control (transmit_placeholders.cpp).
void poll_update(peer *p, uint8_t mpoll);

// Associations, reception, restrictions, MRU list (serving_placeholders.cpp).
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
void init_restrict();
void hack_restrict(int op, sockaddr_u *resaddr, sockaddr_u *resmask, unsigned short mflags,
                   unsigned short rflags, unsigned long expire);
void init_mon();
void mon_start(int mode);
void mon_stop(int mode);
extern uint8_t ntp_minpoll;
void mon_clearinterface(interface *interface);

// Statistics files (statistics_placeholders.cpp).
void init_util();
void stats_config(int item, const char *invalue);
void getauthkeys(const char *keyfile);
void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll);

// Reference clocks (refclock_placeholders.cpp).
void init_refclock();
