// Arcron radio clocks: the slow send queue, time replies in any chunks
// and their stamps, the date and time rules of each mode, the signal and
// the quality a resync measures.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_arc.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "sim_clock.h"

namespace {

// Half an hour before midnight on a leap day: a summer-time reply of 00:30 on 1 March has to be
// taken back over the month's end to 29 February, day 60.
constexpr int64_t LEAP_DAY_2330 = 1709249400; // 2024-02-29 23:30:00 UTC
// In units of 2^-32 s this is 0.585 s: 35 ms to the second character and 15 more at 36.667 ms. One
// character is 11 bits at 300 baud: a start bit, eight data bits and two stop bits.
constexpr uint32_t LAST_OFFSET = 2512555868U; // a whole reply's 16 characters after the first

// The fraction counts 2^-32 s, so a shift stays below one second; lfp_add carries into the
// seconds. The stamp is a copy, and the caller's own is unchanged.
lfp later(lfp t, uint32_t fraction) {
    lfp_add(t, lfp{0, fraction});
    return t;
}
// Where each character of a reply ends after the first began.
constexpr uint32_t char_ends[17] = {0,          150323855,  307805989,  465288124,  622770258,
                                    780252392,  937734526,  1095216660, 1252698794, 1410180929,
                                    1567663063, 1725145197, 1882627331, 2040109465, 2197591600,
                                    2355073734, 2512555868};

// Room is counted in octets, four in an empty queue, and a command goes in whole or not at all.
// The refused third returns 0 and leaves the first two as they were.
TEST(ArcQueue, CommandsWaitTheirTurnAndAThirdDoesNotFit) {
    LogCapture logs;
    init_log_limits();
    arc_unit u{};
    EXPECT_EQ(arc_space_left(&u), 4);
    EXPECT_EQ(arc_send_slow(&u, "h\r"), 1);
    EXPECT_EQ(arc_space_left(&u), 2);
    EXPECT_EQ(arc_send_slow(&u, "o\r"), 1);
    EXPECT_EQ(arc_space_left(&u), 0);
    EXPECT_EQ(arc_send_slow(&u, "g\r"), 0);
    EXPECT_TRUE(logs.contains("ARCRON: send-buffer overrun (2/0)")) << logs.text();
    EXPECT_STREQ(u.cmd_queue, "h\ro\r");
}

TEST(ArcQueue, LineIs300EightDataBitsTwoStopBitsStripped) {
    termios t{};
    // Starts from terminal-like flags, to show that the function clears them. ICRNL matters most:
    // it would turn the carriage return that ends a reply into a line feed.
    t.c_lflag = ICANON | ECHO;
    t.c_oflag = OPOST;
    t.c_iflag = ICRNL;
    arc_line_settings(t);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B300));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B300));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | ISTRIP));
    EXPECT_EQ(t.c_oflag, 0U);
    EXPECT_EQ(t.c_lflag, 0U);
    // The speed bits are kept in c_cflag as well, so they are masked out before the rest is
    // compared.
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD),
              static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    // One octet satisfies a read and no timer runs, so characters are handed over as they come,
    // which the stamping of replies relies on.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// SetUp prepares the line and the clock but no unit. A test calls begin() for that, and one that
// begins several units must delete each and clear driver_unit before the next. TearDown frees
// whatever unit is left.
class Arc : public ::testing::Test {
  protected:
    simclock::sim_clock clock{static_cast<double>(LEAP_DAY_2330)};
    rckit::recorders rec;
    rckit::bare_clock clk{27, 0};
    rckit::pty_device dev;
    LogCapture logs;
    int line_fd = -1;
    std::string saved_tz;
    bool had_tz = false;

