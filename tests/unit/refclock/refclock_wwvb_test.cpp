// The Spectracom driver on a bare clock: a table of time-code lines in the
// three formats (qualities, sync and leap characters, wrong lengths and
// fields out of range), the carriage return that stamps a code and the
// unused first code, the poll characters and the monitor mode, and the
// PPS binding through the fake's edge files. What the driver writes goes
// to a pty and is read back.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_io.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_wwvb.h"
#include "sim_clock.h"

namespace {

// The simulated clock starts on the same second that the three codes below carry, so a code
// stamped at the start should decode to an offset near zero.
constexpr int64_t START = 1800000000; // 2027-01-15 08:00:00 UTC, day 15
// The number in each name is the line's length in characters. Length matters to the driver: the
// rows of 23 and 25 characters in the table below are refused as bad format.
const std::string CODE22 = "   015 08:00:00  TZ=00";
const std::string CODE24 = "   27 015 08:00:00.000  ";
const std::string CODE29 = "0003   20270115 080000+0000  ";

// The fixture runs the driver on a simulated clock, with a pty in place of the serial port. Input
// is handed to the receive routine directly, stamped with the simulated time, while output really
// goes through the pty. Time moves when a test advances the clock, so stamps can be compared
// exactly.
class Wwvb : public ::testing::Test {
  protected:
    simclock::sim_clock clock{static_cast<double>(START)};
    rckit::recorders rec;
    rckit::bare_clock clk{4};
    rckit::pty_device dev;
    int line_fd = -1;
    std::string pps_dir = ::testing::TempDir();

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B9600, LINE_CLK);
        ASSERT_GT(line_fd, 0);
        // The descriptor and the receive routine are in place before the driver is started on the
        // clock.
        clk.state.io.fd = line_fd;
        clk.state.io.receive = wwvb_receive;
        wwvb_begin(&clk.assoc);
        // The start's CR and LF, so that the next code has a time.
        end_of_line();
    }
    void TearDown() override {
        // This has to come before the delete, because the PPS handle lives in the driver's unit.
        // With pps_on at 0 there is no handle to destroy.
        if (up()->pps_on) time_pps_destroy(up()->pps.handle);
        delete up();
        clk.state.driver_unit = nullptr;
        close(line_fd);
        unlink(edge_file().c_str());
        unsetenv("QUOR_TEST_PPS_DIR");
        rckit::reset_daemon();
        // The clock is a member of the fixture, so the global pointer to it must not outlive the
        // test.
        set_clock_iface(nullptr);
    }
    wwvb_unit* up() const { return static_cast<wwvb_unit*>(clk.state.driver_unit); }
    // The name is derived from the pty's path, so the tests and the clean-up refer to the same
    // file.
    std::string edge_file() const { return rckit::pty_edge_file(pps_dir, dev.slave_path()); }
    lfp now() const {
        lfp t{};
        get_systime(&t);
        return t;
    }
    void send(const std::string& text) { rckit::inject(&clk.assoc, text, now()); }
    // The CR and LF the receiver sends before a code.
    void end_of_line() {
        // Both characters go in separately but at the same simulated time. The CR sets the stamp
        // for the next code, and the LF brings prev_eol_cr back to 0.
        send("\r");
        send("\n");
    }
    // A code a quarter second after the CR and LF before it, ended by its own CR.
    void code(const std::string& text) {
        // The gap separates the two possible stamps: taking the code's own CR instead of the
        // earlier one would show up as an error of 0.25 s.
        clock.advance(0.25);
        send(text + "\r");
    }
    void poll() { refclock_wwvb.poll(0, &clk.assoc); }
    void timer() { refclock_wwvb.timer(0, &clk.assoc); }
    void control() { refclock_wwvb.control(0, nullptr, nullptr, &clk.assoc); }
    // Adding MAXSTAGE before the modulo keeps the result right when ring_put has wrapped: with
    // ring_put at 1 and ring_get at MAXSTAGE - 1 it gives 2.
    int stored() const { return (clk.state.ring_put - clk.state.ring_get + MAXSTAGE) % MAXSTAGE; }
    // ring_put is the index of the last sample written, not of the next free slot, so the value
    // means something only when stored() is above 0.
    double newest() const { return clk.state.samples[clk.state.ring_put]; }
};

