// The JJY driver on a bare clock, for each receiver model: the commands a
// poll sends and the next ones each reply brings, replies good, bad,
// skipped and out of range, the raw-line assembly of the CDEX, the
// LT2000's block check and half-second step, the Citizen's unasked lines,
// the GPSclock01's sentences between its replies, Japan Standard Time to
// UTC across the year, the bad-reply line, silent polls and the printable
// rendering of replies. What the driver writes goes to a pty and is read
// back.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_jjy.h"
#include "refclock/refclock_lines.h"
#include "sim_clock.h"

namespace {

constexpr double START = 1800000000.0; // 2027-01-15 08:00:00 UTC, 17:00:00 JST

// Runs the driver without add_clock: begin opens the pty and starts the model, poll sends a
// command, and piece or line hands over a reply stamped with the simulated time. Tests with many
// cases call TearDown and SetUp by hand to get a new clock for each. The simulated clock, the
// recorders and the pty are members and outlive that, so a case that counts records clears them
// first.
class Jjy : public ::testing::Test {
  protected:
    simclock::sim_clock clock{START};
    rckit::recorders rec;
    std::unique_ptr<rckit::bare_clock> clk;
    rckit::pty_device dev;
    // Minus one means there is nothing for TearDown to close; a test that closes the line itself
    // puts it back to that.
    int line_fd = -1;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        clk = std::make_unique<rckit::bare_clock>(40);
        ASSERT_TRUE(dev.ok());
    }
    // The driver's unit goes first, because up() finds it through the clock, and its pointer is
    // cleared before the clock itself is destroyed. The simulated clock is taken out last, after
    // the daemon's reset.
    void TearDown() override {
        delete up();
        clk->state.driver_unit = nullptr;
        clk.reset();
        if (line_fd >= 0) close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    jjy_unit* up() const { return static_cast<jjy_unit*>(clk->state.driver_unit); }
    // The model's start on this line, as the driver opens it.
    void begin(uint32_t mode, bool flag1 = false) {
        // The model, not the mode, chooses the line discipline: modes 0 and 1 share a model, and
        // the CDEX alone is opened raw, since its replies end with no newline.
        const uint8_t model = jjy_model_of(mode);
        line_fd =
            refclock_open(dev.slave_path(), B9600, model == JJY_CDEX_JST2000 ? LINE_RAW : LINE_CLK);
        // A failed ASSERT returns from begin only, not from the test that called it.
        ASSERT_GT(line_fd, 0);
        // Descriptor, receive routine and flags are all in place before jjy_begin runs. The first
        // command is not looked for until poll.
        clk->state.io.fd = line_fd;
        clk->state.io.receive = jjy_receive;
        clk->state.fudge_flags = flag1 ? CLK_FLAG1 : 0;
        jjy_begin(&clk->assoc, model);
    }
    void poll() { refclock_jjy.poll(0, &clk->assoc); }
    // The receive stamp comes from the simulated clock, so jumping or advancing that clock is how
    // a test sets the time a reply arrives. The octets go in as they are, with no line end added.
    void piece(const std::string& octets) {
        lfp now{};
        get_systime(&now);
        rckit::inject(&clk->assoc, octets, now);
    }
    void line(const std::string& text) { piece(text + "\r\n"); }
    std::vector<std::string> stats() const {
        std::vector<std::string> out;
        for (const auto& s : rec.clockstats)
            out.push_back(s.text);
        return out;
    }
    // Compares whole texts, so a cut or lengthened line does not match. Neither the order of the
    // lines nor how often one occurs is checked.
    bool has_stats(const std::string& text) const {
        for (const auto& s : rec.clockstats)
            if (s.text == text) return true;
        return false;
    }
};

// One poll's exchange: each line and what the driver writes after it.
struct Step {
    std::string in; // the reply line (CR LF added; raw octets for the CDEX)
    // Empty when the driver must stay silent, either because the exchange is over or because the
    // line was passed over.
    std::string written;
};
struct ExchangeCase {
    const char* name;
    uint32_t mode;
    bool flag1;
    std::string first_written; // by the poll
    std::vector<Step> steps;
    // Other lines may be logged besides these; the test does not count them.
    std::vector<std::string> logged; // clockstats lines that must be there
    std::size_t samples;
    int bad_format;
    // The case at 00:00:03 uses -61200, which is 17 hours of 3600 seconds: it moves 17:00:00 back
    // to midnight of the same day, so the reply is three seconds from the clock and not 17 hours.
    double clock_shift = 0; // seconds from 17:00:00 JST
};

// Plays whole exchanges from a table. What the driver writes is checked after the poll and again
// after each reply, so a command sent too early, too late or twice fails at the step where it
// happens. The Tristate models log a reply with O when taken, X when of a wrong form and S when
// skipped just after midnight; the other models log a refused reply as BAD REPLY and raise a
// bad-format event.
TEST_F(Jjy, EachModelsExchange) {
    const std::string jst = "2027/01/15 17:00:05.0 JST";
    const ExchangeCase cases[] = {
        {"jjy01 date then stim",
         1,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", "stim\r\n"}, {"17:00:05", ""}},
         {"3: date -> O: 2027/01/15 FRI", "4: stim -> O: 17:00:05", jst},
         1,
         0},
        {"mode 0 as jjy01",
         0,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", "stim\r\n"}, {"17:00:05", ""}},
         {jst},
         1,
         0},
        {"jjy01 flag1 from dcst",
         1,
         true,
         "dcst\r\n",
         {{"invalid", "stus\r\n"},
          {"unadjusted", "date\r\n"},
          {"2027/01/15 FRI", "stim\r\n"},
          {"17:00:05", ""}},
         {"1: dcst -> O: invalid", "2: stus -> O: unadjusted", jst},
         1,
         0},
        {"jjy01 dcst of a wrong form",
         1,
         true,
         "dcst\r\n",
         {{"valid!", ""}, {"adjusted", ""}},
         {"1: dcst -> X: valid!"},
         0,
         0},
        {"jjy01 month 13",
         1,
         false,
         "date\r\n",
         {{"2027/13/15 FRI", ""}, {"17:00:05", ""}},
         {"3: date -> X: 2027/13/15 FRI"},
         0,
         0},
        {"jjy01 year 1999",
         1,
         false,
         "date\r\n",
         {{"1999/01/15 FRI", ""}},
         {"3: date -> X: 1999/01/15 FRI"},
         0,
         0},
        {"jjy01 date of 10 characters",
         1,
         false,
         "date\r\n",
         {{"2027/01/15", ""}},
         {"3: date -> X: 2027/01/15"},
         0,
         0},
        {"jjy01 hour -1",
         1,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", "stim\r\n"}, {"-1:00:05", ""}},
         {"4: stim -> X: -1:00:05"},
         0,
         0},
        {"jjy01 second 61",
         1,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", "stim\r\n"}, {"17:00:61", ""}},
         {"4: stim -> X: 17:00:61"},
         0,
         0},
        {"jjy01 second 60",
         1,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", "stim\r\n"}, {"17:00:60", ""}},
         {"4: stim -> O: 17:00:60"},
         1,
         0},
        {"jjy01 00:00:01 skipped",
         1,
         false,
         "date\r\n",
         {{"2027/01/16 SAT", "stim\r\n"}, {"00:00:01", ""}, {"17:00:05", ""}},
         {"4: stim -> S: 00:00:01"},
         0,
         0},
        {"jjy01 00:00:03 taken",
         1,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", "stim\r\n"}, {"00:00:03", ""}},
         {"2027/01/15 00:00:03.0 JST"},
         1,
         0,
         -61200.0},
        {"cdex whole",
         2,
         false,
         "\x05"
         "1J\x03",
         {{"\x02J27011551700050\x03", ""}},
         {jst},
         1,
         0},
        {"cdex tenths",
         2,
         false,
         "\x05"
         "1J\x03",
         {{"\x02J27011551700057\x03", ""}},
         {"2027/01/15 17:00:05.7 JST"},
         1,
         0},
        {"cdex bad digit",
         2,
         false,
         "\x05"
         "1J\x03",
         {{"\x02J270115517X0050\x03", ""}},
         {"BAD REPLY [J270115517X0050]"},
         0,
         1},
        {"cdex day 32",
         2,
         false,
         "\x05"
         "1J\x03",
         {{"\x02J27013251700050\x03", ""}},
         {"BAD REPLY [J27013251700050]"},
         0,
         1},
        {"lt2000 continuous",
         3,
         false,
         "C",
         {{"27011551700050000", "#"}},
         {"2027/01/15 17:00:05.5 JST"},
         1,
         0},
        {"lt2000 continuous, a second line",
         3,
         false,
         "C",
         {{"27011551700050000", "#"}, {"27011551700060000", "#"}},
         {"2027/01/15 17:00:05.5 JST", "BAD REPLY [27011551700060000]"},
         1,
         1},
        {"lt2000 continuous, 15 characters",
         3,
         false,
         "C",
         {{"270115517000500", ""}},
         {"BAD REPLY [270115517000500]"},
         0,
         1},
        {"lt2000 minute 60",
         3,
         false,
         "C",
         {{"27011551760050000", ""}},
         {"BAD REPLY [27011551760050000]"},
         0,
         1},
        {"citizen",
         4,
         false,
         "",
         {{"'OK 27/01/15 5 17:00:05", ""}, {"'OK 27/01/15 5 17:00:06", ""}},
         {jst},
         1,
         0},
        {"citizen not OK",
         4,
         false,
         "",
         {{"'NG 27/01/15 5 17:00:05", ""}},
         {"BAD REPLY ['NG 27/01/15 5 17:00:05]"},
         0,
         1},
        {"citizen no apostrophe",
         4,
         false,
         "",
         {{"*OK 27/01/15 5 17:00:05", ""}},
         {"BAD REPLY [*OK 27/01/15 5 17:00:05]"},
         0,
         1},
        {"citizen weekday 7",
         4,
         false,
         "",
         {{"'OK 27/01/15 7 17:00:05", ""}},
         {"BAD REPLY ['OK 27/01/15 7 17:00:05]"},
         0,
         1},
        {"gpsclock01 with sentences and prompts",
         5,
         false,
         "date\r\n",
         {{"$GPRMC,080004.00,A,3541.1,N,13945.2,E,0.0,0.0,150127,,*00", ""},
          {"$Cmd>2027/01/15", "time\r\n"},
          {"$PFEC,GPint,RMC01", ""},
          {"$Cmd>", ""},
          {"$Cmd>$GPGGA,080004.00,3541.1,N", ""},
          {"17:00:05", ""}},
         {"2: date -> O: 2027/01/15", "3: time -> O: 17:00:05", jst},
         1,
         0},
        {"gpsclock01 flag1 from stus",
         5,
         true,
         "stus\r\n",
         {{"*R", "date\r\n"}, {"2027/01/15", "time\r\n"}, {"17:00:05", ""}},
         {"1: stus -> O: *R", jst},
         1,
         0},
        {"gpsclock01 stus of a wrong form",
         5,
         true,
         "stus\r\n",
         {{"*X", ""}},
         {"1: stus -> X: *X"},
         0,
         0},
        {"gpsclock01 00:00:02 skipped",
         5,
         false,
         "date\r\n",
         {{"2027/01/16", "time\r\n"}, {"00:00:02", ""}},
         {"3: time -> S: 00:00:02"},
         0,
         0},
        {"gpsclock01 date of 14 characters",
         5,
         false,
         "date\r\n",
         {{"2027/01/15 FRI", ""}},
         {"2: date -> X: 2027/01/15 FRI"},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first pass tears down what the framework has just set up, so that every case starts
        // the same way.
        TearDown();
        SetUp();
        rec.clear();
        // Done before begin, so that the poll and the replies see the shifted time.
        clock.jump(c.clock_shift);
        begin(c.mode, c.flag1);
        poll();
        EXPECT_EQ(dev.written(), c.first_written);
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.in);
            // The CDEX strings carry their own STX and ETX; a CR LF would add octets to a raw
            // line.
            if (c.mode == 2)
                piece(s.in);
            else
                line(s.in);
            // Reading the pty takes what has been written since the last read, so an empty result
            // here means that this very reply brought no command.
            EXPECT_EQ(dev.written(), s.written);
        }
        for (const auto& l : c.logged)
            EXPECT_TRUE(has_stats(l)) << l;
        EXPECT_EQ(rec.samples.size(), c.samples);
        EXPECT_EQ(rec.clock_events("clk_bad_format"), c.bad_format);
        // A refused reply is not a fault of the line; that event is kept for commands that could
        // not be written.
        EXPECT_EQ(rec.clock_events("clk_fault"), 0);
        // Bad or skipped Tristate replies end the exchange with no event.
        if (c.samples == 0 && c.bad_format == 0) {
            EXPECT_EQ(rec.events.size(), 0u);
        }
        // The simulated clock is not renewed by SetUp, so without this the cases that follow would
        // run 17 hours early.
        clock.jump(-c.clock_shift);
    }
}

