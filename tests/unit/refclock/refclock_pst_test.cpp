// The PSTI/Traconex driver on a bare clock: the queries of each poll, the
// three answer lines joined into one time code and decoded (a table of
// lines, good and bad), lines that are too few or too many, leap and
// reference identifier from the status word, and the dispersion from the
// minutes since the receiver last heard the station. What it writes goes
// to a pty and is read back.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_filter.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_pst.h"
#include "sim_clock.h"

namespace {

constexpr double START = 1800000000.0; // 2027-01-15 08:00:00 UTC, day 15
// These three lines make one good answer. The table below varies them one field at a time: the
// last three digits of the date are the day of the year, the tenth character of the status tells
// whether the receiver is synchronized, the thirteenth which station it hears, and the number
// after the blank is the minutes since the last update.
const std::string TIME = "P08:00:00.250F";
const std::string DATE = "ABCDEFGHI015";
const std::string STATUS = "XXXXXXXXX8XXH 0000";

// Runs the driver without a daemon: queries go out on a pty, and answers are handed to the receive
// routine with a time stamp from the simulated clock. Lines collect in the unit until the third
// one triggers decoding, which puts a sample in the ring. The poll then delivers it, reports the
// code and starts the count again, so a test needs a poll between two answers.
class Pst : public ::testing::Test {
  protected:
    simclock::sim_clock clock{START};
    rckit::recorders rec;
    rckit::bare_clock clk{3};
    rckit::pty_device dev;
    int line_fd = -1;

