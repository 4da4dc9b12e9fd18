// The CHU decoder on a bare clock, fed characters as the modem line gives
// them: bursts classified and decoded, the gaps that end or discard a
// burst, the modem's several characters in one read, whole minutes of
// bursts into the time code and the samples, and the radio's channel
// choice.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "audiogen_chu.h"
#include "harness.h"
#include "quor/globals.h"
#include "refclock/refclock_chu.h"
#include "refclock/refclock_drivers.h"

namespace {

constexpr int64_t MINUTE = 1721046840; // 2024-07-15 12:34:00 UTC, day 197
constexpr double PLACE = 0.1768;       // first octet after the second

class Chu : public ::testing::Test {
  protected:
    rckit::recorders rec;
    rckit::bare_clock clk{7};
    chu_decoder up{};

    void SetUp() override {
        rckit::reset_daemon();
        chu_reset(&up, -1, 0);
        clk.state.driver_unit = &up;
        clk.state.io.receive = chu_receive;
    }
    void TearDown() override {
        if (up.radio_fd > 0) close(up.radio_fd);
        clk.state.driver_unit = nullptr;
        rckit::reset_daemon();
    }
    static lfp at(double unix_time) {
        const double whole = std::floor(unix_time);
        return rckit::ntp_stamp(static_cast<int64_t>(whole),
                                std::lround((unix_time - whole) * 1e9));
    }
    // The characters one a character time apart from `from`.
    void burst(const std::vector<int>& chars, double from) {
        for (std::size_t i = 0; i < chars.size(); ++i)
            chu_decode(&clk.assoc, chars[i], at(from + static_cast<double>(i) * CHU_CHAR_TIME));
    }
    // One burst alone, classified.
    void classify(const std::vector<int>& chars) {
        chu_clear(&up);
        up.status = 0;
        up.last_char_stamp = lfp{};
        up.burst_len = 0;
        burst(chars, static_cast<double>(MINUTE) + 32 + PLACE);
        chu_burst(&clk.assoc);
    }
    // The timer through one second, current_time with it.
    void tick() {
        ++current_time;
        chu_second(0, &clk.assoc);
    }
    // The bursts of a minute as the modem hands them, each octet in a read
    // of its own at its time; the timer ticks as each second ends, through
    // the first second of the next minute (a burst is read once the next
    // one begins, so the counter runs a second behind).
    void modem_minute(int64_t minute, const rckit::chu_signal& s, int first = 31, int last = 39) {
        for (int sec = 1; sec <= 60; ++sec) {
            if (sec >= first && sec <= last) {
                const std::vector<uint8_t> chars = rckit::chu_burst_chars(minute + sec, s);
                for (int i = 0; i < static_cast<int>(chars.size()); ++i) {
                    const double t = rckit::chu_char_time(minute + sec, i, s);
                    if (t < 0) continue;
                    const uint8_t octet = chars[static_cast<std::size_t>(i)];
                    rckit::inject(&clk.assoc, std::span(&octet, 1), at(t));
                }
            }
            tick();
        }
    }
    // The clock's decoded fields and samples back at their start.
    void fresh() {
        rckit::reset_daemon();
        rec.clear();
        chu_reset(&up, -1, 0);
        clk.state.year = clk.state.day = clk.state.hour = clk.state.minute = clk.state.second = 0;
        clk.state.leap = LEAP_NONE;
        clk.state.ring_put = clk.state.ring_get = 0;
        clk.state.a_lastcode[0] = '\0';
    }
    static rckit::chu_signal placed() {
        rckit::chu_signal s;
        s.lead = PLACE;
        return s;
    }
};

std::vector<int> a_burst(int second_number) {
    const int s = second_number;
    return {0x16, 0x79, 0x21, 0x43, 0x03 | (s << 4), 0x16, 0x79, 0x21, 0x43, 0x03 | (s << 4)};
}

TEST_F(Chu, Distance) {
    struct Case {
        int a, b, d;
    } const cases[] = {{0x30, 0x30, 8},  {0x30, 0xCF, -8}, {0x00, 0x01, 6},
                       {0x0F, 0xF0, -8}, {0x63, 0x62, 6},  {0x163, 0x63, 8}}; // only the low 8 bits
    for (const Case& c : cases)
        EXPECT_EQ(chu_dist(c.a, c.b), c.d) << std::hex << c.a << " " << c.b;
}

TEST_F(Chu, BurstsClassifiedAndDecoded) {
    struct Case {
        const char* what;
        std::vector<int> chars;
        int status; // the minute's status bits after it
        int distance;
        int leap_bits, dut, year, tai, dst; // format B's fields; year 0: not set
        int second;                         // the timer's second after it; 0: not set
        int bursts;                         // format A bursts counted
    } const cases[] = {
        {"format B",
         {0x30, 0x02, 0x42, 0x73, 0xA0, 0xCF, 0xFD, 0xBD, 0x8C, 0x5F},
         CHU_INSYNC,
         -40,
         0,
         3,
         2024,
         37,
         0xa,
         0,
         0},
        {"format B, negative DUT1",
         {0x38, 0x02, 0x42, 0x73, 0xA0, 0xC7, 0xFD, 0xBD, 0x8C, 0x5F},
         CHU_INSYNC,
         -40,
         8,
         -3,
         2024,
         37,
         0xa,
         0,
         0},
        {"format B, a bit wrong in the complement",
         {0x30, 0x02, 0x42, 0x73, 0xA0, 0xCF, 0xFD, 0xBD, 0x8C, 0x5E},
         CHU_BFRAME,
         -38,
         0,
         0,
         0,
         0,
         0,
         0,
         0},
        {"format B, DUT1 digit not decimal",
         {0xA0, 0x02, 0x42, 0x73, 0xA0, 0x5F, 0xFD, 0xBD, 0x8C, 0x5F},
         CHU_BFORMAT,
         -40,
         0,
         0,
         0,
         0,
         0,
         0,
         0},
        {"format A", a_burst(2), CHU_INYR, 40, 0, 0, 0, 0, 0, 32, 1},
        {"format A, 9 characters",
         {0x16, 0x79, 0x21, 0x43, 0x23, 0x16, 0x79, 0x21, 0x43},
         CHU_AVALID,
         32,
         0,
         0,
         0,
         0,
         0,
         0,
         1},
        {"format A, seconds digits differ",
         {0x16, 0x79, 0x21, 0x43, 0x23, 0x16, 0x79, 0x21, 0x43, 0x33},
         CHU_AVALID,
         38,
         0,
         0,
         0,
         0,
         0,
         0,
         1},
        {"format A, second number 1", a_burst(1), CHU_AVALID, 40, 0, 0, 0, 0, 0, 0, 1},
        {"format A, framing lost",
         {0x11, 0x79, 0x21, 0x43, 0x21, 0x11, 0x79, 0x21, 0x43, 0x21},
         CHU_AFRAME,
         40,
         0,
         0,
         0,
         0,
         0,
         0,
         0},
        {"8 characters",
         {0x16, 0x79, 0x21, 0x43, 0x23, 0x16, 0x79, 0x21},
         CHU_RUNT,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0},
        {"neither format",
         {0x16, 0x79, 0x21, 0x43, 0x23, 0x00, 0xFF, 0x0F, 0xF0, 0x55},
         CHU_NOISE,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chu_reset(&up, -1, 0);
        clk.state.year = 0;
        classify(c.chars);
        EXPECT_EQ(up.status, c.status) << std::hex << up.status;
        if (c.distance != 0) {
            EXPECT_EQ(up.burst_distance, c.distance);
        }
        if (c.year != 0) {
            EXPECT_EQ(up.leap_bits, c.leap_bits);
            EXPECT_EQ(up.dut, c.dut);
            EXPECT_EQ(clk.state.year, c.year);
            EXPECT_EQ(up.tai, c.tai);
            EXPECT_EQ(up.dst, c.dst);
        } else {
            EXPECT_EQ(clk.state.year, 0);
        }
        if (c.second != 0) {
            EXPECT_EQ(up.second, c.second);
            EXPECT_EQ(clk.state.second, c.second);
        }
        EXPECT_EQ(up.burst_count, c.bursts);
    }
}

TEST_F(Chu, FormatAVotesAndStampsFollowTheFramingPhase) {
    // A burst missing its first character reads framing phase -1 (its
    // stamps a character later), one with a character before it phase 1
    // (the extra one skipped); the votes land on the same rows either way.
    struct Case {
        const char* what;
        std::vector<int> chars;
        int phase;
        double begins; // the first character's time after the second
    } const cases[] = {
        {"whole", a_burst(2), 0, PLACE},
        {"first lost",
         {0x79, 0x21, 0x43, 0x23, 0x16, 0x79, 0x21, 0x43, 0x23},
         -1,
         PLACE + CHU_CHAR_TIME},
        {"one before",
         {0x55, 0x16, 0x79, 0x21, 0x43, 0x23, 0x16, 0x79, 0x21, 0x43, 0x23},
         1,
         PLACE - CHU_CHAR_TIME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chu_reset(&up, -1, 0);
        burst(c.chars, static_cast<double>(MINUTE) + 32 + c.begins);
        chu_burst(&clk.assoc);
        ASSERT_EQ(up.status, CHU_INYR) << std::hex << up.status;
        EXPECT_GE(up.sync_distance, 8);
        EXPECT_NEAR(lfp_to_double(up.minute_stamps[0]) - lfp_to_double(rckit::ntp_stamp(MINUTE)),
                    PLACE, 1e-6);
        EXPECT_EQ(up.stamp_count, static_cast<int>(c.chars.size()) - (c.phase > 0 ? 1 : 0));
        EXPECT_EQ(up.votes[3][7], 1);
        EXPECT_EQ(up.votes[17][4], 1);
    }
}

TEST_F(Chu, SecondsDigitVotesMoveWithTheSecond) {
    // Each burst's seconds digit lands on the value of the latest second,
    // the counts moving up a value as the second advances.
    double at_second = static_cast<double>(MINUTE) + 32 + PLACE;
    for (int s = 2; s <= 9; ++s, at_second += 1)
        burst(a_burst(s), at_second);
    chu_burst(&clk.assoc);
    EXPECT_EQ(up.prev_second, 9);
    EXPECT_EQ(up.burst_count, 8);
    EXPECT_EQ(up.votes[9][9], 8);
    EXPECT_EQ(up.votes[19][9], 8);
    EXPECT_EQ(up.votes[9][8], 0);
    EXPECT_EQ(up.stamp_count, 59);
    // The minute's clear keeps only the synchronized and signal bits.
    up.status = 0x0FFF;
    chu_clear(&up);
    EXPECT_EQ(up.status, CHU_INSYNC_SET | CHU_METRIC);
    EXPECT_EQ(up.stamp_count + up.burst_len + up.prev_second + up.burst_count, 0);
    EXPECT_EQ(up.votes[9][9], 0);
}

TEST_F(Chu, MonitorLinesWithFlag4) {
    struct Case {
        uint8_t flags;
        std::vector<int> chars;
        const char* line; // null: none
    } const cases[] = {
        {CLK_FLAG4,
         {0x30, 0x02, 0x42, 0x73, 0xA0, 0xCF, 0xFD, 0xBD, 0x8C, 0x5F},
         "chuB 0000    0 10 40 30024273a0cffdbd8c5f"},
        {CLK_FLAG4, a_burst(2), "chuA 0000    0 10 40  0 16 2 16792143231679214323"},
        {CLK_FLAG4,
         {0x55, 0x16, 0x79, 0x21, 0x43, 0x23, 0x16, 0x79, 0x21, 0x43, 0x23},
         "chuA 0000    0 11 30  1 16 2 5516792143231679214323"},
        {0, a_burst(2), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "no flag4");
        chu_reset(&up, -1, 0);
        rec.clear();
        clk.state.fudge_flags = c.flags;
        classify(c.chars);
        ASSERT_EQ(rec.clockstats.size(), c.line ? 1U : 0U);
        if (c.line) {
            EXPECT_EQ(rec.clockstats[0].text, c.line);
        }
    }
}

TEST_F(Chu, GapsEndOrDiscardABurst) {
    struct Case {
        double gap; // before the fifth character
        int status;
        int burst_len; // once the second burst's first character came
    } const cases[] = {
        {CHU_CHAR_TIME, CHU_INYR, 1}, // no gap: one burst of 10
        {0.1, CHU_RUNT, 1},           // the first four discarded: a runt of 6
        {0.5, CHU_RUNT, 1},           // a runt of 4 ended, the 6 after it discarded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        chu_reset(&up, -1, 0);
        const std::vector<int> a = a_burst(2);
        const double from = static_cast<double>(MINUTE) + 32 + PLACE;
        burst({a.begin(), a.begin() + 4}, from);
        burst({a.begin() + 4, a.end()}, from + 3 * CHU_CHAR_TIME + c.gap);
        chu_decode(&clk.assoc, 0x16, at(from + 1)); // the next second's burst
        EXPECT_EQ(up.status, c.status) << std::hex << up.status;
        EXPECT_EQ(up.burst_len, c.burst_len);
    }
    // A 0.5 s gap ends a whole burst: classified.
    chu_reset(&up, -1, 0);
    burst(a_burst(3), static_cast<double>(MINUTE) + 33 + PLACE);
    chu_decode(&clk.assoc, 0x16,
               at(static_cast<double>(MINUTE) + 33 + PLACE + 9 * CHU_CHAR_TIME + 0.5));
    EXPECT_EQ(up.status, CHU_INYR);
    EXPECT_EQ(up.second, 33);
}

TEST_F(Chu, ModemReadOfSeveralOctetsGivesEachItsCharacterTime) {
    const std::vector<int> a = a_burst(2);
    std::vector<uint8_t> octets(a.begin(), a.end());
    const double last = static_cast<double>(MINUTE) + 32 + PLACE + 9 * CHU_CHAR_TIME;
    rckit::inject(&clk.assoc, octets, at(last));
    ASSERT_EQ(up.burst_len, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(up.burst_chars[i], a[static_cast<std::size_t>(i)]) << i;
        EXPECT_NEAR(lfp_to_double(up.char_stamps[i]) - lfp_to_double(at(last)),
                    -(9 - i) * CHU_CHAR_TIME, 1e-6)
            << i;
    }
    chu_burst(&clk.assoc);
    EXPECT_EQ(up.status, CHU_INYR);
}

TEST_F(Chu, MinuteOfBurstsGivesTheTimeCodeAndASamplePerStamp) {
    current_time = 1000;
    clk.assoc.update = 1000;
    modem_minute(MINUTE, placed());
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, " 0 2024 197 12:34:39  a +3 1 127 CHU 144 59");
    EXPECT_STREQ(clk.state.a_lastcode, rec.clockstats[0].text.c_str());
    EXPECT_EQ(clk.state.lencode, static_cast<int>(rec.clockstats[0].text.size()));
    EXPECT_EQ(clk.state.leap, LEAP_NONE);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-6);
    for (int i = 1; i <= 59; ++i)
        EXPECT_NEAR(clk.state.samples[i], 0.0, 1e-6) << i;
    EXPECT_EQ(clk.state.ring_put, 59);
    EXPECT_TRUE(clk.state.last_ref == rckit::ntp_stamp(MINUTE)) << "the minute's time";
    EXPECT_EQ(up.status, CHU_INSYNC_SET);
    EXPECT_EQ(up.stamp_count, 0) << "cleared for the next minute";
    EXPECT_EQ(up.second, 0) << "the last burst read at the minute keeps the counter";
}

TEST_F(Chu, MinutesThatDeliverNothing) {
    struct Case {
        const char* what;
        int first, last; // seconds with bursts
        std::vector<rckit::chu_fault> faults;
        const char* code; // the head of the time code
        std::size_t lines;
    } const cases[] = {
        // Two format A bursts: their votes agree, but 36 is too little
        // for synchronization.
        {"two bursts", 31, 33, {}, "?0 2024 197 12:34:33  a +3 ", 1},
        // One: 10 stamps.
        {"one burst", 31, 32, {}, "?8 2024 197 12:34:32  a +3 ", 1},
        {"no format B", 32, 39, {}, "?0 0000 197 12:34:39  0 +0 ", 1},
        {"nothing", 40, 40, {}, "?C 0000 000 00:00:00  0 +0 ", 0},
        {"format B lost a bit",
         31,
         39,
         {{31, 7, rckit::chu_fault::flip, 2, 0}},
         "?1 0000 197 12:34:39  0 +0 ",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        rckit::chu_signal s = placed();
        s.faults = c.faults;
        modem_minute(MINUTE, s, c.first, c.last);
        EXPECT_EQ(std::string(clk.state.a_lastcode).substr(0, 27), c.code);
        EXPECT_EQ(rec.clockstats.size(), c.lines);
        EXPECT_TRUE(rec.samples.empty());
        EXPECT_EQ(clk.state.leap, LEAP_ALARM);
    }
}

TEST_F(Chu, LeapWarningAndSynchronizationKeptOverMinutes) {
    struct Case {
        int leap_bits;
        uint8_t leap;
        char mark;
    } const cases[] = {{0, LEAP_NONE, ' '}, {2, LEAP_ADD_SEC, 'L'}, {4, LEAP_DEL_SEC, 'l'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leap_bits);
        fresh();
        rckit::chu_signal s = placed();
        s.leap_bits = c.leap_bits;
        modem_minute(MINUTE, s);
        EXPECT_EQ(clk.state.leap, c.leap);
        EXPECT_EQ(clk.state.a_lastcode[21], c.mark) << clk.state.a_lastcode;
        // The next minute without format B still delivers: synchronized
        // stays.
        modem_minute(MINUTE + 60, s, 32, 39);
        EXPECT_EQ(rec.samples.size(), 2U);
        EXPECT_EQ(std::string(clk.state.a_lastcode).substr(0, 22),
                  std::string(" 0 2024 197 12:35:39 ") + c.mark);
    }
}

TEST_F(Chu, FudgeTimeMovesTheSamples) {
    clk.state.fudgetime1 = 0.010;
    modem_minute(MINUTE, placed());
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.010, 1e-6);
}

TEST_F(Chu, BadDayIsReportedAtTheMinute) {
    // Day 397: the votes agree, the calendar refuses it.
    for (int sec = 1; sec <= 60; ++sec) {
        if (sec >= 31 && sec <= 39) {
            std::vector<int> b;
            if (sec == 31) {
                b = {0x30, 0x02, 0x42, 0x73, 0xA0, 0xCF, 0xFD, 0xBD, 0x8C, 0x5F};
            } else {
                const int s = sec - 30;
                b = {0x36, 0x79, 0x21, 0x43, 0x03 | (s << 4),
                     0x36, 0x79, 0x21, 0x43, 0x03 | (s << 4)};
            }
            burst(b, static_cast<double>(MINUTE) + sec + PLACE);
        }
        tick();
    }
    EXPECT_EQ(rec.clock_events("clk_bad_time"), 1);
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_EQ(std::string(clk.state.a_lastcode).substr(0, 11), " 0 2024 397");
}

class ChuRadio : public Chu {
  protected:
    rckit::pty_device radio;
    void SetUp() override {
        Chu::SetUp();
        ASSERT_TRUE(radio.ok());
        up.radio_fd = open(radio.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GT(up.radio_fd, 0);
    }
};

TEST_F(ChuRadio, FramesTuneEachChannelAKilohertzAbove) {
    using namespace std::string_literals;
    struct Case {
        uint32_t mode;
        int channel;
        std::string frame;
        const char* ident;
    } const cases[] = {
        {1, 0, "\xFF\xFE\xFE\x01\xE0\x05\x00\x10\x33\x03\x00\xFD"s, "CHU0"},
        {0x81, 1, "\xFF\xFE\xFE\x01\xE0\x05\x00\x10\x85\x07\x00\xFD"s, "CHU1"},
        {4, 2, "\xFF\xFE\xFE\x04\xE0\x05\x00\x10\x67\x14\xFD"s, "CHU2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ident);
        clk.assoc.ttl = c.mode;
        // No channel has signal; this one was heard from least recently.
        for (int i = 0; i < CHU_CHANNELS; ++i)
            up.channel_stats[i] = chu_channel{};
        up.channel_stats[c.channel].probe_age = 5;
        up.channel = (c.channel + 1) % CHU_CHANNELS;
        radio.written();
        EXPECT_EQ(chu_newchan(&clk.assoc, 0), 0);
        EXPECT_EQ(up.channel, c.channel);
        EXPECT_EQ(radio.written(), c.frame);
        EXPECT_STREQ(up.ident, c.ident);
        EXPECT_EQ(clk.state.refid, refclock_refid(c.ident));
        EXPECT_EQ(clk.assoc.refid, clk.state.refid);
    }
}

TEST_F(ChuRadio, BestChannelKeptLostChannelsReportedOnce) {
    clk.assoc.ttl = 1;
    EXPECT_EQ(chu_newchan(&clk.assoc, 0), 0); // as the start does
    EXPECT_EQ(up.channel, 0);
    EXPECT_EQ(chu_newchan(&clk.assoc, 144), 0);
    EXPECT_EQ(up.channel, 0) << "the channel with signal";
    EXPECT_TRUE(up.status & CHU_METRIC);
    std::vector<int> channels;
    for (int m = 0; m < 12; ++m) {
        chu_newchan(&clk.assoc, 0);
        channels.push_back(up.channel);
    }
    EXPECT_EQ(rec.clock_events("clk_bad_signal"), 1);
    EXPECT_FALSE(up.status & CHU_METRIC);
    // Every channel is probed while none has signal.
    for (int ch = 0; ch < CHU_CHANNELS; ++ch)
        EXPECT_NE(std::find(channels.begin() + 6, channels.end(), ch), channels.end()) << ch;
}

TEST_F(Chu, WithoutARadioNothingIsTuned) {
    clk.assoc.ttl = 1;
    EXPECT_EQ(chu_newchan(&clk.assoc, 144), 0);
    EXPECT_STREQ(up.ident, "CHU");
    EXPECT_EQ(up.channel_stats[0].sum, 0);
}

TEST_F(Chu, PollOnlyCounts) {
    modem_minute(MINUTE, placed());
    const std::size_t samples = rec.samples.size();
    refclock_chu.poll(0, &clk.assoc);
    EXPECT_EQ(clk.state.polls, 1U);
    EXPECT_EQ(rec.samples.size(), samples);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
}

TEST_F(Chu, BurstAsksForAPollSoon) {
    current_time = 500;
    clk.assoc.outdate = 400;
    clk.assoc.nextdate = 900;
    classify(a_burst(2));
    EXPECT_EQ(clk.assoc.nextdate, 510U);
    clk.assoc.outdate = 500; // polled this second: left alone
    clk.assoc.nextdate = 900;
    classify(a_burst(3));
    EXPECT_EQ(clk.assoc.nextdate, 900U);
}

} // namespace
