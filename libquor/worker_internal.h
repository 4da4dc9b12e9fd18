// What the worker's own units share: the parent's record of each request
// sent to a child, and whole-message reads and writes on the channels.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "quor/ntp_worker.h"

struct pending_request {
    uint64_t id;
    blocking_work_req rtype;
    blocking_work_callback done_func;
    void* context;
    std::vector<uint8_t> msg; // header and payload as sent, for sending again
    int resends;              // times sent again after its child was lost
};

struct blocking_pending_list {
    std::deque<pending_request> reqs;
};

// How a whole-message read ended.
enum class chan_read {
    ok,      // the message is complete
    nothing, // no octet was waiting (a spurious wake-up): not an error
    eof,     // the other end closed before the first octet
    broken,  // error, or end of file / stall part-way through
};

// Reads exactly buf.size() octets, looping over short reads, EINTR and (on
// a non-blocking descriptor) EAGAIN; got holds the count read. With
// may_be_empty, EAGAIN before the first octet ends with chan_read::nothing.
chan_read read_exactly(int fd, std::span<uint8_t> buf, bool may_be_empty, size_t* got, int* err);
// Writes all of buf, looping over short writes and EINTR; -1 with errno set
// on failure. Sockets are written without SIGPIPE.
int write_fully(int fd, std::span<const uint8_t> buf, bool ispipe);

// Sends one request record to its child, forking the child first when it is
// not running; false when the child has gone (EPIPE).
bool send_blocking_req_internal(blocking_child* c, const pending_request& req);
// The child's own end: one request / one answer.
chan_read receive_blocking_req_internal(blocking_child* c, std::vector<uint8_t>* msg);
int send_blocking_resp_internal(blocking_child* c, std::span<const uint8_t> msg);
// Parent: one answer, framed and checked against its header.
chan_read receive_blocking_resp_internal(blocking_child* c, std::vector<uint8_t>* msg);

// The child went away: cleans up its slot and sends its unanswered requests
// again to a new child, or completes those already sent again with no
// answer.
void worker_child_gone(blocking_child* c);

// The slot index of a record.
uint32_t blocking_child_index(const blocking_child* c);
