// The blocking worker's parts that the daemon's input code uses. The
// worker is not built yet: worker_placeholders.cpp defines these with no
// child ever running; the worker's own header replaces this one.
#pragma once

#include <cstddef>

struct blocking_child {
    int reusable;
    int pid;
    int req_write_pipe;
    int resp_read_pipe;
};

extern blocking_child **blocking_children;
extern size_t blocking_children_alloc;
extern void (*addremove_io_fd)(int fd, int is_pipe, int remove_it);

int process_blocking_resp(blocking_child *c);
void interrupt_worker_sleep();
void close_all_except(int keep_fd);
void worker_idle_timer_fired();
