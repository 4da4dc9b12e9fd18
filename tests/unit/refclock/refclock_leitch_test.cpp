// The Leitch master clock's date and time lines, its exchange of a date
// and three time lines per poll, and its control records, with the
// driver's writes read back from a pty.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_leitch.h"
#include "sim_clock.h"

namespace {

// Checks the Leitch driver in two layers: its decoders for date and time lines as plain functions,
// and its poll and receive functions driven through a fixture. The fixture ties unit 0 of the
// driver's own table to a bare clock and a pty, so that a poll's request can be read back and the
// clock's answers injected with chosen receive times. An exchange runs from idle through a date
// line and three time lines back to idle, and then yields one sample. The unit's table outlives a
// test, so the fixture resets it afterwards.
constexpr int64_t T0 = 1800000000; // 2027-01-15 08:00:00 UTC

TEST(LeitchLines, DatesAndDaysOfTheYear) {
    struct Case {
        const char* line;
        bool valid;
        int year, year_day;
    } const cases[] = {
        {"240229", true, 2024, 60}, // leap year: 31 + 29
        {"230301", true, 2023, 60}, // common year, March on: one less
        {"240301", true, 2024, 61},  {"231231", true, 2023, 365},
        {"241231", true, 2024, 366}, {"000229", true, 2000, 60}, // 2000 is a leap year
        {"900101", true, 2090, 1},                               // up to 90: this century
        {"910101", true, 1991, 1},                               // from 91: the last
        {"230229", false, 0, 0},                                 // no 29 February in 2023
        {"241301", false, 0, 0},                                 // month 13
        {"240001", false, 0, 0},                                 // month 00
        {"240100", false, 0, 0},                                 // day 00
        {"240431", false, 0, 0},                                 // April has 30 days
        {"24 229", false, 0, 0},                                 // not all digits
        {"+1:-21", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto d = leitch_decode_date(std::string_view(c.line));
        ASSERT_EQ(d.has_value(), c.valid) << c.line;
        // A refused line has no value to look into.
        if (!d) continue;
        EXPECT_EQ(d->year, c.year) << c.line;
        EXPECT_EQ(d->year_day, c.year_day) << c.line;
    }
}

TEST(LeitchLines, TimesOfDay) {
    struct Case {
        const char* line;
        bool valid;
    } const cases[] = {
        {"000000", true},  {"235959", true},  {"235960", true}, // a leap second
        {"240000", false}, {"236000", false},                   // hour 24, minute 60
        {"235961", false}, {"2359 9", false}, {"12:345", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leitch_decode_time(std::string_view(c.line)).has_value(), c.valid) << c.line;
}

TEST(LeitchLines, LineSettingsAre300BaudCanonicalWithoutEraseOrKill) {
    // Erase and kill characters, parity and a second stop bit are set beforehand, so the checks
    // show that the settings clear them and do not just leave a zeroed structure alone.
    termios t{};
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    t.c_cflag = PARENB | CSTOPB;
    leitch_line_settings(t);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B300));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B300));
    // The mask picks out size, parity, stop bits and the two control flags, because the speed may
    // be kept in the same word.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR | ICRNL));
    EXPECT_EQ(t.c_oflag, 0U);
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(t.c_cc[VERASE], _POSIX_VDISABLE);
    EXPECT_EQ(t.c_cc[VKILL], _POSIX_VDISABLE);
}

