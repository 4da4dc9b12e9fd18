// The HP 58503A driver on a bare clock: the T2 time code from local time
// to UTC across days and years, its checksum, dates and leap indicator,
// the time-zone reply, the prompt and its error form, the status screen,
// and silent polls. What it writes goes to a pty and is read back.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/ntp_calendar.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_hpgps.h"
#include "refclock/refclock_lines.h"
#include "sim_clock.h"

namespace {

// "T2", the date and time, five status characters, the checksum.
std::string t2(int year, int month, int day, int hour, int minute, int second,
               const std::string& status = "00000", int checksum_delta = 0) {
    // The text before the checksum has 2 + 14 + 5 = 21 characters, which fits with room to spare.
    char text[32];
    std::snprintf(text, sizeof text, "T2%04d%02d%02d%02d%02d%02d%s", year, month, day, hour, minute,
                  second, status.c_str());
    std::string code = text;
    // The checksum is the sum of the first 21 characters modulo 256, in two hex digits. For
    // 2027-01-15 09:00:00 with status 00000 the sum is 134 + 699 + 240 = 1073, or 0x431, so the
    // code ends in "31"; a checksum_delta of 1 makes it "32" and wrong.
    unsigned sum = 0;
    for (char c : code.substr(0, 21))
        sum += static_cast<unsigned char>(c);
    std::snprintf(text, sizeof text, "%02X", (sum + static_cast<unsigned>(checksum_delta)) & 0xFF);
    return code + text;
}

// Unix seconds of a UTC date.
double unix_time(int year, int month, int day, int hour, int minute, int second) {
    ntpcal_date d{};
    d.year = static_cast<uint16_t>(year);
    d.month = static_cast<uint8_t>(month);
    d.monthday = static_cast<uint8_t>(day);
    d.hour = static_cast<uint8_t>(hour);
    d.minute = static_cast<uint8_t>(minute);
    d.second = static_cast<uint8_t>(second);
    return static_cast<double>(ntpcal_date_to_time(&d));
}

class HpGps : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1800000000.0};
    rckit::recorders rec;
    rckit::bare_clock clk{26};
    rckit::pty_device dev;
    // Kept apart from the clock's own io.fd, which one test sets to -1 to make a write fail;
    // TearDown closes this one.
    int line_fd = -1;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B19200, LINE_CLK); // as the driver opens it
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = hpgps_receive;
        hpgps_begin(&clk.assoc);
        // Reading the two queries back also empties the pty, so later checks of written() see only
        // what the test itself caused.
        EXPECT_EQ(dev.written(), "*IDN?\r:PTIME:TZONE?\r");
        // After its start the driver takes the first line as a screen. Without this line the first
        // reply of each test would be logged as the screen and not be read as a reply.
        line("HEWLETT-PACKARD,58503A,3625A01234,SCPI 1.0"); // the one-line screen
    }
    void TearDown() override {
        // hpgps_begin leaves its unit in driver_unit, and since the clock is not shut down through
        // the driver here, the fixture frees it.
        delete up();
        clk.state.driver_unit = nullptr;
        close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    hpgps_unit* up() const { return static_cast<hpgps_unit*>(clk.state.driver_unit); }
    void line(const std::string& text) {
        // The line is stamped with the simulated time, so an offset is the code's time minus
        // whatever at() or the fixture set last.
        lfp now{};
        get_systime(&now);
        rckit::inject(&clk.assoc, text + "\r\n", now);
    }
    void reply(const std::string& text) { line("scpi > " + text); }
    void poll() { refclock_hpgps.poll(0, &clk.assoc); }
    // The system clock at a UTC time: a code naming it is a sample of 0.
    void at(int year, int month, int day, int hour, int minute, int second) {
        // jump takes a difference and not a moment, hence the subtraction of the present time.
        clock.jump(unix_time(year, month, day, hour, minute, second) - clock.now());
    }
};

TEST_F(HpGps, StartsAskingItsIdentityAndZoneAndLogsTheIdentityAsAScreen) {
    EXPECT_EQ(clk.assoc.precision, -10);
    EXPECT_STREQ(clk.state.description, "HP 58503A GPS Time and Frequency Reference Receiver");
    EXPECT_EQ(clk.state.refid, refclock_refid("GPS"));
    ASSERT_EQ(rec.clockstats.size(), 1u);
    // Each screen line is stored with a line end before it, so even a single line begins with one.
    EXPECT_EQ(rec.clockstats[0].text, "\nHEWLETT-PACKARD,58503A,3625A01234,SCPI 1.0");
    EXPECT_EQ(up()->screen_lines, 0);
    EXPECT_EQ(up()->poll_countdown, 2); // a screen line is no answer
}

