// The TrueTime driver on a bare clock: every row of its identification,
// each kind recognised from silence with the commands it gets, the line
// classes in their order, the GOES station and its fudge times, delivery
// at polls, silent clocks and listening only (flag1). What it writes goes
// to a pty and is read back.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/log_limit.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_true.h"
#include "sim_clock.h"

namespace {

using K = true_kind;
using S = true_state;
using E = true_event;

constexpr double START = 1800000000.0; // 2027-01-15 08:00:00 UTC, day 15
const std::string ETX_CR = "\x03\r";

class TrueTime : public ::testing::Test {
  protected:
    simclock::sim_clock clock{START};
    rckit::recorders rec;
    rckit::bare_clock clk{5};
    rckit::pty_device dev;
    int line_fd = -1;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        init_log_limits();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B9600, LINE_CLK); // as the driver opens it
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = true_receive;
    }
    void TearDown() override {
        delete up();
        clk.state.driver_unit = nullptr;
        close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    true_unit* up() const { return static_cast<true_unit*>(clk.state.driver_unit); }
    // The driver's start on this line: ETX CR and "P\r" are written.
    void begin() {
        true_begin(&clk.assoc, 0);
        EXPECT_EQ(dev.written(), ETX_CR + "P\r");
    }
    void line(const std::string& text) {
        lfp now{};
        get_systime(&now);
        rckit::inject(&clk.assoc, text + "\r", now);
    }
    void poll() { refclock_true.poll(0, &clk.assoc); }
    // The daemon's second: the clock's action when it is due.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            ++current_time;
            clock.advance(1.0);
            refclock_timer(&clk.assoc);
        }
    }
    std::string time_code(int second, char quality = ' ') const {
        char text[16];
        std::snprintf(text, sizeof text, "015:08:00:%02d%c", second, quality);
        return text;
    }
};

TEST_F(TrueTime, StartsAskingWhetherItIsAGoesClock) {
    begin();
    EXPECT_EQ(up()->state, S::InqGOES);
    EXPECT_EQ(up()->clock_kind, K::unknown);
    EXPECT_EQ(up()->poll_countdown, 2u);
    EXPECT_EQ(clk.assoc.precision, -10);
    EXPECT_STREQ(clk.state.description, "Kinemetrics/TrueTime Receiver");
    EXPECT_EQ(clk.state.refid, refclock_refid("TRUE"));
    EXPECT_EQ(clk.state.polls, 2u); // each whole write counts
}

