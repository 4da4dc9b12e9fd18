// The blocking worker's parent-side queue and answer reader, and the
// child's request loop.
#include "quor/ntp_worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "isc/assertions.h"
#include "quor/emalloc.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "worker_internal.h"

blocking_child** blocking_children = nullptr;
size_t blocking_children_alloc = 0;
// Counts requests over all children, from queueing until just before their callback; the idle
// timer is armed and stopped by its reaching 0.
unsigned int intres_req_pending = 0;
int worker_per_query = 0;
int worker_process = 0;
void (*addremove_io_fd)(int fd, int is_pipe, int remove_it) = nullptr;

namespace {

constexpr size_t kSlotsStep = 4;
constexpr unsigned int kWorkerIdleSeconds = 180;
// A request lost with its child is sent again once; lost twice, it fails.
constexpr int kMaxResends = 1;
// The largest uint32_t, used as "no slot" in persistent_slot and as blocking_child_index's answer
// for an unknown child.
constexpr uint32_t kNoSlot = 4294967295U;

uint32_t persistent_slot = kNoSlot;
// One sequence shared by all children. init_worker does not restart it, so an id is not used again
// after a reset.
uint64_t next_req_id = 1;

// The list is made on first use because the record comes from emalloc_zero, which runs no
// constructors; init_worker therefore deletes the list and frees the record separately.
blocking_pending_list& pending_of(blocking_child* c) {
    if (c->pending == nullptr) c->pending = new blocking_pending_list;
    return *c->pending;
}

blocking_child* new_child_record() {
    auto* c = static_cast<blocking_child*>(emalloc_zero(sizeof(blocking_child)));
    // Zero is a valid descriptor, so the zeroed fields must be set to -1 to mean "not open".
    c->req_write_pipe = -1;
    c->resp_read_pipe = -1;
    c->req_read_pipe = -1;
    c->resp_write_pipe = -1;
    return c;
}

// Steps 1-3 of choosing the child.
blocking_child* choose_child(uint32_t* slot_out) {
    size_t slot = kNoSlot;
    // With one persistent child the search matters only while no slot has been picked; afterwards
    // persistent_slot overrides whatever it finds.
    if (worker_per_query || persistent_slot == kNoSlot ||
        blocking_children[persistent_slot]->reusable)
        available_blocking_child_slot(&slot);
    if (!worker_per_query) {
        if (persistent_slot == kNoSlot) {
            persistent_slot = static_cast<uint32_t>(slot);
        } else {
            slot = persistent_slot;
            blocking_children[slot]->reusable = 0;
        }
        // Work is about to arrive, so the idle timer must not fire: worker_idle_timer_fired
        // insists that nothing is pending.
        if (intres_req_pending == 0) intres_timeout_req(0);
    }
    INSIST(4294967295U != slot);
    if (blocking_children[slot] == nullptr) blocking_children[slot] = new_child_record();
    *slot_out = static_cast<uint32_t>(slot);
    return blocking_children[slot];
}

// What follows an answer (or a failure): arm the idle timer, or with a child
// per request let this one go.
void after_answer(blocking_child* c) {
    if (!worker_per_query) {
        if (intres_req_pending == 0) intres_timeout_req(kWorkerIdleSeconds);
    } else if (c->pending == nullptr || c->pending->reqs.empty()) {
        req_child_exit(c);
    }
}

void complete_request(pending_request& req, size_t respsize, void* presp) {
    // Lowered before the callback, so that a callback which queues another request sees a true
    // count, and after_answer then leaves the idle timer alone.
    if (intres_req_pending > 0) --intres_req_pending;
    (*req.done_func)(req.rtype, req.context, respsize, presp);
}

// Sends the request (forking when needed); a child found gone on the way is
// replaced and its requests, this one included, go again.
void send_or_recover(blocking_child* c, const pending_request& req) {
    // After a failed send, req must not be touched again: worker_child_gone moves the queued
    // requests out of the list it refers to.
    if (!send_blocking_req_internal(c, req)) worker_child_gone(c);
}

bool answer_is_sound(const pending_request& req, std::span<const uint8_t> resp) {
    // The stored message still holds its header, which is skipped so that the answer is checked
    // against the question's payload alone.
    const std::span<const uint8_t> reqp =
        std::span<const uint8_t>(req.msg).subspan(sizeof(blocking_header));
    switch (req.rtype) {
    case BLOCKING_GETADDRINFO:
        return gai_resp_is_sound(reqp, resp);
    case BLOCKING_GETNAMEINFO:
        return gni_resp_is_sound(reqp, resp);
    }
    return false;
}

blocking_header header_of(std::span<const uint8_t> msg) {
    blocking_header h;
    // Copied rather than cast, since the octets of a message need not be aligned for the header;
    // msg must hold at least a whole header.
    std::memcpy(&h, msg.data(), sizeof h);
    return h;
}

} // namespace