// The clock is put five seconds on, to 17:00:05 JST, and the reply names that same second, so the
// offset must come out near zero. After the J the digits are year 27, month 01, day 15, weekday 5,
// time 17:00:05 and tenth 0.
TEST_F(Jjy, SampleAtTheReplysTime) {
    begin(2);
    poll();
    clock.advance(5.0);
    piece("\x02J27011551700050\x03");
    ASSERT_EQ(rec.samples.size(), 1u);
    EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-3);
    EXPECT_EQ(clk->state.year, 2027);
    EXPECT_EQ(clk->state.day, 15);
    // 17:00 JST less nine hours is 08:00 UTC on the same day.
    EXPECT_EQ(clk->state.hour, 8);
    EXPECT_EQ(clk->state.second, 5);
}

// Japan Standard Time to UTC: the day and the year before.
TEST_F(Jjy, JstToUtcAcrossTheYear) {
    // Nine hours come off the reply's time, with a borrow through day, month and year. 08:59:59.9
    // on 1 January 2027 becomes 23:59:59.9 on 31 December, day 365 of 2026; 08:30 on 1 March
    // becomes 23:30 on 28 February, day 31 + 28 = 59. At 09:00 the day no longer changes.
    struct Case {
        uint32_t mode;
        std::string reply;
        int year, day, hour, minute, second;
        // Tenths from the CDEX land here, so a final 9 is 900000000. The LT2000's half second is
        // taken off the whole time: 17:01:00 JST gives 08:00:59 and 500000000.
        int32_t nsec;
    } const cases[] = {
        {2, "\x02J27010150859599\x03", 2026, 365, 23, 59, 59, 900000000},
        {2, "\x02J25010150859599\x03", 2024, 366, 23, 59, 59, 900000000}, // after a leap year
        {2, "\x02J27030150830000\x03", 2027, 59, 23, 30, 0, 0},           // to 28 February
        {2, "\x02J27011550900000\x03", 2027, 15, 0, 0, 0, 0},
        {3, "27010150000000000", 2026, 365, 14, 59, 59, 500000000}, // half a second before
        {3, "27011551700000000", 2027, 15, 7, 59, 59, 500000000},
        {3, "27011551701000000", 2027, 15, 8, 0, 59, 500000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The recorders are not cleared here, because only the fields in the clock's own state are
        // compared.
        TearDown();
        SetUp();
        begin(c.mode);
        poll();
        if (c.mode == 2)
            piece(c.reply);
        else
            line(c.reply);
        EXPECT_EQ(clk->state.year, c.year);
        EXPECT_EQ(clk->state.day, c.day);
        EXPECT_EQ(clk->state.hour, c.hour);
        EXPECT_EQ(clk->state.minute, c.minute);
        EXPECT_EQ(clk->state.second, c.second);
        EXPECT_EQ(clk->state.nsec, c.nsec);
    }
}

// The serial line may split a reply anywhere. Characters gather across calls until the fifteenth,
// which completes the reply without waiting for the ETX.
TEST_F(Jjy, CdexReplyInPiecesTakenAtItsFifteenthCharacter) {
    begin(2);
    poll();
    EXPECT_EQ(dev.written(), std::string("\x05"
                                         "1J\x03"));
    piece("\x02J270");
    piece("115517");
    piece("0005");
    EXPECT_TRUE(rec.clockstats.empty());
    // The STX is not counted: J270 is 4, then 6 and 4 more make 14, one short of a reply.
    EXPECT_EQ(up()->char_count, 14);
    piece("0");
    ASSERT_EQ(rec.samples.size(), 1u);
    EXPECT_TRUE(has_stats("2027/01/15 17:00:05.0 JST"));
    // Back at zero, so the next reply starts clean and the late ETX has nothing to be added to.
    EXPECT_EQ(up()->char_count, 0);
    piece("\x03"); // the ETX alone reads as nothing
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 0);
}

