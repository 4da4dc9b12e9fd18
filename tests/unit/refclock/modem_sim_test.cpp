// The modem fakemodem plays: its Hayes commands and echo, the outcomes of
// the numbers it dials, the codes at each whole second, the hang-up when
// DTR drops, and the direct line's codes on "T".
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modem_sim.h"
#include "ptyplay_fixture.h"

namespace {

// The .3 puts the whole seconds at T0 + 0.7, T0 + 1.7 and so on, which separates codes sent on the
// second from events counted from the dial.
constexpr double T0 = 1800000000.3; // 2027-01-15 08:00:00.3 UTC

// Renders "08:00:02\r\n" and the like, so each code tells which second it was made for. The check
// does not end the function, because a helper that returns a value cannot use ASSERT; a failed
// parse yields an empty template.
rckit::send_template code_template() {
    std::string why;
    const auto t = rckit::parse_template("{hour}:{minute}:{second}\\r\\n", {}, &why);
    EXPECT_TRUE(t.has_value()) << why;
    return t.value_or(rckit::send_template{});
}

// "clock" is the one name of a code here; the others used by the tests are outcomes built into the
// parser.
rckit::modem_outcome outcome(const char* name) {
    rckit::template_table codes{{"clock", code_template()}};
    const auto o = rckit::parse_outcome(name, codes);
    EXPECT_TRUE(o.has_value()) << name;
    return o.value_or(rckit::modem_outcome{});
}

// One number for each kind of outcome; a number not listed is tried by the tests too. After the
// given count of codes the modem ends the call itself.
rckit::modem_sim modem(int codes = 3) {
    rckit::modem_sim::settings s;
    s.numbers.emplace("5551234", outcome("busy"));
    s.numbers.emplace("5550000", outcome("no-carrier"));
    s.numbers.emplace("5557777", outcome("silent"));
    s.numbers.emplace("5559999", outcome("clock"));
    s.codes = codes;
    return rckit::modem_sim(std::move(s));
}

// The times are compared exactly. That works where the octets fall due on whole seconds: doubles
// near 1800000000 are about 2.4e-7 apart, so T0 + 0.7 rounds to the whole second itself.
struct written {
    double at;
    std::string octets;
    bool operator==(const written&) const = default;
};
// Used by gtest when a comparison fails. Times are shown relative to T0, as the tests write them.
std::ostream& operator<<(std::ostream& os, const written& w) {
    return os << w.at - T0 << ": \"" << w.octets << "\"";
}

// Runs the modem from `from` to `to` as fakemodem does, waking every 50 ms
// and when something falls due: what it wrote, when.
std::vector<written> run(rckit::modem_sim& sim, double from, double to) {
    // The modem has no clock of its own; time moves only by the t given to it. After run(t),
    // next_due must lie later than t, or this loop would stand still.
    std::vector<written> out;
    for (double t = from; t <= to; t = std::min(t + 0.05, sim.next_due())) {
        sim.run(t);
        // All that one wake-up produced makes one entry, so the last code and the NO CARRIER after
        // it appear together.
        if (std::string o = sim.take_output(); !o.empty()) out.push_back({t, o});
    }
    return out;
}

std::vector<std::string> notes(rckit::modem_sim& sim) {
    std::vector<std::string> out;
    for (const auto& n : sim.take_notes())
        out.push_back(n.text);
    return out;
}

TEST(ModemSim, CommandsEchoUntilE0AndAnswer) {
    struct Case {
        const char* what;
        // Each case keeps one modem for its whole dialogue, so echo turned off by one line is
        // still off for the next. The line with E0 is itself echoed, its CR included, since the
        // command acts only once the CR has come. That is why CR stands before the CR LF of the
        // answer.
        std::vector<std::pair<const char*, const char*>> dialogue; // read, written back
    } const cases[] = {
        {"the driver's set-up echoed, then no more echo",
         {{"ATB1&C0&D2E0L1M1Q0V1Y1\r", "ATB1&C0&D2E0L1M1Q0V1Y1\r\r\nOK\r\n"},
          {"ATB1&C0&D2E0L1M1Q0V1Y1\r", "\r\nOK\r\n"}}},
        {"the echo as the octets come, the answer at CR",
         {{"AT", "AT"}, {"E0", "E0"}, {"\r", "\r\r\nOK\r\n"}, {"AT\r", "\r\nOK\r\n"}}},
        {"E alone is E0, E1 turns the echo on again",
         {{"ATE\r", "ATE\r\r\nOK\r\n"}, {"ATE1\r", "\r\nOK\r\n"}, {"AT\r", "AT\r\r\nOK\r\n"}}},
        {"&E0 is no echo command", {{"AT&E0\r", "AT&E0\r\r\nOK\r\n"}, {"AT\r", "AT\r\r\nOK\r\n"}}},
        {"lower case and line feeds", {{"ate0\r\n", "ate0\r\r\nOK\r\n"}, {"at\r\n", "\r\nOK\r\n"}}},
        {"an empty line is no command", {{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"\r", ""}, {"  \r", ""}}},
        {"no letter after AT or &",
         {{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"AT!\r", "\r\nERROR\r\n"}, {"AT&\r", "\r\nERROR\r\n"}}},
        {"text that is no command", {{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"hello\r", "\r\nERROR\r\n"}}},
    };
    for (const Case& c : cases) {
        rckit::modem_sim sim = modem();
        for (const auto& [in, back] : c.dialogue) {
            sim.read(in, T0);
            sim.run(T0);
            EXPECT_EQ(sim.take_output(), back) << c.what << ": " << in;
        }
    }
    // A line longer than any command is refused at its CR, and the next
    // is heard; one of the longest is taken.
    const std::string longest = "AT" + std::string(rckit::modem_sim::MAX_COMMAND - 2, 'Z') + "\r";
    rckit::modem_sim sim = modem();
    // The Z makes the line one character longer than MAX_COMMAND, not counting the CR. All four
    // lines come in one read, so the modem must find each CR itself and answer in order: OK,
    // ERROR, OK, OK.
    sim.read("ATE0\rZ" + longest + "AT\r" + longest, T0);
    EXPECT_EQ(sim.take_output(), "ATE0\r\r\nOK\r\n\r\nERROR\r\n\r\nOK\r\n\r\nOK\r\n");
}

// A number may come bare or after ATD, ATDT or ATDP, in either case and with a space. One that is
// not in the table gets NO CARRIER. On a connect at T0 + 1, which is 08:00:01.3, the first code
// waits for the next whole second, T0 + 1.7, and reads 08:00:02. The line is dropped with the
// third code.
TEST(ModemSim, EachNumberGetsItsOutcomeASecondAfterTheDial) {
    struct Case {
        const char* dial;
        std::vector<written> after;
        const char* note;
    } const cases[] = {
        {"5551234\r", {{T0 + 1, "\r\nBUSY\r\n"}}, "dial 5551234: busy"},
        {"ATDT5551234\r", {{T0 + 1, "\r\nBUSY\r\n"}}, "dial 5551234: busy"},
        {"atdp 5551234\r", {{T0 + 1, "\r\nBUSY\r\n"}}, "dial 5551234: busy"},
        {"ATD5550000\r", {{T0 + 1, "\r\nNO CARRIER\r\n"}}, "dial 5550000: no-carrier"},
        {"5553333\r", {{T0 + 1, "\r\nNO CARRIER\r\n"}}, "dial 5553333: no-carrier"},
        {"5557777\r", {}, "dial 5557777: silent"},
        {"5559999\r",
         {{T0 + 1, "\r\nCONNECT 9600\r\n"},
          {T0 + 1.7, "08:00:02\r\n"},
          {T0 + 2.7, "08:00:03\r\n"},
          {T0 + 3.7, "08:00:04\r\n\r\nNO CARRIER\r\n"}},
         "dial 5559999: connect"},
    };
    for (const Case& c : cases) {
        rckit::modem_sim sim = modem();
        sim.read("ATE0\r", T0 - 1);
        // Throws away the echo and the OK of the set-up, so what is checked next comes from the
        // dial alone.
        sim.take_output();
        sim.read(c.dial, T0);
        EXPECT_EQ(sim.take_output(), "") << c.dial;
        const auto got = run(sim, T0, T0 + 100);
        ASSERT_EQ(got.size(), c.after.size()) << c.dial;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The times are sums of doubles, so a microsecond of slack is left for rounding.
            EXPECT_NEAR(got[i].at, c.after[i].at, 1e-6) << c.dial << " " << i;
            EXPECT_EQ(got[i].octets, c.after[i].octets) << c.dial << " " << i;
        }
        const auto n = notes(sim);
        ASSERT_FALSE(n.empty()) << c.dial;
        // Only the first note is compared: on a connect, notes of the codes follow it.
        EXPECT_EQ(n[0], c.note) << c.dial;
        // Back in the command state after the outcome.
        sim.read("AT\r", T0 + 101);
        // The silent call is still waiting after 100 seconds, so its AT gets no answer. After the
        // other outcomes the modem hears commands again and says OK.
        EXPECT_EQ(sim.take_output(), std::string(c.after.empty() ? "" : "\r\nOK\r\n")) << c.dial;
    }
}