uint32_t blocking_child_index(const blocking_child* c) {
    for (size_t i = 0; i < blocking_children_alloc; ++i)
        if (blocking_children[i] == c) return static_cast<uint32_t>(i);
    return kNoSlot;
}

// Claims the first slot that is empty or reusable. A null return still sets *slot; it means that
// the slot has no record yet, and choose_child then makes one.
blocking_child* available_blocking_child_slot(size_t* slot) {
    for (size_t i = 0; i < blocking_children_alloc; ++i) {
        blocking_child* c = blocking_children[i];
        if (c == nullptr || c->reusable) {
            if (c != nullptr) c->reusable = 0;
            *slot = i;
            return c;
        }
    }
    const size_t prior = blocking_children_alloc;
    // Growth may move the array of pointers but not the records, so a blocking_child* stays good
    // across it. From 4 full slots it goes to 8 and hands out slot 4; the new entries are zeroed
    // and so read as empty.
    blocking_children = static_cast<blocking_child**>(
        ereallocz(blocking_children, (prior + kSlotsStep) * sizeof(blocking_child*),
                  prior * sizeof(blocking_child*), true));
    blocking_children_alloc = prior + kSlotsStep;
    *slot = prior;
    return nullptr;
}

// On -1 nothing was queued and done_func will not run, so context stays with the caller. On 0 the
// outcome comes through done_func, which may already have run, with a null answer, if the child
// and its replacement were both lost while sending.
int queue_blocking_request(blocking_work_req rtype, const void* payload, size_t payload_octets,
                           blocking_work_callback done_func, void* context) {
    REQUIRE(payload != nullptr);
    REQUIRE(done_func != nullptr);
    const size_t octets = sizeof(blocking_header) + payload_octets;
    if (payload_octets == 0 || octets >= BLOCKING_REQ_LIMIT) return -1;

    uint32_t slot = 0;
    blocking_child* c = choose_child(&slot);

    const blocking_header hdr{static_cast<uint32_t>(octets), BLOCKING_REQ_MAGIC, rtype, slot,
                              next_req_id++};
    pending_request req{hdr.req_id, rtype, done_func, context, {}, 0};
    req.msg.resize(octets);
    std::memcpy(req.msg.data(), &hdr, sizeof hdr);
    std::memcpy(req.msg.data() + sizeof hdr, payload, payload_octets);

    ++intres_req_pending;
    // Queued before it is sent, so that worker_child_gone finds this request among those to send
    // again if the send fails.
    pending_of(c).reqs.push_back(std::move(req));
    send_or_recover(c, pending_of(c).reqs.back());
    return 0;
}

// Takes over when a child has died or been given up: its unanswered requests are sent again or,
// past kMaxResends, failed with a size of 0 and a null answer.
void worker_child_gone(blocking_child* c) {
    cleanup_after_child(c);
    if (c->pending == nullptr || c->pending->reqs.empty()) return;
    std::deque<pending_request> lost;
    // Emptying the list first lets the loop below refill it with just the requests that get
    // another try.
    lost.swap(c->pending->reqs);
    msyslog(LOG_ERR, "worker child gone with %zu request(s) unanswered", lost.size());

    // Those sent again go to a new child in this slot, in their order.
    std::deque<pending_request> failed;
    for (auto& req : lost) {
        if (req.resends < kMaxResends) {
            ++req.resends;
            // Keeps available_blocking_child_slot from handing out this slot while requests wait
            // in it.
            c->reusable = 0;
            pending_of(c).reqs.push_back(std::move(req));
        } else {
            failed.push_back(std::move(req));
        }
    }
    // A new child that is gone at once takes the rest with it: those go
    // through here again and, already sent again, fail.
    for (size_t i = 0; i < c->pending->reqs.size(); ++i) {
        if (!send_blocking_req_internal(c, c->pending->reqs[i])) {
            worker_child_gone(c);
            break;
        }
    }
    // Callbacks come last, once the resends are settled, because they may queue new requests and
    // change the list.
    for (auto& req : failed) {
        msyslog(LOG_ERR, "worker request lost twice with its child: giving up on it");
        complete_request(req, 0, nullptr);
    }
    if (!failed.empty()) after_answer(c);
}