TEST_F(TrueTime, EveryIdentificationRow) {
    struct Case {
        S state;
        E event;
        std::string sent;
        S state_after;
        K kind_after;
        const char* logged; // "" no line beyond the event's own
    } const cases[] = {
        {S::Base, E::Init, "P\r", S::InqGOES, K::unknown, ""},
        {S::Base, E::Huh, "", S::Base, K::unknown, ""},
        {S::Base, E::TS, "", S::Base, K::unknown, ""},
        {S::InqGOES, E::Init, "ST0", S::InqTL3, K::unknown, ""},
        {S::InqGOES, E::Huh, "ST0", S::InqTL3, K::unknown, ""},
        {S::InqGOES, E::TS, "ST0", S::InqTL3, K::unknown, ""},
        {S::InqGOES, E::Satellite, "CC", S::Start, K::goes, ""}, // its Init: goes and omega
        {S::InqGOES, E::F18, "", S::InqGOES, K::unknown, ""},
        {S::InqTL3, E::Init, "C\r", S::InqOmega, K::unknown, ""},
        {S::InqTL3, E::Huh, "C\r", S::InqOmega, K::unknown, ""},
        {S::InqTL3, E::TL3, "ST1", S::Auto, K::tl3, ""},
        {S::InqTL3, E::TS, "", S::Auto, K::tl3, ""},
        {S::InqTL3, E::F18, "", S::InqTL3, K::unknown, "TRUE: TL3 init fellthrough!"},
        {S::InqTL3, E::F50, "", S::InqTL3, K::unknown, "TRUE: TL3 init fellthrough!"},
        {S::InqTL3, E::F51, "", S::InqTL3, K::unknown, "TRUE: TL3 init fellthrough!"},
        {S::InqTL3, E::Satellite, "", S::InqTL3, K::unknown, "TRUE: TL3 init fellthrough!"},
        {S::InqTL3, E::Location, "", S::InqTL3, K::unknown, "TRUE: TL3 init fellthrough!"},
        {S::InqOmega, E::Init, "F18\r", S::InqTM, K::unknown, ""},
        {S::InqOmega, E::Huh, "F18\r", S::InqTM, K::unknown, ""},
        {S::InqOmega, E::TS, "", S::Auto, K::omega, ""},
        {S::InqOmega, E::Location, "", S::InqOmega, K::unknown, ""},
        {S::InqTM, E::Init, "PO\r", S::InqTCU, K::unknown, ""},
        {S::InqTM, E::Huh, "PO\r", S::InqTCU, K::unknown, ""},
        {S::InqTM, E::F18, "F18\r", S::Init, K::tm, ""},
        {S::InqTM, E::TS, "", S::InqTM, K::unknown, "TRUE: TM/TMD init fellthrough!"},
        {S::InqTM, E::Location, "", S::InqTM, K::unknown, "TRUE: TM/TMD init fellthrough!"},
        {S::InqTCU, E::Init, "", S::Base, K::unknown, ""},
        {S::InqTCU, E::Huh, "", S::Base, K::unknown, ""},
        {S::InqTCU, E::Location, "MD3\rTSU\rAU\r", S::Start, K::tcu, ""},
        {S::InqTCU, E::F50, "", S::InqTCU, K::unknown, "TRUE: TCU init fellthrough!"},
        {S::Init, E::Init, "", S::Init, K::unknown, "TRUE: state Init is unexpected!"},
        {S::F18, E::TS, "", S::F18, K::unknown, "TRUE: state F18 is unexpected!"},
        {S::F50, E::Huh, "", S::F50, K::unknown, "TRUE: state F50 is unexpected!"},
        {S::Start, E::F51, "", S::Start, K::unknown, "TRUE: state Start is unexpected!"},
        {S::Auto, E::Location, "", S::Auto, K::unknown, "TRUE: state Auto is unexpected!"},
        {S::Auto, E::Poll, "", S::Auto, K::unknown, ""}, // a poll does nothing here
        {S::InqTM, E::Poll, "", S::InqTM, K::unknown, ""},
    };
    begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(true_state_name(c.state)) + "/" + true_event_name(c.event));
        init_log_limits();
        up()->state = c.state;
        up()->clock_kind = K::unknown;
        LogCapture log;
        true_doevent(&clk.assoc, c.event);
        EXPECT_EQ(dev.written(), c.sent);
        EXPECT_EQ(up()->state, c.state_after);
        EXPECT_EQ(up()->clock_kind, c.kind_after);
        // Every event is logged but a time code's.
        EXPECT_EQ(log.contains(std::string("TRUE: clock unknown, state ") +
                               true_state_name(c.state) + ", event " + true_event_name(c.event)),
                  c.event != E::TS)
            << log.text();
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        tick(2); // a wait's command goes out, and is not this row's
        (void)dev.written();
    }
}