    void SetUp() override {
        // Installed before anything asks for the time, and removed in TearDown before the clock
        // member is destroyed.
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B9600, LINE_CLK);
        ASSERT_GT(line_fd, 0);
        // The descriptor and the receive routine are set by hand, as the bare clock does not go
        // through the usual start of a driver.
        clk.state.io.fd = line_fd;
        clk.state.io.receive = pst_receive;
        pst_begin(&clk.assoc);
    }
    void TearDown() override {
        // The unit belongs to the test, so it is freed here and the pointer cleared.
        delete up();
        clk.state.driver_unit = nullptr;
        close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    pst_unit* up() const { return static_cast<pst_unit*>(clk.state.driver_unit); }
    void line(const std::string& text) {
        lfp now{};
        get_systime(&now);
        rckit::inject(&clk.assoc, text + "\r", now);
        // Each line gets a later stamp than the one before, so a test can tell which line's stamp
        // the driver kept.
        clock.advance(0.01);
    }
    void answer(const std::string& time, const std::string& date, const std::string& status) {
        line(time);
        line(date);
        line(status);
    }
    void poll() { refclock_pst.poll(0, &clk.assoc); }
    std::string lastcode() const { return clk.state.a_lastcode; }
    // Adding MAXSTAGE keeps the difference from going negative once put has wrapped: put 1 and get
    // MAXSTAGE - 2 give 3.
    int stored() const { return (clk.state.ring_put - clk.state.ring_get + MAXSTAGE) % MAXSTAGE; }
};

TEST_F(Pst, StartsAsAWwvReceiver) {
    EXPECT_EQ(clk.assoc.precision, -10);
    EXPECT_STREQ(clk.state.description, "PSTI/Traconex WWV/WWVH Receiver");
    EXPECT_EQ(clk.state.refid, refclock_refid("WWV"));
    EXPECT_EQ(up()->line_count, 0);
    EXPECT_EQ(up()->fill, 0u);
}

// With no answer before it, a poll still sends its queries, but it raises clk_no_reply and is not
// counted in polls.
TEST_F(Pst, PollAsksAndReportsSilence) {
    poll();
    EXPECT_EQ(dev.written(), "QTQDQM");
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_EQ(clk.state.polls, 0u);
}

TEST_F(Pst, ShortWriteIsAFault) {
    close(line_fd);
    // A descriptor open only for reading makes the write of the queries fail. It replaces line_fd
    // so that TearDown closes the right one.
    line_fd = open("/dev/null", O_RDONLY);
    clk.state.io.fd = line_fd;
    poll();
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
}

TEST_F(Pst, ThreeLinesMakeOneSampleStampedByTheFirst) {
    lfp first{};
    get_systime(&first);
    answer(TIME, DATE, STATUS);
    // Every line is followed by a blank when joined, the last one too.
    EXPECT_EQ(lastcode(), TIME + " " + DATE + " " + STATUS + " ");
    EXPECT_EQ(clk.state.lencode, static_cast<int>(lastcode().size()));
    EXPECT_EQ(clk.state.last_rec.seconds, first.seconds);
    EXPECT_EQ(clk.state.last_rec.fraction, first.fraction);
    EXPECT_EQ(clk.state.day, 15);
    EXPECT_EQ(clk.state.nsec, 250000000);
    // The sample waits in the ring; it reaches the recorder only with the poll below.
    EXPECT_EQ(stored(), 1);
    // The code says 08:00:00.250, it came at 08:00:00: a quarter second early.
    EXPECT_NEAR(std::abs(clk.state.samples[clk.state.ring_put]), 0.25, 1e-6);
    poll();
    ASSERT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(clk.state.polls, 1u);
    ASSERT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(rec.clockstats[0].text, lastcode());
}

// Each row runs on a fresh clock, so the expected leap and refid of a badly formatted answer are
// simply the starting values: decoding gave up before setting either.
TEST_F(Pst, AnswerTable) {
    struct Case {
        const char* name;
        std::string time, date, status;
        const char* event; // nullptr: a sample
        uint8_t leap;
        const char* refid;
    } const cases[] = {
        {"wwvh_synced", TIME, DATE, STATUS, nullptr, LEAP_NONE, "WWVH"},
        {"wwv", TIME, DATE, "XXXXXXXXX8XXX 0000", nullptr, LEAP_NONE, "WWV"},
        {"not_synced", TIME, DATE, "XXXXXXXXX7XXH 0000", nullptr, LEAP_ALARM, "WWVH"},
        {"status_12", TIME, DATE, "XXXXXXXXX8XX 0000", "clk_bad_format", LEAP_NONE, "WWV"},
        {"minutes_negative", TIME, DATE, "XXXXXXXXX8XXH -001", "clk_bad_format", LEAP_NONE, "WWV"},
        {"no_minutes", TIME, DATE, "XXXXXXXXX8XXH       ", "clk_bad_format", LEAP_NONE, "WWV"},
        {"under_46", "P8:0:0.2F", "ABCDEFGHI015", "XXXXXXXXX8XXH 0", "clk_bad_format", LEAP_NONE,
         "WWV"},
        {"hour_24", "P24:00:00.250F", DATE, STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"minute_60", "P08:60:00.250F", DATE, STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"second_61", "P08:00:61.250F", DATE, STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"ms_negative", "P08:00:00.-25F", DATE, STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"day_0", TIME, "ABCDEFGHI000", STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"day_367", TIME, "ABCDEFGHI367", STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"no_colons", "P08-00-00.250F", DATE, STATUS, "clk_bad_format", LEAP_NONE, "WWV"},
        {"day_200", TIME, "ABCDEFGHI200", STATUS, "clk_bad_time", LEAP_NONE, "WWVH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by all rows, so events of the previous one must go first.
        rec.clear();
        rckit::bare_clock other{3};
        other.state.io.fd = line_fd;
        other.state.io.receive = pst_receive;
        pst_begin(&other.assoc);
        for (const std::string& text : {c.time, c.date, c.status}) {
            lfp now{};
            get_systime(&now);
            rckit::inject(&other.assoc, text + "\r", now);
        }
        const refclock_state& pp = other.state;
        const int kept = (pp.ring_put - pp.ring_get + MAXSTAGE) % MAXSTAGE;
        if (c.event == nullptr) {
            EXPECT_EQ(kept, 1);
            EXPECT_TRUE(rec.events.empty());
        } else {
            EXPECT_EQ(kept, 0);
            EXPECT_EQ(rec.clock_events(c.event), 1);
        }
        EXPECT_EQ(pp.leap, c.leap);
        EXPECT_EQ(pp.refid, refclock_refid(c.refid));
        // The length must agree with the stored text for rejected answers as well.
        EXPECT_EQ(pp.lencode, static_cast<int>(std::strlen(pp.a_lastcode)));
        // This clock is not the fixture's, so TearDown would not free its unit.
        delete static_cast<pst_unit*>(pp.driver_unit);
        other.state.driver_unit = nullptr;
    }
}

// A partial answer raises no event when it arrives; it counts as silence at the next poll. That
// poll also drops the two lines, or the following answer would be joined to them.
TEST_F(Pst, TwoLinesDecodeNothingAndThePollStartsOver) {
    line(TIME);
    line(DATE);
    EXPECT_EQ(stored(), 0);
    EXPECT_TRUE(rec.events.empty());
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(up()->line_count, 0);
    answer(TIME, DATE, STATUS);
    EXPECT_EQ(lastcode(), TIME + " " + DATE + " " + STATUS + " ");
    EXPECT_EQ(stored(), 1);
}

TEST_F(Pst, LinesPastTheThirdWaitForThePoll) {
    answer(TIME, DATE, STATUS);
    const std::string code = lastcode();
    line("P09:00:00.000F");
    line("garbage");
    EXPECT_EQ(lastcode(), code);
    // The count stops at three, so extra lines neither change the code nor cause another decoding.
    EXPECT_EQ(up()->line_count, 3);
    EXPECT_EQ(stored(), 1);
    poll();
    ASSERT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(rec.clockstats[0].text, code);
    // The next answer is decoded afresh from the start of the code.
    clock.advance(16.0);
    const std::string later = "P08:00:16.250F";
    answer(later, DATE, STATUS);
    EXPECT_EQ(lastcode(), later + " " + DATE + " " + STATUS + " ");
    EXPECT_EQ(clk.state.second, 16);
    // One and not two, because the poll emptied the ring of the first sample.
    EXPECT_EQ(stored(), 1);
}

TEST_F(Pst, LongLinesStayInsideTheCode) {
    // Three lines of 200 characters are more than the code can hold.
    const std::string wide(200, 'W');
    for (int i = 0; i < 3; ++i)
        line(wide);
    EXPECT_EQ(clk.state.lencode, static_cast<int>(std::strlen(clk.state.a_lastcode)));
    // The last byte stays free for the terminating null.
    EXPECT_LE(clk.state.lencode, BMAX - 1);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_EQ(up()->line_count, 3);
}

TEST_F(Pst, OnlyASynchronizedStatusClearsTheAlarm) {
    answer(TIME, DATE, "XXXXXXXXX7XXH 0000");
    EXPECT_EQ(clk.state.leap, LEAP_ALARM);
    poll();
    answer(TIME, DATE, STATUS);
    EXPECT_EQ(clk.state.leap, LEAP_NONE);
}

TEST_F(Pst, DispersionFromTheMinutesSinceUpdate) {
    answer(TIME, DATE, "XXXXXXXXX8XXH 0005");
    // Five minutes are 300 s, and 0.003 is 300 times 1e-5: the dispersion grows by 10 microseconds
    // for each second since the update.
    EXPECT_NEAR(clk.state.dispersion, 0.003, 1e-12);
    EXPECT_EQ(clk.state.last_ref.seconds, 0u); // not heard just now: no reference time
    poll();
    answer(TIME, DATE, STATUS);
    EXPECT_EQ(clk.state.dispersion, 0.0);
    // Zero minutes mean the station was heard just now, so the receive stamp also serves as the
    // reference time.
    EXPECT_EQ(clk.state.last_ref.seconds, clk.state.last_rec.seconds);
}

TEST_F(Pst, AboveOneAndAHalfSecondsDeliversAtOnce) {
    // A dispersion this large makes the driver hand over the sample as soon as the third line is
    // decoded, without waiting for the poll.
    clk.assoc.dispersion = 16.0; // a fresh association
    answer(TIME, DATE, STATUS);
    EXPECT_EQ(rec.samples.size(), 1u);
    poll(); // the clock answered: no silence, the code in clockstats
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(rec.clockstats.size(), 1u);
    EXPECT_EQ(clk.state.polls, 1u);
    poll(); // and the next poll without an answer is silence again
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    // Below the limit the sample stays in the ring until a poll asks for it, so nothing is
    // recorded after the answer.
    clk.assoc.dispersion = 0.1;
    rec.clear();
    poll();
    answer(TIME, DATE, STATUS);
    EXPECT_TRUE(rec.samples.empty());
}

// The clock's own refid follows the status word at any stratum tried here, but it is copied to the
// association only at stratum 1.
TEST_F(Pst, TheAssociationTakesTheStationAtStratumOne) {
    clk.assoc.stratum = 2;
    answer(TIME, DATE, STATUS);
    EXPECT_EQ(clk.state.refid, refclock_refid("WWVH"));
    EXPECT_NE(clk.assoc.refid, refclock_refid("WWVH"));
    clk.assoc.stratum = 1;
    // Starts the line count again; without it the second answer would be dropped as lines past the
    // third.
    poll();
    answer(TIME, DATE, STATUS);
    EXPECT_EQ(clk.assoc.refid, refclock_refid("WWVH"));
}

} // namespace
