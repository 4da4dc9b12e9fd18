// Registration of reference-clock devices with the input handler.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "ntp_io.h"
#include "quor/iosignal.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_io.h"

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
    if (registered && rio->fd != -1) {
        purge_recv_buffers_for_fd(rio->fd);
        close_and_delete_fd_from_list(rio->fd);
    }
    rio->fd = -1;
    unblock_sigio();
}