    void SetUp() override {
        // TZ belongs to the whole process, so the old value is kept for TearDown. had_tz tells a
        // variable that was unset from one that was empty.
        if (const char* tz = std::getenv("TZ")) {
            had_tz = true;
            saved_tz = tz;
        }
        // A British rule, an hour ahead of UTC from the last Sunday in March to the last in
        // October, so local-time results do not depend on the machine. tzset makes the C library
        // take it up at once.
        setenv("TZ", "GMT0BST,M3.5.0/1,M10.5.0", 1);
        tzset();
        set_clock_iface(&clock);
        rckit::reset_daemon();
        init_log_limits();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B300, LINE_CLK);
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = arc_receive;
    }
    void TearDown() override {
        // Deleting a null pointer does nothing, so this also suits tests that have already freed
        // their unit.
        delete up();
        clk.state.driver_unit = nullptr;
        close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    arc_unit* up() const { return static_cast<arc_unit*>(clk.state.driver_unit); }
    // Makes a new unit without freeing an earlier one. The signal status is preset to the digit of
    // a good reply, so a first good reply is not logged as a newly acquired signal.
    void begin(uint32_t mode, int unit = 0) {
        clk.assoc.ttl = mode;
        arc_begin(&clk.assoc, unit);
        up()->signal_status = 3;
    }
    void send(const std::string& text, lfp at) { rckit::inject(&clk.assoc, text, at); }
    // A whole reply in one chunk that names the time it was stamped at.
    void whole(const std::string& text, int64_t unix) {
        // The text gets its carriage return and the chunk is stamped when that last character
        // ended, 0.585 s after the given time. The driver has to take this off again to arrive at
        // the time itself.
        send(text + "\r", later(rckit::ntp_stamp(unix), LAST_OFFSET));
    }
    void poll() { arc_poll(0, &clk.assoc); }
    // The clock jumps by a difference, so the wanted time is turned into the distance from now.
    void set_time(int64_t unix) { clock.jump(static_cast<double>(unix) - clock.now()); }
    // The queue handler's turns: what it wrote.
    std::string drain() {
        // One octet leaves per turn and the queue holds four, so four turns empty it; turns on an
        // empty queue write nothing.
        for (int i = 0; i < 4; ++i)
            arc_action(&clk.assoc);
        return dev.written();
    }
};

// The resync times fit 500 + (67 * unit) % 1009, which spreads the units out: unit 1 gives 567,
// unit 15 gives 500 + 1005 = 1505, and unit 16 gives 1072 - 1009 = 63, so 563.
TEST_F(Arc, StartSetsTheModesIdentifierAndArmsTheResync) {
    struct Case {
        uint32_t mode;
        int unit;
        const char* refid;
        uint32_t resync;
    } const cases[] = {
        {0, 0, "MSFa", 500},
        {1, 1, "MSF", 567},
        {2, 15, "DCF", 1505},
        {3, 16, "WWVB", 563},
    };
    for (const Case& c : cases) {
        begin(c.mode, c.unit);
        EXPECT_EQ(clk.state.refid, refclock_refid(c.refid));
        EXPECT_EQ(up()->next_resync, c.resync);
        // -1 means that no resync has measured the quality yet.
        EXPECT_EQ(up()->quality, -1);
        EXPECT_EQ(clk.assoc.precision, -4);
        EXPECT_EQ(clk.assoc.stratum, 2);
        EXPECT_STREQ(clk.state.description, "ARCRON MSF/DCF/WWVB Receiver");
        EXPECT_EQ(clk.state.action_time, 2U);
        delete up();
        // Cleared after the delete, or TearDown would free the same unit twice.
        clk.state.driver_unit = nullptr;
    }
}

TEST_F(Arc, ThePollAsksForTheTimeACharacterATurn) {
    begin(0);
    poll();
    EXPECT_EQ(clk.state.polls, 1U);
    arc_action(&clk.assoc);
    EXPECT_EQ(dev.written(), "o");
    EXPECT_EQ(clk.state.action_time, 2U);
    arc_action(&clk.assoc);
    EXPECT_EQ(dev.written(), "\r");
    arc_action(&clk.assoc);
    EXPECT_EQ(dev.written(), "");
    // A full queue: the request does not fit.
    arc_send_slow(up(), "h\r");
    // Two commands of two octets fill the queue, so the poll's own request finds no room. It is
    // reported as a fault and not counted as a poll.
    arc_send_slow(up(), "g\r");
    poll();
    EXPECT_EQ(clk.state.polls, 1U);
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
}

