// The client's logging set-up: terminal echo, system log or log file, and
// libevent's messages routed into the same place.
#include "log_setup.h"

#include <event2/event.h>

#include <cstdio>
#include <cstdlib>

#include "quor/msyslog.h"

void quorlite_init_logging(const char* name) {
    msyslog_term = 1;
    init_logging(name, 0, 0);
    msyslog_term_pid = 0;
    msyslog_include_timestamp = 0;
}

int open_logfile(const char* path) {
    if (change_logfile(path, false) != 0) {
        msyslog(LOG_ERR, "Cannot open log file %s, %m", path);
        return -1;
    }
    std::atexit(cleanup_log);
    return 0;
}

void cleanup_log() {
    syslogit = 1;
    if (syslog_file != nullptr) {
        std::fflush(syslog_file);
        // The standard streams stay open for whatever else runs at exit.
        if (syslog_file != stdout && syslog_file != stderr) std::fclose(syslog_file);
        syslog_file = nullptr;
    }
}

int libevent_severity_level(int severity) {
    switch (severity) {
    case EVENT_LOG_DEBUG:
        return LOG_DEBUG;
    case EVENT_LOG_MSG:
        return LOG_NOTICE;
    case EVENT_LOG_WARN:
        return LOG_WARNING;
    case EVENT_LOG_ERR:
        return LOG_ERR;
    default:
        return LOG_DEBUG;
    }
}

void quorlite_libevent_log_cb(int severity, const char* msg) {
    msyslog(libevent_severity_level(severity), "%s", msg);
}
