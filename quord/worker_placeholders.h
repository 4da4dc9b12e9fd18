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

struct addrinfo;
using gai_sometime_callback = void (*)(int rescode, int gai_errno, void *context, const char *name,
                                       const char *service, const struct addrinfo *hints,
                                       const struct addrinfo *res);
// 0 when queued; -1 with errno when the request cannot be queued.
int getaddrinfo_sometime(const char *node, const char *service, const struct addrinfo *hints,
                         int retry, gai_sometime_callback callback, void *context);