// After the 'o' come hour, minute, second, weekday, day, month and year, then a status digit and a
// signal digit. "o2330004290224" is 23:30:00, weekday 4, 29 February 2024. In mode 0, status 2 is
// summer time and takes an hour off, 4 is winter time, and 6 or 0, with both or neither, is
// refused. Mode 3 reads 0 as standard time and 1 or 3 as an hour ahead.
TEST_F(Arc, TimeRepliesByMode) {
    constexpr int64_t JULY_1200 = 1721044800; // 2024-07-15 12:00:00 UTC
    struct Case {
        const char* what;
        uint32_t mode;
        uint8_t flags;
        const char* reply;
        int64_t stamp;
        const char* event; // nullptr: a sample
        int year = 0, day = 0, hour = 0, minute = 0;
    } const cases[] = {
        {"summer back across midnight", 0, 0,
         "o0030005010324"
         "23",
         LEAP_DAY_2330, nullptr, 2024, 60, 23, 30},
        {"winter time", 0, 0,
         "o2330004290224"
         "43",
         LEAP_DAY_2330, nullptr, 2024, 60, 23, 30},
        {"summer back into last year", 0, 0,
         "o0030001010124"
         "23",
         1704065400, nullptr, 2023, 365, 23, 30},
        {"both status bits", 0, 0,
         "o2330004290224"
         "63",
         LEAP_DAY_2330, "clk_bad_format"},
        {"neither status bit", 0, 0,
         "o2330004290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"mode 1 status ignored", 1, 0,
         "o2330004290224"
         "03",
         LEAP_DAY_2330, nullptr, 2024, 60, 23, 30},
        {"mode 1 local summer", 1, CLK_FLAG1,
         "o1200001150724"
         "23",
         JULY_1200 - 3600, nullptr, 2024, 197, 11, 0},
        {"mode 3 standard", 3, CLK_FLAG1,
         "o1200001150724"
         "03",
         JULY_1200, nullptr, 2024, 197, 12, 0},
        {"mode 3 changing", 3, CLK_FLAG1,
         "o1200001150724"
         "13",
         JULY_1200 - 3600, nullptr, 2024, 197, 11, 0},
        {"mode 3 daylight", 3, CLK_FLAG1,
         "o1200001150724"
         "33",
         JULY_1200 - 3600, nullptr, 2024, 197, 11, 0},
        {"mode 2 as UTC", 2, 0,
         "o1200001150724"
         "33",
         JULY_1200, nullptr, 2024, 197, 12, 0},
        {"hour 24", 1, 0,
         "o2430004290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"minute 60", 1, 0,
         "o2360004290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"weekday 0", 1, 0,
         "o2330000290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"weekday 8", 1, 0,
         "o2330008290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"month 13", 1, 0,
         "o2330004291324"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"day 0", 1, 0,
         "o2330004000224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"30 February", 1, 0,
         "o2330004300224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"a letter", 1, 0,
         "o23A0004290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"a space", 1, 0,
         "o2330 04290224"
         "03",
         LEAP_DAY_2330, "clk_bad_format"},
        {"year 98 is 1998", 1, 0,
         "o2330004280298"
         "03",
         LEAP_DAY_2330, "clk_bad_time", 1998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        clk.state.fudge_flags = c.flags;
        clk.state.ring_put = clk.state.ring_get = 0;
        clk.state.status = CEVNT_NOMINAL; // each case's event is a change
        // Clock and stamp both stand at the UTC time the reply should convert to, so an hour
        // wrongly kept or removed would show as an offset of 3600 s or a refused time.
        set_time(c.stamp);
        begin(c.mode);
        whole(c.reply, c.stamp);
        if (c.event != nullptr) {
            EXPECT_EQ(rec.clock_events(c.event), 1);
            EXPECT_TRUE(rec.samples.empty());
        } else {
            ASSERT_EQ(rec.samples.size(), 1U);
            EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-6);
            ASSERT_EQ(rec.clockstats.size(), 1U);
            // The clockstats text is the reply with one more digit, a '6' here, where the quality
            // is still unmeasured.
            EXPECT_EQ(rec.clockstats[0].text, std::string(c.reply) + "6");
            EXPECT_EQ(clk.state.day, c.day);
            EXPECT_EQ(clk.state.hour, c.hour);
            EXPECT_EQ(clk.state.minute, c.minute);
        }
        // Outside the branches because a refused reply may name a year too: 98 must be read as
        // 1998 and then fail as a bad time, not as a bad format. A year of 0 in the table means it
        // is not checked.
        if (c.year != 0) {
            EXPECT_EQ(clk.state.year, c.year);
        }
        delete up();
        clk.state.driver_unit = nullptr;
    }
}