class Leitch : public ::testing::Test {
  protected:
    simclock::sim_clock clock{static_cast<double>(T0)};
    rckit::recorders rec;
    rckit::bare_clock clk{13, 0};
    rckit::pty_device dev;
    // Points into the driver's static table, since leitch_poll finds its unit by number and not
    // through the clock.
    leitch_unit* unit = &leitch::leitchunits[0];
    int fd = -1;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        fd = open(dev.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // With output processing off, the pty passes the driver's octets on unchanged, among them
        // the carriage return and the NUL.
        leitch_line_settings(t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        unit->peer = &clk.assoc;
        // The tests add this delay back as 0.015 s when they choose receive times.
        unit->fudge_ms = 15;
        unit->io.fd = fd;
        unit->io.peer = &clk.assoc;
        clk.state.driver_unit = unit;
        clk.state.io.receive = leitch_receive;
    }
    void TearDown() override {
        // The table must not keep the number of a descriptor that is about to be closed.
        unit->io.fd = -1;
        if (fd >= 0) close(fd);
        leitch_init();
        set_clock_iface(nullptr);
    }
    void poll() { leitch_poll(0, &clk.assoc); }
    // A line of the clock, carriage return turned into a line feed.
    void line(std::string_view digits, double at) {
        const int64_t sec = static_cast<int64_t>(at);
        rckit::inject(&clk.assoc, std::string(digits) + "\n",
                      rckit::ntp_stamp(sec, static_cast<long>((at - sec) * 1e9 + 0.5)));
    }
};

TEST_F(Leitch, AnExchangeGivesTheSmallestOfThreeDifferences) {
    poll();
    // The length is given because the request ends in a NUL, at which a plain C string would stop.
    EXPECT_EQ(dev.written(), std::string("D\r\0", 3));
    EXPECT_EQ(unit->state, LEITCH_DATE);
    line("270115", T0 - 1.0);
    EXPECT_EQ(dev.written(), std::string("T\r\0", 3));
    EXPECT_EQ(unit->year_day, 15);
    // Each line names its second plus the 15-ms delay: differences 0.020,
    // 0.018 and 0.025 s.
    line("080000", T0 + 0.015 - 0.020);
    line("080001", T0 + 1.015 - 0.018);
    // Two time lines give no sample yet; the driver picks the smallest difference after the third.
    EXPECT_TRUE(rec.samples.empty());
    line("080002", T0 + 2.015 - 0.025);
    EXPECT_EQ(unit->state, LEITCH_IDLE);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.018, 1e-6);
    lfp rec_error = clk.state.last_rec;
    // The chosen line is the second, received at T0 + 1.015 - 0.018 = T0 + 0.997. The receive time
    // is therefore still in second T0, while the reference time is the named second T0 + 1.
    lfp_sub(rec_error, rckit::ntp_stamp(T0, 997000000));
    EXPECT_NEAR(lfp_to_double(rec_error), 0.0, 1e-6);
    EXPECT_EQ(clk.state.last_ref.seconds, rckit::ntp_stamp(T0 + 1).seconds);
}

TEST_F(Leitch, OnATieTheLaterLineIsTheSample) {
    poll();
    line("270115", T0 - 1.0);
    line("080000", T0 + 0.015 - 0.010);
    line("080001", T0 + 1.015 - 0.010);
    line("080002", T0 + 2.015 - 0.030);
    line("080003", T0 + 3.0); // after the exchange: ignored
    poll();
    line("270115", T0 + 4.0);
    line("080005", T0 + 5.015 - 0.010);
    line("080006", T0 + 6.015 - 0.010);
    line("080007", T0 + 7.015 - 0.010);
    ASSERT_EQ(rec.samples.size(), 2U);
    EXPECT_NEAR(rec.samples[1].offset, 0.010, 1e-6);
    // The three differences are equal, so the offset cannot tell which line was taken, but the
    // receive time can: the last line came at T0 + 7.005, the first at T0 + 5.005.
    EXPECT_EQ(clk.state.last_rec.seconds, rckit::ntp_stamp(T0 + 7).seconds);
}

TEST_F(Leitch, LinesOfOtherLengthsAreIgnored) {
    poll();
    dev.written();
    // A line counts when it is seven octets long, six digits and the line feed. These have 6, 8,
    // 1, 6 and 8 octets, and the fourth is short because its line feed is missing.
    for (std::string_view l : {"27011\n", "2701150\n", "\n", "270115", "270115 \n"})
        rckit::inject(&clk.assoc, l, rckit::ntp_stamp(T0));
    EXPECT_EQ(unit->state, LEITCH_DATE);
    EXPECT_EQ(dev.written(), "");
    line("270115", T0);
    EXPECT_EQ(unit->state, LEITCH_TIME1);
}

TEST_F(Leitch, ABadDateOrTimeEndsTheExchange) {
    struct Case {
        const char* date;
        const char* time; // null: the date fails
    } const cases[] = {
        {"271315", nullptr},  {"270015", nullptr},  {"2701x5", nullptr},  {"270115", "250000"},
        {"270115", "086000"}, {"270115", "08+1-2"}, {"270615", "080000"}, // a date months away: no
                                                                          // year places the time
    };
    for (const Case& c : cases) {
        // The poll that ends the previous case has begun a new exchange. Without this reset the
        // next poll would abandon that exchange instead of sending its request.
        unit->state = LEITCH_IDLE;
        poll();
        dev.written();
        line(c.date, T0);
        if (c.time == nullptr) {
            EXPECT_EQ(unit->state, LEITCH_IDLE) << c.date;
            // The request for the time goes out only once the date was accepted, so a bad date
            // leaves the line silent.
            EXPECT_EQ(dev.written(), "") << c.date; // no "T"
        } else {
            EXPECT_EQ(dev.written(), std::string("T\r\0", 3)) << c.date;
            line(c.time, T0);
            EXPECT_EQ(unit->state, LEITCH_IDLE) << c.date << " " << c.time;
        }
        // The next poll starts afresh.
        poll();
        EXPECT_EQ(dev.written(), std::string("D\r\0", 3)) << c.date;
    }
    EXPECT_TRUE(rec.samples.empty());
}

