// Stands in for the blocking worker until it exists: no child is ever
// started, so there is nothing to read, wake or close for it.
#include <unistd.h>

#include "worker_placeholders.h"

blocking_child **blocking_children;
size_t blocking_children_alloc;
void (*addremove_io_fd)(int fd, int is_pipe, int remove_it);

int process_blocking_resp(blocking_child * /*c*/)
{
    return 0;
}

void interrupt_worker_sleep() {}

void close_all_except(int keep_fd)
{
    for (int fd = 0; fd < keep_fd; ++fd)
        close(fd);
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = keep_fd + 1; fd < max; ++fd)
        close(static_cast<int>(fd));
}

// No child runs, so there is none to tell to end.
void worker_idle_timer_fired() {}