TEST_F(TrueTime, EachKindsRules) {
    struct Case {
        K kind;
        S state;
        E event;
        std::string sent;
        S state_after;
    } const cases[] = {
        {K::goes, S::Init, E::Init, "CC", S::Start}, // goes' rules, then omega's
        {K::goes, S::Auto, E::Satellite, "C", S::Start},
        {K::goes, S::Auto, E::Poll, "P", S::Auto},
        {K::goes, S::Start, E::TS, "", S::Auto},
        {K::goes, S::Init, E::TS, ETX_CR, S::Init},
        {K::omega, S::Auto, E::Init, "C", S::Start},
        {K::omega, S::Start, E::TS, "", S::Auto},
        {K::omega, S::Auto, E::TS, "", S::Auto},
        {K::omega, S::F18, E::TS, ETX_CR, S::F18},
        {K::omega, S::Auto, E::Huh, "", S::Auto},
        {K::omega, S::Auto, E::Poll, "", S::Auto},
        {K::tm, S::Auto, E::Init, "F18\r", S::Init},
        {K::tm, S::F18, E::F50, "F51\r", S::F50},
        {K::tm, S::F50, E::F51, "F08\r", S::Start},
        {K::tm, S::Start, E::TS, "", S::Auto},
        {K::tm, S::F50, E::TS, ETX_CR, S::F50},
        {K::tm, S::Auto, E::Satellite, "", S::Auto},
        {K::tcu, S::Auto, E::Init, "MD3\rTSU\rAU\r", S::Start},
        {K::tcu, S::Start, E::TS, "", S::Auto},
        {K::tcu, S::Init, E::TS, ETX_CR, S::Init},
        {K::tcu, S::Auto, E::Location, "", S::Auto},
        {K::tl3, S::Start, E::Init, "ST1", S::Start},
        {K::tl3, S::Init, E::TS, "", S::Auto},
        {K::tl3, S::Auto, E::Huh, "", S::Auto},
    };
    begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(true_kind_name(c.kind)) + " " + true_state_name(c.state) + "/" +
                     true_event_name(c.event));
        up()->clock_kind = c.kind;
        up()->state = c.state;
        true_doevent(&clk.assoc, c.event);
        EXPECT_EQ(dev.written(), c.sent);
        EXPECT_EQ(up()->state, c.state_after);
        EXPECT_EQ(up()->clock_kind, c.kind);
    }
}

// A TM clock's F18: the state stays while the last line is its banner,
// else it becomes F18.
TEST_F(TrueTime, TmF18KeepsTheStateOnlyAfterItsBanner) {
    begin();
    up()->clock_kind = K::tm;
    for (const char* last : {" TRUETIME Mk III", " TRUETIME XL 1.2", "F18"}) {
        std::snprintf(clk.state.a_lastcode, sizeof clk.state.a_lastcode, "%s", last);
        clk.state.lencode = static_cast<int>(std::strlen(last));
        up()->state = S::Init;
        true_doevent(&clk.assoc, E::F18);
        EXPECT_EQ(dev.written(), "F50\r");
        EXPECT_EQ(up()->state, std::string(last) == "F18" ? S::F18 : S::Init) << last;
    }
}

