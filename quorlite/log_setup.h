// Where the client's messages go: the terminal always (errors and worse on
// standard error, the rest on standard output), and the system log or,
// after open_logfile, a log file.
#pragma once

// Terminal echo without time stamp or process id, system log under the
// invocation's base name.
void quorlite_init_logging(const char* name);
// Messages go to the file instead of the system log from now on; the
// file is closed at exit. 0, or -1 when the file cannot be opened.
int open_logfile(const char* path);
// Back to the system log; the log file is flushed and closed.
void cleanup_log();
// libevent's own messages, at the level of their severity.
void quorlite_libevent_log_cb(int severity, const char* msg);
// The level a libevent severity is logged at.
int libevent_severity_level(int severity);