TEST_F(HpGps, LocalTimeToUtcAcrossDaysAndYears) {
    // UTC is the local time minus the zone, and the minutes carry their own sign. With "+1,0" the
    // local 2004-03-01 00:30 becomes 23:30 on 29 February, day 31 + 29 = 60; with "-0,-30" the
    // local 23:50 on 1 March becomes 00:20 on day 62.
    struct Case {
        const char* zone;
        int year, month, day, hour, minute; // local
        int utc_year, utc_day, utc_hour, utc_minute;
        int umonth, uday; // the UTC date, for the system clock
    } const cases[] = {
        {"+1,0", 2004, 3, 1, 0, 30, 2004, 60, 23, 30, 2, 29},
        {"+1,0", 2005, 1, 1, 0, 30, 2004, 366, 23, 30, 12, 31},
        {"+1,0", 2004, 1, 1, 0, 30, 2003, 365, 23, 30, 12, 31},
        {"-1,0", 2003, 12, 31, 23, 30, 2004, 1, 0, 30, 1, 1},
        {"-1,0", 2004, 12, 31, 23, 30, 2005, 1, 0, 30, 1, 1},
        {"+0,30", 2004, 3, 1, 0, 10, 2004, 60, 23, 40, 2, 29},
        {"-0,-30", 2004, 3, 1, 23, 50, 2004, 62, 0, 20, 3, 2},
        {"-5,-30", 2027, 1, 15, 2, 45, 2027, 15, 8, 15, 1, 15},
        {"+13,0", 2027, 1, 16, 12, 0, 2027, 15, 23, 0, 1, 15},
        {"-12,-59", 2027, 1, 15, 11, 30, 2027, 16, 0, 29, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.year) + "-" +
                     std::to_string(c.month) + "-" + std::to_string(c.day));
        // The zone must be known before the code arrives, because it is applied when the code is
        // read.
        reply(std::string(c.zone));
        at(c.utc_year, c.umonth, c.uday, c.utc_hour, c.utc_minute, 0);
        rec.clear();
        reply(t2(c.year, c.month, c.day, c.hour, c.minute, 0));
        EXPECT_EQ(clk.state.year, c.utc_year);
        EXPECT_EQ(clk.state.day, c.utc_day);
        EXPECT_EQ(clk.state.hour, c.utc_hour);
        EXPECT_EQ(clk.state.minute, c.utc_minute);
        EXPECT_EQ(clk.state.second, 0);
        ASSERT_EQ(rec.samples.size(), 1u);
        EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-6);
    }
    // The conversion alone: 2100 has no 29 February.
    const hpgps_utc u = hpgps_to_utc(2100, 60, 0, 0, 0, 0, 30);
    EXPECT_EQ(u.day, 59);
    EXPECT_EQ(u.hour, 23);
    EXPECT_EQ(u.minute, 30);
}

TEST_F(HpGps, LeapIndicatorAndSynchronization) {
    // The third status character announces a leap second, and '+' or '-' counts only in June and
    // December. The last two must be 00, or the result is an alarm whatever the third one says;
    // with 00, an unknown third character makes the code a bad time.
    struct Case {
        int month;
        const char* status;
        int leap;      // expected, when accepted
        bool bad_time; // refused
    } const cases[] = {
        {6, "00+00", LEAP_ADD_SEC, false},
        {12, "00+00", LEAP_ADD_SEC, false},
        {6, "00-00", LEAP_DEL_SEC, false},
        {12, "00-00", LEAP_DEL_SEC, false},
        {3, "00+00", LEAP_NONE, false},
        {3, "00-00", LEAP_NONE, false},
        {6, "00000", LEAP_NONE, false},
        {6, "00x00", 0, true},
        {6, "00 00", 0, true},
        {6, "00+01", LEAP_ALARM, false},
        {3, "00x0A", LEAP_ALARM, false}, // not synchronized: the leap character unread
    };
    reply("+0,0");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.month) + " " + c.status);
        at(2027, c.month, 10, 12, 0, 0);
        rec.clear();
        // A known value before each code, so that an alarm or a leap second from the case before
        // cannot pass for this one's result.
        clk.state.leap = 0;
        reply(t2(2027, c.month, 10, 12, 0, 0, c.status));
        EXPECT_EQ(rec.clock_events("clk_bad_time"), c.bad_time ? 1 : 0);
        if (!c.bad_time) {
            EXPECT_EQ(clk.state.leap, c.leap);
        }
        EXPECT_EQ(clk.state.baddata, c.bad_time ? 1u : 0u);
        // Both outlast a case: the count would add up, and an unchanged status would keep the next
        // bad time from being reported.
        clk.state.baddata = 0;
        clk.state.status = 0;
    }
}