TEST(ModemSim, ADropOfDtrHangsUp) {
    struct Case {
        const char* what;
        const char* dial;
        double drop_at; // after the dial
        int codes;      // sent before it
    } const cases[] = {
        {"on line", "5559999\r", 2.75, 2},
        {"while the number rings", "5557777\r", 30, 0},
        {"before the answer", "5559999\r", 0.5, 0},
    };
    for (const Case& c : cases) {
        // With 25 codes the call would last well past the drop, so that only DTR can end it.
        rckit::modem_sim sim = modem(25);
        sim.read("ATE0\r", T0 - 1);
        // DTR has to be up first, since it is the change from 1 to 0 that hangs up.
        sim.dtr(1, T0 - 0.5);
        sim.read(c.dial, T0);
        // The codes fall at T0 + 1.7 and T0 + 2.7, so a drop at 2.75 comes just after the second
        // one. The two other cases drop before any code is sent.
        run(sim, T0, T0 + c.drop_at);
        sim.dtr(0, T0 + c.drop_at);
        // The hang-up is silent: no NO CARRIER is written, and codes still to come are dropped.
        EXPECT_TRUE(run(sim, T0 + c.drop_at, T0 + 60).empty()) << c.what;
        const auto n = notes(sim);
        int codes = 0;
        for (const auto& text : n)
            codes += text.starts_with("code ");
        EXPECT_EQ(codes, c.codes) << c.what;
        ASSERT_GE(n.size(), 2U);
        // The order of the last two notes matters: first the change of the line, then what it
        // caused.
        EXPECT_EQ(n[n.size() - 2], "dtr 0") << c.what;
        EXPECT_EQ(n.back(), "hang up") << c.what;
        sim.take_output();
        // After the hang-up the modem takes commands again, even in the case where the dialled
        // number never answered.
        sim.read("AT\r", T0 + 61);
        EXPECT_EQ(sim.take_output(), "\r\nOK\r\n") << c.what;
    }
    // Without a call DTR changes are only noted.
    rckit::modem_sim sim = modem();
    // The second 1 is no change and leaves no note. The drop finds no call, so no "hang up"
    // follows it.
    sim.dtr(1, T0);
    sim.dtr(1, T0 + 1);
    sim.dtr(0, T0 + 2);
    EXPECT_EQ(notes(sim), (std::vector<std::string>{"dtr 1", "dtr 0"}));
}