TEST_F(Wwvb, StartsAsASpectracomReceiver) {
    EXPECT_EQ(clk.assoc.precision, -13);
    EXPECT_STREQ(clk.state.description, "Spectracom WWVB/GPS Receiver");
    EXPECT_EQ(clk.state.refid, refclock_refid("WWVB"));
    EXPECT_EQ(up()->prev_eol_cr, 0);
}

TEST_F(Wwvb, LineTable) {
    struct Case {
        const char* name;
        std::string line;
        const char* event; // nullptr: none
        // An event and a sample do not exclude each other: the unknown quality letter X raises
        // clk_bad_format and still gives a sample, with dispersion 16.
        bool sample;
        // Rows with a blank quality expect 0.001, and the letters A to D raise it to 0.01, 0.1,
        // 0.5 and 16. This field and the next two are not compared for a bad-format row without a
        // sample.
        double dispersion;
        uint8_t leap;
        // True where the quality is blank, even if the sync character is '?' and leap becomes
        // LEAP_ALARM. A quality letter leaves last_ref as it was.
        bool last_ref_moves;
    } const cases[] = {
        {"code22", CODE22, nullptr, true, 0.001, LEAP_NONE, true},
        {"code22_unsynced", "?  015 08:00:00  TZ=00", nullptr, true, 0.001, LEAP_ALARM, true},
        {"code24_blank_leap", CODE24, nullptr, true, 0.001, LEAP_NONE, true},
        {"code24_leap_L", "   27 015 08:00:00.000 L", nullptr, true, 0.001, LEAP_ADD_SEC, true},
        {"code24_sync_over_L", "?  27 015 08:00:00.000 L", nullptr, true, 0.001, LEAP_ALARM, true},
        {"code24_leap_other", "   27 015 08:00:00.000 X", nullptr, true, 0.001, LEAP_NONE, true},
        {"code24_quality_A", " A 27 015 08:00:00.000  ", nullptr, true, 0.01, LEAP_NONE, false},
        {"code24_quality_B", " B 27 015 08:00:00.000  ", nullptr, true, 0.1, LEAP_NONE, false},
        {"code24_quality_C", " C 27 015 08:00:00.000  ", nullptr, true, 0.5, LEAP_NONE, false},
        {"code24_quality_D", " D 27 015 08:00:00.000  ", nullptr, true, 16.0, LEAP_NONE, false},
        {"code24_quality_X", " X 27 015 08:00:00.000  ", "clk_bad_format", true, 16.0, LEAP_NONE,
         false},
        {"code29", CODE29, nullptr, true, 0.001, LEAP_NONE, true},
        {"code29_leap_L", "0003   20270115 080000+0000 L", nullptr, true, 0.001, LEAP_ADD_SEC,
         true},
        {"code29_unsynced", "0003?  20270115 080000+0000 L", nullptr, true, 0.001, LEAP_ALARM,
         true},
        {"length_23", "   27 015 08:00:00.000 ", "clk_bad_format", false, 0, 0, false},
        {"length_25", "   27 015 08:00:00.000  L", "clk_bad_format", false, 0, 0, false},
        {"length_1", "x", "clk_bad_format", false, 0, 0, false},
        {"code24_hour_24", "   27 015 24:00:00.000  ", "clk_bad_format", false, 0, 0, false},
        {"code24_minute_60", "   27 015 08:60:00.000  ", "clk_bad_format", false, 0, 0, false},
        {"code24_second_61", "   27 015 08:00:61.000  ", "clk_bad_format", false, 0, 0, false},
        {"code24_day_0", "   27 000 08:00:00.000  ", "clk_bad_format", false, 0, 0, false},
        {"code22_day_367", "   367 08:00:00  TZ=00", "clk_bad_format", false, 0, 0, false},
        {"code22_no_tz", "   015 08:00:00  XX=00", "clk_bad_format", false, 0, 0, false},
        {"code29_month_13", "0003   20271315 080000+0000  ", "clk_bad_format", false, 0, 0, false},
        {"code29_day_32", "0003   20270132 080000+0000  ", "clk_bad_format", false, 0, 0, false},
        {"code29_not_utc", "0003   20270115 080000+0100  ", "clk_bad_format", false, 0, 0, false},
        {"code24_wrong_day", "   27 200 08:00:00.000  ", "clk_bad_time", false, 0.001, LEAP_NONE,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        // The rows share one driver, so what the last row left behind is wiped first. Equal
        // indices mean an empty ring.
        clk.state.ring_put = clk.state.ring_get = 0;
        clk.state.leap = LEAP_NONE;
        clk.state.dispersion = 0;
        clk.state.status = CEVNT_NOMINAL; // each event a change
        // With last_ref at zero, a nonzero seconds field afterwards proves that this row set it.
        clk.state.last_ref = {};
        // This gives the row a CR time of its own. The clock runs on while the codes keep saying
        // 08:00:00, and in the last row the CR is 33.5 s past START, so the offsets are not
        // compared here.
        clock.advance(1.0);
        const lfp cr = now();
        end_of_line();
        code(c.line);
        EXPECT_EQ(stored(), c.sample ? 1 : 0);
        if (c.event != nullptr)
            EXPECT_EQ(rec.clock_events(c.event), 1);
        else
            EXPECT_TRUE(rec.events.empty());
        // A refused line has no decoded values to compare. The clk_bad_time row goes on, because
        // its fields parsed: day 200 is a valid day but too far from the clock, and dispersion and
        // last_ref are set before that is found.
        if (!c.sample && c.event != nullptr && std::string(c.event) == "clk_bad_format") continue;
        EXPECT_DOUBLE_EQ(clk.state.dispersion, c.dispersion);
        EXPECT_EQ(clk.state.leap, c.leap);
        EXPECT_EQ(clk.state.last_ref.seconds != 0, c.last_ref_moves);
        if (c.last_ref_moves) {
            EXPECT_EQ(clk.state.last_ref.seconds, cr.seconds);
            EXPECT_EQ(clk.state.last_ref.fraction, cr.fraction);
        }
        if (c.sample) {
            // The 29-character code carries month and day instead of a day of the year, so this
            // also checks the conversion: 0115 becomes day 15.
            EXPECT_EQ(clk.state.day, 15);
            EXPECT_EQ(clk.state.hour, 8);
        }
    }
}

TEST_F(Wwvb, FirstCodeAfterStartIsNotUsed) {
    // A second clock is needed because SetUp has already given the fixture's own clock its CR and
    // LF.
    rckit::bare_clock fresh{4};
    fresh.state.io.fd = line_fd;
    fresh.state.io.receive = wwvb_receive;
    wwvb_begin(&fresh.assoc);
    rckit::inject(&fresh.assoc, CODE24 + "\r", now());
    // With no earlier CR there is no time to give the code, so it is dropped silently: no sample,
    // no count and no event.
    EXPECT_EQ(fresh.state.ring_put, fresh.state.ring_get);
    EXPECT_EQ(static_cast<wwvb_unit*>(fresh.state.driver_unit)->code_count, 0);
    EXPECT_TRUE(rec.events.empty());
    // The empty line after it is its LF, the next one a CR that times the next code.
    rckit::inject(&fresh.assoc, "\n", now());
    rckit::inject(&fresh.assoc, "\r", now());
    rckit::inject(&fresh.assoc, CODE24 + "\r", now());
    EXPECT_EQ(static_cast<wwvb_unit*>(fresh.state.driver_unit)->code_count, 1);
    // TearDown frees the unit of clk alone, so this one is deleted here.
    delete static_cast<wwvb_unit*>(fresh.state.driver_unit);
    fresh.state.driver_unit = nullptr;
}

TEST_F(Wwvb, CodeIsStampedByTheCrBeforeIt) {
    // The clock has not moved since SetUp sent its CR, so this reading equals that CR's stamp.
    const lfp cr = now();
    code(CODE24); // a quarter second after the CR
    EXPECT_EQ(clk.state.last_rec.seconds, cr.seconds);
    EXPECT_EQ(clk.state.last_rec.fraction, cr.fraction);
    EXPECT_NEAR(newest(), 0.0, 1e-6);
    // The CR that ended the code is remembered, so the empty line that follows is taken as its LF
    // and not as a new CR.
    EXPECT_EQ(up()->prev_eol_cr, 1);
    send("\n"); // its LF
    EXPECT_EQ(up()->prev_eol_cr, 0);
}

TEST_F(Wwvb, FudgeTime2ShiftsTheCodes) {
    clk.state.fudgetime2 = 0.125;
    code(CODE24);
    // The code alone gives offset 0, as in the test above, so what remains is the fudge: 0 +
    // 0.125.
    EXPECT_NEAR(newest(), 0.125, 1e-6);
}

TEST_F(Wwvb, PollDeliversOrDropsTheRing) {
    code(CODE24);
    poll();
    EXPECT_EQ(clk.state.polls, 1u);
    ASSERT_EQ(rec.samples.size(), 1u);
    ASSERT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(rec.clockstats[0].text, CODE24);
    // A sample left by a code that did not count (PPS set) goes at a silent poll.
    rec.clear();
    // Moving the index by hand makes stored() 1 without any code being counted since the last
    // poll.
    clk.state.ring_put = (clk.state.ring_put + 1) % MAXSTAGE;
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(stored(), 0);
    EXPECT_TRUE(rec.samples.empty());
}

TEST_F(Wwvb, TimerSendsTAndAShortWriteIsAFault) {
    timer();
    timer();
    EXPECT_EQ(dev.written(), "TT");
    const int keep = clk.state.io.fd;
    // A descriptor opened for reading makes the driver's write fail, which is how the fault is
    // produced.
    const int null_fd = open("/dev/null", O_RDONLY);
    clk.state.io.fd = null_fd;
    timer();
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    clk.state.io.fd = keep;
    close(null_fd);
}

TEST_F(Wwvb, MonitorModeAfterTheHourWraps) {
    clk.state.fudge_flags = CLK_FLAG4;
    code("   27 015 23:59:58.000  ");
    poll();
    // The poll keeps the hour of the latest code. The next code has hour 0, and 0 being less than
    // 23 is what marks the wrap.
    EXPECT_EQ(up()->last_hour, 23);
    EXPECT_EQ(up()->monitor_lines, 0);
    end_of_line();
    code("   27 016 00:00:01.000  ");
    poll();
    EXPECT_EQ(up()->monitor_lines, 15);
    // Output sent so far is read and thrown away, so the comparison below sees just what the loop
    // causes.
    dev.written();
    rec.clear();
    // A round sends its poll character before its line uses up one of the 15. The timer therefore
    // sees 15 in the first round, 1 in the fifteenth and 0 in the sixteenth. The empty lines from
    // end_of_line must not use up the count. The last text has 15 characters, which fits no
    // format.
    for (int i = 0; i < 16; ++i) {
        timer();
        end_of_line();
        code("monitor line " + std::to_string(i));
    }
    // 15 'R' while lines remain, then 'T'; the 16th bad line is an event.
    EXPECT_EQ(dev.written(), std::string(15, 'R') + "T");
    EXPECT_EQ(rec.clockstats.size(), 15u);
    EXPECT_EQ(rec.clockstats.front().text, "monitor line 0");
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_EQ(up()->monitor_lines, 0);
}

// The same midnight wrap as above, with flag4 clear: the count stays at 0.
TEST_F(Wwvb, NoMonitorModeWithoutFlag4) {
    code("   27 015 23:59:58.000  ");
    poll();
    end_of_line();
    code("   27 016 00:00:01.000  ");
    poll();
    EXPECT_EQ(up()->monitor_lines, 0);
}

class WwvbPps : public Wwvb {
  protected:
    uint32_t sequence = 0;
    void SetUp() override {
        Wwvb::SetUp();
        setenv("QUOR_TEST_PPS_DIR", pps_dir.c_str(), 1);
        // Sequence 0 stands for a source that has had no pulse yet.
        ASSERT_TRUE(rckit::write_pps_edge(edge_file(), 0, 0, 0));
        sys_leap = 0; // synchronized: the capture parameters are set
    }
    void pulse() {
        // A new sequence number and a later second make this edge distinct from the one before.
        // The first pulse is number 1, at START + 1.
        ++sequence;
        ASSERT_TRUE(rckit::write_pps_edge(edge_file(), sequence, START + sequence, 1000));
    }
};

TEST_F(WwvbPps, EdgesGiveTheSamplesAndCodesOnlyCount) {
    clk.state.fudge_flags = CLK_FLAG1;
    control();
    ASSERT_EQ(up()->pps_on, 1);
    pulse();
    // The timer is what fetches the edge. Writing the file alone changes nothing in the driver.
    timer();
    EXPECT_EQ(up()->pps_count, 1);
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    EXPECT_EQ(clk.assoc.precision, -13);
    EXPECT_EQ(stored(), 1);
    // The code still matters under PPS: it is counted as the receiver's reply, and a poll without
    // a counted code reports clk_no_reply and drops the ring.
    code(CODE24);
    EXPECT_EQ(up()->code_count, 1);
    EXPECT_EQ(stored(), 1); // the code gave none
    poll();
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(up()->pps_count, 0);
    EXPECT_EQ(up()->code_count, 0);
    // No edge until the next poll: the codes take over again.
    end_of_line();
    // FLAG_PPS is still set while this code arrives, so it gives no sample. The poll then finds
    // pps_count at 0 and clears the flag, and the code after that is the first to be stored again.
    code(CODE24);
    poll();
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    end_of_line();
    code(CODE24);
    EXPECT_EQ(stored(), 1);
}

TEST_F(WwvbPps, Flag1OnOffAndOnAgain) {
    LogCapture log;
    clk.state.fudge_flags = CLK_FLAG1;
    control();
    // pps_tried remembers the flag1 setting already acted on, so a repeated call does not bind a
    // second time.
    control(); // no change of flag1: nothing
    EXPECT_EQ(up()->pps_tried, 1);
    EXPECT_EQ(up()->pps_on, 1);
    pulse();
    timer();
    ASSERT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    clk.state.fudge_flags = 0;
    control();
    EXPECT_EQ(up()->pps_tried, 0);
    EXPECT_EQ(up()->pps_on, 0);
    // Turning flag1 off must also clear the handle and FLAG_PPS. With the flag left set, codes
    // would go on giving no samples.
    EXPECT_EQ(up()->pps.handle, nullptr);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    clk.state.fudge_flags = CLK_FLAG1;
    control();
    EXPECT_EQ(up()->pps_on, 1);
    pulse();
    timer();
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    EXPECT_EQ(log.count("PPSAPI fails"), 0) << log.text();
}

TEST_F(WwvbPps, FailingPpsapiWarnsOnceAndKeepsTheCodes) {
    // Without the directory variable the fake cannot bind, although the edge file exists.
    unsetenv("QUOR_TEST_PPS_DIR");
    LogCapture log;
    clk.state.fudge_flags = CLK_FLAG1;
    control();
    // The failed attempt is remembered in pps_tried too, so this second call neither retries nor
    // logs again.
    control();
    EXPECT_EQ(up()->pps_tried, 1);
    EXPECT_EQ(up()->pps_on, 0);
    EXPECT_EQ(log.count("SPECTRACOM(0) flag1 1 but PPSAPI fails"), 1) << log.text();
    timer();
    code(CODE24);
    // With pps_on at 0 the timer brings no edge and FLAG_PPS stays clear, so the code gives its
    // own sample.
    EXPECT_EQ(stored(), 1);
}

} // namespace
