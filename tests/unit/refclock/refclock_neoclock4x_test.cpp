// The NeoClock4X driver on a bare clock: telegrams and their conversion to
// UTC across days, months and years, each refusal with its event, one
// telegram per poll; the firmware text octet by octet with each limit; the
// query's seconds and its five attempts on a pty with the modem lines
// recorded; the clock variables in their order.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "control_server.h"
#include "harness.h"
#include "modem_double.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/msyslog.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_neoclock4x.h"
#include "sim_clock.h"

namespace {

// Drives the NeoClock4X driver by hand, with the fixture supplying simulated time, a pty for the
// serial line, a modem double for its control lines, and recorders for samples and events. A clock
// first goes through a firmware query, run second by second from the timer, and ends up running or
// refused. Once it runs, a poll arms it for one telegram, which is checked, converted to UTC and
// turned into a sample or an event. Tests of telegrams skip the query by setting the unit's state
// directly, and the helper functions of the driver are also tested alone.
constexpr double JAN_2024 = 1704065400.0; // 2023-12-31 23:30:00 UTC

// A telegram of that local time with its sum: source, daylight and quartz
// status characters as given.
std::string telegram(const char* date_time, char source = 'A', char dst = 'W', char quartz = 'I',
                     const char* antennas = "1F2E") {
    char body[40];
    std::snprintf(body, sizeof body, "N4X123456100%s0000%c%c%c%s", date_time, source, dst, quartz,
                  antennas);
    unsigned sum = 0;
    for (const char* c = body; *c != '\0'; ++c)
        sum += static_cast<unsigned char>(*c);
    char out[48];
    std::snprintf(out, sizeof out, "%s%02X", body, sum & 0xFF);
    return out;
}

class NeoClock4X : public ::testing::Test {
  protected:
    simclock::sim_clock clock{JAN_2024};
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock clk{44};
    rckit::pty_device dev;
    LogCapture logs;
    int line_fd = -1;
    uint32_t saved_mask = 0;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        // Starts the log limits afresh, so that messages of an earlier test do not hold back those
        // expected here.
        init_log_limits();
        // The mask is global, so it is saved here and restored in TearDown.
        saved_mask = ntp_syslogmask;
        ntp_syslogmask |= NLOG_CLOCKINFO | NLOG_CLOCKEVENT;
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B2400, LINE_STD);
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = neoclock4x_receive;
    }
    void TearDown() override {
        // The unit was allocated by neoclock4x_begin. In tests that never call it the pointer is
        // null, and deleting null does nothing.
        delete up();
        clk.state.driver_unit = nullptr;
        close(line_fd); // a bare clock's line is not the input handler's to close
        rckit::reset_daemon();
        ntp_syslogmask = saved_mask;
        set_clock_iface(nullptr);
    }
    neoclock4x_unit* up() const { return static_cast<neoclock4x_unit*>(clk.state.driver_unit); }
    // A started unit whose firmware was accepted.
    void running() {
        neoclock4x_begin(&clk.assoc, 0);
        up()->phase = neol_phase::running;
        // Without this the timer would go on with the firmware query on a clock that is supposed
        // to have finished it.
        clk.state.action = nullptr;
        std::snprintf(up()->firmware, sizeof up()->firmware, "%s", "NDF:A:*");
        up()->firmware_tag = 'A';
    }
    void send(const std::string& text) {
        lfp now{};
        // Stamps the text with simulated time, so a test sets the offset of a sample by moving the
        // clock.
        get_systime(&now);
        rckit::inject(&clk.assoc, text, now);
    }
    void poll() { refclock_neoclock4x.poll(0, &clk.assoc); }
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            // The daemon's second counter and the simulated clock move together, and both before
            // the timer runs, so the driver sees the new second in each.
            ++current_time;
            clock.advance(1.0);
            refclock_timer(&clk.assoc);
        }
    }
    std::string calc_utc() const {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", up()->utc_year,
                      up()->utc_month, up()->utc_day, up()->utc_hour, up()->utc_minute,
                      up()->utc_second);
        return text;
    }
};

