// The blocking worker: calls that may block (name lookups) run in a forked
// child. The parent queues a request on a local stream channel, the child
// answers on a second one, and the program's input machinery hands each
// answer to its completion function.
//
// Every program that links the worker supplies addremove_io_fd (a hook
// variable), intres_timeout_req and kill_asyncio.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

enum blocking_work_req : uint32_t {
    BLOCKING_GETNAMEINFO = 0, // name of an address
    BLOCKING_GETADDRINFO = 1, // addresses of a name
};

// Runs in the parent with the answer payload; a null payload (size 0) means
// the request was lost with its child and could not be sent again.
using blocking_work_callback = void (*)(blocking_work_req rtype, void* context, size_t respsize,
                                        void* presp);

constexpr uint32_t BLOCKING_REQ_MAGIC = 0x510c7ecf;
constexpr uint32_t BLOCKING_RESP_MAGIC = 0x510c7e54;

// Header of every worker message, in host byte order (both ends are one
// program on one host). The parent's completion function and context never
// cross the channel: req_id names the parent's record of the request, so an
// answer can only ever complete a request the parent really sent.
struct blocking_header {
    uint32_t octets;    // whole message, header included
    uint32_t magic_sig; // BLOCKING_REQ_MAGIC or BLOCKING_RESP_MAGIC
    uint32_t rtype;     // blocking_work_req
    uint32_t child_idx; // slot the request was queued for; 0 in answers
    uint64_t req_id;    // copied from request to answer
};
static_assert(sizeof(blocking_header) == 24);
static_assert(offsetof(blocking_header, octets) == 0);
static_assert(offsetof(blocking_header, magic_sig) == 4);
static_assert(offsetof(blocking_header, rtype) == 8);
static_assert(offsetof(blocking_header, child_idx) == 12);
static_assert(offsetof(blocking_header, req_id) == 16);

// A request is longer than its header and shorter than 4 KiB; an answer
// longer than its header and shorter than 16 KiB.
constexpr size_t BLOCKING_REQ_LIMIT = 4 * 1024;
constexpr size_t BLOCKING_RESP_LIMIT = 16 * 1024;

struct blocking_pending_list; // parent's requests sent to a child and not yet answered

struct blocking_child {
    int reusable;        // the child has gone; the slot may serve a new one
    pid_t pid;           // 0 while no child runs
    int req_write_pipe;  // parent's end for requests, -1 when closed
    int resp_read_pipe;  // parent's end for answers, -1 when closed
    void* resp_context;  // kept by the program's hook with the answer descriptor
    int req_read_pipe;   // child's end for requests (-1 in the parent)
    int resp_write_pipe; // child's end for answers (-1 in the parent)
    int ispipe;          // the channels are pipes, not socket pairs
    blocking_pending_list* pending;
};

// Module state.
extern blocking_child** blocking_children;
extern size_t blocking_children_alloc;
extern unsigned int intres_req_pending; // queued and not yet answered
extern int worker_per_query;            // a new child for every request
extern int worker_process;              // set in the child

// Supplied by the program.
extern void (*addremove_io_fd)(int fd, int is_pipe, int remove_it);
void intres_timeout_req(unsigned int seconds);
void kill_asyncio(int startfd);

// Time seam for the worker and the resolver: the current time, and a sleep
// that returns the seconds left when a wake-up signal cut it short.
extern time_t (*worker_time_fn)();
extern unsigned int (*worker_sleep_fn)(unsigned int seconds);
// The channels are socket pairs from this call, or pipes when it fails.
extern int (*worker_socketpair_fn)(int domain, int type, int protocol, int fds[2]);
time_t worker_real_time();
unsigned int worker_real_sleep(unsigned int seconds);

// Parent side.
// 0 when queued; -1 when the payload does not fit a request.
int queue_blocking_request(blocking_work_req rtype, const void* payload, size_t payload_octets,
                           blocking_work_callback done_func, void* context);
// Reads one answer from the child and completes its request; 1 when an
// answer was delivered, else 0.
int process_blocking_resp(blocking_child* c);
void worker_idle_timer_fired();
void interrupt_worker_sleep();
int req_child_exit(blocking_child* c);
void close_all_except(int keep_fd);
void close_all_beyond(int keep_fd);

// Child side.
int queue_blocking_response(blocking_child* c, blocking_header* resp, size_t respsize,
                            const blocking_header* hreq);
int worker_sleep(blocking_child* c, time_t seconds);
int blocking_child_common(blocking_child* c);

// Tells every child to exit, forgets every slot and pending request without
// completing it, and puts the module state back to its start (tests).
void init_worker();

// Internal to the worker's own units (ntp_worker, work_fork, ntp_intres).
blocking_child* available_blocking_child_slot(size_t* slot);
void fork_blocking_child(blocking_child* c);
void cleanup_after_child(blocking_child* c);
// Request handlers of the child and answer checks of the parent
// (ntp_intres): the handlers return 0, or -1 when the answer could not be
// sent; the checks tell whether an answer payload is well formed for the
// request payload it answers.
int blocking_getaddrinfo(blocking_child* c, const blocking_header* hreq,
                         std::span<const uint8_t> payload);
int blocking_getnameinfo(blocking_child* c, const blocking_header* hreq,
                         std::span<const uint8_t> payload);
bool gai_resp_is_sound(std::span<const uint8_t> req, std::span<const uint8_t> resp);
bool gni_resp_is_sound(std::span<const uint8_t> req, std::span<const uint8_t> resp);
