// The Datum Precision Time System's answers: binary-coded decimal in any
// chunks, stamped at the first; too many octets, bad digits and the
// request each poll writes.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock_datum.h"
#include "refclock/refclock_drivers.h"
#include "sim_clock.h"

namespace {

// Checks the Datum driver in three steps: decoding seven octets of binary-coded decimal, the line
// settings, and the exchange of request and answer. In the exchange, datum_poll writes to a real
// pty, while the answers go straight to datum_receive with stamps the test chooses. The unit
// gathers octets across calls, and a poll begins a new answer, so each answer that is to count
// needs a poll before it.
constexpr int64_t T0 = 1800000000; // 2027-01-15 08:00:00 UTC, day 15

using answer = std::array<uint8_t, DATUM_ANSWER>;

TEST(DatumAnswers, BinaryCodedDecimal) {
    // The digits are three for the day, two each for hour, minute and second, three for
    // milliseconds. The day begins in the low half of the first octet and the milliseconds end in
    // the high half of the last: 03 65 is day 365, 12 30 is 123 ms.
    struct Case {
        answer octets;
        bool valid;
        int day, hour, minute, second, msec;
    } const cases[] = {
        {{0x03, 0x65, 0x23, 0x59, 0x59, 0x99, 0x90}, true, 365, 23, 59, 59, 999},
        {{0xf0, 0x15, 0xc8, 0x80, 0x80, 0x00, 0x0f}, true, 15, 8, 0, 0, 0}, // unread bits ignored
        {{0x03, 0x66, 0x00, 0x00, 0x60, 0x12, 0x30}, true, 366, 0, 0, 60, 123},
        {{0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0}, // day 0
        {{0x03, 0x67, 0x12, 0x00, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0}, // day 367
        {{0x00, 0x1a, 0x12, 0x00, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0}, // digit 10
        {{0x00, 0x15, 0x24, 0x00, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0}, // hour 24
        {{0x00, 0x15, 0x1f, 0x00, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0},
        {{0x00, 0x15, 0x12, 0x60, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0}, // minute 60
        {{0x00, 0x15, 0x12, 0x00, 0x61, 0x00, 0x00}, false, 0, 0, 0, 0, 0}, // second 61
        {{0x00, 0x15, 0x12, 0x00, 0x00, 0xa0, 0x00}, false, 0, 0, 0, 0, 0}, // ms digit 10
        {{0x00, 0x15, 0x12, 0x00, 0x00, 0x00, 0xf0}, false, 0, 0, 0, 0, 0},
        {{0x0a, 0x15, 0x12, 0x00, 0x00, 0x00, 0x00}, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto a = datum_decode(c.octets);
        // Fatal on a mismatch, so that the fields are compared only where an answer was expected.
        ASSERT_EQ(a.has_value(), c.valid) << int(c.octets[1]);
        if (!a) continue;
        EXPECT_EQ(a->day, c.day);
        EXPECT_EQ(a->hour, c.hour);
        EXPECT_EQ(a->minute, c.minute);
        EXPECT_EQ(a->second, c.second);
        EXPECT_EQ(a->msec, c.msec);
    }
}

TEST(DatumAnswers, LineSettingsAre9600EvenParityRawWithATimeout) {
    termios t{};
    // Starts with settings that do not belong on the line, to show that the old contents are
    // replaced, not added to.
    t.c_lflag = ICANON | ECHO;
    t.c_cc[VERASE] = 0x7f;
    datum_line_settings(t);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    // The speed bits share c_cflag with the rest and are masked out, having been checked above.
    // PARENB without PARODD means even parity.
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD),
              static_cast<tcflag_t>(CS8 | PARENB | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_oflag, 0U);
    EXPECT_EQ(t.c_lflag, 0U);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    // Counted in tenths of a second: with VMIN 0 a read gives up after 3 seconds.
    EXPECT_EQ(t.c_cc[VTIME], 30);
    EXPECT_EQ(t.c_cc[VERASE], 0);
}

class Datum : public ::testing::Test {
  protected:
    simclock::sim_clock clock{static_cast<double>(T0)};
    rckit::recorders rec;
    rckit::bare_clock clk{17, 0};
    rckit::pty_device dev;
    datum_unit unit{};

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        unit.fd = open(dev.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(unit.fd, 0);
        termios t{};
        datum_line_settings(t);
        ASSERT_EQ(tcsetattr(unit.fd, TCSANOW, &t), 0);
        unit.peer = &clk.assoc;
        clk.state.driver_unit = &unit;
        clk.state.io.receive = datum_receive;
    }
    void TearDown() override {
        if (unit.fd >= 0) close(unit.fd);
        set_clock_iface(nullptr);
    }
    void poll() { datum_poll(0, &clk.assoc); }
    void chunk(std::vector<uint8_t> octets, lfp at) { rckit::inject(&clk.assoc, octets, at); }
};

TEST_F(Datum, EachPollWritesTheRequest) {
    poll();
    poll();
    // The request goes out twice with nothing after it, no line end either, and the second does
    // not wait for an answer to the first.
    EXPECT_EQ(dev.written(), "//k/mn//k/mn");
}

TEST_F(Datum, AnAnswerInChunksIsStampedAtItsFirst) {
    poll();
    // 08:00:01.250 on day 15, the first three octets at 08:00:01.240.
    chunk({0x00, 0x15, 0x08}, rckit::ntp_stamp(T0 + 1, 240000000));
    EXPECT_TRUE(rec.samples.empty());
    chunk({0x00, 0x01, 0x25, 0x00}, rckit::ntp_stamp(T0 + 1, 300000000));
    ASSERT_EQ(rec.samples.size(), 1U);
    // The time 1.250 less the first chunk's 1.240 gives 0.010; the stamp of the last chunk would
    // have given -0.050.
    EXPECT_NEAR(rec.samples[0].offset, 0.010, 1e-6);
    EXPECT_EQ(unit.count, 1);
    EXPECT_EQ(unit.usec, 250000);
    EXPECT_EQ(clk.state.last_rec, rckit::ntp_stamp(T0 + 1, 240000000));
    // Only the seconds are compared, as the reference time may carry a fraction.
    EXPECT_EQ(clk.state.last_ref.seconds, rckit::ntp_stamp(T0 + 1).seconds);

    // Octet by octet as well.
    poll();
    // The time is 08:00:02.500 and the first octet comes at 2.499, so the offset is 0.001 although
    // the last octet comes at 2.505.
    const uint8_t octets[] = {0x00, 0x15, 0x08, 0x00, 0x02, 0x50, 0x00};
    for (int i = 0; i < DATUM_ANSWER; ++i)
        chunk({octets[i]}, rckit::ntp_stamp(T0 + 2, 499000000 + i * 1000000));
    ASSERT_EQ(rec.samples.size(), 2U);
    EXPECT_NEAR(rec.samples[1].offset, 0.001, 1e-6);
}

TEST_F(Datum, TooManyOctetsWaitForTheNextPoll) {
    using chunks = std::vector<std::vector<uint8_t>>;
    // The first two cases begin with a whole valid answer, so a driver that took the first seven
    // octets and dropped the rest would give a sample.
    const chunks cases[] = {
        {{0x00, 0x15, 0x08, 0x00, 0x01, 0x25, 0x00, 0x00, 0x00}}, // nine at once
        {{0x00, 0x15, 0x08, 0x00}, {0x01, 0x25, 0x00, 0x00}},     // eight in two
        {std::vector<uint8_t>(2000, 0x11), {0x01}},               // far beyond the reply
    };
    for (const chunks& c : cases) {
        poll();
        for (const auto& octets : c)
            chunk(octets, rckit::ntp_stamp(T0 + 1, 240000000));
        EXPECT_TRUE(rec.samples.empty());
        // The count stops at 8, one more than an answer has, however many octets came. That marks
        // the overrun until the next poll.
        EXPECT_EQ(unit.nbytes, 8);
        // Octets after the overrun are not an answer either.
        chunk({0x00, 0x15, 0x08, 0x00, 0x01, 0x25, 0x00}, rckit::ntp_stamp(T0 + 1, 240000000));
        EXPECT_TRUE(rec.samples.empty());
    }
    // A poll starts afresh.
    poll();
    chunk({0x00, 0x15, 0x08, 0x00, 0x01, 0x25, 0x00}, rckit::ntp_stamp(T0 + 1, 240000000));
    EXPECT_EQ(rec.samples.size(), 1U);
    // Octets after a whole answer make it too long.
    chunk({0x00}, rckit::ntp_stamp(T0 + 1, 300000000));
    // A finished answer leaves the count at 7, so one late octet brings it to the overrun mark;
    // the sample already given stays.
    EXPECT_EQ(unit.nbytes, 8);
}

TEST_F(Datum, BadDigitsAndUnplaceableTimesGiveNoSample) {
    poll();
    // The second octet holds the digit 10, so decoding fails and both the event and the badformat
    // counter show it.
    chunk({0x00, 0x1a, 0x08, 0x00, 0x01, 0x25, 0x00}, rckit::ntp_stamp(T0 + 1));
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_EQ(clk.state.badformat, 1U);
    LogCapture log;
    poll();
    // These digits are valid, so decoding succeeds; day 200 is refused only afterwards, being 185
    // days from the clock's day 15.
    chunk({0x02, 0x00, 0x08, 0x00, 0x01, 0x25, 0x00}, rckit::ntp_stamp(T0 + 1)); // day 200
    EXPECT_TRUE(log.contains("Datum_PTS: Bad clocktime")) << log.text();
    EXPECT_TRUE(rec.samples.empty());
}

} // namespace