TEST_F(NeoClock4X, TelegramsToUtcAndTheirRefusals) {
    struct Case {
        std::string line;
        uint8_t flags;
        int status;         // the event it reports, the clock's status after it
        const char* utc;    // the converted time, "" none
        uint8_t leap;       // what the clock's leap holds after it
        const char* logged; // "" nothing asked for
    } const cases[] = {
        // 00:30 on 1 January 2024, winter: an hour back into 2023.
        {"N4X1234561000101240030000000AWI1F2E7A", 0, CEVNT_NOMINAL, "2023-12-31 23:30:00",
         LEAP_NONE, ""},
        {telegram("010124013000", 'A', 'S'), 0, CEVNT_NOMINAL, "2023-12-31 23:30:00", LEAP_NONE,
         ""},
        // Summer time back across the end of February of a leap year.
        {telegram("010324013000", 'A', 'S'), 0, CEVNT_NOMINAL, "2024-02-29 23:30:00", LEAP_NONE,
         ""},
        {telegram("010323003000", 'A', 'W'), 0, CEVNT_NOMINAL, "2023-02-28 23:30:00", LEAP_NONE,
         ""},
        {telegram("311224235960"), 0, CEVNT_NOMINAL, "2024-12-31 23:00:00", LEAP_NONE, ""},
        {"N4X1234561000101240030000000AWI1F2E7", 0, CEVNT_BADREPLY, "", LEAP_NONE,
         "received data has invalid length, expected 37 bytes, received 36 bytes"},
        {"N4X1234561000101240030000000AWI1F2E7B", 0, CEVNT_BADREPLY, "", LEAP_NONE,
         "received data has invalid chksum"},
        {"N4X1234561000101240030000000AWI1F2EZZ", 0, CEVNT_BADREPLY, "", LEAP_NONE,
         "received data has invalid chksum"},
        {telegram("010124003000", 'A', 'W', 'X'), 0, CEVNT_BADDATE, "", LEAP_ALARM,
         "quartz clock is not initialized"},
        {telegram("010124003000", 'C', 'W', 'X'), CLK_FLAG2, CEVNT_NOMINAL, "2023-12-31 23:30:00",
         LEAP_NONE, "using uninitialized quartz clock for time synchronization"},
        {telegram("010124003000", 'C'), 0, CEVNT_BADTIME, "", LEAP_ALARM, ""},
        {telegram("010124003000", 'C'), CLK_FLAG1, CEVNT_NOMINAL, "2023-12-31 23:30:00", LEAP_NONE,
         ""},
        // A letter where a digit belongs is no zero.
        {telegram("0A0124003000"), 0, CEVNT_BADREPLY, "", LEAP_NONE, "invalid digits"},
        {telegram("010124003000", 'A', 'W', 'I', "1G2E"), 0, CEVNT_BADREPLY, "", LEAP_NONE,
         "invalid digits"},
        {telegram("310224003000"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
        {telegram("290223003000"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
        {telegram("290224003000"), 0, CEVNT_NOMINAL, "2024-02-28 23:30:00", LEAP_NONE, ""},
        {telegram("000124003000"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
        {telegram("011324003000"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
        {telegram("010124240000"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
        {telegram("010124006000"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
        {telegram("010124000061"), 0, CEVNT_BADDATE, "", LEAP_NONE, "date/time out of range"},
    };
    running();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Several cases expect the same message, so the limits are cleared for each of them.
        init_log_limits();
        rec.clear();
        // Zero serves as a mark: it is still there after a refused telegram, and an accepted one
        // overwrites it.
        up()->utc_year = 0;
        clk.state.status = CEVNT_FAULT; // none of the cases reports it
        // Flag 1 lets a telegram with time source C pass, which is otherwise reported as a bad
        // time. Flag 2 lets an uninitialized quartz clock pass, with a warning in the log. Both
        // refusals also set the leap to alarm, while bad digits, sums or dates leave it alone.
        clk.state.fudge_flags = c.flags;
        // The receive time near the time the telegram names.
        const std::string utc = c.utc;
        if (!utc.empty()) {
            tm civil{};
            ASSERT_TRUE(strptime(c.utc, "%Y-%m-%d %H:%M:%S", &civil) != nullptr);
            civil.tm_sec = std::min(civil.tm_sec, 59);
            // jump takes a distance and not a target, hence the subtraction of the present time.
            clock.jump(static_cast<double>(timegm(&civil)) - clock.now());
        }
        poll();
        send(c.line + "\r\n");
        EXPECT_EQ(clk.state.status, c.status);
        EXPECT_EQ(clk.state.leap, c.leap);
        // The poll is used up by a refused telegram just as by a good one.
        EXPECT_EQ(up()->recv_now, 0);
        if (utc.empty()) {
            EXPECT_EQ(up()->utc_year, 0);
            EXPECT_TRUE(rec.clockstats.empty());
        } else {
            // Winter time goes back one hour and summer time two: 01:30 in summer time on 1
            // January gives 23:30 on the day before. A leap second carries over, so 23:59:60 less
            // an hour is reported as 23:00:00.
            EXPECT_EQ(calc_utc(), utc);
            ASSERT_EQ(rec.clockstats.size(), 1u);
            // The statistics get the telegram as received, without its line end.
            EXPECT_EQ(rec.clockstats[0].text, c.line);
        }
        if (*c.logged != '\0') {
            EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
        }
    }
}

TEST_F(NeoClock4X, TheSampleIsTheTelegramsTimeLessItsOffset) {
    running();
    // The simulated clock starts at the very second the telegram names, so this is the whole
    // delay.
    clock.advance(0.2);
    poll();
    send("N4X1234561000101240030000000AWI1F2E7A\r");
    ASSERT_EQ(rec.samples.size(), 1u);
    // 23:30:00.00 named, received 0.2 s after, fudge 407/2400 s.
    EXPECT_NEAR(rec.samples[0].offset, -0.2 + 407.0 / 2400.0, 1e-6);
    // The four antenna characters are two hexadecimal numbers, 1F and 2E.
    EXPECT_EQ(up()->antenna1, 0x1F);
    EXPECT_EQ(up()->antenna2, 0x2E);
    EXPECT_STREQ(up()->serial, "123456");
    EXPECT_STREQ(up()->radio_signal, "100");
}

TEST_F(NeoClock4X, OneTelegramPerPollAndAnEmptyLineKeepsItArmed) {
    running();
    const std::string t = "N4X1234561000101240030000000AWI1F2E7A";
    send(t + "\r");
    EXPECT_TRUE(rec.events.empty()); // not polled: ignored
    poll();
    send("\n"); // the LF after the CR
    // An empty line does not use up the poll. If it did, the line feed after each carriage return
    // would cost the next telegram.
    EXPECT_EQ(up()->recv_now, 1);
    send(t + "\r");
    send(t + "\r");
    // The first telegram after the poll is taken, and the second finds the clock no longer armed.
    EXPECT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(clk.state.polls, 1u);
}

TEST_F(NeoClock4X, FirmwareTextOctetByOctet) {
    using R = neol_firmware_reader::result;
    const std::string long_line(260, 'x');
    struct Case {
        const char* name;
        std::string octets;
        int empty_seconds_first;
        R result;
        std::string text;
        std::string failure;
    } const cases[] = {
        {"joined, serial number left out",
         "junk\r\n\xA9 1999 Linum\r\nNDF:A:* V1.3/R2\r\nS/N 123456\r\n", 0, R::done,
         "(c) 1999 Linum / NDF:A:* V1.3/R2", ""},
        {"dropped before the copyright sign", "S/N\r\n\r\n", 0, R::more, "", ""},
        {"a single line end joins nothing", "\xA9 a\rb\r\nS/N\r\n", 0, R::done, "(c) ab", ""},
        {"NUL dropped", std::string("\xA9 a\0b\r\nS/N\n\n", 13), 0, R::done, "(c) ab", ""},
        {"first line with the serial number", "\xA9 S/N\r\n", 0, R::done, "", ""},
        {"252 characters", "\xA9" + long_line, 0, R::failed, "", ""},
        {"501 octets", std::string(501, 'y'), 0, R::failed, "unknown due to garbage input",
         "garbage"},
        {"six silent seconds", "", 6, R::failed, "unknown due to timeout", "timeout"},
        {"five silent seconds", "", 5, R::more, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        neol_firmware_reader r;
        R last = R::more;
        // Silent seconds come before the octets, and both loops stop at the first result other
        // than more, so octets behind the deciding one are not fed.
        for (int i = 0; i < c.empty_seconds_first && last == R::more; ++i)
            last = r.empty_second();
        for (std::size_t i = 0; i < c.octets.size() && last == R::more; ++i)
            last = r.octet(static_cast<uint8_t>(c.octets[i]));
        EXPECT_EQ(last, c.result);
        // The overlong line fails without a reason text, and its contents are not spelled out in
        // the table; the length check below covers it.
        if (c.result != R::failed || !c.text.empty()) {
            EXPECT_EQ(r.text(), c.text);
        } else {
            // The limit is passed at the 252nd character. The sign counts as three of them.
            EXPECT_GT(r.text().size(), 251u);
        }
        EXPECT_EQ(std::string(r.failure()), c.failure);
    }
}

TEST_F(NeoClock4X, FirmwareTag) {
    struct Case {
        const char* text;
        bool accepted;
        char tag;
    } const cases[] = {
        {"(c) Linum / NDF:A:* 1.3", true, 'A'},
        {"(c) Linum / NDF:B:* 1.3", false, 'B'},
        {"NDF:A:*", true, 'A'},
        {"NDF:A:", false, '?'},
        {"NDF:A;* x", false, '?'},
        {"unknown due to timeout", false, '?'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char tag = 0;
        // The tag is the character between NDF: and :*, and A is the one accepted. B is still
        // handed back for the message, while a text without the full pattern gives a question
        // mark.
        EXPECT_EQ(neol_check_firmware(3, c.text, &tag), c.accepted);
        EXPECT_EQ(tag, c.tag);
        if (!c.accepted) {
            char msg[96];
            std::snprintf(msg, sizeof msg,
                          "NeoClock4X(3): firmware version \"%c\" not supported with this driver",
                          c.tag);
            EXPECT_TRUE(logs.contains(msg));
        }
    }
}

TEST_F(NeoClock4X, QueryWaitsItsSecondsAndIsAccepted) {
    neoclock4x_begin(&clk.assoc, 0);
    EXPECT_TRUE(logs.contains("checking NeoClock4X firmware version (0/5)"));
    EXPECT_EQ(clk.assoc.precision, -10);
    EXPECT_STREQ(clk.state.description, "NeoClock4X");
    EXPECT_EQ(clk.state.refid, refclock_refid("neol"));
    EXPECT_DOUBLE_EQ(clk.state.fudgetime1, 407.0 / 2400.0);
    // Nothing is sent for three seconds; the request V goes out in the fourth.
    tick(3);
    EXPECT_EQ(dev.written(), "");
    tick();
    EXPECT_EQ(dev.written(), "V");
    // Clients are served meanwhile: the query is the clock's action alone.
    send("\xA9 1999 Linum\r\nNDF:A:* 1.3/R2\r\n");
    // Three seconds of silence in the middle of the answer are below the limit of six, so the
    // attempt goes on and the second part is joined to the first.
    tick(3);
    send("S/N 1\r\n\r\n");
    // The line with the serial number completed the answer, and the unit changed over while
    // receiving it, without waiting for another tick.
    EXPECT_EQ(up()->phase, neol_phase::running);
    EXPECT_STREQ(up()->firmware, "(c) 1999 Linum / NDF:A:* 1.3/R2");
    EXPECT_EQ(up()->firmware_tag, 'A');
    EXPECT_TRUE(logs.contains("firmware version: (c) 1999 Linum / NDF:A:* 1.3/R2"));
    EXPECT_TRUE(logs.contains("uses the new R2 firmware release"));
    EXPECT_TRUE(logs.contains("receiver setup successful done"));
    // With the action gone the timer has nothing more to run for this clock.
    EXPECT_EQ(clk.state.action, nullptr);
    poll();
    send("N4X1234561000101240030000000AWI1F2E7A\r");
    EXPECT_EQ(rec.samples.size(), 1u);
}

TEST_F(NeoClock4X, FiveSilentAttemptsThenTheClockIsRefused) {
    // The lines are up beforehand, so that finding them down at the end shows that the driver
    // dropped them.
    modem.raise(line_fd, MODEM_RTS | MODEM_DTR);
    neoclock4x_begin(&clk.assoc, 0);
    std::vector<int> v_at;
    // Five attempts of ten seconds end at second 50. The remaining ten show that no sixth V
    // follows.
    for (int s = 1; s <= 60; ++s) {
        tick();
        if (dev.written() == "V") v_at.push_back(s);
    }
    // Each attempt: 4 s to 'V', six silent seconds.
    EXPECT_EQ(v_at, (std::vector<int>{4, 14, 24, 34, 44}));
    // Starts at 1 because the message with 0 is logged by neoclock4x_begin itself, before any
    // tick.
    for (int i = 1; i < 5; ++i) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "checking NeoClock4X firmware version (%d/5)", i);
        EXPECT_TRUE(logs.contains(msg)) << msg;
    }
    EXPECT_EQ(logs.count("can't read firmware version (timeout)"), 5);
    EXPECT_TRUE(logs.contains("firmware version \"?\" not supported"));
    EXPECT_EQ(up()->phase, neol_phase::refused);
    EXPECT_STREQ(up()->firmware, "unknown due to timeout");
    // The clock gives up its line once it is refused. The fixture still holds the number in
    // line_fd and closes it.
    EXPECT_EQ(clk.state.io.fd, -1);
    EXPECT_EQ(modem.lines(line_fd), 0);
    poll();
    // The refused clock stays configured, and a poll reports the fault instead of arming it.
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
}

TEST_F(NeoClock4X, TagBDropsThePowerAndPollsReportAFault) {
    modem.raise(line_fd, MODEM_RTS | MODEM_DTR);
    neoclock4x_begin(&clk.assoc, 0);
    // The driver asks in the fourth second, so the answer is sent after that.
    tick(4);
    send("\xA9 Linum\r\nNDF:B:* 2.0\r\nS/N 9\r\n");
    EXPECT_EQ(up()->phase, neol_phase::refused);
    EXPECT_EQ(up()->firmware_tag, 'B');
    EXPECT_EQ(modem.lines(line_fd), 0);
    poll();
    send("N4X1234561000101240030000000AWI1F2E7A\r");
    // A telegram to a refused clock is not used, although it would be valid for a running one.
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
}

TEST_F(NeoClock4X, TheElevenVariablesInOrder) {
    running();
    poll();
    send("N4X1234561000101240030000000AWI1F2E7A\r");
    // A text of 79 characters is longer than the variable can take. The name, equals sign and
    // opening quote need 10, then come 67 of the text and the closing quote, 78 in all.
    std::snprintf(up()->firmware, sizeof up()->firmware, "%s", std::string(79, 'f').c_str());
    clock_stat out{};
    refclock_neoclock4x.control(0, nullptr, &out, &clk.assoc);
    EXPECT_EQ(out.type, 44);
    const std::vector<std::string> expected = {
        "calc_utc=\"2023-12-31 23:30:00.000\"",
        "radiosignal=\"100\"",
        "antenna1=\"31\"",
        "antenna2=\"46\"",
        "timesource=\"radio\"",
        "quartzstatus=\"synchronized\"",
        "dststatus=\"winter\"",
        "firmware=\"" + std::string(67, 'f') + "\"", // cut, its quote kept
        "firmwaretag=\"A\"",
        "driver version=\"1.15\"",
        "serialnumber=\"123456\"",
    };
    ASSERT_EQ(count_var(out.extra_vars), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(out.extra_vars[i].text, expected[static_cast<std::size_t>(i)]);
        EXPECT_EQ(out.extra_vars[i].flags, 0x21);
    }
    // The list belongs to the caller once control has returned.
    free_varlist(out.extra_vars);
}

TEST_F(NeoClock4X, LineIs2400EightDataBitsTwoStopBits) {
    termios t{};
    // Flags set beforehand tell replaced modes from kept ones: the input modes are overwritten,
    // and the local modes must come out as they went in.
    t.c_lflag = ICANON | ECHOE;
    t.c_iflag = ISTRIP | IXON;
    neol_line_modes(t);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR | ICRNL));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ICANON | ECHOE)); // as found
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
}

TEST_F(NeoClock4X, TimeConversions) {
    EXPECT_EQ(neol_mktime(1970, 1, 1, 0, 0, 0), 0);
    // Half an hour after 1704067200, the start of 2024. The functions apply no time zone, so the
    // hour taken off for winter time is a separate step, which leads to JAN_2024.
    EXPECT_EQ(neol_mktime(2024, 1, 1, 0, 30, 0), 1704069000);
    EXPECT_EQ(neol_mktime(2024, 3, 1, 0, 0, 0), 1709251200);
    // One second before 1 March 2024 must fall on 29 February, which exercises the leap day on the
    // way back.
    const neol_civil c = neol_localtime(1709251199);
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.day, 29);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 59);
    // Conversion stops at the first character that is no digit, so A1 gives 0 and not an error.
    // Telegrams therefore need their own check for digits.
    EXPECT_EQ(neol_atoi_len("1A", 2), 1);
    EXPECT_EQ(neol_atoi_len("A1", 2), 0);
    EXPECT_EQ(neol_hexatoi_len("fF1", 2), 255);
}

} // namespace
