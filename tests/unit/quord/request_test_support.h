// The private request server's test fixture: the modules it reads reset,
// a request key in the table, an endpoint the requests arrive on, and the
// replies caught where they would leave.
#pragma once

#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control_server.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_request.h"
#include "ntp_timer.h"
#include "priv_request.h"
#include "private_requests.h"
#include "proto_test_support.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/recvbuff.h"
#include "refusing_clock.h"

namespace reqtest {

inline constexpr keyid_t kRequestKey = 5;
inline constexpr keyid_t kOtherKey = 6;
inline constexpr keyid_t kSha1Key = 7;
// The receive time of every request; signed requests carry it unless a
// test gives another.
inline constexpr lfp kNow{0xe8000000, 0x40000000};

// The host's time to read; every setting, and every kernel loop call,
// refused: no request can touch the host's clock.
class read_only_clock final : public refusing_clock {
  public:
    int clock_gettime(clockid_t clk, timespec* ts) override { return ::clock_gettime(clk, ts); }
};

class RequestTest : public ::testing::Test {
  protected:
    interface ep = prototest::test_endpoint("127.0.0.1", 123);
    read_only_clock clock;
    clock_iface* host_clock = nullptr;

    void SetUp() override {
        host_clock = set_clock_iface(&clock);
        prototest::reset_receive_path();
        init_proto_settings();
        init_loopfilter();
        reset_timer_state();
        init_request();
        init_log_limits();
        prototest::sent.clear();
        priv_sendpkt = prototest::catch_send;
        current_time = 1000;
        debug = 0;
        ntp_syslogmask = ~0U;
        prototest::trust_md5_key(kRequestKey, "request-secret");
        prototest::trust_md5_key(kOtherKey, "other-secret");
        const char sha1[] = "sha1-secret";
        MD5auth_setkey(kSha1Key, NID_sha1, reinterpret_cast<const uint8_t*>(sha1), sizeof sha1 - 1);
        authtrust(kSha1Key, 1);
        info_auth_keyid = kRequestKey;
    }
    void TearDown() override {
        while (peer_list != nullptr)
            unpeer(peer_list);
        init_endpoints();
        init_restrict();
        init_auth();
        priv_sendpkt = sendpkt;
        set_clock_iface(host_clock);
    }

    // Sends a request from ADDR (port 40000) and returns what came back.
    std::vector<privtest::reply> ask(const std::vector<uint8_t>& req,
                                     const sockaddr_u& from = testaddr::addr4("127.0.0.2", 40000),
                                     int mod_okay = 1) {
        prototest::sent.clear();
        auto rb = std::make_unique<recvbuf>();
        rb->recv_srcadr = from;
        rb->dstadr = &ep;
        rb->recv_time = kNow;
        const std::size_t n = std::min(req.size(), sizeof rb->recv_buffer);
        if (n > 0) std::memcpy(rb->recv_buffer, req.data(), n);
        rb->recv_length = static_cast<int>(n);
        process_private(rb.get(), mod_okay);
        std::vector<privtest::reply> out;
        for (const auto& s : prototest::sent) {
            auto r = privtest::parse_reply(s.data);
            EXPECT_TRUE(r.has_value());
            if (r) out.push_back(*r);
            EXPECT_EQ(s.ep, &ep);
            EXPECT_EQ(s.ttl, -1);
        }
        return out;
    }
    // A request signed with the request key at the receive time.
    static std::vector<uint8_t> signed_req(std::vector<uint8_t> r, keyid_t key = kRequestKey,
                                           lfp ts = kNow, std::size_t fixed_len = 0) {
        EXPECT_TRUE(privtest::sign(r, key, ts, fixed_len));
        return r;
    }
    // The error of a request answered by one header alone.
    uint8_t error_of(const std::vector<uint8_t>& req,
                     const sockaddr_u& from = testaddr::addr4("127.0.0.2", 40000),
                     int mod_okay = 1) {
        const auto r = ask(req, from, mod_okay);
        if (r.size() != 1) {
            ADD_FAILURE() << r.size() << " replies";
            return 0xff;
        }
        EXPECT_EQ(r[0].nitems(), 0u);
        return r[0].error();
    }
    // A configured client association with ADDR (port 123).
    static peer* client(const sockaddr_u& a, uint32_t flags = 0) {
        return peer_config(&a, nullptr, nullptr, MODE_CLIENT, 4, 0, 0, flags, 0, 0, nullptr);
    }
    static peer* client(const char* addr, uint32_t flags = 0) {
        return client(testaddr::addr4(addr, 123), flags);
    }
};

} // namespace reqtest