// Each kind from silence: the driver asks in turn, the clock answers only
// what shows its kind, and then echoes its set-up; then time codes.
TEST_F(TrueTime, EachKindIsRecognisedFromSilence) {
    const std::string location = "N40:00:00W105:00:0+1650";
    struct Case {
        K kind;
        std::map<std::string, std::string> answers; // written command -> line
        std::string commands;                       // all the driver wrote
        std::vector<std::string> events;            // logged, in order
    } const cases[] = {
        {K::goes,
         {{"P\r", "10000+045-120"}},
         ETX_CR + "P\rCC",
         {"clock unknown, state InqGOES, event Satellite", "clock goes, state InqGOES, event Init",
          "clock goes, state Auto, event Poll"}},
        {K::tl3,
         {{"QV", "VER 01.00"}},
         ETX_CR + "P\rST0QVST1",
         {"clock unknown, state InqGOES, event Init", "clock unknown, state InqTL3, event TL3"}},
        {K::omega,
         {{"C\r", "015:08:00:00 "}},
         ETX_CR + "P\rST0QVC\r",
         {"clock unknown, state InqTL3, event Init"}}, // its answer a time code
        {K::tm,
         {{"F18\r", " TRUETIME Mk III"}, {"F50\r", "F50"}, {"F51\r", "F51"}},
         ETX_CR + "P\rST0QVC\rF18\rF18\rF50\rF51\rF08\r",
         {"clock unknown, state InqOmega, event Init", "clock unknown, state InqTM, event F18",
          "clock tm, state InqTM, event Init", "clock tm, state Init, event F18",
          "clock tm, state Init, event F50", "clock tm, state F50, event F51"}},
        {K::tcu,
         {{"PO\r", location}},
         ETX_CR + "P\rST0QVC\rF18\rPO\rMD3\rTSU\rAU\r",
         {"clock unknown, state InqTM, event Init", "clock unknown, state InqTCU, event Location",
          "clock tcu, state InqTCU, event Init"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(true_kind_name(c.kind));
        delete up();
        clk.state.driver_unit = nullptr;
        init_log_limits();
        rec.clear();
        LogCapture log;
        true_begin(&clk.assoc, 0);
        std::string all = dev.written();
        // The clock: each command it knows brings its answer at once.
        auto answer = [&] {
            for (int rounds = 0; rounds < 8; ++rounds) {
                const std::string w = dev.written();
                if (w.empty()) return;
                all += w;
                const auto it = c.answers.find(w);
                if (it == c.answers.end()) return;
                line(it->second);
            }
        };
        // Its answer to the first "P\r" has come (a GOES clock's).
        const auto first = c.answers.find("P\r");
        if (first != c.answers.end()) line(first->second);
        answer();
        for (int polls = 0; polls < 8 && up()->clock_kind == K::unknown; ++polls) {
            poll();
            answer();
            tick(2);
            answer();
        }
        ASSERT_EQ(up()->clock_kind, c.kind);
        // Its time codes, polled: the set-up done, each poll gives a sample.
        for (int s = 1; s <= 3; ++s) {
            poll();
            tick();
            line(time_code(s));
            answer();
        }
        EXPECT_EQ(all.substr(0, c.commands.size()), c.commands) << all;
        EXPECT_EQ(up()->state, S::Auto);
        EXPECT_GE(rec.samples.size(), 3u);
        std::size_t at = 0;
        const std::string text = log.text();
        for (const std::string& e : c.events) {
            const auto found = text.find("TRUE: " + e, at);
            ASSERT_NE(found, std::string::npos) << "no '" << e << "' after the earlier ones:\n"
                                                << text;
            at = found;
        }
    }
}

// The 1-s wait of the TL-3 question: the state moves at once, "QV" goes
// out from the clock's action two ticks on, never before.
TEST_F(TrueTime, TheWaitIsTheTimersNotASleep) {
    begin();
    current_time = 100;
    true_doevent(&clk.assoc, E::Init);
    EXPECT_EQ(dev.written(), "ST0");
    EXPECT_EQ(up()->state, S::InqTL3);
    EXPECT_EQ(clk.state.action_time, 102u);
    tick();
    EXPECT_EQ(dev.written(), "");
    tick();
    EXPECT_EQ(dev.written(), "QV");
    EXPECT_EQ(clk.state.action, nullptr);
    tick(3);
    EXPECT_EQ(dev.written(), "");
}

// Each line's class, first match wins; the event it raised shows in the
// log (or none, with a bad format counted).
TEST_F(TrueTime, LineClassesInOrder) {
    struct Case {
        std::string before; // a line received just before ("" none)
        std::string text;
        const char* event; // nullptr: bad format; "": no event, no fault
    } const cases[] = {
        {"", "?", "Huh"},
        {"", "?23 whatever", "Huh"},
        {"", "ERROR 05 NO SUCH FUNCTION", "Huh"},
        {"", "ERROR 05", nullptr},
        {"", "10000+045-120", "Satellite"},
        {"", " 7001-045+120", "Satellite"},
        {"", "10000+045-", nullptr}, // two numbers
        {"", "10000+045", nullptr},
        {"", "F50", "F50"},
        {"", "F51", "F51"},
        {"", "F18", ""}, // got F18 - ignoring
        {"", "F 7", ""},
        {"", "F00", nullptr},
        {"", "F80", nullptr},
        {"", "VER 01.00", "TL3"},
        {"VER 01.00", "VER", nullptr}, // the old line's '.' is past this one's end
        {"", " TRUETIME Mk III", "F18"},
        {"", " TRUETIME XL 1.5", "F18"},
        {"", " TRUETIME Mk II", nullptr},
        {"", "N40:00:00W105:00:0+1650", "Location"},
        {"", "S40:00:00E105:00:0+1650", "Location"},
        {"", "N40:00:00X105:00:0+1650", nullptr},
        {"N40:00:00W105:00:0+1650", "N40", nullptr},
        {"", "015:08:00:00 ", "TS"},
        {"", "015:08:00:00?", "TS"},
        {"", "015:08:00:00", nullptr}, // no quality character
        {"015:08:00:00 ", "015", nullptr},
        {"", "015:08:xx:00 ", nullptr},
        {"", "hello", nullptr},
    };
    begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before + " / " + c.text);
        up()->clock_kind = K::omega;
        up()->state = S::Auto;
        if (!c.before.empty()) line(c.before);
        init_log_limits();
        rec.clear();
        const uint32_t bad = clk.state.badformat;
        LogCapture log;
        line(c.text);
        if (c.event == nullptr) {
            EXPECT_EQ(clk.state.badformat, bad + 1);
            EXPECT_FALSE(log.contains("event ")) << log.text();
        } else {
            EXPECT_EQ(clk.state.badformat, bad);
            if (*c.event == '\0' || std::string(c.event) == "TS") {
                EXPECT_FALSE(log.contains("event ")) << log.text(); // a time code is not logged
            } else {
                EXPECT_TRUE(log.contains(std::string(", event ") + c.event)) << log.text();
            }
        }
        ASSERT_EQ(rec.clockstats.size(), 1u);
        EXPECT_EQ(rec.clockstats[0].text, c.text);
        (void)dev.written();
    }
}

