// Packet processing: the header copied into the association, the burst
// started, the header tests, and the sample computed in basic, interleaved
// symmetric, broadcast and interleaved broadcast modes.
#include <gtest/gtest.h>

#include <cmath>

#include "proto_road_support.h"
#include "quor/fixed_point.h"

namespace {

using road::Road;

// BASE is an NTP-era second count close to the top of 32 bits. Tests give times as small offsets
// from it, so the expected offsets and delays can be read straight from the case tables.
constexpr uint32_t BASE = 3900000000U; // an NTP second to build time stamps on

// A time stamp `s` seconds after BASE (s may be negative).
lfp ts(double s) {
    lfp t{BASE, 0};
    // The seconds and the fraction are added as one signed fixed-point value, so ts(-10) gives
    // BASE - 10 and ts(0.5) sets only the fraction.
    lfp_add(t, lfp_from_double(s));
    return t;
}

// A server reply: T1 (org) .. T3 (xmt) in seconds after BASE.
pkt reply(double t1, double t2, double t3, uint8_t mode = MODE_SERVER) {
    pkt pk{};
    // These defaults describe a synchronized stratum 1 server that passes the header tests. A test
    // changes just the field it is about before it hands the packet over.
    pk.leap_version_mode = PKT_LI_VN_MODE(LEAP_NOWARNING, NTP_VERSION, mode);
    pk.stratum = 1;
    pk.ppoll = 6;
    pk.precision = -18;
    pk.rootdelay = 0x00000800; // 1/32 s
    pk.rootdisp = 0x00000400;  // 1/64 s
    pk.refid = refid_of_text("GPS");
    pk.reftime = ts(-10);
    pk.org = ts(t1);
    pk.rec = ts(t2);
    pk.xmt = ts(t3);
    return pk;
}

// Each test gets one fresh association in p. A case resets the fields it depends on, calls
// process() with a reply built by reply(), and then reads the filter registers and the
// association.
class Process : public Road {
  protected:
    peer* p = nullptr;
    void SetUp() override {
        Road::SetUp();
        p = &fresh("192.0.2.1");
        p->nextdate = static_cast<uint32_t>(current_time + 64);
    }
    // Processes the reply, received at T4 seconds after BASE.
    void process(pkt pk, double t4) {
        // T4 is not part of the packet. It reaches process_packet through the association's dst,
        // so it must be stored before the call.
        p->dst = ts(t4);
        process_packet(p, &pk, LEN_PKT_NOMAC);
    }
    // This works only when filter_nextpt was set to 0 before the packet: an accepted sample moves
    // it to 1 and a refused one leaves it at 0.
    bool sampled() const { return p->filter_nextpt == 1; }
    double precision() const { return std::ldexp(1.0, sys_precision); }
};

// Basic mode takes offset = ((T2 - T1) + (T3 - T4)) / 2 and delay = (T4 - T1) - (T3 - T2). In the
// first case that is (0.055 + 0.045) / 2 = 0.05 and 0.011 - 0.001 = 0.01. The third case has a
// delay of 0.005 - 0.01 = -0.005, and its absolute value is expected.
TEST_F(Process, BasicModeSample) {
    struct Case {
        const char* name;
        double t1, t2, t3, t4;
        double offset, delay;
    };
    const Case cases[] = {
        {"server 50 ms ahead", 0, 0.055, 0.056, 0.011, 0.05, 0.01},
        {"server behind", 0, -0.095, -0.094, 0.011, -0.1, 0.01},
        {"negative round trip gives its size", 0, 0.01, 0.02, 0.005, 0.0125, 0.005},
        {"delay never below the precision", 0, 0, 0, 0, 0, std::ldexp(1.0, -20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewinding the filter puts each case's sample in slot 0, which is the slot the
        // expectations below read.
        p->filter_nextpt = 0;
        const unsigned long processed = sys_processed;
        process(reply(c.t1, c.t2, c.t3), c.t4);
        ASSERT_TRUE(sampled());
        EXPECT_NEAR(p->filtoffset[0], c.offset, 1e-9);
        EXPECT_NEAR(p->filtdelay[0], c.delay, 1e-9);
        // The sample's dispersion is our precision, plus the server's precision of 2^-18 s from
        // the header, plus the clock tolerance accumulated over the round trip.
        EXPECT_NEAR(p->filtdisp[0], precision() + std::ldexp(1.0, -18) + clock_phi * c.delay,
                    1e-12);
        EXPECT_EQ(sys_processed, processed + 1);
        EXPECT_EQ(p->reach & 1, 1);
    }
    // The association's own counter is not reset between cases, so it ends at the number of
    // replies processed.
    EXPECT_EQ(p->processed, 4U);
}

TEST_F(Process, CopiesTheHeaderAndAddsTheBias) {
    // The bias is added to the measured offset: 0.05 from the time stamps plus 0.025 gives the
    // 0.075 expected below.
    p->bias = 0.025;
    pkt pk = reply(0, 0.055, 0.056);
    pk.stratum = 3;
    process(pk, 0.011);
    EXPECT_EQ(p->leap, LEAP_NOWARNING);
    EXPECT_EQ(p->stratum, 3);
    EXPECT_EQ(p->pmode, MODE_SERVER);
    EXPECT_EQ(p->precision, -18);
    // The wire values are 16.16 fixed point: 0x0800 / 65536 = 1/32 s and 0x0400 / 65536 = 1/64 s.
    EXPECT_DOUBLE_EQ(p->rootdelay, 1.0 / 32);
    EXPECT_DOUBLE_EQ(p->rootdisp, 1.0 / 64);
    EXPECT_EQ(p->refid, refid_of_text("GPS"));
    EXPECT_TRUE(p->reftime == ts(-10));
    EXPECT_EQ(p->timereach, current_time);
    EXPECT_NEAR(p->filtoffset[0], 0.075, 1e-9);
}

// Each case breaks one condition and expects the matching flash bit, no sample and no
// reachability. The distance case adds half the root delay to the root dispersion: 16 / 2 + 8 = 16
// s. The last case has a good header, yet a bit left by reception is enough to refuse the packet.
TEST_F(Process, HeaderTestsRejectTheSample) {
    struct Case {
        const char* name;
        uint8_t leap;
        uint8_t stratum; // on the wire
        uint32_t rootdelay, rootdisp;
        int floor;
        uint32_t flash_before; // set by reception
        uint32_t flash;
        uint8_t stratum_after;
    };
    const Case cases[] = {
        {"unsynchronized server", 3, 1, 0, 0, 0, 0, PKT_TEST_STRATUM, 1},
        {"stratum 0 reads as 16", 0, 0, 0, 0, 0, 0, PKT_TEST_STRATUM, 16},
        {"at the ceiling", 0, 15, 0, 0, 0, 0, PKT_TEST_STRATUM, 15},
        {"below the floor", 0, 1, 0, 0, 2, 0, PKT_TEST_STRATUM, 1},
        {"root distance of 16 s", 0, 1, 16u << 16, 8u << 16, 0, 0, PKT_TEST_HEADER, 1},
        {"reception's bits", 0, 1, 0, 0, 0, 0x0001, 0x0001, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->filter_nextpt = 0;
        p->flash = c.flash_before;
        // seldisp and reach start from zero so that the checks below see this packet's effect
        // alone: one more refused sample, and no reach bit set.
        p->seldisp = 0;
        p->reach = 0;
        sys_floor = c.floor;
        pkt pk = reply(0, 0.055, 0.056);
        pk.leap_version_mode = PKT_LI_VN_MODE(c.leap, NTP_VERSION, MODE_SERVER);
        pk.stratum = c.stratum;
        pk.rootdelay = c.rootdelay;
        pk.rootdisp = c.rootdisp;
        process(pk, 0.011);
        EXPECT_EQ(p->flash, c.flash);
        EXPECT_EQ(p->seldisp, 1U);
        EXPECT_FALSE(sampled());
        EXPECT_EQ(p->reach, 0);
        // The header is still copied.
        EXPECT_EQ(p->leap, c.leap);
        EXPECT_EQ(p->stratum, c.stratum_after);
    }
}

// For a reachable server the burst is 2^(hpoll - minpoll) packets, at most eight, less the one
// just answered. With hpoll 8 and minpoll 6 that is 4 - 1 = 3; with 12 and 6 it is 8 - 1 = 7. An
// unreachable server gets five more whatever the poll interval.
TEST_F(Process, ReplyStartsAPendingBurst) {
    struct Case {
        const char* name;
        int retry;
        uint8_t reach;
        uint8_t hpoll, minpoll;
        uint8_t leap;
        int burst;
    };
    const Case cases[] = {
        {"no burst asked for", 0, 0xff, 10, 6, 0, 0},
        {"reachable at minpoll: nothing more", 1, 0xff, 6, 6, 0, 0},
        {"reachable two above minpoll", 2, 0x01, 8, 6, 0, 3},
        {"reachable far above minpoll: eight in all", 1, 0x01, 12, 6, 0, 7},
        {"first reply of an initial burst", 1, 0, 6, 6, 0, 5},
        {"even from an unsynchronized server", 1, 0, 6, 6, 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->retry = c.retry;
        // Processing a good reply changes reach and may leave a burst running, so each case sets
        // both again. Otherwise an initial-burst case would look like a reachable one.
        p->reach = c.reach;
        p->burst_left = 0;
        p->hpoll = c.hpoll;
        p->minpoll = c.minpoll;
        pkt pk = reply(0, 0.055, 0.056);
        pk.leap_version_mode = PKT_LI_VN_MODE(c.leap, NTP_VERSION, MODE_SERVER);
        process(pk, 0.011);
        // The request is used up by the first reply, including the cases where no further packets
        // follow, so a later reply does not start a second burst.
        EXPECT_EQ(p->retry, 0);
        EXPECT_EQ(p->burst_left, c.burst);
    }
}

// In interleaved mode T1 comes from the association: borg when flip is positive, aorg when it is
// negative. The unused one is set to 5.0 in the first two cases, which would spoil the result if
// it were picked. With borg at 0.2 the delay is (0.011 - 0.2) - 0.001 = -0.19, and with -2.0 it is
// 2.01; both are refused.
TEST_F(Process, InterleavedSymmetric) {
    struct Case {
        const char* name;
        int flip;
        double aorg, borg; // our earlier transmit time stamps
        double t2, t3, t4;
        bool sampled;
        double offset, delay;
    };
    const Case cases[] = {
        {"flip positive takes borg", 1, 5.0, 0.0, 0.055, 0.056, 0.011, true, 0.05, 0.01},
        {"flip negative takes aorg", -1, 0.0, 5.0, 0.055, 0.056, 0.011, true, 0.05, 0.01},
        {"negative delay refused", 1, 0.0, 0.2, 0.055, 0.056, 0.011, false, 0, 0},
        {"delay over a second refused", 1, 0.0, -2.0, 0.055, 0.056, 0.011, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->filter_nextpt = 0;
        p->flip = c.flip;
        p->aorg = ts(c.aorg);
        p->borg = ts(c.borg);
        // The packet's org is not used in interleaved mode.
        process(reply(7.0, c.t2, c.t3, MODE_ACTIVE), c.t4);
        ASSERT_EQ(sampled(), c.sampled);
        if (c.sampled) {
            EXPECT_NEAR(p->filtoffset[0], c.offset, 1e-9);
            EXPECT_NEAR(p->filtdelay[0], c.delay, 1e-9);
        }
    }
}

TEST_F(Process, Broadcast) {
    struct Case {
        const char* name;
        uint32_t flags;
        double last_offset, last_delay;
        double aorg, borg;
        double t1, t3, t4;
        bool sampled;
        double offset, delay;
        double xleave;
    };
    const Case cases[] = {
        {"basic: the calibrated delay", 0, 0, 0.004, 0, 0, 0, 0.03, 0, true, 0.032, 0.004, 0},
        {"first after the volley measures the delay", FLAG_BC_VOL, 0.02, 0, 0, 0, 0, 0.015, 0, true,
         0.02, 0.01, 0},
        {"interleaved", FLAG_XB, 0, 0.004, 9.99, 9.95, 10.0, 11.0, 10.5, true, 0.052, 0.004, 0.01},
        {"interleaved out of range", FLAG_XB, 0, 0.004, 10.5, 9.95, 10.0, 11.0, 10.5, false, 0, 0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->filter_nextpt = 0;
        p->hmode = MODE_BCLIENT;
        p->assoc_flags = c.flags;
        p->offset = c.last_offset;
        p->delay = c.last_delay;
        p->aorg = ts(c.aorg);
        p->borg = ts(c.borg);
        p->xleave = 0;
        process(reply(c.t1, 0, c.t3, MODE_BROADCAST), c.t4);
        // The volley flag is cleared by the first broadcast, so the delay is measured once and
        // then kept.
        EXPECT_FALSE(p->assoc_flags & FLAG_BC_VOL);
        ASSERT_EQ(sampled(), c.sampled);
        // This holds for the refused sample too: the stored pair moves on even when the current
        // exchange is out of range, so that the next one can be measured.
        if (c.flags & FLAG_XB) { // the next exchange starts from this one
            EXPECT_TRUE(p->aorg == ts(c.t3));
            EXPECT_TRUE(p->borg == ts(c.t4));
        }
        if (c.sampled) {
            EXPECT_NEAR(p->filtoffset[0], c.offset, 1e-9);
            EXPECT_NEAR(p->filtdelay[0], c.delay, 1e-9);
            EXPECT_NEAR(p->xleave, c.xleave, 1e-9);
        }
    }
}

// The switch to broadcast client needs a pending volley, an association that passes the fitness
// test and, with Autokey, complete crypto values. If one of these is missing, the association
// stays a client and keeps polling.
TEST_F(Process, ClientVolleyEndsInBroadcastClientMode) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t crypto;
        uint32_t rootdisp; // 16.16
        uint8_t hmode;
    };
    const Case cases[] = {
        {"close server", FLAG_BC_VOL, 0, 0x400, MODE_BCLIENT},
        {"too far away", FLAG_BC_VOL, 0, 2u << 16, MODE_CLIENT},
        {"no volley", 0, 0, 0x400, MODE_CLIENT},
        {"Autokey still missing values", FLAG_BC_VOL | FLAG_SKEY, 0x3f00, 0x400, MODE_CLIENT},
        {"Autokey complete", FLAG_BC_VOL | FLAG_SKEY, 0x7f00, 0x400, MODE_BCLIENT},
    };
    // Three samples in the filter already: with the next one its
    // dispersion lets a close server pass the distance test.
    for (int i = 0; i < 3; ++i) {
        process(reply(0, 0.055, 0.056), 0.011);
        EXPECT_TRUE(peer_unfit(p) & PEER_TEST_DIST) << i + 1 << " samples are not enough";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful case leaves the association in broadcast client mode, so the mode, the
        // flags and the crypto bits are set anew for each case. The filter is left alone because
        // its samples must add up.
        p->hmode = MODE_CLIENT;
        p->assoc_flags = c.flags;
        p->crypto = c.crypto;
        pkt pk = reply(0, 0.055, 0.056);
        pk.rootdisp = c.rootdisp;
        process(pk, 0.011);
        EXPECT_EQ(p->hmode, c.hmode);
        // The volley flag survives the mode change, because the first broadcast received
        // afterwards needs it to measure the delay.
        EXPECT_EQ((p->assoc_flags & FLAG_BC_VOL) != 0, (c.flags & FLAG_BC_VOL) != 0);
    }
}

// From replies to the system clock: three servers answer, the filter,
// the selection and the discipline make one of them the system peer.
TEST_F(Process, RepliesReachTheDiscipline) {
    peer* servers[3] = {p, &fresh("192.0.2.2"), &fresh("192.0.2.3")};
    loop_config(LOOP_DRIFT_INIT, 0);
    // With T4 at 0.02 and 1 ms spent in the server, the offset works out as lag - 0.0095, so the
    // three servers show 0.0005, 0.0015 and 0.0025 s. The combined offset is expected around the
    // middle one.
    const double lag[3] = {0.010, 0.011, 0.012};
    // A server is selectable once its filter holds four samples; the fifth
    // round's selection, with all three selectable, sets every status.
    for (int round = 0; round < 5; ++round) {
        // The association's clock advances in step with the 64 s between the rounds' time stamps.
        current_time += 64;
        for (int i = 0; i < 3; ++i) {
            peer* s = servers[i];
            s->dst = ts(round * 64 + 0.02);
            pkt pk = reply(round * 64, round * 64 + lag[i], round * 64 + lag[i] + 0.001);
            process_packet(s, &pk, LEN_PKT_NOMAC);
        }
    }
    ASSERT_NE(sys_peer, nullptr);
    EXPECT_EQ(sys_leap, LEAP_NOWARNING);
    EXPECT_EQ(sys_stratum, 2);
    EXPECT_EQ(sys_survivors, 3);
    EXPECT_NEAR(sys_offset, 0.0015, 0.001);
    for (peer* s : servers)
        EXPECT_GE(s->candidate, SEL_CANDIDATE);
}

// The whole road on the simulated clock: three servers keep true time,
// our oscillator runs 100 PPM fast and starts 30 ms ahead; every 64 s each
// server answers, and the replies alone (through the filter, the selection
// and the discipline) bring the frequency to within 1 PPM.
TEST_F(Process, RepliesDisciplineAFastClock) {
    struct Case {
        const char* name;
        bool kernel;
        int allan; // the FLL joins at and above it
    };
    const Case cases[] = {
        {"own loop, PLL", false, 11},
        {"own loop, FLL", false, 5},
        {"kernel loop", true, 11},
    };
    // Only the fraction goes through lfp_from_double. The whole seconds are moved to the NTP epoch
    // as integers, so the large second count costs no precision in the conversion.
    const auto ntp_of = [](double unix_seconds) {
        const double whole = std::floor(unix_seconds);
        lfp t{static_cast<uint32_t>(static_cast<uint64_t>(whole) + JAN_1970), 0};
        lfp_add(t, lfp_from_double(unix_seconds - whole));
        return t;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs untouched loop and association state. SetUp replaces p, which is why the
        // server array is built after it and inside the loop.
        TearDown();
        SetUp();
        simclock::sim_clock drifting{1.8e9, 100.0};
        set_clock_iface(&drifting);
        init_systime();
        peer* servers[3] = {p, &fresh("192.0.2.2"), &fresh("192.0.2.3")};
        for (peer* s : servers)
            s->maxpoll = s->minpoll;
        init_loopfilter();
        // Replies come every 64 s, which is 2^6. An Allan intercept of 11 therefore leaves the
        // work to the PLL, and 5 brings in the FLL.
        loop_config(LOOP_ALLAN, c.allan);
        if (!c.kernel) select_loop(0);
        loop_config(LOOP_DRIFT_INIT, 0);
        drifting.jump(0.03);

        // True time is the simulator's base clock without the drift and the corrections;
        // drifting.now() is what the daemon sees. Their difference is the error to be removed.
        const auto truth = [&] { return 1.8e9 + static_cast<double>(drifting.base_ns) / 1e9; };
        const double first = std::fabs(truth() - drifting.now());
        for (unsigned long sec = 1; sec <= 2 * 86400; ++sec) {
            drifting.advance(1.0);
            ++current_time;
            // The per-second adjustment must run in each simulated second, also between replies,
            // as that is when the loop's correction is applied to the clock.
            adj_host_clock();
            if (sec % 64 != 0) continue;
            for (peer* s : servers) {
                const double ours = drifting.now();
                pkt pk = reply(0, 0, 0);
                pk.org = ntp_of(ours);
                // Both directions take 5 ms, so the path delays cancel and the measured offset is
                // exactly truth() - ours, with a round trip of 0.0101 - 0.0001 = 0.01 s.
                pk.rec = ntp_of(truth() + 0.005);
                pk.xmt = ntp_of(truth() + 0.0051);
                s->dst = ntp_of(ours + 0.0101);
                process_packet(s, &pk, LEN_PKT_NOMAC);
            }
        }
        EXPECT_EQ(state, S_SYNC);
        EXPECT_NE(sys_peer, nullptr);
        // An oscillator that runs 100 PPM fast needs a correction of the opposite sign.
        EXPECT_NEAR(drift_comp, -100e-6, 1e-6);
        EXPECT_LT(std::fabs(truth() - drifting.now()), first / 100);
        // The fixture's clock goes back in place before drifting is destroyed at the end of the
        // iteration. Otherwise the interface would point to a dead object during the next
        // TearDown.
        set_clock_iface(&clk);
    }
}

} // namespace
