// The telephone time service driver on a bare clock receiving time codes:
// each service's line by its length, the checks of its fields, the on-time
// marks and their echo, and the line assembly from raw octets.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock_acts.h"
#include "refclock/refclock_lines.h"
#include "sim_clock.h"

namespace {

// 2027-01-15 08:00:00 UTC, day 15.
constexpr double START = 1800000000.0;

// A NIST line (50 characters): leap field, DUT1, on-time flag.
std::string nist(const char* time = "08:00:00", char flag = '#', int leap = 0,
                 const char* date = "27-01-15") {
    // The pieces make 6 + 8 + 1 + 8 + 4 + 1 + 21 + 1 = 50 characters. An argument of another width
    // shifts the total, so date and time must keep eight characters and leap must stay one digit;
    // "-1:00:00" is still eight.
    return std::string("61420 ") + date + " " + time + " 00 " + std::to_string(leap) +
           " -.1 045.0 UTC(NIST) " + flag;
}
// A PTB line (78 characters): local time first, then UTC, MJD, DUT1, the
// leap direction and month, the advance, the flag.
std::string ptb(char leapdir = ' ', const char* leapmonth = "00",
                const char* utc = "202701150800") {
    // The widths are 25 + 12 + 12 + 5 + 2 + 1 + 2 + 3 + 15 + 1 = 78. The runs of letters merely
    // fill their columns, which makes a field read from the wrong place show up as a non-digit.
    return std::string("2027-01-15 09:00:00 CET  ") + "ABCDEFGHIJKL" + utc + "61420" + "00" +
           leapdir + leapmonth + "045" + "MNOPQRSTUVWXYZA" + "*";
}

// The unit starts as if a call were already connected, in S_MSG with the TIMECODE timer, so the
// tests can feed codes without going through the modem's dialogue first. The line is the slave
// side of a pseudo-terminal, and whatever the driver writes to it is read back with dev.written().
class Acts : public ::testing::Test {
  protected:
    // The clock stands at the same instant the sample codes name, so a right conversion gives an
    // offset of zero until a test advances it.
    simclock::sim_clock clock{START};
    rckit::recorders rec;
    rckit::bare_clock clk{18};
    rckit::pty_device dev;
    // driver_unit holds a plain pointer to this object; the fixture owns it and TearDown deletes
    // it.
    acts_unit& up = *new acts_unit{};
    int line_fd = -1;

