// The in-process harness of the reference-clock drivers.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "refclock/refclock.h"

namespace rckit {

namespace {

// Stands in for the daemon around the clock framework: it swaps the framework's output functions
// for recording ones, builds associations with or without a started driver, and feeds them
// buffers, audio or pseudo-terminal input. Time moves only when run_seconds steps current_time, so
// runs repeat exactly. The output functions carry no context argument and reach the living
// recorders through this one pointer, which is null while none lives; reset_daemon reads it to
// decide whether to keep the outputs installed.
recorders* active = nullptr;

void record_sample(peer* p, double offset, double delay, double disp) {
    active->samples.push_back({p, offset, delay, disp});
}
void record_event(int code, peer* p, const char* text) {
    active->events.push_back({code, p, text != nullptr ? text : ""});
}
void record_stats(const sockaddr_u* addr, const char* text) {
    active->clockstats.push_back({*addr, text});
}
void record_poll(peer* p, uint8_t poll) {
    active->polls.push_back(poll);
    // Passed on as well as recorded, since the next poll time that run_seconds compares with
    // current_time depends on it.
    poll_update(p, poll);
}

} // namespace

recorders::recorders() {
    active = this;
    refclock_out = {record_sample, record_event, record_stats, record_poll};
}

recorders::~recorders() {
    active = nullptr;
    refclock_out = refclock_daemon_outputs;
}

int recorders::clock_events(std::string_view text) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
        return e.code == PEVNT_CLOCK && e.text == text;
    }));
}

void recorders::clear() {
    samples.clear();
    events.clear();
    clockstats.clear();
    polls.clear();
}

void reset_daemon() {
    while (peer_list != nullptr)
        unpeer(peer_list);
    init_peer();
    init_systime();
    current_time = 0;
    sys_leap = LEAP_NOTINSYNC;
    sys_peer = nullptr;
    // Keeps the recorders in place when a test made them first.
    const refclock_outputs kept = refclock_out;
    init_refclock();
    if (active != nullptr) refclock_out = kept;
}

sockaddr_u clock_address(int type, int unit) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(NTP_PORT);
    // The type is the third octet and the unit the fourth, each cut to 8 bits: type 20, unit 1
    // gives 0x7f7f1401, which is 127.127.20.1.
    a.sa4.sin_addr.s_addr = htonl(0x7f7f0000U | (static_cast<uint32_t>(type & 0xff) << 8) |
                                  static_cast<uint32_t>(unit & 0xff));
    return a;
}

peer* add_clock(int type, int unit, const clock_options& opts) {
    const sockaddr_u a = clock_address(type, unit);
    return peer_config(&a, nullptr, nullptr, MODE_CLIENT, NTP_VERSION, opts.minpoll, opts.maxpoll,
                       opts.flags, opts.mode, 0, nullptr);
}

bare_clock::bare_clock(int type, int unit) {
    assoc.srcadr = clock_address(type, unit);
    assoc.clock_type = static_cast<uint8_t>(type);
    assoc.clock_unit = static_cast<uint8_t>(unit);
    assoc.assoc_flags = FLAG_REFCLOCK;
    assoc.procptr = &state;
    state.type = static_cast<uint8_t>(type);
    // A type outside the table gets refclock_none, so the table is never indexed out of range.
    state.driver = type >= 0 && type < NUM_REFCLOCK_CONF ? refclock_conf[type] : &refclock_none;
    state.io.fd = -1;
    state.io.peer = &assoc;
}

void inject(peer* p, std::span<const uint8_t> data, lfp stamp) {
    auto rb = std::make_unique<recvbuf>();
    const refclock_state* pp = p->procptr;
    const std::size_t n = std::min(data.size(), RX_BUFF_SIZE);
    std::copy_n(data.begin(), n, rb->recv_buffer);
    rb->recv_length = static_cast<int>(n);
    rb->recv_peer = p;
    rb->fd = pp->io.fd;
    rb->recv_time = stamp;
    rb->receiver = pp->io.receive;
    // The buffer is freed when inject returns, so a receive function must copy what it wants to
    // keep.
    if (rb->receiver != nullptr) rb->receiver(rb.get());
}

void inject(peer* p, std::string_view text, lfp stamp) {
    inject(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), stamp);
}

void inject_audio(peer* p, std::span<const uint8_t> samples, lfp first, int block_ms) {
    constexpr uint64_t rate = 8000;
    const auto ms = static_cast<uint64_t>(std::max(block_ms, 1));
    // 20 ms gives 160 octets; the lower bound of 1 keeps the loop advancing.
    const std::size_t block = std::max<std::size_t>(1, rate * ms / 1000);
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t n = std::min(block, samples.size() - at);
        const uint64_t last = at + n - 1;
        // Counted from the first sample, not from the previous block, so rounding does not add up.
        // With 160-octet blocks the first stamp is 159/8000 s, or 19.875 ms, after first.
        const lfp stamp = u64_to_lfp(lfp_to_u64(first) + (last << 32) / rate);
        inject(p, samples.subspan(at, n), stamp);
    }
}

void run_seconds(int n) {
    for (int i = 0; i < n; ++i) {
        ++current_time;
        for (peer* p = peer_list; p != nullptr; p = p->next)
            if (p->assoc_flags & FLAG_REFCLOCK) refclock_timer(p);
        peer* next = nullptr;
        for (peer* p = peer_list; p != nullptr; p = next) {
            // Read before the transmit, which may take p off the list.
            next = p->next;
            if ((p->assoc_flags & FLAG_REFCLOCK) && p->nextdate <= current_time)
                refclock_transmit(p);
        }
    }
}

lfp ntp_stamp(int64_t unix_seconds, long nsec) {
    // The seconds wrap modulo 2^32, as NTP eras do. The fraction is nsec scaled to 2^32, so
    // 500000000 gives 0x80000000; nsec must lie between 0 and 999999999.
    return lfp{static_cast<uint32_t>(unix_seconds + JAN_1970),
               static_cast<uint32_t>((static_cast<uint64_t>(nsec) << 32) / NANOS_PER_SEC)};
}

void fudge(peer* p, const clock_stat& in) {
    refclock_control(&p->srcadr, &in, nullptr);
}

pty_device::pty_device() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) return;
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, slave_path_, sizeof slave_path_) != 0) {
        close(master_);
        // Marks the device as failed for ok() and keeps the destructor from closing the descriptor
        // twice.
        master_ = -1;
        return;
    }
    slave_ = open(slave_path_, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

pty_device::~pty_device() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void pty_device::send(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string pty_device::written() const {
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        // The master is non-blocking, so an empty line makes read fail at once, and that ends the
        // loop.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace rckit
