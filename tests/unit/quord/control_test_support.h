// Shared pieces of the control-server tests: requests built as a client
// builds them (optionally signed), delivered to process_control from a
// chosen source, the replies caught where they would be sent and read
// back field by field, a clock the test sets, and the modules the server
// reads put back at their start.
#pragma once

#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control_server.h"
#include "ntp_io.h"
#include "ntp_monitor.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_restrict.h"
#include "proto_test_support.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "quor/wire_bytes.h"
#include "refclock/refclock.h"
#include "refusing_clock.h"
#include "test_addresses.h"

namespace ctltest {

inline constexpr keyid_t kControlKey = 7;
inline constexpr keyid_t kOtherKey = 8; // trusted, but not the control key
inline constexpr keyid_t kUntrustedKey = 9;

// A clock reading what the test sets (NTP seconds and fraction) that
// refuses to be set; ntp_adjtime reads back the kernel record given.
class SetClock final : public refusing_clock {
  public:
    lfp now{4008988800U, 0};
    struct timex kernel {};
    int adjtime_calls = 0;
    bool adjtime_fails = false;
    int clock_gettime(clockid_t, struct timespec* ts) override {
        ts->tv_sec = static_cast<time_t>(now.seconds - JAN_1970);
        ts->tv_nsec =
            static_cast<long>((static_cast<uint64_t>(now.fraction) * 1000000000ULL) >> 32);
        return 0;
    }
    int ntp_adjtime(struct timex* tx) override {
        ++adjtime_calls;
        if (adjtime_fails) {
            errno = EPERM;
            return -1;
        }
        *tx = kernel;
        return 0;
    }
};

// One datagram the server sent.
struct Msg {
    ctl_header h{};
    std::vector<uint8_t> raw;
    std::vector<uint8_t> data; // count octets
    sockaddr_u dest{};
    interface* ep = nullptr;
    int ttl = 0;

    uint8_t error() const { return CTL_ERROR_CODE(h.status); }
    bool is_error() const { return CTL_ISERROR(h.r_m_e_op); }
    bool more() const { return CTL_ISMORE(h.r_m_e_op); }
    std::string text() const { return {data.begin(), data.end()}; }
};

inline std::vector<Msg> sent;

inline void catch_ctl_send(const sockaddr_u* dest, interface* ep, int ttl, const void* p, int len) {
    const auto* b = static_cast<const uint8_t*>(p);
    Msg m;
    m.raw.assign(b, b + len);
    m.dest = *dest;
    m.ep = ep;
    m.ttl = ttl;
    const auto h = ctl_header_parse(m.raw);
    if (h) {
        m.h = *h;
        const std::size_t count = std::min<std::size_t>(h->count, m.raw.size() - CTL_HEADER_LEN);
        m.data.assign(m.raw.begin() + CTL_HEADER_LEN, m.raw.begin() + CTL_HEADER_LEN + count);
    }
    sent.push_back(std::move(m));
}

// A request as a client sends it: header, data, zero padding to 4.
inline std::vector<uint8_t> request(uint8_t opcode, const std::string& data = "",
                                    uint16_t associd = 0, uint16_t sequence = 1,
                                    uint8_t version = 2) {
    std::vector<uint8_t> b(ctl_padded_len(data.size()), 0);
    const ctl_header h{CTL_LI_VN_MODE(0, version),        opcode, sequence, 0, associd, 0,
                       static_cast<uint16_t>(data.size())};
    ctl_header_build(h, b);
    std::memcpy(b.data() + CTL_HEADER_LEN, data.data(), data.size());
    return b;
}

// Pads to 8 and appends the key identifier and digest.
inline std::vector<uint8_t> sign(std::vector<uint8_t> b, keyid_t key) {
    const std::size_t len = (b.size() + 7) & ~std::size_t{7};
    b.resize(len + MAX_MAC_LEN, 0);
    const std::size_t mac = authencrypt(key, b, len);
    b.resize(len + mac);
    return b;
}

// Joins the data of the fragments sent, in order of their offsets.
inline std::string joined(const std::vector<Msg>& msgs) {
    std::string s;
    for (const Msg& m : msgs) {
        if (m.h.offset != s.size())
            ADD_FAILURE() << "fragment at " << m.h.offset << " after " << s.size();
        s += m.text();
    }
    return s;
}

// Items of a reply text, split at the separators: "name=value" each.
inline std::vector<std::string> items(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ',') {
            out.push_back(cur);
            cur.clear();
            while (i + 1 < text.size() &&
                   (text[i + 1] == ' ' || text[i + 1] == '\r' || text[i + 1] == '\n'))
                ++i;
            continue;
        }
        if (!quoted && (c == '\r' || c == '\n')) continue;
        cur += c;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The value of the first item named name ("" when bare), or none.
inline std::optional<std::string> value_of(const std::vector<std::string>& its,
                                           const std::string& name) {
    for (const std::string& it : its) {
        if (it == name) return std::string();
        if (it.compare(0, name.size() + 1, name + "=") == 0) return it.substr(name.size() + 1);
    }
    return std::nullopt;
}

inline std::vector<std::string> names_of(const std::vector<std::string>& its) {
    std::vector<std::string> out;
    for (const std::string& it : its)
        out.push_back(it.substr(0, it.find('=')));
    return out;
}

class ControlTest : public ::testing::Test {
  public:
    SetClock clk;
    clock_iface* previous = nullptr;
    interface ep {};
    recvbuf rb{};
    std::vector<uint8_t> key_secret;