TEST(ModemSim, ADirectLineSendsCodesOnT) {
    rckit::modem_sim::settings s;
    // Setting a direct template makes this a plain line: no commands, no echo, no dialling.
    s.direct = code_template();
    s.codes = 2;
    rckit::modem_sim sim(std::move(s));
    sim.read("OK?\r", T0); // no modem: nothing answers
    EXPECT_EQ(sim.take_output(), "");
    // The codes start at the next whole second after the T, not with it.
    sim.read("T", T0);
    // On a dialled call this drop would hang up; here both codes must still come.
    sim.dtr(0, T0 + 0.1); // no modem lines either
    EXPECT_EQ(run(sim, T0, T0 + 10),
              (std::vector<written>{{T0 + 0.7, "08:00:01\r\n"}, {T0 + 1.7, "08:00:02\r\n"}}));
    // Each T starts the codes again, the marks echoed back change nothing.
    sim.read("T", T0 + 20);
    run(sim, T0 + 20, T0 + 21);
    // One of the two codes went out at T0 + 20.7. Had this T not started the count anew, only the
    // one at T0 + 21.7 would follow; the check wants two. The star before it is ignored.
    sim.read("*T", T0 + 21.5);
    EXPECT_EQ(run(sim, T0 + 21.5, T0 + 30),
              (std::vector<written>{{T0 + 21.7, "08:00:22\r\n"}, {T0 + 22.7, "08:00:23\r\n"}}));
}

TEST(ModemSim, OutcomesAreNamed) {
    const rckit::template_table codes{{"nist", code_template()}};
    for (const char* name : {"busy", "no-carrier", "silent", "nist"})
        EXPECT_TRUE(rckit::parse_outcome(name, codes).has_value()) << name;
    // Names are matched exactly: upper case is refused, and so is a code that is not in the table,
    // as "usno" here.
    for (const char* name : {"", "BUSY", "usno", "no carrier"})
        EXPECT_FALSE(rckit::parse_outcome(name, codes).has_value()) << name;
    // The outcome carries the template of its code, ready to render.
    EXPECT_EQ(rckit::parse_outcome("nist", codes)->code.render(1800000000, 0), "08:00:00\r\n");
}

// The codes fakemodem sends from the kit's templates are the lengths the
// driver knows the services by.
TEST(ModemSim, TheKitsServiceCodesHaveTheirLengths) {
    const std::string path = std::string(QUOR_KIT_TEMPLATES) + "/acts.tpl";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    // The path is handed over beside the text, and the reader lets the file include others from
    // the kit's directory.
    const auto t = rckit::parse_templates(text.str(), &why,
                                          rckit::file_include_reader(QUOR_KIT_TEMPLATES), path);
    ASSERT_TRUE(t.has_value()) << why;
    // 1800000000 s are 20833 whole days and 8 hours. The Unix epoch is day 40587 of the Modified
    // Julian count, which gives 61420.
    EXPECT_EQ(t->at("nist").render(1800000000, 0),
              "61420 27-01-15 08:00:00 00 0 -.1 045.0 UTC(NIST) #\r\n");
    // 50 characters of code and the CR LF.
    EXPECT_EQ(t->at("nist").render(1800000000, 0).size(), 50U + 2);
    EXPECT_EQ(t->at("usno_second").render(1800000000, 0), "\r\n61420 015 080000 UTC\r\n*\r\n");
}

} // namespace
