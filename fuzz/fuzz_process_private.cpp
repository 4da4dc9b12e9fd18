// Feeds arbitrary mode-7 requests to the private request server. The first
// byte picks how the request arrives: bit 0 whether the sender may change
// settings, bit 1 whether the harness signs it with the request key (a
// valid time stamp and MAC after its items, so that the configuration
// handlers are reached), bit 2 an IPv6 sender; the rest is the request.
// Every reply is checked to be a whole mode-7 response and dropped.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/support/priv_request.h"
#include "control_server.h"
#include "fixed_clock.h"
#include "fuzz_addresses.h"
#include "fuzz_key.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "private_requests.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"

namespace {

constexpr keyid_t kKey = 1;
constexpr lfp kNow{4008988799U, 0};

FixedClock clk;
interface* ep;
interface* ep6;
recvbuf rb;

// A reply must be a response header with items that fill it exactly.
void check_reply(const sockaddr_u*, interface*, int, const void* p, int len) {
    const auto* b = static_cast<const uint8_t*>(p);
    const auto r = privtest::parse_reply(std::span(b, static_cast<std::size_t>(len)));
    if (!r || !PRIV_ISRESPONSE(r->header.rm_vn_mode)) __builtin_trap();
    if (std::size_t{r->nitems()} * r->itemsize() != r->data.size()) __builtin_trap();
    if (r->data.size() > RESP_DATA_SIZE) __builtin_trap();
}

void drop_message(const sockaddr_u*, interface*, int, const void*, int) {}

// An endpoint on the daemon's lists (which own it).
interface* endpoint(const sockaddr_u& a, uint32_t flags) {
    interface* e = new_interface(nullptr);
    e->fd = e->bfd = -1;
    e->sin = a;
    e->family = a.sa.sa_family;
    e->flags = flags;
    add_addr_to_list(&e->sin, e);
    add_interface(e);
    return e;
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    set_clock_iface(&clk);
    init_systime();
    priv_sendpkt = check_reply;
    ctl_sendpkt = drop_message; // trap messages of the events
}

// The same daemon state before every input: two associations, three
// endpoints, a restriction, a trap and the request key.
void fresh_state() {
    // The trap of the last input names an endpoint about to go.
    for (ctl_trap& t : ctl_traps)
        t = ctl_trap{};
    num_ctl_traps = 0;
    while (peer_list != nullptr)
        unpeer(peer_list);
    init_endpoints();
    init_peer();
    init_restrict();
    init_mon();
    init_proto_settings();
    init_loopfilter();
    init_request();
    init_log_limits();
    init_auth();
    install_fuzz_key(kKey);
    info_auth_keyid = kKey;

    any_interface = endpoint(v4("0.0.0.0", 123), EP_UP | EP_WILDCARD);
    ep6 = endpoint(v6("::1", 123), EP_UP | EP_LOOPBACK);
    ep = endpoint(v4("127.0.0.1", 123), EP_UP | EP_LOOPBACK);

    const sockaddr_u server = v4("127.0.0.2", 123);
    const sockaddr_u server6 = v6("::2", 123);
    peer_config(&server, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_IBURST, 0, 0, nullptr);
    peer_config(&server6, nullptr, ep6, MODE_CLIENT, 4, 6, 10, 0, 0, 0, nullptr);

    const sockaddr_u net = v4("192.0.2.0", 0);
    const sockaddr_u mask = v4("255.255.255.0", 0);
    hack_restrict(RESTRICT_ADD_FLAGS, &net, &mask, 0, RES_NOQUERY, 0);

    // The trap comes last: set before the associations, it would send the
    // whole of each new one's variables, half the time of an input.
    num_ctl_traps = 1;
    ctl_traps[0].tr_addr = v4("127.0.0.3", 18447);
    ctl_traps[0].tr_localaddr = any_interface;
    ctl_traps[0].tr_flags = TRAP_INUSE;
}

// Signs the request as a client would, when its items leave room.
bool signed_copy(std::span<const uint8_t> req, std::vector<uint8_t>& out) {
    const auto h = priv_header_parse(req);
    if (!h || h->request_code == REQ_IF_RELOAD) return false; // a rescan opens sockets
    const std::size_t end =
        priv_packed_end(PRIV_NITEMS(h->err_nitems), PRIV_ITEMSIZE(h->zero_itemsize));
    if (end + MAX_MAC_LEN > RX_BUFF_SIZE) return false;
    out.assign(req.begin(), req.end());
    if (out.size() > end - PRIV_TS_LEN) out.resize(end - PRIV_TS_LEN);
    return privtest::sign(out, kKey, kNow);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    set_up_once();
    fresh_state();
    const uint8_t how = data[0];
    std::span<const uint8_t> req(data + 1, size - 1);
    std::vector<uint8_t> with_mac;
    if ((how & 2) && signed_copy(req, with_mac)) req = with_mac;

    rb = recvbuf{};
    rb.recv_srcadr = (how & 4) ? v6("::1", 40000) : v4("127.0.0.1", 40000);
    rb.dstadr = (how & 4) ? ep6 : ep;
    rb.recv_time = kNow;
    const size_t len = req.size() < RX_BUFF_SIZE ? req.size() : RX_BUFF_SIZE;
    if (len > 0) std::memcpy(rb.recv_buffer, req.data(), len);
    rb.recv_length = static_cast<int>(len);
    process_private(&rb, how & 1);
    return 0;
}
