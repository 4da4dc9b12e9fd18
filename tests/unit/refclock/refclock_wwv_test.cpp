// The WWV/WWVH driver's pieces on a bare clock: the SNR and the station
// metric, wrapped differences, the channel search and a new game, the
// receive path (stamps, clipping, the oscillator dropping and doubling
// samples, a 61-second minute), delays out of range, and second sync with
// the frequency loop driven one second at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "mulaw.h"
#include "ntp_loopfilter.h"
#include "ntp_peer.h"
#include "quor/recvbuff.h"
#include "refclock/refclock_wwv.h"

namespace {

class Wwv : public ::testing::Test {
  protected:
    rckit::recorders rec;
    rckit::bare_clock clk{36};
    std::unique_ptr<wwv_decoder> up = std::make_unique<wwv_decoder>();
    peer* p = &clk.assoc;

    void SetUp() override {
        rckit::reset_daemon();
        wwv_reset(up.get());
        clk.state.driver_unit = up.get();
        clk.state.io.receive = wwv_receive;
        wwv_newgame(p);
        rec.clear();
    }
    void TearDown() override {
        clk.state.driver_unit = nullptr;
        rckit::reset_daemon();
    }
    // n octets of silence (mu-law 0xFF) through the receive path.
    void silence(std::size_t n, lfp first = rckit::ntp_stamp(1800000000)) {
        const std::vector<uint8_t> audio(n, 0xFF);
        rckit::inject_audio(p, audio, first);
    }
    std::vector<std::string> lines(const char* tag) const {
        std::vector<std::string> out;
        for (const auto& r : rec.clockstats)
            if (r.text.rfind(tag, 0) == 0) out.push_back(r.text);
        return out;
    }
};

TEST(WwvMath, SnrMetricAndWraps) {
    struct Snr {
        double signal, noise, db;
    } const snrs[] = {
        {0, 1, 0},    {-5, 1, 0},  {1, 0, 40},     {1, -1, 40},     {100, 1, 40},
        {1e9, 1, 40}, {10, 1, 20}, {2, 1, 6.0206}, {1, 2, -6.0206},
    };
    for (const Snr& c : snrs)
        EXPECT_NEAR(wwv_snr(c.signal, c.noise), c.db, 1e-3) << c.signal << "/" << c.noise;

    struct Metric {
        int count;
        double sync_max, metric;
    } const metrics[] = {
        {0, 0, 0},
        {0, 4200, 10},
        {1, 0, 6000.0 / 420},
        {3, 3000, 50},
        {6, 5999, 41999.0 / 420},
        {6, 1e6, 41999.0 / 420}, // the amplitude counts at most 5999
        {2, 5999, 17999.0 / 420},
    };
    for (const Metric& c : metrics) {
        sync_channel s{};
        s.count = c.count;
        s.sync_max = c.sync_max;
        EXPECT_NEAR(wwv_metric(&s), c.metric, 1e-9) << c.count << " " << c.sync_max;
    }

    struct Wrap {
        int v, n, mod, fold;
    } const wraps[] = {
        {0, 8000, 0, 0},
        {3999, 8000, 3999, 3999},
        {4000, 8000, 4000, -4000},
        {7999, 8000, 7999, -1},
        {-1, 8000, 7999, -1},
        {-8001, 8000, 7999, -1},
        {-7990, 8000, 10, 10},
        {479995 - 5, 480000, 479990, -10}, // a peak moved back across the minute
        {-479990, 480000, 10, 10},         // and forward across it
        {240000, 480000, 240000, -240000},
    };
    for (const Wrap& c : wraps) {
        EXPECT_EQ(wwv_mod(c.v, c.n), c.mod) << c.v;
        EXPECT_EQ(wwv_fold(c.v, c.n), c.fold) << c.v;
    }
}

TEST_F(Wwv, NewGameSetsEveryChannel) {
    const char* const wwv[] = {"WV2", "WV5", "WV10", "WV15", "WV20"};
    const char* const wwvh[] = {"WH2", "WH5", "WH10", "WH15", "WH20"};
    for (int j = 0; j < WWV_NCHAN; ++j) {
        EXPECT_STREQ(up->channels[j].wwv.refid, wwv[j]);
        EXPECT_STREQ(up->channels[j].wwvh.refid, wwvh[j]);
        EXPECT_EQ(up->channels[j].wwv.select, WWV_SEL_WWV);
        EXPECT_EQ(up->channels[j].wwvh.select, WWV_SEL_WWVH);
        EXPECT_EQ(up->channels[j].gain, 127);
    }
    // All metrics 0: nothing chosen, and the data channel moved from 2 on.
    EXPECT_EQ(up->data_channel, 3);
    EXPECT_EQ(up->probe_channel, 3);
    EXPECT_EQ(up->station, nullptr);
    EXPECT_EQ(up->status, 0);
    EXPECT_EQ(up->avg_interval, 8);
    EXPECT_EQ(up->pending_event, 0) << "no status, no event";
    EXPECT_EQ(p->leap, LEAP_ALARM);

    // A game lost: reported at the next poll.
    up->status = WWV_MINUTE_SYNC | WWV_SEL_WWV;
    up->vfo_freq = 1.2;
    up->avg_interval = 256;
    up->channels[1].wwv.metric = 80;
    wwv_newgame(p);
    EXPECT_EQ(up->pending_event, CEVNT_TIMEOUT);
    EXPECT_EQ(up->status, 0);
    EXPECT_EQ(up->vfo_freq, 0);
    EXPECT_EQ(up->avg_interval, 8);
    EXPECT_EQ(up->channels[1].wwv.metric, 0);
    clk.state.driver->poll(0, p);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(up->pending_event, 0);
    EXPECT_EQ(clk.state.polls, 1U);
}

TEST_F(Wwv, ChannelSearch) {
    struct Case {
        const char* name;
        double metric[WWV_NCHAN][2]; // WWV, WWVH per channel
        int result;
        int status; // of 0x0380
        int data_channel;
        const char* refid;
    } const cases[] = {
        {"WWV on 2.5 MHz", {{60, 0}}, 1, WWV_HEARD | WWV_SEL_WWV, 0, "WV2"},
        {"WWVH alone", {{0, 30}}, 1, WWV_HEARD | WWV_SEL_WWVH, 0, "WH2"},
        {"equal on a channel: WWV", {{40, 40}}, 1, WWV_HEARD | WWV_SEL_WWV, 0, "WV2"},
        {"equal across channels: the higher",
         {{40, 0}, {0, 40}},
         1,
         WWV_HEARD | WWV_SEL_WWVH,
         1,
         "WH5"},
        {"the best wins",
         {{20, 0}, {0, 0}, {0, 70}, {30, 0}},
         1,
         WWV_HEARD | WWV_SEL_WWVH,
         2,
         "WH10"},
        {"all equal: channel 4's WWV",
         {{50, 50}, {50, 50}, {50, 50}, {50, 50}, {50, 50}},
         1,
         WWV_HEARD | WWV_SEL_WWV,
         4,
         "WV20"},
        {"just heard", {{13, 0}}, 1, WWV_HEARD | WWV_SEL_WWV, 0, "WV2"},
        {"not heard", {{12.99, 0}}, 0, 0, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wwv_newgame(p);
        clk.state.refid = 0;
        p->refid = 0;
        clk.state.fudgetime1 = 0.004;
        clk.state.fudgetime2 = 0.019;
        for (int j = 0; j < WWV_NCHAN; ++j) {
            up->channels[j].wwv.metric = c.metric[j][0];
            up->channels[j].wwvh.metric = c.metric[j][1];
        }
        EXPECT_EQ(wwv_newchan(p), c.result);
        EXPECT_EQ(up->status & 0x0380, c.status);
        EXPECT_EQ(up->data_channel, c.data_channel);
        EXPECT_EQ(clk.state.refid, refclock_refid(c.refid));
        EXPECT_EQ(p->refid, refclock_refid(c.refid));
        if (c.result == 1) {
            ASSERT_NE(up->station, nullptr);
            EXPECT_STREQ(up->station->refid, c.refid);
            EXPECT_EQ(up->prop_delay, (c.status & WWV_SEL_WWV) ? 0.004 : 0.019);
        }
    }
}

TEST_F(Wwv, LosingEveryStationReportsOnce) {
    up->channels[0].wwv.metric = 60;
    ASSERT_EQ(wwv_newchan(p), 1);
    up->channels[0].wwv.metric = 0;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(wwv_newchan(p), 0);
        EXPECT_EQ(up->data_channel, (i + 1) % WWV_NCHAN) << "moves on each search";
    }
    EXPECT_EQ(rec.clock_events("clk_bad_signal"), 1);
    EXPECT_EQ(up->status & (WWV_HEARD | WWV_SEL_WWV | WWV_SEL_WWVH), 0);
}

TEST_F(Wwv, ReceiveStampsClipsAndTheOscillator) {
    // After n octets the stamp has run from receive time - n/8000 to the
    // receive time.
    auto rb = std::make_unique<recvbuf>();
    rb->recv_peer = p;
    rb->recv_time = rckit::ntp_stamp(1800000000, 500000000);
    rb->recv_length = 160;
    std::memset(rb->recv_buffer, 0xFF, 160);
    wwv_receive(rb.get());
    EXPECT_NEAR(lfp_to_double(up->sample_stamp) - lfp_to_double(rb->recv_time), 0, 1e-7);
    EXPECT_EQ(up->minute_phase, 160);

    // The loudest octets (mu-law 0x80 and 0x00, about +-8000) clip.
    struct Clip {
        uint8_t octet;
        int clipped;
    } const clips[] = {{0x80, 1}, {0x00, 1}, {0x9F, 0}, {0xFF, 0}, {0x7F, 0}};
    for (const Clip& c : clips) {
        up->clip_count = 0;
        rb->recv_length = 10;
        std::memset(rb->recv_buffer, c.octet, 10);
        wwv_receive(rb.get());
        EXPECT_EQ(up->clip_count, 10 * c.clipped) << std::hex << int(c.octet);
    }

    // The oscillator: +1.5 samples a second drops 3 of 16000 samples, -1.5
    // doubles 3; the codec correction adds to it.
    struct Osc {
        double vfo, codec;
        int phase_advance;
    } const oscs[] = {{0, 0, 16000}, {1.5, 0, 15997}, {-1.5, 0, 16003}, {1, 0.5, 15997}};
    for (const Osc& c : oscs) {
        up->vfo_freq = c.vfo;
        up->vfo_phase = 0;
        clock_codec = c.codec;
        up->minute_phase = 0;
        silence(16000);
        EXPECT_EQ(up->minute_phase, c.phase_advance) << c.vfo << " " << c.codec;
        EXPECT_GE(up->vfo_phase, -0.5);
        EXPECT_LT(up->vfo_phase, 0.5);
    }
    clock_codec = 0;

    // The port and the monitor from the flags.
    clk.state.fudge_flags = CLK_FLAG2 | CLK_FLAG3;
    silence(1);
    EXPECT_EQ(up->port, 2);
    EXPECT_EQ(up->monitor_gain, 127);
    clk.state.fudge_flags = 0;
    silence(1);
    EXPECT_EQ(up->port, 1);
    EXPECT_EQ(up->monitor_gain, 0);
}

// A second of a steady tone: each matched filter answers its own
// frequency, and every running sum is the sum of its cells.
TEST_F(Wwv, TonesThroughTheFilters) {
    struct Case {
        double hz;
        double wwv, wwvh, data; // of the tone's peak, at least
        double wwv_max, wwvh_max, data_max;
    } const cases[] = {
        {1000, 0.9, 0, 0, 1.05, 0.01, 0.01},
        {1200, 0, 0.9, 0, 0.01, 1.05, 0.01},
        {100, 0, 0, 4, 0.01, 0.01, 6}, // the low-pass filter's gain is near 5
    };
    constexpr double peak = 12000; // 16-bit linear
    const double expanded = peak / 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        wwv_reset(up.get());
        wwv_newgame(p);
        std::vector<uint8_t> audio(WWV_SECOND + 123);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = rckit::mulaw_encode_sample(
                peak * std::sin(2 * std::numbers::pi * c.hz * static_cast<double>(i) / 8000));
        rckit::inject_audio(p, audio, rckit::ntp_stamp(1800000000));
        const sync_channel& v = up->channels[0].wwv;
        const sync_channel& h = up->channels[0].wwvh;
        const double data = std::sqrt(up->data_i * up->data_i + up->data_q * up->data_q);
        EXPECT_GE(v.amplitude, c.wwv * expanded);
        EXPECT_LE(v.amplitude, c.wwv_max * expanded);
        EXPECT_GE(h.amplitude, c.wwvh * expanded);
        EXPECT_LE(h.amplitude, c.wwvh_max * expanded);
        EXPECT_GE(data, c.data * expanded);
        EXPECT_LE(data, c.data_max * expanded);
        // The 5-ms filters see the same tone.
        const wwv_station_filter& f = c.hz == 1200 ? up->demod.wwvh : up->demod.wwv;
        if (c.hz != 100) {
            EXPECT_NEAR(std::sqrt(f.tick_sum_i * f.tick_sum_i + f.tick_sum_q * f.tick_sum_q) / 5,
                        c.hz == 1200 ? h.amplitude : v.amplitude, 0.05 * expanded);
        }

        const auto sum = [](const double* cells, int n) {
            double t = 0;
            for (int i = 0; i < n; ++i)
                t += cells[i];
            return t;
        };
        const wwv_demod& dm = up->demod;
        EXPECT_NEAR(up->data_i, sum(dm.data_i_cells, WWV_DATA_CELLS), 1e-6);
        EXPECT_NEAR(up->data_q, sum(dm.data_q_cells, WWV_DATA_CELLS), 1e-6);
        for (const wwv_station_filter* sf : {&dm.wwv, &dm.wwvh}) {
            EXPECT_NEAR(sf->sync_sum_i, sum(sf->sync_i, WWV_SYNC_CELLS), 1e-6);
            EXPECT_NEAR(sf->sync_sum_q, sum(sf->sync_q, WWV_SYNC_CELLS), 1e-6);
            EXPECT_NEAR(sf->tick_sum_i, sum(sf->tick_i, WWV_TICK_CELLS), 1e-6);
            EXPECT_NEAR(sf->tick_sum_q, sum(sf->tick_q, WWV_TICK_CELLS), 1e-6);
        }
        // The references' phases stepped 1, 10 and 12 cells a sample.
        const int n = static_cast<int>(audio.size());
        EXPECT_EQ(up->data_phase_index, n % 80);
        EXPECT_EQ(dm.wwv.ref_index, n * 10 % 80);
        EXPECT_EQ(dm.wwvh.ref_index, n * 12 % 80);
    }
}