TEST_F(Leitch, APollDuringAnUnfinishedExchangeResetsItSendingNothing) {
    for (int16_t state : {LEITCH_DATE, LEITCH_TIME1, LEITCH_TIME3}) {
        poll();
        dev.written();
        // Puts the unit straight into a later stage without feeding it the lines that lead there.
        unit->state = state;
        poll();
        // The poll that finds an exchange open only gives it up; it takes one more poll to send a
        // new date request.
        EXPECT_EQ(unit->state, LEITCH_IDLE);
        EXPECT_EQ(dev.written(), "");
        poll();
        EXPECT_EQ(dev.written(), std::string("D\r\0", 3));
        unit->state = LEITCH_IDLE;
    }
}

TEST_F(Leitch, LinesWhileIdleAreIgnoredAndABrokenStateIsLogged) {
    line("270115", T0);
    EXPECT_EQ(unit->state, LEITCH_IDLE);
    EXPECT_EQ(dev.written(), "");
    LogCapture log;
    // No stage of the exchange has this number. The driver logs it and leaves it as it is.
    unit->state = 7;
    line("270115", T0);
    EXPECT_EQ(unit->state, 7);
    EXPECT_TRUE(log.contains("leitech_receive: invalid state 7 unit 0")) << log.text();
}

TEST_F(Leitch, AFailingWriteIsLogged) {
    LogCapture log;
    // Descriptor -1 makes the write fail with EBADF.
    unit->io.fd = -1;
    poll();
    // The state moves on to waiting for the date even though nothing went out. The following poll
    // then finds an unfinished exchange and resets it.
    EXPECT_EQ(unit->state, LEITCH_DATE);
    EXPECT_TRUE(log.contains("leitch_send: unit 0 send failed Bad file descriptor")) << log.text();
}

TEST_F(Leitch, ControlSetsStratumAndIdentifierAndReportsThem) {
    // Puts the table back to its defaults, stratum 0 and identifier ATOM, which the first report
    // is to show.
    leitch_init();
    clock_stat out{};
    // A value that must be gone afterwards shows that the report overwrites the counter.
    out.polls = 9;
    leitch_control(0, nullptr, &out, &clk.assoc);
    EXPECT_EQ(out.type, 13);
    EXPECT_EQ(out.have_flags, HAVE_VAL1 | HAVE_VAL2);
    EXPECT_EQ(out.fudgeval1, 0);
    EXPECT_EQ(out.fudgeval2, refclock_refid("ATOM"));
    EXPECT_STREQ(out.lastcode, "");
    EXPECT_STREQ(out.description, "Leitch: CSD 5300 Master Clock System Driver");
    EXPECT_EQ(out.polls, 0U);

    clock_stat in{};
    in.have_flags = HAVE_VAL1 | HAVE_VAL2;
    in.fudgeval1 = 2;
    in.fudgeval2 = refclock_refid("GPS");
    leitch_control(0, &in, nullptr, &clk.assoc); // not started: the tables only
    EXPECT_EQ(clk.assoc.stratum, 0);
    // Marks the unit as started without opening a device, so that control now also writes to the
    // association.
    leitch::unitinuse[0] = 1;
    in.fudgeval1 = 3;
    in.have_flags = HAVE_VAL1;
    leitch_control(0, &in, &out, &clk.assoc);
    EXPECT_EQ(clk.assoc.stratum, 3);
    // This call set the stratum alone, so the identifier comes from the table, where the earlier
    // call on the unstarted unit had left it.
    EXPECT_EQ(clk.assoc.refid, refclock_refid("GPS"));
    EXPECT_EQ(out.fudgeval1, 3);
    EXPECT_EQ(out.fudgeval2, refclock_refid("GPS"));

    LogCapture log;
    leitch_control(1, &in, &out, &clk.assoc);
    EXPECT_TRUE(log.contains("leitch_control: unit 1 invalid")) << log.text();
}

TEST_F(Leitch, OnlyUnitZeroStarts) {
    LogCapture log;
    // Zero is the driver's answer for a refused start, both for a unit number it does not have and
    // for a unit already in use.
    EXPECT_EQ(leitch_start(1, &clk.assoc), 0);
    EXPECT_TRUE(log.contains("leitch_start: unit 1 invalid")) << log.text();
    leitch::unitinuse[0] = 1;
    EXPECT_EQ(leitch_start(0, &clk.assoc), 0);
    EXPECT_TRUE(log.contains("leitch_start: unit 0 in use")) << log.text();
}

} // namespace
