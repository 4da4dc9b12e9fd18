// The hopf serial driver on a bare clock: the time line's fields and
// ranges, the years, the synchronization status with and without flag1,
// and only the first line after a poll.
#include <gtest/gtest.h>

#include <string>

#include "bare_serial_clock.h"
#include "ntp_peer.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_hopfser.h"

namespace {

using hopf = bare_serial_clock<hopfser_unit>;

TEST(HopfSerial, TimeLines) {
    struct Case {
        const char* line;
        uint8_t flags;
        int year, day; // 0: not decoded
        uint8_t leap;
        const char* event; // "" none
    } const cases[] = {
        {"84123000010524", 0, 2024, 122, LEAP_NONE, "clk_bad_time"}, // 1 May 2024: far off
        {"C4123000010524", 0, 2024, 122, LEAP_NONE, "clk_bad_time"},
        {"44123000010524", 0, 2024, 122, LEAP_ALARM, "clk_bad_time"}, // quartz only
        {"44123000010524", CLK_FLAG1, 2024, 122, LEAP_NONE, "clk_bad_time"},
        {"04123000010524", CLK_FLAG1, 2024, 122, LEAP_ALARM, "clk_bad_time"}, // not set
        {"84123000010597", 0, 2097, 121, LEAP_NONE, "clk_bad_time"},
        {"84123000010598", 0, 1998, 121, LEAP_NONE, "clk_bad_time"},
        {"84123000010599", 0, 1999, 121, LEAP_NONE, "clk_bad_time"},
        {"84080001150127", 0, 2027, 15, LEAP_NONE, ""},             // 08:00:01 on 15 January 2027
        {"84240000010524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // hour 24
        {"84126000010524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // minute 60
        {"84123061010524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // second 61
        {"84123000000524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // day 0
        {"84123000321324", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // day 32, month 13
        {"8412300001052", 0, 2002, 121, LEAP_NONE, "clk_bad_time"}, // a year of one digit
        {"8412 000010524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // a blank
        {"84+23000010524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // a sign
        {"G4123000010524", 0, 0, 0, LEAP_NONE, "clk_bad_format"},   // no hex digit
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        hopf h{38, hopfserial_receive, LINE_CLK};
        h.pp.fudge_flags = k.flags;
        refclock_hopfser.poll(0, h.p);
        h.feed(k.line, 1.0);
        if (k.year != 0) {
            EXPECT_EQ(h.pp.year, k.year);
            EXPECT_EQ(h.pp.day, k.day);
            EXPECT_EQ(h.pp.leap, k.leap);
        }
        if (*k.event) {
            EXPECT_EQ(h.rec.clock_events(k.event), 1);
        }
        const bool sample = !*k.event;
        EXPECT_EQ(h.rec.samples.size(), sample ? 1u : 0u);
        EXPECT_EQ(h.rec.clockstats.size(), sample ? 1u : 0u);
        if (sample) {
            EXPECT_EQ(h.rec.clockstats[0].text, k.line);
            EXPECT_NEAR(h.rec.samples[0].offset, 0.0, 1e-6);
        }
    }
}

TEST(HopfSerial, OnlyTheFirstLineAfterAPoll) {
    hopf h{38, hopfserial_receive, LINE_CLK};
    h.feed("84080001150127", 1.0); // no poll before it
    EXPECT_TRUE(h.rec.samples.empty());
    EXPECT_EQ(h.pp.lencode, 0);
    refclock_hopfser.poll(0, h.p);
    h.feed("", 1.5); // a line end alone does not use the poll up
    h.feed("84080002150127", 2.0);
    h.feed("84080003150127", 3.0);
    ASSERT_EQ(h.rec.samples.size(), 1u);
    EXPECT_STREQ(h.pp.a_lastcode, "84080002150127");
    EXPECT_EQ(h.pp.polls, 1u);
    EXPECT_EQ(h.rec.clock_events("clk_no_reply"), 0); // this driver reports none
}

} // namespace