TEST_F(Wwv, LeapMinuteLastsSixtyOneSeconds) {
    struct Case {
        int status;
        int samples; // from one minute boundary to the next
    } const cases[] = {
        {0, WWV_MINUTE},
        {WWV_MINUTE_SYNC, WWV_MINUTE},
        {WWV_LEAP_MINUTE, WWV_MINUTE}, // only while minute synchronized
        {WWV_MINUTE_SYNC | WWV_LEAP_MINUTE, WWV_MINUTE + WWV_SECOND},
    };
    auto rb = std::make_unique<recvbuf>();
    rb->recv_peer = p;
    rb->recv_length = 1;
    rb->recv_buffer[0] = 0xFF;
    for (const Case& c : cases) {
        up->status = c.status;
        up->minute_phase = 0;
        int n = 0;
        int before = 0;
        do {
            wwv_receive(rb.get());
            ++n;
            // Moved back: the leap second is in; its minute ends as the
            // second processing would end it.
            if (before == WWV_MINUTE - 1 && up->minute_phase != 0) up->status &= ~WWV_LEAP_MINUTE;
            before = up->minute_phase;
        } while (up->minute_phase != 0 && n <= 2 * WWV_MINUTE);
        EXPECT_EQ(n, c.samples) << std::hex << c.status;
    }
}