    void SetUp() override {
        previous = set_clock_iface(&clk);
        prototest::reset_receive_path();
        init_log_limits();
        init_control();
        prototest::trust_md5_key(kControlKey, "control-secret");
        prototest::trust_md5_key(kOtherKey, "other-secret");
        MD5auth_setkey(kUntrustedKey, NID_md5, reinterpret_cast<const uint8_t*>("untrusted"), 9);
        ctl_auth_keyid = kControlKey;
        sent.clear();
        ctl_sendpkt = catch_ctl_send;
        ep = prototest::test_endpoint("127.0.0.1", 123);
        sys_authenticate = 1;
        sys_leap = LEAP_NOTINSYNC;
        current_time = 1000;
        debug = 0;
        ntp_syslogmask = ~0U;
    }
    void TearDown() override {
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_control();
        init_endpoints();
        ctl_sendpkt = sendpkt;
        init_mon();
        init_restrict();
        init_auth();
        sys_authenticate = 1;
        set_clock_iface(previous);
    }

    // Delivers a datagram from the source, as reception hands it over.
    void feed(const std::vector<uint8_t>& data, const char* from = "127.0.0.2",
              uint16_t port = 40000, int mask = 0) {
        feed_from(data, testaddr::addr4(from, port), mask);
    }
    void feed_from(const std::vector<uint8_t>& data, const sockaddr_u& from, int mask = 0) {
        rb = recvbuf{};
        rb.recv_srcadr = from;
        rb.dstadr = &ep;
        rb.recv_time = clk.now;
        rb.recv_length = static_cast<int>(data.size());
        if (!data.empty())
            std::memcpy(rb.recv_buffer, data.data(), std::min(data.size(), sizeof rb.recv_buffer));
        process_control(&rb, mask);
    }
    // Sends the request and returns what came back.
    std::vector<Msg> ask(const std::vector<uint8_t>& data, const char* from = "127.0.0.2",
                         uint16_t port = 40000, int mask = 0) {
        sent.clear();
        feed(data, from, port, mask);
        return sent;
    }
    // The single reply's items (fails the test unless one reply came).
    std::vector<std::string> ask_items(const std::vector<uint8_t>& data) {
        const auto r = ask(data);
        EXPECT_FALSE(r.empty());
        for (const Msg& m : r)
            EXPECT_FALSE(m.is_error()) << "error " << int(m.error());
        return items(joined(r));
    }
};

} // namespace ctltest
