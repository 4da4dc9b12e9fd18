// The pid file this process wrote: remembered when it is written, removed
// when the process exits. A unit of its own, so that the signal handlers
// that remove it need nothing else of the statistics module.
#pragma once

// Notes the file just written by this process, and removes it at exit.
void remember_pid_file(const char* name);
// Removes the pid file this process wrote, if any; safe in a signal
// handler. Also run at exit.
void remove_pid_file();
