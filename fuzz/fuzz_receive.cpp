// Feeds arbitrary datagrams to packet reception. The first byte picks the
// sender (bit 0: the address of the client association, else another) and
// whether a symmetric key is required (bit 1); the rest is the datagram.
// Replies are built in full and dropped instead of sent.
#include <arpa/inet.h>
#include <openssl/obj_mac.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control_server.h"
#include "fixed_clock.h"
#include "fuzz_addresses.h"
#include "fuzz_key.h"
#include "ntp_control.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "private_requests.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"

namespace {

FixedClock clk;
interface ep;
recvbuf rb;

void drop_reply(const sockaddr_u*, interface*, int, const void*, int) {}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&clk);
    init_systime();
    // Accepted replies go on to the discipline: a fuzzed time stamp far
    // off must not end the run as a panic would end the daemon.
    clock_panic = 0;
    init_auth();
    install_fuzz_key(1);
    proto_sendpkt = drop_reply;
    // Mode-6 and mode-7 datagrams are answered too.
    ctl_sendpkt = drop_reply;
    priv_sendpkt = drop_reply;
    ep.fd = ep.bfd = -1;
    ep.sin = v4("127.0.0.1", 123);
    ep.family = AF_INET;
    ep.flags = EP_UP;
}

// Fresh associations for every input: a client of 127.0.0.2 and a
// symmetric peer 127.0.0.3, so that every action of reception is reachable.
// A mode-6 datagram may have set a trap: it goes first, or every input
// after it would send the whole of each association it ends and makes.
void fresh_associations() {
    init_control_traps();
    while (peer_list != nullptr)
        unpeer(peer_list);
    init_peer();
    const sockaddr_u server = v4("127.0.0.2", 123);
    const sockaddr_u sym = v4("127.0.0.3", 123);
    newpeer(&server, nullptr, &ep, MODE_CLIENT, 4, 6, 10, FLAG_PREEMPT, MDF_UCAST, 0, 0, nullptr);
    newpeer(&sym, nullptr, &ep, MODE_ACTIVE, 4, 6, 10, 0, MDF_UCAST, 0, 1, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    set_up_once();
    fresh_associations();
    sys_authenticate = (data[0] & 2) != 0;
    init_receive_counters();
    rb = recvbuf{};
    rb.recv_srcadr = v4((data[0] & 1) ? "127.0.0.2" : "127.0.0.9", 123);
    rb.dstadr = &ep;
    rb.recv_time = lfp{4008988799U, 0};
    const size_t len = size - 1 < RX_BUFF_SIZE ? size - 1 : RX_BUFF_SIZE;
    if (len > 0) std::memcpy(rb.recv_buffer, data + 1, len);
    rb.recv_length = static_cast<int>(len);
    receive(&rb);
    return 0;
}
