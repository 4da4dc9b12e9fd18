// Logging: msyslog for messages with a syslog level, mprintf and relatives
// for debug traces and console output. Every formatting entry point
// understands "%m", the text of the errno value current when the call began.
//
// Not async-signal-safe: signal handlers set flags and the main loop logs.
// A message that arrives while another is being delivered (a handler that
// logs anyway) is written straight to standard error instead of touching
// the streams or the system log.
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

// Log destinations (process-wide, inherited by a forked child).
extern int syslogit;                  // messages go to the system log (1)
extern FILE* syslog_file;             // open log file, or stderr/stdout
extern char* syslog_fname;            // log file name as last requested
extern char* syslog_abs_fname;        // the absolute name actually opened
extern int msyslog_term;              // also echo to the terminal (0)
extern int msyslog_term_pid;          // terminal lines carry name and pid (1)
extern int msyslog_include_timestamp; // terminal and file lines start with a time stamp (1)

// Log-class mask: callers test a bit before logging an informational
// message of that class and kind; msyslog itself never filters.
extern uint32_t ntp_syslogmask;

constexpr uint32_t NLOG_SYSINFO = 0x0001;
constexpr uint32_t NLOG_SYSEVENT = 0x0002;
constexpr uint32_t NLOG_SYSSTATUS = 0x0004;
constexpr uint32_t NLOG_SYSSTATIST = 0x0008;
constexpr uint32_t NLOG_PEERINFO = 0x0010;
constexpr uint32_t NLOG_PEEREVENT = 0x0020;
constexpr uint32_t NLOG_PEERSTATUS = 0x0040;
constexpr uint32_t NLOG_PEERSTATIST = 0x0080;
constexpr uint32_t NLOG_CLOCKINFO = 0x0100;
constexpr uint32_t NLOG_CLOCKEVENT = 0x0200;
constexpr uint32_t NLOG_CLOCKSTATUS = 0x0400;
constexpr uint32_t NLOG_CLOCKSTATIST = 0x0800;
constexpr uint32_t NLOG_SYNCINFO = 0x1000;
constexpr uint32_t NLOG_SYNCEVENT = 0x2000;
constexpr uint32_t NLOG_SYNCSTATUS = 0x4000;
constexpr uint32_t NLOG_SYNCSTATIST = 0x8000;

// Formats into 1024 octets (longer messages are cut) and delivers it.
// Nothing at all (not even the formatting) while the null sink is on.
void msyslog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void addto_syslog(int level, const char* msg);

// Results as vsnprintf / vfprintf.
int mvsnprintf(char* buf, size_t bufsiz, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int msnprintf(char* buf, size_t bufsiz, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int mvfprintf(FILE* fp, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int mfprintf(FILE* fp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int mprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies fmt into out, each "%m" replaced by the text of errval. Any "%" of
// that text is doubled so it can never become a conversion.
void format_errmsg(char* out, size_t outsz, const char* fmt, int errval);
// The same with the error text given (the tests feed texts with "%").
void expand_errmsg(std::span<char> out, std::string_view fmt, std::string_view errtext);

// strerror text, cut to bufsiz - 1; "strerror(<n>): errno <e>" when the
// platform has none.
void errno_to_str(int err, char* buf, size_t bufsiz);

// Sends every message to a null sink (on) or back to its destinations
// (off), for fuzz targets that must not pay for a line per input.
void set_log_null_sink(bool on);

// Program name, log-class mask (first non-zero call only) and system log.
void init_logging(const char* name, uint32_t log_mask, int is_daemon);
// 0 on success, -1 when the file cannot be opened (nothing changes then).
int change_logfile(const char* fname, bool leave_crumbs);
// Opens the log file once, or reopens the remembered one in a new process.
void setup_logfile(const char* name);
