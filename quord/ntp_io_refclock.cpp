// Registration of reference-clock devices with the input handler.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "ntp_io.h"
#include "quor/iosignal.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_io.h"

#include <vector>

namespace {

// Clocks whose input ended, to be told from the main loop.
struct ended_input {
    refclock_io* rio;
    int error;
};
std::vector<ended_input> ended_inputs;

void forget_ended(const refclock_io* rio) {
    std::erase_if(ended_inputs, [rio](const ended_input& e) { return e.rio == rio; });
}

} // namespace

// A terminal or device raises SIGIO through O_ASYNC with this process as
// its owner (Linux has no STREAMS I_SETSIG).
int init_clock_sig(refclock_io* rio) {
    const int flags = fcntl(rio->fd, F_GETFL, 0);
    if (flags == -1 || fcntl(rio->fd, F_SETFL, flags | O_ASYNC) == -1 ||
        fcntl(rio->fd, F_SETOWN, getpid()) == -1) {
        msyslog(LOG_ERR, "init_clock_sig: fcntl(O_ASYNC, F_SETOWN) failed: %m");
        return 1;
    }
    return 0;
}

int io_addclock(refclock_io* rio) {
    block_sigio();
    rio->active = 1;
    if (init_clock_sig(rio) != 0) {
        unblock_sigio();
        return 0;
    }
    rio->next = refio;
    refio = rio;
    add_fd_to_list(rio->fd, 1);
    unblock_sigio();
    return 1;
}

void io_closeclock(refclock_io* rio) {
    block_sigio();
    rio->active = 0;
    bool registered = false;
    for (refclock_io** pp = &refio; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == rio) {
            *pp = rio->next;
            registered = true;
            break;
        }
    }
    rio->next = nullptr;
    forget_ended(rio);
    if (registered && rio->fd != -1) {
        purge_recv_buffers_for_fd(rio->fd);
        close_and_delete_fd_from_list(rio->fd);
    }
    rio->fd = -1;
    unblock_sigio();
}

void note_clock_input_ended(refclock_io* rio, int error) {
    if (rio->input_ended != nullptr) ended_inputs.push_back({rio, error});
}

void serve_ended_clocks() {
    // One at a time: the slot may close this record or another.
    while (!ended_inputs.empty()) {
        const ended_input e = ended_inputs.front();
        ended_inputs.erase(ended_inputs.begin());
        if (e.rio->input_ended != nullptr) e.rio->input_ended(e.rio, e.error);
    }
}