// Sends more than the buffer takes in one piece. The sevens are no valid reply, so the first
// fifteen are refused once, and what is left over stays for the moment.
TEST_F(Jjy, CdexCharactersBeyondSixtyTwoDropped) {
    begin(2);
    poll();
    piece(std::string(70, '7'));
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_TRUE(has_stats("BAD REPLY [" + std::string(52, '7'))) << stats().back();
    // What came after the expected 15 moved forward: 62 - 15.
    EXPECT_EQ(up()->char_count, 47);
    // A new poll drops the leftovers; otherwise they would be read as the beginning of its reply.
    poll();
    EXPECT_EQ(up()->char_count, 0);
}

// The opening text is 11 characters, so with at most 52 from the reply the line ends at 63. The
// closing bracket is added for replies up to 50 characters and left out from 51 on, which shows a
// reader that the text may be cut.
TEST_F(Jjy, BadReplyLineCutAndBracketed) {
    struct Case {
        std::size_t length;
        std::string line;
    } const cases[] = {
        {3, "BAD REPLY [" + std::string(3, 'a') + "]"},
        {50, "BAD REPLY [" + std::string(50, 'a') + "]"},
        {51, "BAD REPLY [" + std::string(51, 'a')},
        {52, "BAD REPLY [" + std::string(52, 'a')},
        {70, "BAD REPLY [" + std::string(52, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TearDown();
        SetUp();
        rec.clear();
        // The Citizen model sends no command, so the poll just makes it listen and the row of
        // letters is then judged as its reply.
        begin(4);
        poll();
        line(std::string(c.length, 'a'));
        ASSERT_FALSE(rec.clockstats.empty());
        EXPECT_EQ(rec.clockstats.back().text, c.line);
        EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    }
}

// The one-shot mode: 'T', 15 characters, the block check.
TEST_F(Jjy, Lt2000OneShot) {
    // Appends the check: the exclusive or of all characters, its high and low four bits each added
    // to 0x30. For 2701155170005 it is 0x36, so the characters 3 and 6 follow and the reply is 15
    // long. A half above 9 gives a character after the digit 9, not a letter.
    auto with_check = [](std::string body) {
        unsigned x = 0;
        for (char ch : body)
            x ^= static_cast<unsigned char>(ch);
        body += static_cast<char>(0x30 + ((x >> 4) & 0xF));
        body += static_cast<char>(0x30 + (x & 0xF));
        return body;
    };
    const std::string good = with_check("2701155170005");
    std::string bad = good;
    // Changes the last check character, whatever it is, to a different one, so the digits stay
    // good and the check alone is wrong.
    bad[14] = bad[14] == '0' ? '1' : '0';
    struct Case {
        std::string reply;
        std::string written;
        bool taken;
    } const cases[] = {
        {good, "", true},
        {bad, "", false},
        {good + "00", "#", false}, // 17 characters
        {with_check("27011551700X5"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        TearDown();
        SetUp();
        rec.clear();
        begin(3);
        // begin leaves the model in its continuous mode with 17 characters expected. Both fields
        // are set together and before the poll, since the mode decides whether T or C is sent and
        // the count decides which length is accepted.
        up()->lt2000_mode = 1;
        up()->chars_expected[0] = 15;
        poll();
        EXPECT_EQ(dev.written(), "T");
        line(c.reply);
        // A 17-character line is the length of the continuous mode; here it is refused and
        // answered with the # that also follows a continuous reply.
        EXPECT_EQ(dev.written(), c.written);
        EXPECT_EQ(rec.samples.size(), c.taken ? 1u : 0u);
        // The reply with an X among its digits carries a correct check, so it is refused for the
        // digit and not for the check.
        EXPECT_EQ(rec.clock_events("clk_bad_format"), c.taken ? 0 : 1);
        if (c.taken) {
            EXPECT_TRUE(has_stats("2027/01/15 17:00:05.0 JST"));
        }
    }
}

// The receiver sends lines unasked, so the poll opens a window and the first good line closes it.
// Lines outside the window leave no sample, no log line and no event, even when they are garbage.
TEST_F(Jjy, CitizenLinesTakenOnlyWhileAPollIsPending) {
    begin(4);
    line("'OK 27/01/15 5 17:00:04"); // before any poll
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_TRUE(rec.clockstats.empty());
    poll();
    EXPECT_EQ(dev.written(), "");
    line("'OK 27/01/15 5 17:00:05");
    line("'OK 27/01/15 5 17:00:06");
    line("garbage");
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 0);
    poll();
    // The line taken after the first poll counts as its answer, so the second poll has nothing to
    // report.
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    line("'OK 27/01/15 5 17:00:07");
    EXPECT_EQ(rec.samples.size(), 2u);
}

// A poll after one that heard nothing reports no reply, for every model:
// the Tristate's command position does not count as a line.
TEST_F(Jjy, SilentPollReportsNoReply) {
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 5u}) {
        for (bool flag1 : {false, true}) {
            SCOPED_TRACE(mode);
            SCOPED_TRACE(flag1);
            TearDown();
            SetUp();
            rec.clear();
            begin(mode, flag1);
            poll();
            // The first poll has no earlier one to judge, so silence is first reported by the
            // second.
            EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
            poll();
            EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
            // No model takes this as a time, yet it shows that the receiver is alive, and that is
            // enough to keep the count at one.
            line("x");
            poll();
            EXPECT_EQ(rec.clock_events("clk_no_reply"), 1); // a line came
        }
    }
}

// A reply to no outstanding command: before a poll, after the time was
// taken, after a bad reply; never read past the end of the sequence.
TEST_F(Jjy, TristateLinesWithNoCommandOutstanding) {
    for (uint32_t mode : {1u, 5u}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        rec.clear();
        begin(mode);
        // It has the form of a good time reply, but no command is waiting for it, so it is not
        // even logged.
        line("17:00:05");
        EXPECT_TRUE(rec.clockstats.empty());
        poll();
        // The two models differ in the form of the date: mode 1 wants the weekday after it, 14
        // characters in all, and mode 5 just the 10 of the date.
        const std::string date = mode == 1 ? "2027/01/15 FRI" : "2027/01/15";
        line(date);
        line("17:00:05");
        EXPECT_EQ(rec.samples.size(), 1u);
        (void)dev.written();
        // Counted after the exchange has ended, so that the two further lines can be shown to add
        // nothing.
        const std::size_t lines = rec.clockstats.size();
        line("17:00:06");
        line(date);
        EXPECT_EQ(rec.clockstats.size(), lines);
        EXPECT_EQ(rec.samples.size(), 1u);
        EXPECT_EQ(dev.written(), "");
        // Minus one is the row that stands for no outstanding command; the lines that came
        // afterwards must leave it there.
        EXPECT_EQ(up()->command_row, -1);
    }
}

TEST_F(Jjy, ShortCommandWriteIsAFault) {
    // Mode 4 is left out because its poll writes nothing and so cannot fail in this way; mode 0
    // runs the same model as mode 1.
    for (uint32_t mode : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        rec.clear();
        begin(mode);
        // The descriptor is closed and both copies are set to -1: the clock's so that the poll's
        // write fails, and the fixture's so that TearDown does not close the number again.
        close(line_fd);
        clk->state.io.fd = -1;
        line_fd = -1;
        poll();
        EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    }
}

TEST_F(Jjy, StartDescribesTheClock) {
    begin(3);
    // Precision is a power of two in seconds, so -3 is an eighth of a second, far coarser than the
    // -20 set for the system.
    EXPECT_EQ(clk->assoc.precision, -3);
    EXPECT_STREQ(clk->state.description, "JJY Receiver");
    EXPECT_EQ(std::memcmp(&clk->state.refid, "JJY", 4), 0);
    // Two is the continuous mode, and the 17 characters expected belong to it; the one-shot test
    // changes both.
    EXPECT_EQ(up()->lt2000_mode, 2);
    EXPECT_EQ(up()->chars_expected[0], 17);
    EXPECT_EQ(up()->line_flags, LINE_CLK);
}

TEST_F(Jjy, ModelsByMode) {
    // Zero marks a mode with no model. The last value has 1 in its low octet, so it would pass for
    // model 1 if the mode were narrowed to eight bits before the check.
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 1}, {1, 1}, {2, 2},   {3, 3},          {4, 4},
                                                  {5, 5}, {6, 0}, {255, 0}, {0x80000001u, 0}};
    for (const auto& [mode, model] : cases)
        EXPECT_EQ(jjy_model_of(mode), model) << mode;
}

