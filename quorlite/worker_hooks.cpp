// The hooks through which the name-lookup worker runs from the event loop:
// its answer channel watched by a read event, its idle timer a timer
// event, and the client's sockets closed in a freshly forked child.
#include <event2/event.h>
#include <unistd.h>

#include <cstdlib>

#include "isc/assertions.h"
#include "query_engine.h"
#include "quor/msyslog.h"
#include "quor/ntp_worker.h"
#include "quor/utilities.h"
#include "quorlite_main.h"

namespace {

blocking_child* child_answering_on(int fd) {
    for (size_t i = 0; i < blocking_children_alloc; ++i) {
        blocking_child* c = blocking_children[i];
        if (c != nullptr && c->resp_read_pipe == fd) return c;
    }
    return nullptr;
}

} // namespace

void quorlite_addremove_fd(int fd, int is_pipe, int remove_it) {
    if (is_pipe) {
        msyslog(LOG_ERR, "fatal: pipes not supported on systems with socketpair()");
        std::exit(1);
    }
    blocking_child* c = child_answering_on(fd);
    if (c == nullptr) return;
    if (remove_it) {
        auto* ev = static_cast<event*>(c->resp_context);
        c->resp_context = nullptr;
        if (ev != nullptr) {
            event_del(ev);
            event_free(ev);
        }
        return;
    }
    // The worker reads its answers whole either way, and libevent's debug
    // mode refuses a blocking descriptor.
    make_socket_nonblocking(fd);
    event* ev = event_new(base, fd, EV_READ | EV_PERSIST, worker_resp_cb, c);
    if (ev == nullptr) {
        msyslog(LOG_ERR, "quorlite_addremove_fd: event_new(base, fd) failed!");
        return;
    }
    c->resp_context = ev;
    event_add(ev, nullptr);
}

void worker_resp_cb(int fd, short what, void* ctx) {
    auto* c = static_cast<blocking_child*>(ctx);
    REQUIRE(EV_READ & what);
    REQUIRE(fd == c->resp_read_pipe);
    process_blocking_resp(c);
}

void intres_timeout_req(unsigned int seconds) {
    if (ev_worker_timeout == nullptr) {
        ev_worker_timeout = event_new(base, -1, EV_TIMEOUT | EV_PERSIST, worker_timeout, nullptr);
        INSIST(nullptr != ev_worker_timeout);
    } else {
        event_del(ev_worker_timeout);
    }
    if (seconds == 0) return;
    const timeval tv{time_t(seconds), 0};
    event_add(ev_worker_timeout, &tv);
}

void worker_timeout(int /*fd*/, short what, void* /*ctx*/) {
    REQUIRE(EV_TIMEOUT & what);
    worker_idle_timer_fired();
}

void kill_asyncio(int /*startfd*/) {
    if (sock4 != -1) {
        close(sock4);
        sock4 = -1;
    }
    if (sock6 != -1) {
        close(sock6);
        sock6 = -1;
    }
}
