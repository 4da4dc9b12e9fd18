// Receive buffers: a free list the signal-driven reader takes from without
// allocating, a queue of full buffers the main loop drains, and growth of the
// pool from the main loop when the reader ran short.
#include "quor/recvbuff.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "isc/assertions.h"
#include "quor/emalloc.h"
#include "quor/msyslog.h"

static_assert(std::is_trivially_copyable_v<recvbuf>, "recvbuf is cleared and copied as octets");
static_assert(offsetof(recvbuf, link) == 0, "queue link must be the first field");
static_assert(offsetof(recvbuf, recv_length) < offsetof(recvbuf, recv_buffer),
              "the fields cleared on reuse come before the data area");

namespace {

constexpr int RECV_INC = 5; // buffers added per growth from the main loop

recvbuf* free_list; // stack through link
gen_fifo<recvbuf> full_recv_fifo;
unsigned long free_recvbufs;
unsigned long full_recvbufs;
unsigned long total_recvbufs;
unsigned long lowater_adds;
unsigned long buffer_shortfall; // requests that found the free list empty
bool uninit_registered;

void push_free(recvbuf* rb) {
    rb->link = free_list;
    free_list = rb;
    ++free_recvbufs;
}

void create_buffers(int nbufs) {
    long want = static_cast<long>(nbufs > 0 ? nbufs : 0) + static_cast<long>(buffer_shortfall);
    buffer_shortfall = 0;
    // The pool never grows past its limit, so a flood cannot take the
    // daemon's memory: at the limit the readers drop and count.
    const long room = static_cast<long>(RECV_POOL_LIMIT) - static_cast<long>(total_recvbufs);
    if (want > room) want = room > 0 ? room : 0;
    for (long i = 0; i < want; ++i) {
        void* mem = ereallocz(nullptr, sizeof(recvbuf), 0, 1);
        push_free(new (mem) recvbuf{});
        ++total_recvbufs;
    }
    ++lowater_adds;
}

void release_all() {
    while (recvbuf* rb = unlink_fifo(full_recv_fifo))
        std::free(rb);
    while (free_list != nullptr) {
        recvbuf* rb = free_list;
        free_list = rb->link;
        std::free(rb);
    }
}

} // namespace

void init_recvbuff(int nbufs) {
    release_all(); // a repeated start (tests) must not leak the old pool
    free_list = nullptr;
    full_recv_fifo = {};
    free_recvbufs = full_recvbufs = total_recvbufs = lowater_adds = buffer_shortfall = 0;
    create_buffers(nbufs);
    if (!uninit_registered) {
        std::atexit(uninit_recvbuff);
        uninit_registered = true;
    }
}

void uninit_recvbuff() {
    release_all();
    free_recvbufs = full_recvbufs = 0;
}

unsigned long reserve_recv_buffers(unsigned long want) {
    if (free_recvbufs < want && total_recvbufs < RECV_POOL_LIMIT) {
        const unsigned long add = want - free_recvbufs;
        create_buffers(static_cast<int>(add < RECV_POOL_LIMIT ? add : RECV_POOL_LIMIT));
    }
    return free_recvbufs;
}

recvbuf* get_free_recv_buffer() {
    recvbuf* rb = free_list;
    if (rb == nullptr) {
        ++buffer_shortfall;
        return nullptr;
    }
    free_list = rb->link;
    --free_recvbufs;
    // Every field before the data area is cleared; the data area is not
    // (2120 octets per datagram): its readers keep to recv_length, which
    // starts at 0.
    std::memset(static_cast<void*>(rb), 0, offsetof(recvbuf, recv_buffer));
    rb->used = 1;
    return rb;
}

void add_full_recv_buffer(recvbuf* rb) {
    if (rb == nullptr) {
        msyslog(LOG_ERR, "add_full_recv_buffer received NULL buffer");
        return;
    }
    link_fifo(full_recv_fifo, rb);
    ++full_recvbufs;
}

bool has_full_recv_buffer() {
    return full_recv_fifo.phead != nullptr;
}

recvbuf* get_full_recv_buffer() {
    if (free_list == nullptr || buffer_shortfall > 0) create_buffers(RECV_INC);
    recvbuf* rb = unlink_fifo(full_recv_fifo);
    if (rb != nullptr) --full_recvbufs;
    return rb;
}

// A buffer joins the free list only when its use count reaches exactly 0, so
// a second return of the same buffer is reported and cannot link it twice.
void freerecvbuf(recvbuf* rb) {
    if (rb == nullptr) {
        msyslog(LOG_ERR, "freerecvbuff received NULL buffer");
        return;
    }
    --rb->used;
    if (rb->used != 0) {
        msyslog(LOG_ERR, "******** freerecvbuff non-zero usage: %d *******", rb->used);
        if (rb->used < 0) rb->used = 0; // already free: it stays where it is
        return;
    }
    push_free(rb);
}

void purge_recv_buffers_for_fd(int fd) {
    recvbuf* next = nullptr;
    for (recvbuf* rbufp = full_recv_fifo.phead; rbufp != nullptr; rbufp = next) {
        next = rbufp->link;
        if (rbufp->fd != fd) continue;
        recvbuf* punlinked = unlink_mid_fifo(full_recv_fifo, rbufp);
        INSIST(punlinked == rbufp);
        --full_recvbufs;
        freerecvbuf(rbufp);
    }
}

unsigned long free_recvbuffs() {
    return free_recvbufs;
}
unsigned long full_recvbuffs() {
    return full_recvbufs;
}
unsigned long total_recvbuffs() {
    return total_recvbufs;
}
unsigned long lowater_additions() {
    return lowater_adds;
}