TEST_F(Wwv, DelayOutsideASecondCountsAsZero) {
    struct Case {
        double delay;
        int samples;
        bool logged; // a new bad value
    } const cases[] = {
        {0, 0, false},   {0.5, 4000, false}, {0.99999, 7999, false}, {1.0, 0, true},
        {1.0, 0, false}, {-0.001, 0, true},  {-0.001, 0, false},     {1e300, 0, true},
        {NAN, 0, true},  {NAN, 0, false},    {0.0201, 160, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        clk.state.fudgetime1 = c.delay;
        clk.state.fudgetime2 = c.delay;
        EXPECT_EQ(wwv_delay_samples(p, false), c.samples) << c.delay;
        EXPECT_EQ(wwv_delay_samples(p, true), c.samples) << c.delay;
        EXPECT_EQ(wwv_delay_samples(p, false), c.samples) << c.delay;
        EXPECT_EQ(log.contains("fudgetime1"), c.logged) << c.delay << log.text();
        EXPECT_EQ(log.contains("fudgetime2"), c.logged) << c.delay << log.text();
    }
    // A huge delay leaves every position within the minute.
    clk.state.fudgetime1 = 5;
    clk.state.fudgetime2 = -3;
    up->minute_phase = 0;
    silence(WWV_MINUTE + 100);
    for (const sync_channel* sp : {&up->channels[0].wwv, &up->channels[0].wwvh}) {
        EXPECT_GE(sp->peak_pos, 0);
        EXPECT_LT(sp->peak_pos, WWV_MINUTE);
    }
}

// Second sync and the frequency loop, one second at a time.
class WwvEpoch : public Wwv {
  protected:
    void SetUp() override {
        Wwv::SetUp();
        up->status = WWV_SEL_WWV | WWV_HEARD;
        up->epoch_max = 5000;
        up->epoch_snr = 30;
    }
    // n seconds with the peak at pos.
    void seconds(int n, int pos) {
        for (int i = 0; i < n; ++i)
            wwv_endpoc(p, pos);
    }
    // One whole averaging interval with the peak at pos.
    void interval(int pos) { seconds(up->avg_interval, pos); }
};

TEST_F(WwvEpoch, SecondSyncOnlyWhileMinuteSynchronized) {
    // Each interval's update restarts the run: 8 seconds never hold one of
    // more than 10.
    up->avg_interval = 32;
    seconds(30, 1234);
    EXPECT_FALSE(up->status & WWV_SECOND_SYNC) << "minute not synchronized";
    up->status |= WWV_MINUTE_SYNC;
    up->epoch = wwv_epoch_state{};
    seconds(12, 2000); // the median takes the new position at the second
    EXPECT_FALSE(up->status & WWV_SECOND_SYNC) << "a run of 10 is not enough";
    seconds(1, 2000);
    EXPECT_TRUE(up->status & WWV_SECOND_SYNC);
    EXPECT_EQ(up->second_epoch, 2000);

    // One odd position is outvoted by the median.
    seconds(1, 5000);
    seconds(12, 2000);
    EXPECT_EQ(up->second_epoch, 2000);

    // A weak pulse drops second sync and the gate at once.
    up->status |= WWV_FREQ_GATE;
    up->epoch_max = 2499;
    seconds(1, 2000);
    EXPECT_EQ(up->status & (WWV_SECOND_SYNC | WWV_FREQ_GATE), 0);
    up->epoch_max = 5000;
    up->epoch_snr = 14.9;
    up->status |= WWV_SECOND_SYNC | WWV_FREQ_GATE;
    seconds(1, 2000);
    EXPECT_EQ(up->status & (WWV_SECOND_SYNC | WWV_FREQ_GATE), 0);

    // No station selected: nothing happens.
    up->epoch_snr = 30;
    up->status = WWV_MINUTE_SYNC;
    up->epoch = wwv_epoch_state{};
    seconds(40, 2000);
    EXPECT_EQ(up->status, WWV_MINUTE_SYNC);
}

TEST_F(WwvEpoch, FirstUpdateOnlyOpensTheGate) {
    interval(100);
    EXPECT_TRUE(up->status & WWV_FREQ_GATE);
    EXPECT_EQ(up->vfo_freq, 0);
    // The second update: 4 samples in 8 seconds.
    interval(104);
    EXPECT_NEAR(up->vfo_freq, 2.0 / (3 * 8), 1e-9);
}

TEST_F(WwvEpoch, Ratchet) {
    // Each row: the drift of each update after the first (which sets the
    // reference at 0) and the averaging interval after it.
    struct Case {
        const char* name;
        int start_interval;
        std::vector<int> drifts;
        std::vector<int> intervals;
    } const cases[] = {
        {"small drifts double at the fourth", 8, {1, 0, -2, 5, 0}, {8, 8, 8, 16, 16}},
        {"large drifts halve at the fourth", 64, {12, -20, 100, 12, 12}, {64, 64, 64, 32, 32}},
        {"middle drifts leave it", 64, {6, -11, 8, 10, 7, 6}, {64, 64, 64, 64, 64, 64}},
        {"a middle drift keeps the ratchet", 8, {1, 1, 8, 1, 1}, {8, 8, 8, 8, 16}},
        {"small and large cancel", 8, {1, 12, 1, 12, 1, 1}, {8, 8, 8, 8, 8, 8}},
        {"never below 8", 8, {20, 20, 20, 20, 20, 20, 20, 20}, {8, 8, 8, 8, 8, 8, 8, 8}},
        {"never above 1024",
         1024,
         {0, 0, 0, 0, 0, 0, 0, 0},
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}},
        {"across the wrap", 8, {-3, 3, -2, 2}, {8, 8, 8, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        up->epoch = wwv_epoch_state{};
        up->status = WWV_SEL_WWV | WWV_HEARD;
        up->vfo_freq = 0;
        up->avg_interval = c.start_interval;
        int pos = 2; // near the wrap: drifts cross it
        interval(pos);
        ASSERT_TRUE(up->status & WWV_FREQ_GATE);
        for (std::size_t i = 0; i < c.drifts.size(); ++i) {
            pos = wwv_mod(pos + c.drifts[i], WWV_SECOND);
            // Half the interval at the old position would make the longest
            // run end there; the whole interval at the new one keeps it
            // simple.
            interval(pos);
            EXPECT_EQ(up->avg_interval, c.intervals[i]) << "update " << i + 2;
            EXPECT_LE(std::abs(up->vfo_freq), WWV_MAX_FREQ);
        }
    }
}

TEST_F(WwvEpoch, FrequencyStaysWithinItsLimit) {
    interval(0);
    int pos = 0;
    for (int i = 0; i < 40; ++i) {
        pos = wwv_mod(pos + 11, WWV_SECOND);
        interval(pos);
        EXPECT_LE(up->vfo_freq, WWV_MAX_FREQ);
    }
    EXPECT_EQ(up->vfo_freq, WWV_MAX_FREQ);
    for (int i = 0; i < 80; ++i) {
        pos = wwv_mod(pos - 11, WWV_SECOND);
        interval(pos);
        EXPECT_GE(up->vfo_freq, -WWV_MAX_FREQ);
    }
    EXPECT_EQ(up->vfo_freq, -WWV_MAX_FREQ);
}

TEST_F(WwvEpoch, StatsLines) {
    clk.state.fudge_flags = CLK_FLAG4;
    interval(300);
    EXPECT_EQ(lines("wwv1").size(), 8U);
    ASSERT_EQ(lines("wwv2").size(), 1U);
    EXPECT_EQ(lines("wwv1")[0], "wwv1 0180 127    0  5000  30.0     0    0    1    0");
    EXPECT_EQ(lines("wwv1")[1], "wwv1 0180 127  300  5000  30.0   300    1    0    1");
    EXPECT_EQ(lines("wwv2")[0], "wwv2 0180  5000  30.0   300    8    6    8  300    0.00");
    // Once minute synchronized, only the updates.
    up->status |= WWV_MINUTE_SYNC;
    rec.clear();
    interval(300);
    EXPECT_TRUE(lines("wwv1").empty());
    EXPECT_EQ(lines("wwv2").size(), 1U);
}

} // namespace