// Goes through add_clock, because the refusal of the whole start is what is tested. The start line
// is still written to clockstats before the mode is turned down.
TEST_F(Jjy, UnsupportedModeNotStarted) {
    LogCapture log;
    for (uint32_t mode : {6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mode);
        rec.clear();
        EXPECT_EQ(rckit::add_clock(40, 0, {.mode = mode}), nullptr);
        // The spelling must match the driver's text letter for letter, as the whole line is
        // compared.
        const std::string start = "*Initialze*  /dev/jjy0  mode=" + std::to_string(mode);
        EXPECT_TRUE(has_stats(start)) << (stats().empty() ? "" : stats()[0]);
        // The log is not cleared between the modes; the mode number in the text tells the two
        // messages apart.
        EXPECT_TRUE(log.contains("JJY receiver [ 127.127.40.0 mode " + std::to_string(mode) +
                                 " ] : Unsupported mode"))
            << log.text();
    }
}

TEST(JjyPrintable, Renderings) {
    struct Case {
        std::string in;
        // The size includes the ending zero. A plain character needs room for itself and that
        // zero, but a bracketed name needs one octet more: <STX> is 5 long and is left out at 6
        // but fits at 7, and <BS> is 4 long and fits at 6. Output stops at the first item that
        // does not fit; a name is never cut in the middle.
        std::size_t size;
        std::string out;
    } const cases[] = {
        {"\x02"
         "A\x03\xFF",
         64, "<STX>A<ETX><xFF>"},
        {std::string("\0\x1f\x7f\x80", 4), 64, "<NUL><US><x7F><x80>"},
        {"\r\n\t", 64, "<CR><LF><HT>"},
        {"AB", 1, ""},
        {"AB", 2, "A"},
        {"AB", 3, "AB"},
        {"\x02", 6, ""},
        {"\x02", 7, "<STX>"},
        {"A\x02", 7, "A"},
        {"\x08", 6, "<BS>"},
        {"\xFF", 6, ""},
        {"\xFF", 7, "<xFF>"},
        {"\xFF"
         "A",
         7, "<xFF>A"},
        {"\xFF"
         "AB",
         7, "<xFF>A"},
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.in);
        // One octet more than the function is told about, filled with a mark that shows whether it
        // wrote past the end.
        std::vector<char> out(c.size + 1, '#');
        printableString(std::span(out.data(), c.size), c.in);
        EXPECT_STREQ(out.data(), c.out.c_str());
        EXPECT_EQ(out[c.size], '#'); // nothing beyond the buffer
    }
    char none = '#';
    // With no room at all, not even the ending zero may be written.
    printableString(std::span(&none, 0), "A");
    EXPECT_EQ(none, '#');
}

} // namespace
