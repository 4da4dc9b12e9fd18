// Feeds arbitrary mode-6 requests to the control server. The first octet
// chooses how the rest arrives:
//   bit 0  signed under the control key (padded to 8, MAC appended)
//   bit 1  authentication enabled
//   bit 2  the source has notrap
//   bit 3  the source has lowpriotrap
//   bit 4  the source has nomrulist
//   bit 5  a fresh valid nonce is put in front of the request's items
// The rest is the request, header included. The source always has
// nomodify, so configure and saveconfig answer without applying text or
// writing files (the configuration parser has its own target). Replies
// and trap messages are built in full and dropped.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control_server.h"
#include "fixed_clock.h"
#include "fuzz_addresses.h"
#include "fuzz_key.h"
#include "ntp_control.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"

namespace {

constexpr keyid_t kControlKey = 1;
constexpr uint32_t kNow = 1800000000U + JAN_1970; // the clock's reading

// The fuzz targets' clock, with a kernel that answers (so the kernel
// variables, PPS ones too, are shown).
class ControlClock : public FixedClock {
  public:
    int ntp_adjtime(struct timex* tx) override {
        *tx = {};
        tx->shift = 2;
        return 0;
    }
};

ControlClock clk;
interface ep;
recvbuf rb;
std::size_t sent_octets;

void drop_reply(const sockaddr_u*, interface*, int, const void*, int len) {
    if (len < 0 || static_cast<std::size_t>(len) > CTL_MAX_MSG_LEN) __builtin_trap();
    sent_octets += static_cast<std::size_t>(len);
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    current_time = 1000; // the daemon has been up a while
    set_clock_iface(&clk);
    init_systime();
    init_auth();
    install_fuzz_key(kControlKey);
    ctl_sendpkt = drop_reply;
    ep.fd = ep.bfd = -1;
    ep.sin = v4("127.0.0.1", 123);
    ep.family = AF_INET;
    ep.flags = EP_UP;
    ep_list = &ep;
    sys_ifnum = 1;
    // A few hosts on the MRU list and associations to read.
    mon_start(MON_BY_CONFIG);
    for (int i = 1; i <= 5; ++i) {
        recvbuf b{};
        char a[32];
        std::snprintf(a, sizeof a, "10.0.0.%d", i);
        b.recv_srcadr = v4(a, 123);
        b.dstadr = &ep;
        b.recv_time = lfp{kNow - 10 + static_cast<uint32_t>(i), 0x80000000U};
        b.recv_length = 48;
        b.recv_buffer[0] = 0x23;
        ntp_monitor(&b, 0);
    }
    init_peer();
    for (const char* a : {"10.0.0.1", "10.0.0.2"}) {
        const sockaddr_u s = v4(a, 123);
        newpeer(&s, nullptr, &ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, MDF_UCAST, 0, 0, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    set_up_once();
    init_control();
    ctl_auth_keyid = kControlKey;
    const uint8_t how = data[0];
    sys_authenticate = (how & 2) != 0;
    int mask = RES_NOMODIFY;
    if (how & 4) mask |= RES_NOTRAP;
    if (how & 8) mask |= RES_LPTRAP;
    if (how & 16) mask |= RES_NOMRULIST;

    rb = recvbuf{};
    rb.recv_srcadr = v4("127.0.0.2", 40000);
    rb.dstadr = &ep;
    rb.recv_time = lfp{kNow, 0};

    std::vector<uint8_t> msg(data + 1, data + size);
    if ((how & 32) && msg.size() >= CTL_HEADER_LEN) {
        char nonce[64];
        generate_nonce(&rb, nonce, sizeof nonce);
        std::string items = std::string("nonce=") + nonce + ",";
        msg.insert(msg.begin() + CTL_HEADER_LEN, items.begin(), items.end());
        const unsigned count = ((msg[10] << 8) | msg[11]) + items.size();
        msg[10] = static_cast<uint8_t>(count >> 8);
        msg[11] = static_cast<uint8_t>(count);
    }
    if ((how & 1) && msg.size() >= CTL_HEADER_LEN) {
        msg.resize((msg.size() + 7) & ~std::size_t{7}, 0);
        const std::size_t len = msg.size();
        msg.resize(len + MAX_MAC_LEN);
        msg.resize(len + authencrypt(kControlKey, msg, len));
    }
    const std::size_t len = msg.size() < RX_BUFF_SIZE ? msg.size() : RX_BUFF_SIZE;
    if (len > 0) std::memcpy(rb.recv_buffer, msg.data(), len);
    rb.recv_length = static_cast<int>(len);
    process_control(&rb, mask);
    return 0;
}
