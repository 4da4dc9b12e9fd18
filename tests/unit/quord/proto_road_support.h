// Hand-made associations for the tests of packet processing, the clock
// filter and the selection: records linked into peer_list, a simulated
// clock, and every module the road passes through put back to its start.
#pragma once

#include <arpa/inet.h>
#include <signal.h>

#include <cstring>
#include <deque>
#include <gtest/gtest.h>

#include "ignored_timer.h"
#include "ntp_io.h"
#include "ntp_leapsec.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "ntp_timer.h"
#include "quor/authkeys.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "quord.h"
#include "sim_clock.h"
#include "socket_addresses.h"

namespace road {

inline sockaddr_u addr4(const char* text) {
    return testaddr::addr4(text, 123);
}

// What a fit server looks like after some exchanges.
struct server {
    const char* addr;
    double offset;
    double jitter = 0.001;
    double delay = 0.01;
    uint8_t stratum = 2;
    uint32_t flags = 0;
    uint8_t leap = 0;
};

class Road : public ::testing::Test {
  protected:
    static constexpr unsigned long start = 100000;
    simclock::sim_clock clk{1.8e9};
    clock_iface* previous = nullptr;
    std::deque<peer> peers; // stable addresses
    interface local_ep {};  // the endpoint every association uses

    void SetUp() override {
        ignored_timer();
        previous = set_clock_iface(&clk);
        init_systime();
        sys_fuzz = 0;
        sys_fuzz_nsec = 0;
        sys_tick = 1e-6;
        debug = 0;
        init_proto_settings();
        sys_precision = -20;
        init_loopfilter();
        freq_cnt = 0; // the filter sorts by distance
        init_leapsec();
        current_time = start;
        peer_list = nullptr;
        sys_peer = nullptr;
        sys_epoch = 0;
        sys_clockhop = 0;
        sys_offset = sys_jitter = 0;
        sys_survivors = 0;
        leap_vote_ins = leap_vote_del = 0;
        orphwait = 0;
        leapsec = 0;
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        sys_refid = 0;
        sys_rootdelay = sys_rootdisp = 0;
        sys_poll = NTP_MINDPOLL;
        local_ep.addr_refid = htonl(0xc000027f); // 192.0.2.127
        local_ep.sin = addr4("192.0.2.127");
    }
    void TearDown() override {
        peer_list = nullptr;
        sys_peer = nullptr;
        sys_leap = LEAP_NOTINSYNC;
        sys_stratum = STRATUM_UNSPEC;
        init_leapsec();
        init_loopfilter();
        init_proto_settings();
        set_clock_iface(previous);
    }

    // A restarted association, linked at the end of peer_list.
    peer& fresh(const char* addr) {
        peer& p = peers.emplace_back();
        p = peer{};
        p.srcadr = addr4(addr);
        p.dstadr = &local_ep;
        p.hmode = MODE_CLIENT;
        p.version = NTP_VERSION;
        p.minpoll = NTP_MINDPOLL;
        p.maxpoll = NTP_MAXDPOLL;
        p.cast_flags = MDF_UCAST;
        peer_clear(&p, "INIT");
        p.hpoll = NTP_MINDPOLL;
        peer** tail = &peer_list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = &p;
        return p;
    }

    // An association whose filter has settled on the given values.
    peer& fit(const server& s) {
        peer& p = fresh(s.addr);
        p.leap = s.leap;
        p.stratum = s.stratum;
        p.precision = -20;
        p.refid = refid_of_text("GPS");
        p.reach = 0xff;
        p.offset = s.offset;
        p.delay = s.delay;
        p.jitter = s.jitter;
        p.dispersion = 0.001;
        p.rootdelay = 0.001;
        p.rootdisp = 0.001;
        p.update = static_cast<uint32_t>(current_time);
        p.epoch = static_cast<uint32_t>(current_time);
        p.assoc_flags |= s.flags;
        return p;
    }
};

} // namespace road
