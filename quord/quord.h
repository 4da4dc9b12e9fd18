// The daemon's start-up state, shared with the other daemon units.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "isc/assertions.h"

extern int saved_argc;
extern char** saved_argv;
extern volatile int initializing;
extern int nofork;
extern int waitsync_fd_to_close;
extern int priority_done;
extern int config_priority_override;
extern int config_priority;
extern int listen_to_virtual_ips;
extern int do_memlock;
extern int unexpected_error_cnt;
extern int allow_panic;
extern int mode_quorset;
extern int cmdline_server_count;
extern char** cmdline_servers;
extern int was_alarmed;

int quordmain(int argc, char** argv);
void parse_cmdline_opts(int* pargc, char*** pargv);
void getCmdOpts(int argc, char** argv);
void set_process_priority();
// The base library's reporters while the daemon runs: failures are
// logged, then the daemon aborts; unexpected errors are logged (at most
// 100 of them) and the caller goes on.
void assertion_failed(const char* file, int line, isc_assertiontype_t type, const char* cond);
void library_fatal_error(const char* file, int line, const char* format, va_list args);
void library_unexpected_error(const char* file, int line, const char* format, va_list args);
// True when the daemon only writes its parsed configuration and exits.
bool saveconfigquit_given();
int wait_child_sync_if(int pipe_read_fd, unsigned long wait_sync);

// Termination and debug-level signals only record what arrived; the main
// loop acts on it.
void finish(int sig);
void moredebug(int sig);
void lessdebug(int sig);
// Act on recorded signals: adjust the debug level, or log and exit. Also
// the checkpoint of start-up, which calls it between its steps.
void process_pending_signals();
// The termination handlers and the start-up watchdog: from the first
// instruction on, a termination signal ends the daemon within a second.
// Called first thing, and again in the forked daemon (timers do not
// survive a fork).
void install_termination_handlers();
// Back to the initial start-up state (tests).
void init_quord_state();
