// The daemon's start-up state, shared with the other daemon units.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "isc/assertions.h"

extern int saved_argc;
extern char** saved_argv;

// The start-up state, with the values it has when the program starts.
struct startup_state {
    volatile int initializing = 0;
    int nofork = 0;
    int waitsync_fd_to_close = -1;
    int priority_done = 2;
    int config_priority_override = 0;
    int config_priority = 0;
    int listen_to_virtual_ips = 1;
    int do_memlock = 1;
    int unexpected_error_cnt = 0;
    int allow_panic = 0;
    int mode_quorset = 0;
    int cmdline_server_count = 0;
    char** cmdline_servers = nullptr;
    int was_alarmed = 0;
};
extern startup_state quord_startup;

inline volatile int& initializing = quord_startup.initializing;
inline int& nofork = quord_startup.nofork;
inline int& waitsync_fd_to_close = quord_startup.waitsync_fd_to_close;
inline int& priority_done = quord_startup.priority_done;
inline int& config_priority_override = quord_startup.config_priority_override;
inline int& config_priority = quord_startup.config_priority;
inline int& listen_to_virtual_ips = quord_startup.listen_to_virtual_ips;
inline int& do_memlock = quord_startup.do_memlock;
inline int& unexpected_error_cnt = quord_startup.unexpected_error_cnt;
inline int& allow_panic = quord_startup.allow_panic;
inline int& mode_quorset = quord_startup.mode_quorset;
inline int& cmdline_server_count = quord_startup.cmdline_server_count;
inline char**& cmdline_servers = quord_startup.cmdline_servers;
inline int& was_alarmed = quord_startup.was_alarmed;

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
// Forget every recorded signal.
void reset_signal_record();
// Back to the initial start-up state and no recorded signal (tests).
void init_quord_state();
