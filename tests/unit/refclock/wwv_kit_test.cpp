// The kit's WWV/WWVH pieces: the time code's symbols for chosen minutes
// (the digits, the flags, a 61-second minute), the subcarrier's pulse
// widths, and the ICOM receiver model reading the frames a driver writes.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audiogen_wwv_code.h"
#include "harness.h"
#include "icom_radio.h"
#include "refclock/icom.h"

namespace {

// N no pulse, 0, 1, M marker.
std::string symbols(const std::vector<int>& m) {
    std::string s;
    // Each value indexes the literal, so 2 is a marker and 3 no pulse; a value outside 0 to 3 has
    // no symbol here.
    for (int v : m)
        s.push_back("01MN"[v]);
    return s;
}

// The wanted strings are cut at the field boundaries, one symbol a second from second 0. Digits go
// low bit first: minute 59 is 1001 (1 + 8 = 9), a 0, then 101 (1 + 4 = 5).
TEST(WwvCode, MinutesCarryTheirOwnTime) {
    struct Case {
        const char* what;
        int64_t minute;
        // Tenths of a second of DUT1, daylight state, leap warning. DUT1 becomes a sign at second
        // 50 and a size at 56 to 58: -3 gives 0 and 110, +7 gives 1 and 111, and zero takes the
        // positive sign. Daylight state 3 sets both seconds 2 and 55; the leap warning is second
        // 3.
        rckit::wwv_code_flags flags;
        // A leap minute gets a 0 at second 59, and its closing marker moves to second 60.
        bool leap;
        std::string want;
    } const cases[] = {
        // 2024-12-31 23:59, day 366, DUT1 -0.3, leap warning.
        {"last minute of a leap year",
         1735689540,
         {-3, 0, true},
         false,
         "N001"
         "0010"
         "0M"
         "1001"
         "0"
         "101"
         "0M"
         "1100"
         "0"
         "01"
         "00M"
         "0110"
         "0"
         "0110"
         "M"
         "11"
         "0000000M"
         "0"
         "0100"
         "0"
         "110"
         "M"},
        // 2027-01-15 08:00, day 15, DUT1 +0.7, daylight state 3.
        {"day 15 with every flag",
         1800000000,
         {7, 3, false},
         false,
         "N010"
         "1110"
         "0M"
         "0000"
         "0"
         "000"
         "0M"
         "0001"
         "0"
         "00"
         "00M"
         "1010"
         "0"
         "1000"
         "M"
         "00"
         "0000000M"
         "1"
         "0100"
         "1"
         "111"
         "M"},
        // 2016-12-31 23:59 with its leap second: 61 seconds, the marker last.
        {"leap minute",
         1483228740,
         {0, 0, true},
         true,
         "N001"
         "0110"
         "0M"
         "1001"
         "0"
         "101"
         "0M"
         "1100"
         "0"
         "01"
         "00M"
         "0110"
         "0"
         "0110"
         "M"
         "11"
         "0000000M"
         "1"
         "1000"
         "0"
         "000"
         "0M"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(symbols(rckit::wwv_code_minute(c.minute, c.flags, c.leap)), c.want) << c.what;
}

TEST(WwvCode, PulseWidthsOfTheSubcarrier) {
    // From 2024-12-31 23:59:00: second 0 no pulse, 1 a 0, 3 a 1, 9 a marker.
    rckit::wwv_code_signal s;
    s.start = 1735689540;
    s.amplitude = 1000;
    // Without the warning second 3 would be a 0, and the 500 ms pulse would go untested.
    s.flags.leap_warning = true;
    rckit::wwv_time_code code(s);
    // Between pulses the subcarrier drops by 15 dB, to about 178 of 1000.
    const double low = 1000 * std::pow(10.0, -15.0 / 20);
    struct Case {
        int second;
        // At a crest the sample equals the envelope, so each pair of times brackets a pulse's end:
        // still high at 0.1925, low at 0.2025, for a 200 ms pulse.
        double into; // a crest of the 100 Hz wave: 2.5 ms past a whole cycle
        double want;
    } const cases[] = {
        {0, 0.0025, low},  {0, 0.5025, low}, {1, 0.0025, 1000}, {1, 0.1925, 1000}, {1, 0.2025, low},
        {3, 0.4925, 1000}, {3, 0.5025, low}, {9, 0.7925, 1000}, {9, 0.8025, low},  {9, 0.9925, low},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(code.at(c.second + c.into), c.want, 0.01) << c.second << " + " << c.into;
}

TEST(WwvCode, LeapSecondLengthensItsMinute) {
    rckit::wwv_code_signal s;
    s.start = 1483228740 - 60; // 23:58
    s.leap_minute = 1483228740;
    rckit::wwv_time_code code(s);
    EXPECT_DOUBLE_EQ(code.minute_begins(1483228740), 60);
    EXPECT_DOUBLE_EQ(code.minute_begins(1483228800), 121); // 00:00 a second late
    // Neither value can come from position(), so an output left unwritten shows.
    int second = -1;
    double into = -1;
    // Minute 23:59 begins at 60, so 120.25 is 60.25 s into it. Plain division by 60 would already
    // call this 00:00.
    EXPECT_EQ(code.position(120.25, &second, &into), 1483228740);
    EXPECT_EQ(second, 60);
    EXPECT_NEAR(into, 0.25, 1e-6);
    EXPECT_EQ(code.position(121.5, &second, &into), 1483228800);
    EXPECT_EQ(second, 0);
    // The leap second carries the minute's closing marker.
    EXPECT_NEAR(code.at(120 + 0.7925), s.amplitude, 0.01);
}

// Adds the octets one at a time because frames hold zeros, at which a string made from a C literal
// would end.
std::string octets(std::initializer_list<int> list) {
    std::string s;
    for (int c : list)
        s.push_back(static_cast<char>(c));
    return s;
}

TEST(IcomRadio, TunesOnItsOwnFrames) {
    struct Case {
        const char* what;
        // The radio must keep an unfinished frame from one take() to the next.
        std::vector<std::string> parts; // as the line delivered them
        // Two BCD digits an octet, lowest pair first: 00 00 50 02 is 02 50 00 00 read backwards,
        // 2.5 MHz. It stays 0 until a frame is accepted.
        double hz;                      // tuned after
        int channel;
        // A frame for another address is passed over without being counted; a bad one for this
        // radio is counted and leaves the tuning alone.
        int refused;
    } const cases[] = {
        {"five octets of frequency",
         {octets({0xFF, 0xFE, 0xFE, 0x00, 0xE0, 0x05, 0x00, 0x00, 0x00, 0x15, 0x00, 0xFD})},
         15e6,
         3,
         0},
        {"four octets, split across reads",
         {octets({0xFF, 0xFE, 0xFE, 0x00, 0xE0}), octets({0x05, 0x00, 0x00, 0x50, 0x02, 0xFD})},
         2.5e6,
         0,
         0},
        {"another radio's frame",
         {octets({0xFE, 0xFE, 0x04, 0xE0, 0x05, 0, 0, 0, 0x10, 0xFD})},
         0,
         -1,
         0},
        {"not BCD", {octets({0xFE, 0xFE, 0x00, 0xE0, 0x05, 0x0A, 0, 0, 0x10, 0xFD})}, 0, -1, 1},
        {"another command", {octets({0xFE, 0xFE, 0x00, 0xE0, 0x03, 0xFD})}, 0, -1, 1},
        {"noise, then a frame",
         {octets({0x12, 0xFD, 0xFE, 0xFE, 0x00, 0xE0, 0x05, 0, 0, 0, 0x20, 0xFD})},
         20e6,
         4,
         2},
        {"an end marker that never comes", {std::string(40, '\xFE')}, 0, -1, 2},
    };
    for (const Case& c : cases) {
        rckit::icom_radio radio(0);
        for (const std::string& part : c.parts)
            radio.take(part);
        EXPECT_DOUBLE_EQ(radio.hz(), c.hz) << c.what;
        EXPECT_EQ(radio.channel(), c.channel) << c.what;
        EXPECT_EQ(radio.refused(), c.refused) << c.what;
    }
}

TEST(IcomRadio, ReadsTheDriversWritesAndAFullLineRefusesThem) {
    rckit::pty_device line;
    ASSERT_TRUE(line.ok());
    const int fd = icom_init(line.slave_path(), B9600, 0);
    ASSERT_GE(fd, 0);
    rckit::icom_radio radio(0);
    ASSERT_EQ(icom_freq(fd, 0, 10.0), 0);
    EXPECT_TRUE(radio.poll(line));
    EXPECT_EQ(radio.channel(), 2);
    ASSERT_EQ(radio.frames().size(), 1U);
    // Two FE, two addresses, the command, five octets of frequency and FD make 11; the leading FF
    // is the pad.
    EXPECT_EQ(radio.frames()[0].raw.size(), 11U); // the pad is not part of the frame

    // With the line full the driver's write cannot go out, so the next icom_freq() must report
    // failure.
    EXPECT_GT(rckit::fill_pty_output(line), 0U);
    EXPECT_NE(icom_freq(fd, 0, 5.0), 0);
    // The octets read here are dropped, so the filler never reaches the radio and the next poll
    // finds only the 5 MHz frame.
    line.written(); // the line drains
    EXPECT_EQ(icom_freq(fd, 0, 5.0), 0);
    radio.poll(line);
    EXPECT_EQ(radio.channel(), 1);
    close(fd);
}

} // namespace