// Returns 1 only when an answer was matched to its request and delivered.
int process_blocking_resp(blocking_child* c) {
    std::vector<uint8_t> msg;
    switch (receive_blocking_resp_internal(c, &msg)) {
    case chan_read::ok:
        break;
    case chan_read::nothing:
        return 0;
    case chan_read::eof:
    case chan_read::broken:
        worker_child_gone(c);
        return 0;
    }
    const blocking_header hdr = header_of(msg);
    REQUIRE(BLOCKING_RESP_MAGIC == hdr.magic_sig);

    // Answers are matched by req_id and not by position, so they need not come in the order of the
    // requests.
    auto& reqs = pending_of(c).reqs;
    auto it = reqs.begin();
    while (it != reqs.end() && it->id != hdr.req_id)
        ++it;
    const std::span<uint8_t> payload = std::span<uint8_t>(msg).subspan(sizeof hdr);
    if (it == reqs.end() || it->rtype != hdr.rtype || !answer_is_sound(*it, payload)) {
        msyslog(LOG_ERR, "blocking worker answer refused: type %u, %u octets, %s", hdr.rtype,
                hdr.octets, it == reqs.end() ? "no such request" : "malformed");
        // A child that answers nonsense is not trusted with more.
        if (c->pid != 0) kill(c->pid, SIGKILL);
        worker_child_gone(c);
        return 0;
    }
    // Taken out of the list before the callback runs, as the callback may queue requests and so
    // invalidate the iterator.
    pending_request req = std::move(*it);
    reqs.erase(it);
    // The payload lies in msg, which ends with this call, so the callback must copy what it wants
    // to keep.
    complete_request(req, payload.size(), payload.data());
    after_answer(c);
    return 1;
}

void worker_idle_timer_fired() {
    REQUIRE(0 == intres_req_pending);
    intres_timeout_req(0);
    for (size_t i = 0; i < blocking_children_alloc; ++i) {
        blocking_child* c = blocking_children[i];
        if (c != nullptr && c->pid != 0) req_child_exit(c);
    }
}

// Takes ownership of resp, which must come from malloc's family, and frees it whether or not the
// send worked. respsize counts the header as well as the payload.
int queue_blocking_response(blocking_child* c, blocking_header* resp, size_t respsize,
                            const blocking_header* hreq) {
    resp->octets = static_cast<uint32_t>(respsize);
    resp->magic_sig = BLOCKING_RESP_MAGIC;
    resp->rtype = hreq->rtype;
    // The parent finds the request by req_id, so the slot is not needed in an answer.
    resp->child_idx = 0;
    resp->req_id = hreq->req_id;
    std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(resp), respsize);
    const int rc = send_blocking_resp_internal(c, msg);
    std::free(resp);
    return rc;
}

// Serves one request at a time until a read brings no request or a handler returns non-zero. An
// unknown type leaves rc at -1 and so ends the loop too.
int blocking_child_common(blocking_child* c) {
    for (;;) {
        std::vector<uint8_t> msg;
        if (receive_blocking_req_internal(c, &msg) != chan_read::ok) break;
        const blocking_header hdr = header_of(msg);
        const std::span<const uint8_t> payload = std::span<const uint8_t>(msg).subspan(sizeof hdr);
        int rc = -1;
        switch (hdr.rtype) {
        case BLOCKING_GETADDRINFO:
            rc = blocking_getaddrinfo(c, &hdr, payload);
            break;
        case BLOCKING_GETNAMEINFO:
            rc = blocking_getnameinfo(c, &hdr, payload);
            break;
        default:
            msyslog(LOG_ERR, "unknown req %d to blocking worker", static_cast<int>(hdr.rtype));
            break;
        }
        if (rc != 0) break;
    }
    return 0;
}

// Drops everything back to the starting state; requests still pending are deleted without their
// callbacks being run.
void init_worker() {
    for (size_t i = 0; i < blocking_children_alloc; ++i) {
        blocking_child* c = blocking_children[i];
        if (c == nullptr) continue;
        req_child_exit(c);
        if (c->resp_read_pipe != -1) {
            // Unregistered before it is closed, so that the I/O loop does not watch a closed
            // descriptor or one whose number has been reused.
            if (addremove_io_fd != nullptr) (*addremove_io_fd)(c->resp_read_pipe, c->ispipe, 1);
            close(c->resp_read_pipe);
        }
        delete c->pending;
        std::free(c);
    }
    std::free(blocking_children);
    blocking_children = nullptr;
    blocking_children_alloc = 0;
    intres_req_pending = 0;
    worker_per_query = 0;
    persistent_slot = kNoSlot;
}
