// The pid file this process wrote; see pid_file.h.
#include "pid_file.h"

#include <unistd.h>

#include <cstdlib>

#include "quor/emalloc.h"

namespace {

// The name is swapped in whole, so that a signal handler, which may run
// at any moment, sees either the old copy or the new one.
char* volatile written_pid_file = nullptr;
volatile pid_t written_pid = 0;

} // namespace

void remember_pid_file(const char* name) {
    static bool exit_hook_set = false;
    char* old = written_pid_file;
    written_pid_file = estrdup(name);
    written_pid = getpid();
    std::free(old);
    if (!exit_hook_set) {
        exit_hook_set = true;
        std::atexit(remove_pid_file);
    }
}

void remove_pid_file() {
    // A worker child that exits must not take its parent's file away.
    const char* name = written_pid_file;
    if (name == nullptr || getpid() != written_pid) return;
    unlink(name);
}
