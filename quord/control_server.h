// The control (mode-6) server as the rest of the daemon calls it: the
// request entry point and its counters, the status words, event reporting
// and trap receivers, and the lists of mode-6 variables that other
// subsystems fill (extra system variables, a reference clock's own).
#pragma once

#include <cstdint>
#include <span>

#include "quor/control_message.h"
#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct interface;
struct clock_stat;

// ---- variables ----

// One row of a variable table or run-time list. In the fixed tables code
// is the row's index and text the name; in a run-time list code is the
// row's position and text the whole "name=value" (owned by the list).
struct ctl_var {
    uint16_t code;
    uint16_t flags;
    const char* text;
};

inline constexpr unsigned short CTL_VAR_READ = 0x01;
inline constexpr unsigned short CTL_VAR_WRITE = 0x02;
inline constexpr unsigned short CTL_VAR_RW = CTL_VAR_READ | CTL_VAR_WRITE;
inline constexpr unsigned short CTL_VAR_DEFAULT = 0x20; // in the default list
inline constexpr unsigned short CTL_VAR_PADDING = 0x40; // row ignored
inline constexpr unsigned short CTL_VAR_EOV = 0x80;     // end of the table or list

// Extra system variables: "daemon_version", "settimeofday", "savedconfig",
// the command line's var and dvar, the configuration's setvar.
extern ctl_var* ext_sys_var;

// Rows before the end row; 0 for a null list.
int count_var(const ctl_var* k);
// Appends a row with flags and a new text buffer of size octets (returned
// for the caller to fill); the list stays closed by an end row.
char* add_var(ctl_var** kv, unsigned long size, uint16_t def);
// Replaces the text (and flags) of the row naming the same variable ("name"
// up to and including its "=", or the whole text without one), takes the
// first row without text, or appends a row. size counts the final NUL.
void set_var(ctl_var** kv, const char* data, unsigned long size, uint16_t def);
void set_sys_var(const char* data, unsigned long size, uint16_t def);
// The value behind "name=" of an extra system variable, "" for a bare
// "name", null when there is none.
const char* get_ext_sys_var(const char* tag);
void free_varlist(ctl_var* kv);

// ---- the server ----

// Settings made by the configuration and the private-mode server.
extern uint32_t ctl_auth_keyid; // the control key; 0 admits nobody
extern char* saveconfigdir;     // ends in "/", or none

// Counters, reset by ctl_clr_stats.
extern uint32_t ctltimereset;
extern uint32_t numctlreq;
extern uint32_t numctlbadpkts;
extern uint32_t numctlresponses;
extern uint32_t numctlfrags;
extern uint32_t numctlerrors;
extern uint32_t numctltooshort;
extern uint32_t numctlinputresp;
extern uint32_t numctlinputfrag;
extern uint32_t numctlinputerr;
extern uint32_t numctlbadoffset;
extern uint32_t numctlbadversion;
extern uint32_t numctldatatooshort;
extern uint32_t numctlbadop;
extern uint32_t numasyncmsgs;

void init_control();
void ctl_clr_stats();
// One mode-6 request; every answer leaves through ctl_sendpkt.
void process_control(recvbuf* rbufp, int restrict_mask);
// Does the request carry a MAC that verifies under a trusted key?
bool ctl_request_signed(std::span<const uint8_t> datagram);

// How replies and trap messages leave (sendpkt; tests catch them here).
using ctl_sender = void (*)(const sockaddr_u* dest, interface* ep, int ttl, const void* pkt,
                            int len);
extern ctl_sender ctl_sendpkt;

// The status words.
uint16_t ctlsysstatus();
uint16_t ctlpeerstatus(peer* p);
uint16_t ctlclkstatus(const clock_stat* cs);

// System event counter and last system event (the system status word).
extern uint8_t ctl_sys_num_events;
extern uint8_t ctl_sys_last_event;

// ---- events and trap receivers ----

// An event: with an association it is the association's, else the
// system's. Logged when the log mask asks, written to protostats and sent
// to every trap receiver.
void report_event(int err, peer* p, const char* str);
int mprintf_event(int evcode, peer* p, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

struct ctl_trap {
    sockaddr_u tr_addr;      // receiver's address and port
    interface* tr_localaddr; // endpoint the messages leave from
    uint32_t tr_settime;     // last set or refreshed
    uint32_t tr_origtime;    // slot taken
    uint32_t tr_resets;      // refreshes since
    uint16_t tr_sequence;    // of the next message
    uint8_t tr_flags;        // TRAP_*
    uint8_t tr_version;      // NTP version of the messages
};

inline constexpr int TRAPPORT = 18447; // where configured traps go unless a port is given

inline constexpr int CTL_MAXTRAPS = 3;
inline constexpr uint32_t CTL_TRAPTIME = 3600; // a receiver not heard again for this long may go

inline constexpr uint8_t TRAP_INUSE = 0x01;
inline constexpr uint8_t TRAP_NONPRIO = 0x02;
inline constexpr uint8_t TRAP_CONFIGURED = 0x04;

inline constexpr int TRAP_TYPE_CONFIG = 0;
inline constexpr int TRAP_TYPE_PRIO = 1;
inline constexpr int TRAP_TYPE_NONPRIO = 2;

extern ctl_trap ctl_traps[CTL_MAXTRAPS];
extern int num_ctl_traps;

// 1 when set or refreshed, 0 when no slot could be had.
int ctlsettrap(const sockaddr_u* raddr, interface* linter, int traptype, int version);
// 1 when cleared, 0 when there is none or it is configured and traptype is not 0.
int ctlclrtrap(const sockaddr_u* raddr, interface* linter, int traptype);
ctl_trap* ctlfindtrap(const sockaddr_u* raddr, const interface* linter);