// The satellite line's longitude names the station; a change of station
// exchanges the two fudge times.
TEST_F(TrueTime, GoesStationAndItsFudgeTimes) {
    struct Case {
        const char* line;
        uint32_t east_before, east_after;
        bool exchanged;
    } const cases[] = {
        {"07000+045-120", 0, 0, false}, {"07000+045-120", 1, 1, false}, // unknown
        {"07001+045-120", 0, 1, true},  {"07001+045-120", 1, 1, false}, // east
        {"09999+045-120", 0, 1, true},  {"10000+045-120", 1, 0, true},  // west
        {"10000+045-120", 0, 0, false}, {"13999+045-120", 1, 0, true},
        {"14000+045-120", 0, 0, false}, {"14000+045-120", 1, 1, false}, // unknown
    };
    begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " from " + (c.east_before ? "east" : "west"));
        up()->clock_kind = K::goes;
        up()->state = S::Auto;
        up()->station_east = c.east_before;
        clk.state.fudgetime1 = 0.25;
        clk.state.fudgetime2 = 0.5;
        line(c.line);
        EXPECT_EQ(up()->station_east, c.east_after);
        EXPECT_EQ(clk.state.fudgetime1, c.exchanged ? 0.5 : 0.25);
        EXPECT_EQ(clk.state.fudgetime2, c.exchanged ? 0.25 : 0.5);
        EXPECT_EQ(dev.written(), "C"); // the Satellite event of a GOES clock
    }
}