TEST_F(Arc, NoticesOfTheBatteryTheCenturyAndTheFlags) {
    begin(1);
    clk.state.fudge_flags = CLK_FLAG3 | CLK_FLAG4;
    // The signal digit ';' is 0x3b, which is '3' (0x33) with the bit of value 8 added. That bit
    // raises the battery notice, while the low bits still report good reception.
    whole("o2330004280297"
          "0;",
          LEAP_DAY_2330);
    // Two-digit years turn over between 97 and 98: 97 becomes 2097 here, while 98 becomes 1998 in
    // the table above.
    EXPECT_EQ(clk.state.year, 2097);
    EXPECT_TRUE(logs.contains("ARCRON: battery low"));
    EXPECT_TRUE(logs.contains(
        "ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG or else I will break soon!"));
    whole("o2330004290224"
          "03",
          LEAP_DAY_2330);
    // Flags that are off appear as dots. Two replies came under the same flags, yet there is one
    // line; the next is logged when the flags change.
    EXPECT_EQ(logs.count("ARCRON: flags enabled: ..34"), 1) << logs.text();
    // The sample belongs to the second reply; the one dated 2097 gave none.
    EXPECT_EQ(rec.samples.size(), 1U);
    // Quality unknown: -4 whatever flag3 says; flag2 in modes 1 to 3: flag3's -5.
    EXPECT_EQ(clk.assoc.precision, -4);
    clk.state.fudge_flags = CLK_FLAG2 | CLK_FLAG3;
    whole("o2330004290224"
          "03",
          LEAP_DAY_2330);
    EXPECT_EQ(clk.assoc.precision, -5);
    EXPECT_EQ(logs.count("ARCRON: flags enabled: .23."), 1);
}

TEST_F(Arc, RepliesInChunksAreStampedFromTheirSecondCharacter) {
    begin(0);
    const std::string reply = "o0030005010324"
                              "23";
    const lfp t = rckit::ntp_stamp(LEAP_DAY_2330, 200000000);
    // One octet a chunk, each 36.667 ms after the last: the second names
    // the stamp, 35 ms before it came.
    for (std::size_t i = 0; i < reply.size(); ++i) {
        // The second octet arrives 35 ms after t and fixes the stamp. Those that follow, at 71.667
        // ms and so on up to 585 ms, must not move it.
        send(reply.substr(i, 1), later(t, char_ends[i]));
        if (i == 1) {
            EXPECT_EQ(up()->reply_stamp, t) << "second";
        }
    }
    // The seventeenth character ends the reply, and the sample is made here, still with the stamp
    // taken from the second.
    send("\r", later(t, char_ends[16]));
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(clk.state.last_rec, t);
    // Then whole, its carriage return with it: the next whole one counts too.
    whole(reply, LEAP_DAY_2330 + 64);
    whole(reply, LEAP_DAY_2330 + 128);
    EXPECT_EQ(rec.samples.size(), 3U);
    EXPECT_EQ(clk.state.last_rec, rckit::ntp_stamp(LEAP_DAY_2330 + 128));
    // The carriage return alone after a reply ends it as well.
    send(reply, later(rckit::ntp_stamp(LEAP_DAY_2330 + 192), LAST_OFFSET - 1));
    // The reply before it came without its end and waited. This makes the fourth sample, and the
    // whole reply after it the fifth, which shows that nothing was left over.
    send("\r", rckit::ntp_stamp(LEAP_DAY_2330 + 193));
    whole(reply, LEAP_DAY_2330 + 256);
    EXPECT_EQ(rec.samples.size(), 5U);
    // A reply with no second character's stamp, and one too long.
    send("o\r", rckit::ntp_stamp(LEAP_DAY_2330 + 300));
    EXPECT_EQ(clk.state.lencode, 1);
    // Eighteen characters before the carriage return, two more than a time reply has, so it is
    // counted as a bad format.
    send(reply + "12\r", rckit::ntp_stamp(LEAP_DAY_2330 + 320));
    EXPECT_EQ(clk.state.badformat, 1U);
    // A chunk that begins with no known reply letter is counted as bad and leaves nothing in the
    // buffer.
    send("x", rckit::ntp_stamp(LEAP_DAY_2330 + 330));
    EXPECT_EQ(clk.state.badformat, 2U);
    EXPECT_EQ(clk.state.lencode, 0);
}

// The last digit decides: 3 is good reception, 2 is not, though the time itself is the same. Both
// poor replies are refused and raise the event count, but the loss is logged once, at the change.
TEST_F(Arc, EveryReplyWithoutGoodReceptionIsRefused) {
    begin(1);
    const char* good = "o2330004290224"
                       "03";
    const char* poor = "o2330004290224"
                       "02";
    whole(good, LEAP_DAY_2330);
    whole(poor, LEAP_DAY_2330);
    whole(poor, LEAP_DAY_2330);
    EXPECT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(clk.state.leap, LEAP_ALARM);
    EXPECT_EQ(logs.count("ARCRON: signal lost"), 1);
    EXPECT_EQ(rec.clock_events("clk_fault"), 1); // counted once, the status unchanged
    EXPECT_EQ(clk.state.event_count, 2);
    // One good reply is enough to recover: it gives a sample, clears the leap alarm and logs the
    // signal as acquired.
    whole(good, LEAP_DAY_2330);
    EXPECT_EQ(rec.samples.size(), 2U);
    EXPECT_EQ(clk.state.leap, LEAP_NONE);
    EXPECT_EQ(logs.count("ARCRON: signal acquired"), 1);
}

