// A fresh quorset for each test: its state reset, its requests captured
// instead of sent, and servers and replies made to measure.
#pragma once

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"
#include "quor/recvbuff.h"
#include "quor/systime.h"
#include "quorset.h"
#include "socket_addresses.h"

namespace quorset_test {

inline sockaddr_u v4(const char* text, uint16_t port = 123) {
    return testaddr::addr4(text, port);
}

struct sent_packet {
    sockaddr_u dest;
    std::vector<uint8_t> octets;
};

inline std::vector<sent_packet>& sent() {
    static std::vector<sent_packet> packets;
    return packets;
}

inline void capture_send(const sockaddr_u* dest, std::span<const uint8_t> pkt) {
    sent().push_back({*dest, std::vector<uint8_t>(pkt.begin(), pkt.end())});
}

// Seconds as an lfp interval.
inline lfp secs(double s) {
    return lfp_from_double(s);
}

class QuorsetTest : public testing::Test {
  protected:
    void SetUp() override {
        quorset::init_quorset();
        quorset::packet_sender = capture_send;
        sent().clear();
        init_systime();
        debug = 0;
        current_time = 0;
        saved_syslogit_ = syslogit;
        syslogit = 0;
        saved_progname_ = progname;
        progname = "quorset";
    }
    void TearDown() override {
        debug = 0;
        syslogit = saved_syslogit_;
        progname = saved_progname_;
        quorset::init_quorset();
    }

    quorset::server_rec& add(const char* addr, uint16_t port = 123) {
        const sockaddr_u a = v4(addr, port);
        return *quorset::add_server_record(&a);
    }

    // A server reply to the server's last request: origin = its xmt, the
    // server's clock `offset` seconds ahead of ours, `delay` seconds on
    // the way, our receive time t4.
    pkt reply_to(const quorset::server_rec& s, double offset, double delay) {
        pkt p{};
        p.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOWARNING, 4, MODE_SERVER);
        p.stratum = 2;
        p.precision = -20;
        p.refid = refid_of_text("GPS");
        p.org = s.xmt;
        p.rec = s.xmt;
        lfp_add(p.rec, secs(offset + delay / 2));
        p.xmt = p.rec;
        p.reftime = p.rec;
        lfp_sub(p.reftime, secs(30));
        t4 = s.xmt;
        lfp_add(t4, secs(delay));
        return p;
    }

    // Hands the datagram to receive as the main loop would.
    void deliver(const sockaddr_u& from, std::span<const uint8_t> octets) {
        rb_ = recvbuf{};
        rb_.recv_srcadr = from;
        rb_.recv_time = t4;
        const size_t n = octets.size() < RX_BUFF_SIZE ? octets.size() : RX_BUFF_SIZE;
        std::memcpy(rb_.recv_buffer, octets.data(), n);
        rb_.recv_length = int(n);
        quorset::receive(&rb_);
    }
    void deliver(const sockaddr_u& from, const pkt& p) {
        uint8_t buf[LEN_PKT_NOMAC];
        pkt_build(p, buf);
        deliver(from, std::span<const uint8_t>(buf));
    }

    lfp t4{};

  private:
    recvbuf rb_{};
    int saved_syslogit_ = 1;
    const char* saved_progname_ = nullptr;
};

} // namespace quorset_test