TEST_F(HpGps, BadRepliesAndDates) {
    // The zone is +1,0 and the clock stands at 08:00 UTC, so 09:00 on 2027-01-15 would be a good
    // code; each variant of it fails for its own flaw and not for its distance from the clock.
    struct Case {
        std::string line;
        const char* event; // the clock event it reports
    } const cases[] = {
        {"scpi > " + t2(2027, 1, 15, 9, 0, 0, "00000", 1), "clk_bad_format"},   // checksum
        {"scpi > " + t2(2027, 1, 15, 9, 0, 0).substr(0, 22), "clk_bad_format"}, // 11 fields
        {"scpi > " + t2(2027, 1, 15, 9, 0, 0).substr(0, 18), "clk_bad_format"},
        {"scpi > T2 027011509000000000", "clk_bad_format"}, // a blank for a digit
        {"scpi > T2+02701150900000000", "clk_bad_format"},  // a sign
        {"scpi > " + t2(2027, 1, 15, 9, 0, 0).substr(0, 22) + "G", "clk_bad_format"}, // not hex
        {"scpi > " + t2(2027, 13, 15, 9, 0, 0), "clk_bad_time"},
        {"scpi > " + t2(2027, 0, 15, 9, 0, 0), "clk_bad_time"},
        {"scpi > " + t2(2027, 1, 0, 9, 0, 0), "clk_bad_time"},
        {"scpi > " + t2(2027, 4, 31, 9, 0, 0), "clk_bad_time"},
        {"scpi > " + t2(2027, 2, 29, 9, 0, 0), "clk_bad_time"}, // not a leap year
        {"scpi > " + t2(2100, 2, 29, 9, 0, 0), "clk_bad_time"},
        {"scpi > " + t2(2027, 1, 15, 24, 0, 0), "clk_bad_time"},
        {"scpi > " + t2(2027, 1, 15, 8, 99, 0), "clk_bad_time"}, // no carry into 09:39
        {"scpi > " + t2(2027, 1, 15, 20, 0, 0), "clk_bad_time"}, // 12 h away
        {"scpi > T3", "clk_bad_format"},
        {"scpi > X", "clk_bad_format"},
        {"scpi > ", "clk_bad_format"},
        {"scpi > \tHELLO", "clk_bad_format"},
        {"no prompt at all", "clk_bad_format"}, // all prompt, no reply
    };
    reply("+1,0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        rec.clear();
        clk.state.status = 0;
        line(c.line);
        EXPECT_EQ(rec.clock_events(c.event), 1);
        EXPECT_TRUE(rec.samples.empty());
        // A bad reply behind a normal prompt is only reported; "*CLS" is sent for an error prompt
        // and not for this.
        EXPECT_EQ(dev.written(), "");
    }
    // A code of 2027-02-29 would be 1 March; one of 29 February 2028 is fine.
    at(2028, 2, 29, 8, 0, 0);
    rec.clear();
    reply(t2(2028, 2, 29, 9, 0, 0));
    EXPECT_EQ(rec.samples.size(), 1u);
}

