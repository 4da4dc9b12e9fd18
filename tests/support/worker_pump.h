// Reads the answers of the blocking worker's children, for the tests that
// send requests or lookups through the worker.
#pragma once

#include <poll.h>

#include <vector>

#include "quor/ntp_worker.h"

namespace worker_test {

// Waits on every answer channel and reads what arrives until done() holds
// or about max_ms have passed without it; the result is done().
template <typename Done> bool pump_until(Done done, int max_ms = 10000) {
    for (int waited = 0; !done() && waited < max_ms; waited += 50) {
        std::vector<pollfd> fds;
        std::vector<blocking_child*> owners;
        for (size_t i = 0; i < blocking_children_alloc; ++i) {
            blocking_child* c = blocking_children[i];
            if (c != nullptr && c->resp_read_pipe != -1) {
                fds.push_back({c->resp_read_pipe, POLLIN, 0});
                owners.push_back(c);
            }
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0 && owners[i]->resp_read_pipe == fds[i].fd)
                process_blocking_resp(owners[i]);
    }
    return done();
}

} // namespace worker_test
