// The control server (mode 6) as the rest of the daemon calls it: control
// requests, the events it reports and logs, the traps it sends, the system
// variables it serves and the status words it builds. Until the server is
// built, control_server_stub.cpp stands in.
#pragma once

#include <cstdint>

#include "quor/sockaddr.h"

struct peer;
struct recvbuf;
struct interface;

void init_control();
void process_control(recvbuf* rbufp, int restrict_mask);

// Events: logged, counted in the status words and sent to the traps.
void report_event(int err, peer* p, const char* str);
int mprintf_event(int evcode, peer* p, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

inline constexpr int TRAPPORT = 18447; // where traps go unless a port is given

// Flags of a system variable.
inline constexpr unsigned short CTL_VAR_READ = 0x01;
inline constexpr unsigned short CTL_VAR_WRITE = 0x02;
inline constexpr unsigned short CTL_VAR_DEFAULT = 0x20; // in the default list

// Settings the configuration makes.
extern uint32_t ctl_auth_keyid; // the control key
extern char* saveconfigdir;     // where saveconfig writes, ending in "/"; none refuses
void set_sys_var(const char* data, unsigned long size, unsigned short def);
int ctlsettrap(sockaddr_u* raddr, interface* linter, int traptype, int version);
void ctl_clr_stats();

// The association's status word.
uint16_t ctlpeerstatus(peer* p);