TEST_F(HpGps, TimeZoneRepliesOutOfRangeKeepTheZone) {
    // The cases build on each other: a refused reply must leave the zone of the last accepted one,
    // so their order matters. Accepted hours run from -12 to +13 and minutes up to 59 either way.
    struct Case {
        const char* reply;
        bool taken;
        int hour, minute; // the zone after it
    } const cases[] = {
        {"+1,0", true, 1, 0},       {"-5,-30", true, -5, -30},
        {"+13,59", true, 13, 59},   {"-12,-59", true, -12, -59},
        {"+14,0", false, -12, -59}, {"-13,0", false, -12, -59},
        {"+1,60", false, -12, -59}, {"+1", false, -12, -59},
        {"+1;0", false, -12, -59},  {"+99999999999,0", false, -12, -59},
        {"+0,30", true, 0, 30},     {"-", false, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        rec.clear();
        clk.state.status = 0;
        reply(c.reply);
        EXPECT_EQ(rec.clock_events("clk_bad_format"), c.taken ? 0 : 1);
        EXPECT_EQ(up()->tz_hour, c.hour);
        EXPECT_EQ(up()->tz_minute, c.minute);
    }
}

TEST_F(HpGps, AnErrorPromptClearsBeforeTheReplyIsRead) {
    // In these prompts the later of 's' and 'E' decides: "sE>" is an error and "Es>" is not, and a
    // normal prompt after an error prompt cancels it.
    struct Case {
        std::string prompt;
        bool error;
    } const cases[] = {
        {"E-113>", true}, {"scpi >", false}, {"scpi > E-221>", true},
        {"Es>", false},   {"sE>", true},     {"E-113> scpi >", false},
    };
    reply("+1,0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        at(2027, 1, 15, 8, 0, 0);
        rec.clear();
        line(c.prompt + " " + t2(2027, 1, 15, 9, 0, 0));
        EXPECT_EQ(dev.written(), c.error ? "*CLS\r\r" : "");
        // The error belongs to the prompt and not to the reply behind it, so the time code still
        // gives its sample.
        EXPECT_EQ(rec.samples.size(), 1u); // read all the same
    }
}

TEST_F(HpGps, Flag4FetchesTheScreenAfterEachAcceptedCode) {
    reply("+1,0");
    clk.state.fudge_flags = CLK_FLAG4;
    rec.clear();
    reply(t2(2027, 1, 15, 10, 0, 0, "00000", 1)); // refused: no screen
    EXPECT_EQ(dev.written(), "");
    at(2027, 1, 15, 8, 0, 0);
    reply(t2(2027, 1, 15, 9, 0, 0));
    EXPECT_EQ(dev.written(), ":SYSTEM:PRINT?\r");
    // From here the next 22 lines are taken as the screen and not as replies, whatever they
    // contain.
    EXPECT_EQ(up()->screen_lines, 22);
    // 22 lines of 120 characters: 15 fit (15 x 121 = 1815), a short one
    // after them still does, the rest are left out.
    rec.clear();
    std::string expected;
    for (int i = 0; i < 22; ++i) {
        const std::string text =
            i == 20 ? std::string("short line") : std::string(120, static_cast<char>('A' + i));
        // The buffer is full for a long line but not for a short one: after 1815 characters
        // another 121 would not fit, while the 11 of "short line" and its line end do.
        if (i < 15 || i == 20) expected += "\n" + text;
        line(text);
        // The screen is logged in one piece when its last line arrives, even though that line
        // itself is left out.
        if (i < 21) {
            EXPECT_TRUE(rec.clockstats.empty()) << i;
        }
    }
    ASSERT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(rec.clockstats[0].text, expected);
    EXPECT_LT(expected.size(), HPGPS_SCREEN);
    // The next line is a reply again, and empties the screen.
    reply("+1,0");
    // The zone reply adds a log entry of its own, the second after the screen's.
    EXPECT_EQ(rec.clockstats.size(), 2u);
    EXPECT_EQ(up()->screen_end, 0u);
}

TEST_F(HpGps, TwoSilentPollsThenEachPollIsNoReply) {
    for (int i = 0; i < 4; ++i) {
        poll();
        EXPECT_EQ(dev.written(), ":PTIME:TCODE?\r");
    }
    // The countdown starts at 2, so the first two polls pass in silence and the third and fourth
    // each count as no reply.
    EXPECT_EQ(clk.state.noreply, 2u);
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1); // one event while it stays so
    EXPECT_EQ(clk.state.polls, 4u);
    reply("+1,0");
    poll();
    poll();
    // The accepted reply has set the countdown back, so two more silent polls add nothing.
    EXPECT_EQ(clk.state.noreply, 2u);
    clk.state.io.fd = -1; // a write that fails
    poll();
    // This third poll since the reply is one without an answer as well as one whose write fails,
    // so it counts as no reply and reports a fault.
    EXPECT_EQ(clk.state.noreply, 3u);
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    // Four polls and then two were sent; the one whose write failed is not counted.
    EXPECT_EQ(clk.state.polls, 6u);
    clk.state.io.fd = line_fd;
}

} // namespace