    void SetUp() override {
        // Installed before any time is read, and taken out again in TearDown, because the clock
        // dies with the fixture.
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B19200, LINE_RAW);
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = acts_receive;
        clk.state.driver_unit = &up;
        up.state = S_MSG;
        up.timer = TIMECODE;
        up.setup = def_modem_setup;
    }
    void TearDown() override {
        delete &up;
        // Cleared so that the state does not keep a pointer to the freed unit.
        clk.state.driver_unit = nullptr;
        close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    // Hands the text over as one receive buffer stamped with the simulated time. Lines in the same
    // text share that stamp; to give a line a later one, advance the clock and feed it separately.
    void feed(const std::string& text) {
        lfp now{};
        get_systime(&now);
        rckit::inject(&clk.assoc, text, now);
    }
    // A plain difference of the two indices, which is the count as long as ring_put has not
    // wrapped round.
    int stored() const { return clk.state.ring_put - clk.state.ring_get; }
    std::string refid() const {
        // The four octets carry no terminator, so the copy is bounded at four first; c_str() then
        // cuts at the first NUL, which turns a padded "PTB" into three characters.
        return std::string(reinterpret_cast<const char*>(&clk.state.refid), 4).c_str();
    }
};

// Guards the two builders: a line one character off would be taken for another service's code, or
// for none, and the cases below would fail for the wrong reason.
TEST(ActsLines, ServiceLinesHaveTheirLengths) {
    EXPECT_EQ(nist().size(), 50U);
    EXPECT_EQ(ptb().size(), 78U);
}

TEST_F(Acts, EachServicesCode) {
    struct Case {
        const char* what;
        std::string line;
        int counted;       // code_count after it
        int stored;        // samples in the ring
        const char* refid; // "" unchanged (NONE)
        uint8_t leap;
        int day, hour, minute, second;
        int32_t nsec;
        uint32_t badformat;
    } const cases[] = {
        {"NIST on time", nist(), 1, 1, "NIST", LEAP_NONE, 15, 8, 0, 0, 0, 0},
        {"NIST leap second ahead", nist("08:00:00", '#', 1), 1, 1, "NIST", LEAP_ADD_SEC, 15, 8, 0,
         0, 0, 0},
        {"NIST leap second dropped", nist("08:00:00", '#', 2), 1, 1, "NIST", LEAP_DEL_SEC, 15, 8, 0,
         0, 0, 0},
        {"NIST without '#' waits", nist("08:00:00", '*'), 1, 0, "", LEAP_NONE, 0, 0, 0, 0, 0, 0},
        {"NIST month 13", nist("08:00:00", '#', 0, "27-13-15"), 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"NIST day 0", nist("08:00:00", '#', 0, "27-01-00"), 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"NIST hour -1", nist("-1:00:00"), 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"NIST second 61", nist("08:00:61"), 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"NIST short scan", std::string(50, 'x'), 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"USNO", "61420 015 080000 UTC", 1, 1, "USNO", LEAP_NONE, 15, 8, 0, 0, 0, 0},
        {"USNO day 0", "61420 000 080000 UTC", 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"USNO day 367", "61420 367 080000 UTC", 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"USNO minute 60", "61420 015 086000 UTC", 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"PTB", ptb(), 1, 1, "PTB", LEAP_NONE, 15, 8, 0, 0, 0, 0},
        {"PTB insert in this month", ptb('+', "01"), 1, 1, "PTB", LEAP_ADD_SEC, 15, 8, 0, 0, 0, 0},
        {"PTB delete in this month", ptb('-', "01"), 1, 1, "PTB", LEAP_DEL_SEC, 15, 8, 0, 0, 0, 0},
        {"PTB insert in another month", ptb('+', "06"), 1, 1, "PTB", LEAP_NONE, 15, 8, 0, 0, 0, 0},
        {"PTB month 0", ptb(' ', "00", "202700150800"), 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"WWVB 22 blank daylight", "   015 08:00:00  TZ=00", 1, 1, "WWVB", LEAP_NONE, 15, 8, 0, 0,
         0, 0},
        {"WWVB 22 daylight D", "   015 08:00:00 DTZ=00", 1, 1, "WWVB", LEAP_NONE, 15, 8, 0, 0, 0,
         0},
        {"WWVB 22 unsynchronized", "?  015 08:00:00  TZ=00", 1, 1, "WWVB", LEAP_ALARM, 15, 8, 0, 0,
         0, 0},
        {"WWVB 22 no TZ", "   015 08:00:00  XX=00", 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"WWVB 24", "  27 015 08:00:00.500   ", 1, 1, "WWVB", LEAP_NONE, 15, 8, 0, 0, 500000000, 0},
        {"WWVB 24 leap", "  27 015 08:00:00.000 L ", 1, 1, "WWVB", LEAP_ADD_SEC, 15, 8, 0, 0, 0, 0},
        {"WWVB 24 unsynchronized", "? 27 015 08:00:00.000 L ", 1, 1, "WWVB", LEAP_ALARM, 15, 8, 0,
         0, 0, 0},
        {"WWVB 24 milliseconds -99", "  27 015 08:00:00.-99   ", 0, 0, "", 0, 0, 0, 0, 0, 0, 1},
        {"another length", "hello", 0, 0, "", 0, 0, 0, 0, 0, 0, 0},
        {"an on-time mark before any code", "*", 0, 0, "", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        rckit::reset_daemon();
        // A fresh state empties the ring and zeroes the counters and time fields, but also loses
        // the descriptor, the receiver and the unit, which have to be set again.
        clk.state = refclock_state{};
        clk.state.io.fd = line_fd;
        clk.state.io.receive = acts_receive;
        clk.state.driver_unit = &up;
        // A known starting value, so that a refused line can be seen to leave the identifier
        // alone.
        clk.state.refid = refclock_refid("NONE");
        // The unit is shared by the cases, so its count and its partly assembled line are reset by
        // hand.
        up.code_count = 0;
        up.line_len = 0;
        feed("\n"); // the on-time stamp
        // Goes past the line assembly straight to the decoder, which is why the empty line had to
        // leave a stamp beforehand.
        acts_message(&clk.assoc, c.line.c_str());
        EXPECT_EQ(up.code_count, c.counted) << c.what;
        EXPECT_EQ(stored(), c.stored) << c.what;
        EXPECT_EQ(clk.state.badformat, c.badformat) << c.what;
        EXPECT_EQ(refid(), *c.refid ? c.refid : "NONE") << c.what;
        EXPECT_EQ(up.state, S_MSG) << c.what;
        // A case without a sample ends here, so the leap and time columns of those rows are not
        // compared with anything.
        if (c.stored == 0) continue;
        EXPECT_EQ(clk.assoc.refid, clk.state.refid) << c.what;
        EXPECT_EQ(clk.state.leap, c.leap) << c.what;
        EXPECT_EQ(clk.state.day, c.day) << c.what;
        EXPECT_EQ(clk.state.hour, c.hour) << c.what;
        EXPECT_EQ(clk.state.minute, c.minute) << c.what;
        EXPECT_EQ(clk.state.second, c.second) << c.what;
        EXPECT_EQ(clk.state.nsec, c.nsec) << c.what;
        EXPECT_EQ(std::string(clk.state.a_lastcode), c.line) << c.what;
        EXPECT_EQ(clk.state.lencode, static_cast<int>(c.line.size())) << c.what;
        // ring_put indexes the newest sample itself, not the free slot after it. The sample is the
        // code's time less the stamp: with the clock at 08:00:00, the code 08:00:00.500 gives
        // +0.5.
        EXPECT_NEAR(clk.state.samples[clk.state.ring_put], c.nsec / 1e9, 1e-6) << c.what;
    }
}

// A '*' flag still counts the code but holds back its sample for the first nine. Code 10 stores
// the first sample, and after code 12 there are three.
TEST_F(Acts, NistWithoutHashIsUsedFromTheTenthCode) {
    for (int i = 1; i <= 12; ++i) {
        feed(nist("08:00:00", '*') + "\n");
        EXPECT_EQ(up.code_count, i);
        EXPECT_EQ(stored(), i < 10 ? 0 : i - 9) << i;
    }
    EXPECT_EQ(dev.written(), std::string(12, '*')); // each mark echoed
}

// The first sample is 0. After 1.25 s the mark applies the same code time to a later stamp, giving
// 0 - 1.25 = -1.25. A second sample is stored, yet the code count stays at 1.
TEST_F(Acts, AnOnTimeMarkRedoesTheLastCodeAtItsStamp) {
    feed("\n61420 015 080000 UTC\n"); // the empty line stamps the code
    ASSERT_EQ(stored(), 1);
    clock.advance(1.25); // the mark comes late: the same code, a later stamp
    feed("*\n");
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(up.code_count, 1);
    EXPECT_NEAR(clk.state.samples[clk.state.ring_put], -1.25, 1e-6);
    EXPECT_STREQ(clk.state.a_lastcode, "61420 015 080000 UTC"); // the code, not the mark
    EXPECT_EQ(dev.written(), "*");
}

TEST_F(Acts, TwentyCodesThenTheNextLineEndsTheCall) {
    // Each round is an empty line for the stamp and then one code, so the count rises by one a
    // round.
    for (int i = 0; i < MAXCODE; ++i)
        feed("\n61420 015 080000 UTC\n");
    EXPECT_EQ(up.code_count, MAXCODE);
    // Samples gather in the ring during the call; nothing has been delivered yet.
    EXPECT_TRUE(rec.samples.empty());
    // The count already stands at MAXCODE, so this line closes the call: the state goes idle, the
    // timer stops and the gathered samples go out as one.
    feed("61420 015 080000 UTC\n");
    EXPECT_EQ(up.state, S_IDLE);
    EXPECT_EQ(up.timer, 0);
    ASSERT_EQ(rec.samples.size(), 1U); // one delivery a call
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, "61420 015 080000 UTC");
    EXPECT_EQ(clk.state.last_ref, clk.state.last_rec);
}

TEST_F(Acts, LineAssembly) {
    // The NUL sits inside the text, so the string must be built with an explicit length; sizeof
    // also counts the literal's own terminator, hence the - 1. Without the four stray octets, 20
    // characters remain, the length of a USNO code.
    static constexpr char with_nul[] = "61420 015\0\x01 080000 UTC\x7f\xff\n";
    struct Case {
        const char* what;
        std::string octets;
        int counted;
        const char* echoed;
    } const cases[] = {
        {"CR LF ends the line", "61420 015 080000 UTC\r\n", 1, ""},
        {"control octets and NULs go, the count ends the data",
         std::string(with_nul, sizeof with_nul - 1), 1, ""},
        {"a line without a line feed waits", "61420 015 080000 UTC", 0, ""},
        {"several lines in one buffer", "61420 015 080000 UTC\n61420 015 080001 UTC\n", 2, ""},
        {"an overlong line is dropped to its line feed",
         std::string(300, '7') + "\n61420 015 080000 UTC\n", 1, ""},
        {"the marks are echoed", nist() + "\n", 1, "#"},
    };
    for (const Case& c : cases) {
        up.code_count = 0;
        // The case without a line feed leaves a partial line behind, which would otherwise be
        // joined to the next case's first line.
        up.line_len = 0;
        up.dropping = false;
        // Reading empties the terminal, so the check below sees this case's echo alone.
        dev.written();
        feed(c.octets);
        EXPECT_EQ(up.code_count, c.counted) << c.what;
        EXPECT_EQ(dev.written(), c.echoed) << c.what;
    }
    // A buffer longer than the line: every octet is taken.
    up.code_count = 0;
    std::string many;
    for (int i = 0; i < 15; ++i)
        many += "61420 015 080000 UTC\n";
    // Fifteen lines of 21 octets make 315. The check keeps the test meaningful if LINE is ever
    // raised.
    ASSERT_GT(many.size(), LINE);
    feed(many);
    EXPECT_EQ(up.code_count, 15);
}

// Apart from the echoed set-up string, each word is reported as a clock event bearing the line's
// own text. A wrong answer while waiting for OK or CONNECT drops the unit to idle, whereas NO
// CARRIER among the codes leaves the state as it was.
TEST_F(Acts, FirstWordsOutsideTheCodes) {
    struct Case {
        const char* what;
        int state;
        const char* line;
        int state_after;
        const char* event; // "" none
    } const cases[] = {
        {"the modem's echo of the set-up string", S_OK, def_modem_setup, S_OK, ""},
        {"NO CARRIER while codes come", S_MSG, "NO CARRIER", S_MSG, "NO CARRIER"},
        {"BUSY instead of CONNECT", S_CONNECT, "BUSY", S_IDLE, "BUSY"},
        {"ERROR instead of OK", S_OK, "ERROR", S_IDLE, "ERROR"},
        {"CONNECT", S_CONNECT, "CONNECT 9600", S_MSG, "CONNECT 9600"},
        {"a line while idle", S_IDLE, "RING", S_IDLE, "RING"},
    };
    for (const Case& c : cases) {
        rec.clear();
        up.state = c.state;
        // An arbitrary running value, so that the restart to TIMECODE on CONNECT is visible.
        up.timer = 5;
        acts_message(&clk.assoc, c.line);
        EXPECT_EQ(up.state, c.state_after) << c.what;
        if (*c.event == '\0') {
            EXPECT_TRUE(rec.events.empty()) << c.what;
        } else {
            EXPECT_EQ(rec.clock_events(c.event), 1) << c.what;
        }
        // Picks out the CONNECT case, the one row here that moves from S_CONNECT to S_MSG.
        if (c.state_after == S_MSG && c.state == S_CONNECT) {
            EXPECT_EQ(up.timer, TIMECODE) << c.what;
        }
    }
}

} // namespace
