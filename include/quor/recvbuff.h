// The pool of receive buffers that carries input from the signal-driven
// reader to the main loop, and the queue of full buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor/fixed_point.h"
#include "quor/gen_fifo.h"
#include "quor/sockaddr.h"

struct peer;
struct interface;

inline constexpr std::size_t RX_BUFF_SIZE = 2120; // largest datagram or clock read kept
// The pool grows on demand up to this many buffers (about 2 MiB).
inline constexpr unsigned long RECV_POOL_LIMIT = 1024;

struct recvbuf {
    recvbuf* link; // free list or full queue; must stay the first field
    union {
        sockaddr_u recv_srcadr; // sender of a network datagram
        struct peer* recv_peer; // owning association of reference-clock data
    };
    struct interface* dstadr; // receiving endpoint; null for clock data
    int fd;                   // descriptor the data were read from
    lfp recv_time;            // arrival time stamp
    void (*receiver)(recvbuf*);
    int recv_length;                        // octets in recv_buffer: no octet past it is valid
    std::uint8_t recv_buffer[RX_BUFF_SIZE]; // not cleared when reused
    int used;                               // 1 while handed out, 0 when free
};

void init_recvbuff(int count);
void uninit_recvbuff();

recvbuf* get_free_recv_buffer(); // never allocates: safe in a signal handler
// Outside signal handlers: grows the pool, within RECV_POOL_LIMIT, until
// at least want buffers are free; returns how many are free. A reader
// that runs in the main loop calls it before it reads, so that nothing it
// reads finds no buffer while the pool may still grow.
unsigned long reserve_recv_buffers(unsigned long want);
void add_full_recv_buffer(recvbuf* rb);
bool has_full_recv_buffer();
recvbuf* get_full_recv_buffer();
void freerecvbuf(recvbuf* rb);
void purge_recv_buffers_for_fd(int fd);

unsigned long free_recvbuffs();
unsigned long full_recvbuffs();
unsigned long total_recvbuffs();
unsigned long lowater_additions();
