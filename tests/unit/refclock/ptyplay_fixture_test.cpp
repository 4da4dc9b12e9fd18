// The fixtures of the kit's pty player.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "ptyplay_fixture.h"

namespace {

// Decodes good and broken escapes, then encodes the result and decodes it again, so the two
// functions are held to each other as well as to the table.
TEST(PtyplayFixture, EscapesStandForTheirOctets) {
    struct Case {
        const char* text;
        bool ok;
        // A std::string with a length, not a C string, because one case expects a lone NUL, which
        // a char pointer would show as empty text.
        std::string bytes;
    } const cases[] = {
        {"abc", true, "abc"},
        {"12:34\\r\\n", true, "12:34\r\n"},
        {"\\x10\\x03\\xFF\\xa0", true, std::string("\x10\x03\xff\xa0", 4)},
        {"\\x00", true, std::string(1, '\0')},
        {"a\\\\b\\t", true, "a\\b\t"},
        {"\\x1", false, ""},
        {"\\xg0", false, ""},
        {"\\q", false, ""},
        {"end\\", false, ""},
    };
    for (const Case& c : cases) {
        const auto b = rckit::unescape(c.text);
        ASSERT_EQ(b.has_value(), c.ok) << c.text;
        // A refused text leaves the optional empty, so the dereferences below must not be reached.
        if (!c.ok) continue;
        EXPECT_EQ(*b, c.bytes) << c.text;
        // Compares octets, not spelling: \xFF and \xff stand for the same octet, so escape() need
        // not give back the text of the table.
        EXPECT_EQ(rckit::unescape(rckit::escape(*b)), *b) << c.text; // and back
    }
    // Pins the spelling the round trip leaves open: CR and LF get their short names, octet 1 gets
    // two hex digits and the backslash is doubled. The length 5 counts A, CR, LF, 0x01 and the
    // backslash.
    EXPECT_EQ(rckit::escape(std::string("A\r\n\x01\\", 5)), "A\\r\\n\\x01\\\\");
}

// Seven lines give four steps: the comment, the start and the blank line yield none, yet they
// still count when a step records its line.
TEST(PtyplayFixture, StepsFollowTheStart) {
    std::string why;
    const auto f = rckit::parse_fixture("# NMEA at 4800\n"
                                        "start 2027-01-15T08:00:00Z\n"
                                        "at 0.5 send $GPGGA,1\\r\\n\r\n"
                                        "expect PGRM\n"
                                        "\n"
                                        "pps 1\n"
                                        "at 12 end\n",
                                        &why);
    ASSERT_TRUE(f.has_value()) << why;
    // 2027-01-15T08:00:00Z in Unix seconds.
    EXPECT_EQ(f->start, 1800000000);
    ASSERT_EQ(f->steps.size(), 4U);
    EXPECT_EQ(f->steps[0].what, rckit::fixture_step::kind::send);
    // Exact comparison is sound here because 0.5 has an exact binary form, as do the whole seconds
    // below.
    EXPECT_EQ(f->steps[0].at, 0.5);
    // The source line ends in the escapes \r\n and then a real CR LF. Only the escaped pair
    // reaches the reply; the real pair is the line's own ending, so fixtures with CR LF line ends
    // read the same.
    EXPECT_EQ(f->steps[0].reply.render(0, 0), "$GPGGA,1\r\n");
    EXPECT_EQ(f->steps[0].line, 3);
    EXPECT_EQ(f->steps[1].what, rckit::fixture_step::kind::expect);
    // An expect keeps plain octets in bytes, while a send keeps a template in reply that must be
    // rendered for a time.
    EXPECT_EQ(f->steps[1].bytes, "PGRM");
    EXPECT_EQ(f->steps[2].what, rckit::fixture_step::kind::pps);
    EXPECT_EQ(f->steps[2].at, 1.0);
    EXPECT_EQ(f->steps[3].what, rckit::fixture_step::kind::end);
    EXPECT_EQ(f->steps[3].at, 12.0);
}

TEST(PtyplayFixture, FaultsNameTheirLine) {
    struct Case {
        const char* text;
        const char* why;
    } const cases[] = {
        {"at 1 send x\n", "line 1: the fixture must name its start first"},
        {"", "line 0: no start"},
        {"start 2027-01-15 08:00:00\n", "line 1: start wants YYYY-MM-DDTHH:MM:SSZ"},
        {"start 2027-01-15T08:00:00Z\nat -1 send x\n", "line 2: at wants seconds"},
        {"start 2027-01-15T08:00:00Z\nat 1e10 send x\n", "line 2: at wants seconds"},
        {"start 2027-01-15T08:00:00Z\nat nan send x\n", "line 2: at wants seconds"},
        {"start 2027-01-15T08:00:00Z\nat 1 write x\n",
         "line 2: at wants send, end, close, dsr or dcd"},
        {"start 2027-01-15T08:00:00Z\nat 1 send \\x\n", "line 2: broken escape"},
        {"start 2027-01-15T08:00:00Z\nexpect\n", "line 2: expect wants octets"},
        {"start 2027-01-15T08:00:00Z\npps soon\n", "line 2: pps wants seconds"},
        {"start 2027-01-15T08:00:00Z\nwait 3\n", "line 2: unknown step"},
        {"start 2027-01-15T08:00:00Z\nat 1 send {hours}\n", "line 2: unknown field {hours}"},
        {"start 2027-01-15T08:00:00Z\n\nat 1 send {hour\n", "line 3: unclosed brace"},
        {"start 2027-01-15T08:00:00Z\nat 1 send bcd(12\n", "line 2: unclosed bcd("},
        {"start 2027-01-15T08:00:00Z\nat 1 send bcd(1x)\n", "line 2: non-digit in bcd("},
        {"start 2027-01-15T08:00:00Z\nat 1 send *{xor:hex}\n", "line 2: checksum without mark"},
        {"define 1x y\n", "line 1: define wants a name and a template"},
        {"define hour y\n", "line 1: define wants a name and a template"},
        {"define a {b}\n", "line 1: unknown field {b}"},
        {"define a x\ndefine a y\n", "line 2: a defined twice"},
        {"zone 05:00\n", "line 1: zone wants +HH:MM or -HH:MM"},
        {"include x.tpl\n", "line 1: include x.tpl: no files here"},
        {"start 2027-01-15T08:00:00Z\non rts send x\n", "line 2: on rts wants rise or fall"},
        {"start 2027-01-15T08:00:00Z\non \\x0 send x\n", "line 2: on wants octets, rts or dtr"},
        {"start 2027-01-15T08:00:00Z\non POLL answer x\n", "line 2: on wants send"},
        {"start 2027-01-15T08:00:00Z\non POLL send {x}\n", "line 2: unknown field {x}"},
        {"start 2027-01-15T08:00:00Z\nat 1 dsr 2\n", "line 2: dsr wants 0 or 1"},
        {"start 2027-01-15T08:00:00Z\nat 1 close now\n",
         "line 2: at wants send, end, close, dsr or dcd"},
    };
    for (const Case& c : cases) {
        // A new string for each case, so a message left by the case before cannot satisfy the
        // comparison.
        std::string why;
        EXPECT_FALSE(rckit::parse_fixture(c.text, &why).has_value()) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// Lines beginning with "on" become rules and the rest become steps, in two separate lists: after
// the start, nine lines give three rules and six steps, each list in the order of the text.
TEST(PtyplayFixture, RulesAndLineStepsAreRead) {
    std::string why;
    const auto f = rckit::parse_fixture("start 2027-01-15T08:00:00Z\n"
                                        "on \\x05 send {second} after 0.25\n"
                                        "on rts rise send up\n"
                                        "on dtr fall send a after b\n"
                                        "expect rts\n"
                                        "expect line 9600 8N1 raw vmin 1 vtime 0\n"
                                        "expect line 4800 7O2 canonical\n"
                                        "at 1 dsr 1\n"
                                        "at 2 dcd 0\n"
                                        "at 3 close\n",
                                        &why);
    ASSERT_TRUE(f.has_value()) << why;
    using trig = rckit::fixture_rule::trigger;
    ASSERT_EQ(f->rules.size(), 3U);
    EXPECT_EQ(f->rules[0].on, trig::bytes);
    // The escape in the trigger is decoded too: the four characters \x05 become one octet to wait
    // for.
    EXPECT_EQ(f->rules[0].bytes, "\x05");
    EXPECT_EQ(f->rules[0].after, 0.25);
    // The start is 08:00:00, so seven seconds later {second} renders as 07, with its leading zero.
    // Nothing follows it, which shows that "after 0.25" was cut from the template.
    EXPECT_EQ(f->rules[0].reply.render(f->start + 7, 0), "07");
    EXPECT_EQ(f->rules[1].on, trig::rts_rise);
    // A rule without "after" has a delay of zero.
    EXPECT_EQ(f->rules[1].after, 0.0);
    EXPECT_EQ(f->rules[2].on, trig::dtr_fall);
    EXPECT_EQ(f->rules[2].reply.render(0, 0), "a after b"); // not seconds: part of the reply
    using kind = rckit::fixture_step::kind;
    ASSERT_EQ(f->steps.size(), 6U);
    EXPECT_EQ(f->steps[0].what, kind::expect_rts);
    EXPECT_EQ(f->steps[1].what, kind::expect_line);
    const rckit::line_settings& l = f->steps[1].line_wanted;
    EXPECT_EQ(l.speed, 9600);
    EXPECT_EQ(l.stop_bits, 1);
    EXPECT_TRUE(l.raw);
    EXPECT_EQ(l.vmin, 1);
    EXPECT_EQ(l.vtime, 0);
    const rckit::line_settings& c = f->steps[2].line_wanted;
    EXPECT_EQ(c.speed, 4800);
    EXPECT_EQ(c.data_bits, 7);
    EXPECT_EQ(c.parity, 'O');
    EXPECT_EQ(c.stop_bits, 2);
    EXPECT_FALSE(c.raw);
    // -1 marks a vmin the line did not name; 0 could not serve, being a value that termios itself
    // allows.
    EXPECT_EQ(c.vmin, -1);
    EXPECT_EQ(f->steps[3].what, kind::modem_input);
    EXPECT_EQ(f->steps[3].level, 1);
    EXPECT_EQ(f->steps[4].level, 0);
    // dsr and dcd share one kind of step, so the modem bit is the only thing that tells the player
    // which line to move.
    EXPECT_NE(f->steps[3].modem_bit, f->steps[4].modem_bit);
    EXPECT_EQ(f->steps[5].what, kind::close);
    EXPECT_EQ(f->steps[5].at, 3.0);
    // Each text breaks one part of the form: no mode, nine data bits, parity X, three stop bits, a
    // speed in letters, an unknown mode, vmin without a number, vmin beyond one octet, vmin twice,
    // and an unknown setting. All of them get the same message.
    for (const char* bad :
         {"9600 8N1", "9600 9N1 raw", "9600 8X1 raw", "9600 8N3 raw", "fast 8N1 raw",
          "9600 8N1 cooked", "9600 8N1 raw vmin", "9600 8N1 raw vmin 256",
          "9600 8N1 raw vmin 1 vmin 2", "9600 8N1 raw speed 3"}) {
        const std::string text =
            std::string("start 2027-01-15T08:00:00Z\nexpect line ") + bad + "\n";
        EXPECT_FALSE(rckit::parse_fixture(text, &why).has_value()) << bad;
        EXPECT_EQ(why, "line 2: expect line wants SPEED 8N1 raw|canonical [vmin N] [vtime N]")
            << bad;
    }
}

// Included files as a reader that knows only these.
rckit::include_reader files(std::map<std::string, std::string> texts) {
    // Captures the map by value, because the reader is called after this function's parameter is
    // gone. Names are looked up just as written, whichever file includes them.
    return
        [texts](const std::string& name, const std::string&, std::string* path, std::string* text) {
            const auto it = texts.find(name);
            // On failure the text carries the reason, which the parser puts after the name, as in
            // "include a.tpl: no such file". On success the path gains "tpl/", so a test can tell
            // the path in a message from the name in the include line.
            if (it == texts.end()) {
                *text = "no such file";
                return false;
            }
            *path = "tpl/" + name;
            *text = it->second;
            return true;
        };
}

// The inner file uses {hms}, which its includer defined one line earlier, and the fixture then
// uses names from both files: a define is visible to whatever is read after it, across includes.
TEST(PtyplayFixture, DefinesIncludesAndZonesShapeTheSends) {
    const auto reader = files({
        {"nmea.tpl", "# an NMEA clock\n"
                     "define hms {hour}{minute}{second}\n"
                     "include inner.tpl\n"},
        {"inner.tpl", "define rmc ${mark}GPRMC,{hms}{stop}*{xor:hex}\\r\\n\n"},
    });
    std::string why;
    const auto f = rckit::parse_fixture("include nmea.tpl\n"
                                        "start 2027-01-15T08:00:00Z\n"
                                        "at 1 send {rmc}\n"
                                        "zone -05:00\n"
                                        "at 2 send {hms}\n"
                                        "zone +00:00\n"
                                        "at 3 send {hms}\n",
                                        &why, reader);
    ASSERT_TRUE(f.has_value()) << why;
    ASSERT_EQ(f->steps.size(), 3U);
    const int64_t at = f->start + 3600 * 2 + 60 * 3 + 4; // 10:03:04Z
    // The checksum covers GPRMC,100304, from {mark} up to {stop}, without the dollar sign or the
    // star. The letters and comma XOR to 67 hex, the digits to 06, which gives 61.
    EXPECT_EQ(f->steps[0].reply.render(at, 0), "$GPRMC,100304*61\r\n");
    // hms was defined before any zone line, yet it shifts from 10 to 05 hours: the zone in force
    // on the line that uses it decides. The first send, above the zone line, stays in UTC.
    EXPECT_EQ(f->steps[1].reply.render(at, 0), "050304");
    EXPECT_EQ(f->steps[2].reply.render(at, 0), "100304");
}

TEST(PtyplayFixture, FaultsInIncludedFilesNameTheFileAndLine) {
    struct Case {
        std::map<std::string, std::string> texts;
        const char* why;
    } const cases[] = {
        {{{"a.tpl", "# fine\ndefine x {minutes}\n"}}, "tpl/a.tpl line 2: unknown field {minutes}"},
        {{{"a.tpl", "start 2027-01-15T08:00:00Z\n"}},
         "tpl/a.tpl line 1: an included file holds defines, includes and zones"},
        {{{"a.tpl", "include b.tpl\n"}}, "tpl/a.tpl line 1: include b.tpl: no such file"},
        {{{"a.tpl", "include a.tpl\n"}}, "tpl/a.tpl line 1: includes nested deeper than 8"},
        {{}, "line 2: include a.tpl: no such file"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(rckit::parse_fixture("start 2027-01-15T08:00:00Z\ninclude a.tpl\n", &why,
                                          files(c.texts))
                         .has_value())
            << c.why;
        EXPECT_EQ(why, c.why);
    }
}

// A hostile fixture stays small: includes and the templates in all are
// bounded, whatever the files repeat.
TEST(PtyplayFixture, IncludesAndTemplatesAreBoundedInAll) {
    // One include more than the 64 allowed. The included file is empty, so it is the number of
    // includes that counts, not what they bring in.
    std::string many;
    for (int i = 0; i < 65; ++i)
        many += "include empty.tpl\n";
    std::string why;
    EXPECT_FALSE(rckit::parse_fixture(many, &why, files({{"empty.tpl", ""}})).has_value());
    EXPECT_EQ(why, "line 65: more than 64 includes");
    // Each file including itself twice would be 2^8 parses without the bound.
    EXPECT_FALSE(rckit::parse_fixture("include a.tpl\n", &why,
                                      files({{"a.tpl", "include a.tpl\ninclude a.tpl\n"}}))
                     .has_value());
    std::string copies = "define t0 " + std::string(rckit::MAX_RENDERED, 'x') + "\n";
    for (int i = 1; i < 1100; ++i)
        copies += "define t" + std::to_string(i) + " {t0}\n";
    EXPECT_FALSE(rckit::parse_fixture(copies, &why).has_value());
    EXPECT_EQ(why, "line 1025: the templates render longer than 4194304 octets in all");
}

// Templates can be read without any fixture or start line. The result holds the defines of
// included files too, here hms, and the name passed last heads the messages as it stands, without
// the "tpl/" of the reader.
TEST(PtyplayFixture, ATemplateFileAloneGivesItsDefines) {
    std::string why;
    const auto t = rckit::parse_templates(
        "# codes\n"
        "include inner.tpl\n"
        "define utc {hms}\\r\\n\n"
        "zone +01:00\n"
        "define local {hms}\n",
        &why, files({{"inner.tpl", "define hms {hour}{minute}{second}\n"}}), "codes.tpl");
    ASSERT_TRUE(t.has_value()) << why;
    const int64_t at = 1800000000 + 3 * 60 + 4; // 08:03:04Z
    EXPECT_EQ(t->at("hms").render(at, 0), "080304");
    EXPECT_EQ(t->at("utc").render(at, 0), "080304\r\n");
    EXPECT_EQ(t->at("local").render(at, 0), "090304"); // the zone where it is defined
    struct Case {
        const char* text;
        const char* why;
    } const cases[] = {
        {"define x {minutes}\n", "codes.tpl line 1: unknown field {minutes}"},
        {"start 2027-01-15T08:00:00Z\n",
         "codes.tpl line 1: an included file holds defines, includes and zones"},
        {"# fine\nat 1 send x\n",
         "codes.tpl line 2: an included file holds defines, includes and zones"},
        {"include none.tpl\n", "codes.tpl line 1: include none.tpl: no such file"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(rckit::parse_templates(c.text, &why, files({}), "codes.tpl").has_value())
            << c.text;
        EXPECT_EQ(why, c.why);
    }
}

TEST(PtyplayFixture, TheKitsExampleTemplatesLoadFromTheirFolder) {
    std::string why;
    // The fixture's own path lies in a folder that should not exist, so example.tpl has to come
    // from the reader's folder. The last second of a leap year makes a slip in the time, the date
    // or the day of the year visible.
    const auto f = rckit::parse_fixture(
        "include example.tpl\nstart 2024-12-31T23:59:59Z\nat 0 send {rmc}\nat 0 send {bcdtime}\n",
        &why, rckit::file_include_reader(QUOR_KIT_TEMPLATES), "/nowhere/fixture");
    ASSERT_TRUE(f.has_value()) << why;
    const std::string rmc = f->steps[0].reply.render(f->start, 0);
    EXPECT_EQ(rmc.substr(0, 17), "$GPRMC,235959.00,");
    // Date as day, month, year. It is an ASSERT because the checks below cut the sentence at the
    // star and need one to be there.
    ASSERT_NE(rmc.find(",311224,,*"), std::string::npos) << rmc;
    unsigned x = 0;
    // Works out the checksum afresh from the characters between the dollar sign and the star. The
    // cast keeps a negative char from setting bits above the low eight, so the result fits the two
    // digits of hex.
    for (const char c : rmc.substr(1, rmc.find('*') - 1))
        x ^= static_cast<unsigned char>(c);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", x);
    EXPECT_EQ(rmc.substr(rmc.find('*') + 1), std::string(hex) + "\r\n");
    // Between the framing octets 02 and 03 come day 366 and 23:59:59 in BCD. Their sum,
    // 03+66+23+59+59, is 13E hex, of which the low octet 3E is sent.
    EXPECT_EQ(f->steps[1].reply.render(f->start, 0),
              std::string("\x02\x03\x66\x23\x59\x59\x3e\x03", 8)); // the sum of the BCD octets
}

} // namespace
