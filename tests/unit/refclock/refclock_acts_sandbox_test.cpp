// The telephone time service driver's calls on /dev/acts0 of a private
// /dev, with a private /var/spool/lock: each time-out, the redial to the
// next number, the direct line, the delivery at the end of a call, the
// modes, the modem set-up string and the lock file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "control_server.h"
#include "devns.h"
#include "harness.h"
#include "modem_double.h"
#include "ntp_config.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/control_message.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock.h"
#include "refclock/refclock_acts.h"
#include "refclock/refclock_drivers.h"
#include "sim_clock.h"

namespace {

constexpr const char LINK[] = "/dev/acts0";
constexpr const char LOCK[] = "/var/spool/lock/LCK..cua0";
// The default set-up string as the driver writes it to the line, ended by a carriage return.
const std::string SETUP_LINE = std::string(def_modem_setup) + "\r";

// Gives each test a pty behind /dev/acts0 and a simulated clock. A test moves time with seconds(),
// polls with refclock_transmit() and plays the modem with say(); it then looks at what the driver
// wrote, the events it reported and the DTR changes.
class ActsCall : public ::testing::Test {
  protected:
    // 1.8e9 is 2027-01-15 08:00:00 UTC, the date and hour that the timecodes below carry.
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::pty_device dev;
    peer* p = nullptr;

    // Runs once for the suite, before any test makes the device link or a lock file, so that both
    // land in the private directories.
    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(rckit::enter_devns({.spool_lock = true}, &why)) << why;
    }
    // The table tests call this again for each case, on top of the call made by gtest, so it has
    // to stand being repeated.
    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        // A link left behind would make symlink() fail, since it does not replace an existing
        // name.
        unlink(LINK);
        ASSERT_EQ(symlink(dev.slave_path(), LINK), 0);
    }
    void TearDown() override {
        rckit::reset_daemon();
        // May still point at a test's local peer or at the clock just removed.
        sys_peer = nullptr;
        phones({});
        free_varlist(ext_sys_var);
        ext_sys_var = nullptr;
        unlink(LINK);
        unlink(LOCK);
        // The clock is a member and goes away with the fixture, so the global pointer to it must
        // not remain.
        set_clock_iface(nullptr);
    }
    // Replaces the whole list of numbers: the old strings are freed and the unused entries stay
    // null. The new ones are heap copies, which the next call can free in turn.
    static void phones(std::initializer_list<const char*> list) {
        for (char*& s : sys_phone) {
            std::free(s);
            s = nullptr;
        }
        int i = 0;
        for (const char* n : list)
            sys_phone[i++] = strdup(n);
    }
    // A clock of the mode with the numbers; its first poll not yet made.
    void start(uint32_t mode, std::initializer_list<const char*> list) {
        phones(list);
        p = rckit::add_clock(18, 0, {.minpoll = 10, .mode = mode});
        ASSERT_NE(p, nullptr);
        p->nextdate = current_time + 100000; // polls only when a test makes them
    }
    // Valid only after start() has made the clock.
    acts_unit& unit() const { return *static_cast<acts_unit*>(p->procptr->driver_unit); }
    // Hands the text to the driver as input received at the present simulated time, without
    // passing it through the pty.
    void say(const std::string& text) {
        lfp now{};
        get_systime(&now);
        rckit::inject(p, text, now);
    }
    // Goes one second at a time, so the daemon's timer runs at each second and a time-out shows up
    // in the second it falls due.
    void seconds(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(1.0);
            rckit::run_seconds(1);
        }
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : rec.events)
            if (e.code == PEVNT_CLOCK) out.push_back(e.text);
        return out;
    }
    // Counts the recorded modem changes that left DTR in the wanted state.
    int dtr_changes(bool up) const {
        int n = 0;
        for (const auto& c : modem.changes)
            if (((c.bits & MODEM_DTR) != 0) == up) ++n;
        return n;
    }
};

