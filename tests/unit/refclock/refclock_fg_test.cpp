// The Forum Graphic driver on a bare clock: the first answer skipped, the
// packed-decimal answer from its first DLE, the years, the receiver just
// powered up, the shifted layout after eleven decodes of 10:10, and answers
// too short for the layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bare_serial_clock.h"
#include "ntp_peer.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_fg.h"
#include "refclock/refclock_filter.h"

namespace {

using forum = bare_serial_clock<fg_unit>;
using bytes = std::vector<uint8_t>;

// Packs two decimal digits into one octet, tens in the high half: 27 gives 0x27. The value has to
// stay within 0 to 99, since 100 would give 0xA0, whose high half is no digit. That is why the day
// of the year is split into hundreds and a remainder.
uint8_t bcd(int v) {
    return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}

// The defaults stand for 2027, day 15, 08:00:01 plus 25 ms and 7 us. Fed with the stamp 1.0 they
// give the offset 0.025007 checked further down.
struct fg_time {
    int yy = 27, day = 15, hour = 8, minute = 0, second = 1, a = 25, b = 7;
};

// An answer of 24 octets in the normal (or shifted) layout, after lead.
bytes answer(const fg_time& t, bool shifted = false, bytes lead = {}) {
    bytes d = lead;
    d.insert(d.end(),
             {FG_DLE, 0x44, bcd(t.yy), static_cast<uint8_t>(t.day / 100), bcd(t.day % 100)});
    if (!shifted) d.push_back(bcd(t.hour));
    d.insert(d.end(), {bcd(t.minute), bcd(t.second), bcd(t.a), static_cast<uint8_t>(t.b << 4)});
    if (shifted) d.insert(d.begin() + static_cast<long>(lead.size()) + 5, bcd(t.hour));
    // Ten octets of answer, or thirteen with a lead of three, both grow to 23 here, so the
    // carriage return makes 24 in either case.
    d.resize(std::max<std::size_t>(d.size(), 23), 0);
    d.push_back('\r');
    return d;
}

std::string text(const bytes& b) {
    // Built from a range because an answer holds zero octets, such as the hundreds of day 15; a C
    // string would end at the first one.
    return std::string(b.begin(), b.end());
}

TEST(ForumGraphic, Answers) {
    struct Case {
        const char* name;
        bytes data;
        const char* lastcode; // "" none decoded
        const char* event;
        bool reinit;
    } const cases[] = {
        {"2027", answer({}), "2027 15 8 0 1", "", false},
        {"year 00", answer({.yy = 0}), "2000 15 8 0 1", "", false},
        {"year 99", answer({.yy = 99}), "1999 15 8 0 1", "", false},
        {"year 94: powered up", answer({.yy = 94}), "", "clk_bad_format", true},
        {"octets before the DLE", answer({}, false, {0x41, 0x00, 0x0F}), "2027 15 8 0 1", "",
         false},
        {"day 365", answer({.yy = 26, .day = 365}), "2026 365 8 0 1", "clk_bad_time", false},
        {"23 octets",
         [] {
             bytes d = answer({});
             // Cuts off just the carriage return: the time octets are intact and the length alone
             // brings the refusal.
             d.resize(23);
             return d;
         }(),
         "", "clk_bad_format", false},
        {"no DLE", bytes(24, 0x20), "", "clk_bad_format", false},
        {"DLE 10 octets before the end",
         [] {
             // 14 fillers and 10 octets make 24, as long as a good answer. What is short is the
             // stretch from the DLE on.
             bytes d(14, 0x20);
             d.insert(d.end(), {FG_DLE, 0x44, 0x27, 0x00, 0x15, 0x08, 0x00, 0x01, 0x25, 0x70});
             return d;
         }(),
         "", "clk_bad_format", false},
        {"a half that is no digit", answer({.minute = 0}, false) /* patched below */, "",
         "clk_bad_format", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        forum f{37, fg_receive, LINE_CLK};
        // Spends the skipped first answer, so that the case's data is the first to be decoded.
        f.feed("init answer", 0.5);
        EXPECT_TRUE(f.written().empty());
        bytes data = k.data;
        // With no lead, octet 6 is the minute, and the low half of 0x0A is ten. The patch hangs on
        // the case's name, so a rename has to be made in both places.
        if (std::string_view(k.name) == "a half that is no digit") data[6] = 0x0A;
        f.feed(text(data), 1.0);
        EXPECT_EQ(std::string(f.pp.a_lastcode), k.lastcode);
        if (*k.event) {
            EXPECT_EQ(f.rec.clock_events(k.event), 1);
        }
        const std::string sent = f.written();
        EXPECT_EQ(sent.size(), k.reinit ? FG_REQUEST : 0u);
        if (k.reinit) {
            EXPECT_EQ(sent.substr(0, 4), std::string("\x10\x48\x10\x0D"));
        }
        // Handed on at once, even when the sample was refused.
        EXPECT_EQ(f.rec.samples.size(), *k.lastcode && std::string_view(k.event).empty() ? 1u : 0u);
        // Day 365 counts here too: it was decoded and then refused as too far off, with the
        // reference time set all the same.
        if (*k.lastcode) {
            EXPECT_EQ(f.pp.last_ref.seconds, f.pp.last_rec.seconds);
        }
    }
}

TEST(ForumGraphic, ARefusedSampleStillHandsOnTheWaitingOnes) {
    forum f{37, fg_receive, LINE_CLK};
    f.feed("init answer", 0.5);
    // Put straight into the ring, as if left by an earlier answer. It comes out unchanged, so the
    // refused answer added nothing to the mean.
    refclock_store(&f.pp, 0.001);
    f.feed(text(answer({.hour = 20})), 1.0); // 12 hours off: refused
    EXPECT_EQ(f.rec.clock_events("clk_bad_time"), 1);
    ASSERT_EQ(f.rec.samples.size(), 1u);
    EXPECT_NEAR(f.rec.samples[0].offset, 0.001, 1e-9);
}

TEST(ForumGraphic, TheFirstAnswerIsSkipped) {
    forum f{37, fg_receive, LINE_CLK};
    // A well-formed answer: its place, not its content, gets it skipped.
    f.feed(text(answer({})), 0.5);
    EXPECT_EQ(f.pp.lencode, 0);
    EXPECT_EQ(f.up.answers, 1);
    f.feed(text(answer({})), 1.0);
    EXPECT_EQ(f.pp.nsec, 25 * 1000000 + 7 * 1000);
    ASSERT_EQ(f.rec.samples.size(), 1u);
    EXPECT_NEAR(f.rec.samples[0].offset, 0.025007, 1e-6);
}

TEST(ForumGraphic, ShiftedLayoutAfterElevenDecodesOf1010) {
    forum f{37, fg_receive, LINE_CLK};
    f.feed("init answer", 0.5);
    const fg_time ten{.hour = 10, .minute = 10, .second = 5};
    for (int i = 0; i < 11; ++i)
        f.feed(text(answer(ten)), 1.0);
    EXPECT_EQ(f.up.odd_hour_count, 11);
    // The hour moves to octet p+6 and the rest after it.
    f.feed(text(answer({.hour = 10, .minute = 20, .second = 30, .a = 40, .b = 5}, true)), 1.0);
    EXPECT_STREQ(f.pp.a_lastcode, "2027 15 10 20 30");
    EXPECT_EQ(f.pp.nsec, 40 * 1000000 + 5 * 1000);
    // An answer whose p+6 is not 10 keeps the normal layout.
    f.feed(text(answer({.hour = 8, .minute = 7, .second = 6})), 1.0);
    EXPECT_STREQ(f.pp.a_lastcode, "2027 15 8 7 6");
}

TEST(ForumGraphic, PollAsksForTheDate) {
    forum f{37, fg_receive, LINE_CLK};
    refclock_fg.poll(0, f.p);
    const std::string sent = f.written();
    ASSERT_EQ(sent.size(), FG_REQUEST);
    // Four octets of command and 22 zeros make 26, the value FG_REQUEST has to have.
    EXPECT_EQ(sent, std::string("\x10\x44\x10\x0D", 4) + std::string(22, '\0'));
    EXPECT_EQ(f.pp.polls, 1u);
    EXPECT_TRUE(f.rec.clockstats.empty()); // nothing decoded yet
}

} // namespace
