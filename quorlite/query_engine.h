// Everything the client does inside its event loop: the two sockets, one
// lookup per host, the requests spread over time, the matching of replies
// to requests, the time-outs and the end of the loop; and the hooks that
// drive the name-lookup worker from the loop.
#pragma once

#include <netdb.h>
#include <sys/time.h>

#include <cstdint>
#include <forward_list>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "packets.h"
#include "quor/sockaddr.h"

struct event;
struct client_key;
struct blocking_child;

// Kinds of host name.
inline constexpr int CTX_BCST = 1; // heard as a broadcast server: counted, never asked
inline constexpr int CTX_UCST = 2; // asked
inline constexpr int CTX_CONC = 4; // every address asked

inline constexpr size_t RBUF_SIZE = 1500;

// One per host name.
struct dns_ctx {
    std::string name;
    int flags = 0;
    int key_id = -1; // -1: no authentication
    timeval timeout{};
    const client_key* key = nullptr;
};

// One per address asked.
struct sent_pkt {
    dns_ctx* dctx = nullptr;
    sockaddr_u addr{};
    int64_t stime = 0; // send time, Unix seconds; 0 until sent
    bool done = false; // answered or timed out
    uint8_t x_pkt[QUORLITE_REQ_MAX]{};
};

// One per request waiting to be sent.
struct xmt_ctx {
    int sock = -1;
    int64_t sched = 0; // whole seconds of the loop's time
    sent_pkt* spkt = nullptr;
};

// Module state.
extern int sock4;
extern int sock6;
extern event* ev_sock4;
extern event* ev_sock6;
extern const timeval wakeup_tv;
extern std::vector<std::unique_ptr<dns_ctx>> dns_ctxs;
extern std::forward_list<std::unique_ptr<sent_pkt>> fam_listheads[2]; // IPv4, IPv6; newest first
extern std::list<xmt_ctx> xmt_q;
extern int n_pending_dns;
extern int n_pending_ntp;
extern int shutting_down;
extern int time_derived;
extern uint8_t rbuf[RBUF_SIZE];
extern event* ev_xmt_timer;
extern event* ev_worker_timeout;

// Closes the sockets, frees the events and forgets every record (tests).
void init_query_engine();

void open_sockets();
void handle_lookup(const char* name, int flags);
void quorlite_name_resolved(int rescode, int gai_errno, void* context, const char* name,
                            const char* service, const struct addrinfo* hints,
                            const struct addrinfo* addr);
void queue_xmt(int sock, dns_ctx* dctx, std::unique_ptr<sent_pkt> spkt, unsigned int idx);
void xmt_timer_cb(int fd, short what, void* ctx);
void xmt(const xmt_ctx& xctx);
int sendpkt(int rsock, const sockaddr_u* dest, std::span<const uint8_t> pkt_data);
int recvdata(int rsock, sockaddr_u* sender, std::span<uint8_t> rdata);
void sock_cb(int fd, short what, void* ptr);
void timeout_queries();
void timeout_query(sent_pkt* spkt);
void dec_pending_ntp(const char* name, const sockaddr_u* server);
void check_exit_conditions();
int check_kod(const struct addrinfo* ai);
void gettimeofday_cached(struct event_base* b, timeval* caller_tv);

// Worker hooks.
void quorlite_addremove_fd(int fd, int is_pipe, int remove_it);
void worker_resp_cb(int fd, short what, void* ctx);
void worker_timeout(int fd, short what, void* ctx);

// Whether a complaint about a received datagram may be logged now: a few
// a second, so a flood cannot flood the log.
bool reply_complaint_allowed();