TEST_F(TrueTime, DeliversOnlyWhenPolledAndKeepsAPollARejectionLeft) {
    begin();
    up()->clock_kind = K::tm;
    up()->state = S::Auto;
    line(time_code(0));
    EXPECT_TRUE(rec.samples.empty()); // no poll pending
    EXPECT_EQ(rec.clockstats.size(), 1u);
    poll();
    line("200:08:00:01 "); // 185 days off: refclock_process refuses it
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_EQ(rec.clock_events("clk_bad_time"), 1);
    EXPECT_EQ(up()->polled, 1u);
    clock.advance(1.0);
    line(time_code(1));
    ASSERT_EQ(rec.samples.size(), 1u);
    EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-3);
    EXPECT_EQ(up()->polled, 0u);
    EXPECT_EQ(clk.state.status, CEVNT_NOMINAL);
    EXPECT_EQ(clk.state.last_ref, clk.state.last_rec);
    line(time_code(3)); // not polled again
    EXPECT_EQ(rec.samples.size(), 1u);
    // Not synchronized: the leap alarm, nothing handed on.
    poll();
    clock.advance(2.0);
    line(time_code(5, '?'));
    EXPECT_EQ(clk.state.leap, LEAP_ALARM);
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(dev.written(), ""); // a TM clock is not asked at a poll
}

TEST_F(TrueTime, GoesAndUnknownClocksGetThePollEventBeforeASample) {
    for (K kind : {K::goes, K::unknown}) {
        SCOPED_TRACE(true_kind_name(kind));
        delete up();
        clk.state.driver_unit = nullptr;
        begin();
        up()->clock_kind = kind;
        up()->state = S::Auto;
        poll();
        init_log_limits();
        LogCapture log;
        line(time_code(0));
        EXPECT_TRUE(log.contains(std::string("TRUE: clock ") + true_kind_name(kind) +
                                 ", state Auto, event Poll"))
            << log.text();
        EXPECT_EQ(dev.written(), kind == K::goes ? "P" : "");
    }
}

TEST_F(TrueTime, TwoSilentPollsThenEveryPollStartsAgain) {
    begin();
    poll();
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    EXPECT_EQ(dev.written(), "");
    poll(); // Init: InqGOES asks for a TL-3
    EXPECT_EQ(dev.written(), "ST0");
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(clk.state.noreply, 1u);
    tick(2);
    poll();
    EXPECT_EQ(dev.written(), "QVC\r");
    EXPECT_EQ(clk.state.noreply, 2u);
    line("?");                         // a line: two more polls of grace
    EXPECT_EQ(dev.written(), "F18\r"); // the Huh asked the next question
    poll();
    poll();
    EXPECT_EQ(clk.state.noreply, 2u);
    poll();
    EXPECT_EQ(clk.state.noreply, 3u);
}

TEST_F(TrueTime, Flag1WalksTheIdentificationWritingNothing) {
    clk.state.fudge_flags = CLK_FLAG1;
    true_begin(&clk.assoc, 0);
    EXPECT_EQ(up()->state, S::InqGOES);
    const std::vector<S> walk = {S::InqTL3, S::InqOmega, S::InqTM, S::InqTCU, S::Base, S::InqGOES};
    poll();
    poll();
    for (S s : walk) {
        poll();
        tick(2);
        EXPECT_EQ(up()->state, s);
    }
    EXPECT_EQ(dev.written(), "");
    EXPECT_EQ(clk.state.polls, 8u); // the polls alone
}

TEST_F(TrueTime, AFailedWriteIsAFault) {
    begin();
    clk.state.io.fd = -1;
    true_doevent(&clk.assoc, E::Init); // InqGOES: "ST0"
    EXPECT_EQ(rec.clock_events("clk_fault"), 1);
    clk.state.io.fd = line_fd;
}

TEST(TrueTimeNames, BeyondTheTablesIsAQuestionMark) {
    EXPECT_STREQ(true_kind_name(true_kind::tl3), "tl3");
    EXPECT_STREQ(true_kind_name(static_cast<true_kind>(6)), "?");
    EXPECT_STREQ(true_state_name(true_state::Auto), "Auto");
    EXPECT_STREQ(true_state_name(static_cast<true_state>(11)), "?");
    EXPECT_STREQ(true_state_name(static_cast<true_state>(-1)), "?");
    EXPECT_STREQ(true_event_name(true_event::TS), "TS");
    EXPECT_STREQ(true_event_name(static_cast<true_event>(10)), "?");
}

} // namespace