TEST_F(Arc, ResyncMeasuresTheQuality) {
    struct Case {
        const char* digits; // quality replies while synchronizing
        int quality;
        const char* verdict;
        uint32_t next;
    } const cases[] = {
        {"5", 5, "OK, will use clock", 500 + 3420},
        {"1", 1, "TOO POOR, will not use clock", 500 + 1620},
        {"", -1, "UNKNOWN, will use clock anyway", 500 + 1620},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        // The unit must begin at time 0, so that its first resync falls due at 500, the time set
        // below just before the poll.
        current_time = 0;
        begin(1);
        rec.clear();
        current_time = 500;
        set_time(LEAP_DAY_2330);
        poll();
        EXPECT_TRUE(logs.contains("ARCRON: unit 0: sending resync command"));
        EXPECT_EQ(up()->resyncing, 1);
        // The resync command leaves ahead of the time request, in the order they were queued.
        EXPECT_EQ(drain(), "h\ro\r");
        // Each chunk with the queue empty asks again.
        for (const char* d = c.digits; *d != '\0'; ++d) {
            // The '3' says the clock is still synchronizing, so the digit after it counts towards
            // the quality and the driver asks again.
            send(std::string("g3") + *d, rckit::ntp_stamp(LEAP_DAY_2330));
            EXPECT_EQ(drain(), "g\r");
        }
        // A '0' in that place ends the resync. Its own digit 5 is not averaged in: the case
        // measured at 1 stays at 1, and the one with no digits stays at -1. The next resync is
        // 3420 s away after a good result and 1620 s otherwise.
        send("g0\x35\r", rckit::ntp_stamp(LEAP_DAY_2330));
        EXPECT_EQ(up()->resyncing, 0);
        EXPECT_EQ(up()->quality, c.quality);
        EXPECT_TRUE(logs.contains(std::string("ARCRON: sync finished, signal quality ") +
                                  std::to_string(c.quality) + ": " + c.verdict));
        EXPECT_EQ(up()->next_resync, c.next);
        // Empties what the finished resync left in the queue, so the checks below see what the
        // poll itself sends.
        drain();
        poll();
        // A measured quality below 3 makes the poll report a fault and send nothing. An unknown
        // quality, -1, does not block it.
        if (c.quality >= 0 && c.quality < 3) {
            EXPECT_EQ(rec.clock_events("clk_fault"), 1);
            EXPECT_EQ(drain(), "");
        } else {
            EXPECT_EQ(drain(), "o\r");
        }
        delete up();
        clk.state.driver_unit = nullptr;
    }
}

// The average is the running sum over the count, rounded down: 5, then 7 / 2 = 3, 11 / 3 = 3 and
// 12 / 4 = 3. Averaging the last average with the new digit would give 2 at the fifth step.
TEST_F(Arc, TheQualityAverageRestartsEachMinute) {
    begin(1);
    // Set directly, since quality replies are wanted here without going through a poll and its
    // commands.
    up()->resyncing = 1;
    current_time = 100;
    set_time(LEAP_DAY_2330 + 20); // 20 s into the minute
    const struct {
        const char* reply;
        int advance;
        int average;
    } steps[] = {
        {"g35", 0, 5},  {"g32", 10, 3}, {"g3?", 0, 3}, // '?' above 5: not a quality
        {"g34", 34, 3}, {"g31", 1, 3},                 // 145: still this minute's
        {"g31", 1, 1},                                 // 5 s into the next: a new average
    };
    for (const auto& s : steps) {
        // Both clocks have to move together: current_time is compared with the end of the average,
        // and the simulated clock gives the second of the minute from which that end is worked
        // out.
        current_time += static_cast<uint32_t>(s.advance);
        clock.advance(s.advance);
        send(s.reply, rckit::ntp_stamp(LEAP_DAY_2330));
        EXPECT_EQ(up()->quality_average, s.average) << s.reply;
        // These replies have no carriage return to end them, so the collected text is emptied by
        // hand before the next step.
        clk.state.lencode = 0;
    }
    // The average runs until 65 s after the start of its minute. At 146 the minute is 6 s old, so
    // it began at 140 and the end is 205. The first average, begun at 100 and 20 s into its
    // minute, likewise ended at 145.
    EXPECT_EQ(up()->quality_stamp, 146U + 65 - 6);
}

} // namespace