// Gives an empty string for a missing file as well as for an empty one.
std::string file_text(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each case is a script of one poll and its calls. A time-out is pinned from both sides: with no
// modem, two seconds after the poll there is still one event, and the third second adds "no modem"
// and "close". The redial after BUSY is silent for 29 seconds; the 30th brings the set-up, and the
// OK in that same step the dialling, so the count goes from 4 to 6.
TEST_F(ActsCall, TimeOutsAndRedials) {
    struct Step {
        int run;         // seconds first
        const char* say; // then this from the modem; null nothing
        bool poll;
        std::size_t events; // clock events so far: each time-out neither early nor late
    };
    struct Case {
        const char* what;
        std::initializer_list<const char*> numbers;
        std::vector<Step> steps;
        std::vector<std::string> events;
        std::string written;
        int timer; // after the last step
    } const cases[] = {
        {"no modem",
         {"5551234"},
         {{0, nullptr, true, 1}, {2, nullptr, false, 1}, {1, nullptr, false, 3}},
         {"SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "no modem", "close"},
         SETUP_LINE,
         0},
        {"no answer, and no redial after the last number",
         {"5551234"},
         {{0, nullptr, true, 1},
          {0, "ATB1&C0&D2E0L1M1Q0V1Y1\r\r\nOK\r\n", false, 2},
          {59, nullptr, false, 2},
          {1, nullptr, false, 4},
          {60, nullptr, false, 4}},
         {"SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "DIAL #0 5551234", "no answer", "close"},
         SETUP_LINE + "5551234\r",
         0},
        {"no timecodes",
         {"5551234"},
         {{0, nullptr, true, 1},
          {0, "\r\nOK\r\n", false, 2},
          {1, "\r\nCONNECT 9600\r\n", false, 3},
          {59, nullptr, false, 3},
          {1, nullptr, false, 5}},
         {"SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "DIAL #0 5551234", "CONNECT 9600", "no timecodes",
          "close"},
         SETUP_LINE + "5551234\r",
         0},
        {"busy, then the next number 30 s later",
         {"5551234", "5559999"},
         {{0, nullptr, true, 1},
          {0, "\r\nOK\r\n", false, 2},
          {1, "\r\nBUSY\r\n", false, 4},
          {29, nullptr, false, 4},
          {1, "\r\nOK\r\n", false, 6}},
         {"SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "DIAL #0 5551234", "BUSY", "close",
          "SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "DIAL #1 5559999"},
         SETUP_LINE + "5551234\r" + SETUP_LINE + "5559999\r",
         ANSWER},
        {"the last number busy too: no redial after it",
         {"5551234", "5559999"},
         {{0, nullptr, true, 1},
          {0, "\r\nOK\r\n", false, 2},
          {1, "\r\nBUSY\r\n", false, 4},
          {30, "\r\nOK\r\n", false, 6},
          {1, "\r\nBUSY\r\n", false, 8},
          {60, nullptr, false, 8}},
         {"SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "DIAL #0 5551234", "BUSY", "close",
          "SETUP ATB1&C0&D2E0L1M1Q0V1Y1", "DIAL #1 5559999", "BUSY", "close"},
         SETUP_LINE + "5551234\r" + SETUP_LINE + "5559999\r",
         0},
        {"the direct line asks with T and waits 60 s",
         {},
         {{0, nullptr, true, 0}, {59, nullptr, false, 0}, {1, nullptr, false, 2}},
         {"no timecodes", "close"},
         "T",
         0},
    };
    for (const Case& c : cases) {
        SetUp();
        rec.clear();
        modem.changes.clear();
        start(1, c.numbers);
        std::string written; // read at each step: opening the line flushes it
        for (const Step& s : c.steps) {
            seconds(s.run);
            written += dev.written();
            if (s.poll) refclock_transmit(p);
            if (s.say != nullptr) say(s.say);
            written += dev.written();
            EXPECT_EQ(events().size(), s.events) << c.what << ", after " << s.run << " s";
        }
        EXPECT_EQ(events(), c.events) << c.what;
        EXPECT_EQ(written, c.written) << c.what;
        // Zero means nothing is pending, so no redial will follow. Where the second number has
        // just been dialled, the wait for an answer is still running.
        EXPECT_EQ(unit().timer, c.timer) << c.what;
        // DTR up at each OK, down at each close of a dialled call.
        int oks = 0, closes = 0;
        // Derives the DTR changes from the expected events. A close counts only when a dialled
        // call is still open, so the close after "no modem" adds nothing: DTR was never raised
        // there.
        for (const auto& e : c.events) {
            oks += e.rfind("DIAL", 0) == 0;
            closes += e == "close" && oks > closes;
        }
        EXPECT_EQ(dtr_changes(true), oks) << c.what;
        EXPECT_EQ(dtr_changes(false), closes) << c.what;
        TearDown();
    }
}

TEST_F(ActsCall, ACallDeliversOnceWithTheServicesIdentifier) {
    start(1, {"5551234"});
    EXPECT_EQ(p->sstclktype, CTL_SST_TS_TELEPHONE);
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(p->refid, refclock_refid("NONE"));
    refclock_transmit(p);
    say("ATB1&C0&D2E0L1M1Q0V1Y1\r\r\nOK\r\n");
    say("\r\nCONNECT 9600\r\n");
    // One code a second, MAXCODE + 1 in all, which is what the driver takes in one call: after the
    // loop it is idle, and the '#' count below is the same.
    for (int i = 0; i <= MAXCODE; ++i) {
        // Time moves before the code is sent, so the code for 08:00:00 arrives at 08:00:01, and so
        // on, which gives the offset of -1 checked below.
        seconds(1);
        say("61420 27-01-15 08:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60) +
            " 00 0 -.1 045.0 UTC(NIST) #\r\n");
    }
    EXPECT_EQ(unit().state, S_IDLE);
    // The poll's empty sample (no reply yet), then the call's one delivery.
    ASSERT_EQ(rec.samples.size(), 2U);
    EXPECT_EQ(rec.samples[0].disp, 16.0);
    EXPECT_NEAR(rec.samples[1].offset, -1.0, 1e-3); // each code named the second before
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, "61420 27-01-15 08:00:19 00 0 -.1 045.0 UTC(NIST) #");
    // Taken from the UTC(NIST) in the code; until a code came it was NONE.
    EXPECT_EQ(p->refid, refclock_refid("NIST"));
    // One '#' echoed per code taken.
    const std::string w = dev.written();
    EXPECT_EQ(w, SETUP_LINE + "5551234\r" + std::string(MAXCODE + 1, '#'));
    EXPECT_EQ(dtr_changes(false), 1);
    EXPECT_EQ(events().back(), "close");
    EXPECT_EQ(unit().timer, 0); // codes came: no redial
}

TEST_F(ActsCall, ModesDecideWhichPollCalls) {
    // Serves only as an address that differs from this clock's.
    peer other{};
    struct Case {
        const char* what;
        uint32_t mode;
        int system_peer; // 0 none, 1 another, 2 this clock
        bool calls;
    } const cases[] = {
        {"backup, no system peer", 0, 0, true},
        {"backup, another system peer", 0, 1, false},
        {"backup, this clock the system peer", 0, 2, true},
        {"automatic, another system peer", 1, 1, true},
        {"manual", 2, 0, false},
        {"another mode as automatic", 7, 1, true},
    };
    for (const Case& c : cases) {
        SetUp();
        // With no numbers the driver uses the direct line, so a call shows at once as a single T.
        start(c.mode, {});
        // Has to follow start(), which sets p. Backup mode calls when there is no system peer or
        // when this clock is the system peer, and stays quiet for another.
        sys_peer = c.system_peer == 0 ? nullptr : c.system_peer == 1 ? &other : p;
        refclock_transmit(p);
        EXPECT_EQ(dev.written(), c.calls ? "T" : "") << c.what;
        // A poll that makes no call is not counted.
        EXPECT_EQ(p->procptr->polls, c.calls ? 1U : 0U) << c.what;
        TearDown();
    }
}

TEST_F(ActsCall, ManualModeCallsOnFlag1Only) {
    start(2, {});
    seconds(60);
    EXPECT_EQ(dev.written(), "");
    clock_stat in{};
    in.have_flags = HAVE_FLAG1;
    in.flags = CLK_FLAG1;
    rckit::fudge(p, in);
    seconds(1);
    EXPECT_EQ(dev.written(), "T");
    clock_stat out{};
    // With no input this only reads the settings back. Flag 1 is clear again, so one setting of it
    // asks for one call.
    refclock_control(&p->srcadr, nullptr, &out);
    EXPECT_EQ(out.flags & CLK_FLAG1, 0);
}

TEST_F(ActsCall, ModemSetupReplacesTheDefaultOnce) {
    // Set before the poll, which is when the string is sent. sizeof counts the ending NUL as well.
    set_sys_var("modemsetup=ATZ", sizeof "modemsetup=ATZ", 0);
    start(1, {"5551234"});
    refclock_transmit(p);
    EXPECT_EQ(dev.written(), "ATZ\r");
    say("ATZ\r\r\nOK\r\n"); // the echo is no reply
    // The number goes out only after the OK, not after the echo of the command.
    EXPECT_EQ(dev.written(), "5551234\r");
    EXPECT_EQ(events().front(), "SETUP ATZ");
}

TEST_F(ActsCall, TheLockFile) {
    // Makes a process number that is known to have ended, for the stale lock. The child must be
    // waited for, since a zombie still answers as a live process.
    const pid_t gone = fork();
    // _exit() skips the exit handlers and stdio buffers that the child shares in copy with the
    // test program.
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char* what;
        std::string before; // lock file text; "" none; "->" a symlink
        bool calls;
        std::string during;
    } const cases[] = {
        {"no lock", "", true, std::to_string(getpid()) + "\n"},
        {"a live foreign lock", std::to_string(getppid()) + "\n", false,
         std::to_string(getppid()) + "\n"},
        {"a stale lock", std::to_string(gone) + "\n", true, std::to_string(getpid()) + "\n"},
        {"a lock of no pid", "garbage\n", false, "garbage\n"},
        {"a symlink", "->", false, ""},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.before == "->") {
            ASSERT_EQ(symlink("/tmp/elsewhere", LOCK), 0);
        } else if (!c.before.empty()) {
            // The temporary stream closes at the end of the statement, so the text is in the file
            // before the driver looks.
            std::ofstream(LOCK) << c.before;
        }
        start(1, {});
        clock_stat in{};
        // Flag 2 turns on the use of the lock file.
        in.have_flags = HAVE_FLAG2;
        in.flags = CLK_FLAG2;
        rckit::fudge(p, in);
        refclock_transmit(p);
        EXPECT_EQ(dev.written(), c.calls ? "T" : "") << c.what;
        const std::vector<std::string> ev = events();
        // A refused lock must be the first event of the case, and a call that goes ahead must not
        // report it.
        EXPECT_EQ(!ev.empty() && ev[0] == "acts: port busy", !c.calls) << c.what;
        if (c.before != "->") {
            EXPECT_EQ(file_text(LOCK), c.during) << c.what;
            struct stat st {};
            if (c.calls && stat(LOCK, &st) == 0) {
                EXPECT_EQ(st.st_mode & 0777, 0644U) << c.what;
            }
        }
        // Lets the direct call reach its time-out and close, which is when the driver gives up its
        // lock.
        seconds(TIMECODE);
        struct stat st {};
        // lstat() sees the symlink itself; stat() would follow it to a target that need not exist
        // and take the link for gone. Locks that were not the driver's must still be there.
        EXPECT_EQ(lstat(LOCK, &st) == 0, !c.calls) << c.what << ": a call removes its own lock";
        // SetUp() does not empty the recorder, and the next case looks at the first event.
        rec.clear();
        TearDown();
    }
}

} // namespace
