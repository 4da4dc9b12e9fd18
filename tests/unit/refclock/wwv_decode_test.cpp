// The WWV/WWVH driver's second processing and time-code decoding on a bare
// clock: data bits of the subcarrier straight into the per-second step and
// the second-of-minute program (digits, carries, rollovers, the leap
// minute, the time-outs and the texts), the per-sample latches, the gain
// step and the tuning frames of a radio on a pty.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audiogen_wwv_code.h"
#include "bare_wwv_clock.h"
#include "harness.h"
#include "icom_radio.h"
#include "ntp_peer.h"
#include "refclock/audio.h"
#include "refclock/icom.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_wwv.h"

namespace {

// Amplitudes fed as data_i. A pulse at 5000 clears the amplitude floor of 1000 that the
// weak-second cases show, and 5000 over 500 is 20 dB, well above their 10 dB limit, so seconds
// built from these two levels count as good data.
constexpr double HIGH = 5000; // the subcarrier's filter during a pulse
constexpr double LOW = 500;   // and 20 dB below it
// The datum a good second gives: +4500 for a one and -4500 for a zero, the values
// PerSampleLatchesAndTheDataBit expects from the same two levels. Tests that call wwv_rsec
// directly pass it in place of running the per-sample step.
constexpr double BIT = HIGH - LOW;
// Comes to 5.16 ms. The fixture stamps the last sample exactly on the second, so this fudge is the
// whole offset a delivered sample should show, and the tests can demand it to within a
// microsecond.
constexpr double DELAY = (0.91 + 4.7 - 0.45) / 1000; // the sample's fudge without a station delay

constexpr int64_t JAN15 = 1800000000;       // 2027-01-15 08:00 UTC, day 15
// Start of 23:59 as Unix time, which has no number for the leap second itself: midnight is this
// value plus 60, although the minute lasts 61 seconds.
constexpr int64_t LEAP_2016 = 1483228740;   // 2016-12-31 23:59, a 61-second minute
constexpr int64_t JUNE30_2015 = 1435708740; // 2015-06-30 23:59, a 61-second minute
constexpr int64_t DEC31_2024 = 1735689540;  // 2024-12-31 23:59, day 366
constexpr int64_t DEC31_2023 = 1704067140;  // 2023-12-31 23:59, day 365
// CleanCodeSynchronizesThenDeliversEachMinute requires synchronization by its sixteenth minute at
// the latest, so 20 leaves a margin for the tests that need a synchronized clock as their starting
// point.
constexpr int SETTLE = 20;                  // minutes of clean code that synchronize the clock

// Fixture with two ways in: second(), minute() and minutes() go through wwv_epoch, which ends a
// second by running the program, while rsec_at() enters wwv_rsec directly with a ready-made datum.
// Table tests call SetUp() again for a row that must not inherit digits, likelihoods or status
// from the row before.
class WwvDecode : public bare_wwv_test {
  protected:
    // The new game puts the decoder in its starting state, and the recorder is cleared after it so
    // that the tests count just the events, samples and lines they cause themselves.
    void SetUp() override {
        bare_wwv_test::SetUp();
        wwv_newgame(p);
        rec.clear();
    }

    // Looks up the active channel at the time of the call, so a reference kept from it still
    // points at the old channel after a retune.
    sync_channel& wwv_record() { return up->channels[up->active_channel].wwv; }

    // Minute and second synchronized on a WWV station the channel search
    // picks at the next second 1.
    void locked() {
        // count and reach have to agree: 0x3F is six accepted minutes in a row, hence count 6. The
        // metric is computed from them here so that the channel search at second 1 has a station
        // to choose. Without that the time-outs and the delivery would run on an unlocked clock.
        up->status |= WWV_MINUTE_SYNC | WWV_SECOND_SYNC;
        sync_channel& s = wwv_record();
        s.count = 6;
        s.reach = 0x3F;
        s.metric = wwv_metric(&s);
        s.sync_max = 6000;
    }

    // One second through the per-sample step: the subcarrier's filter as it
    // reads at 15, 200 and 500 ms and at the end of the second, which falls
    // at `end`.
    void second(double v15, double v200, double v500, double vend, lfp end) {
        // With both epochs at 0 the phases below are plain sample counts from the start of the
        // second: at 8000 samples a second, 120 is 15 ms, 1600 is 200 ms and 4000 is 500 ms.
        up->second_epoch = up->data_epoch = 0;
        up->data_q = 0;
        // Any nonzero minute phase will do here; it keeps wwv_epoch from taking one of the three
        // latch samples for the end of the second.
        up->minute_phase = 1;
        const auto at = [&](int phase, double value) {
            up->second_phase = phase;
            up->data_i = value;
            wwv_epoch(p);
        };
        at(120, v15);
        at(1600, v200);
        at(4000, v500);
        // Minute phase 0 makes the next call the end of the second, where the latched values
        // become a data bit and wwv_rsec runs. The stamp must be in place before that call, as a
        // sample delivered at the end of the minute is timed by it.
        up->minute_phase = 0;
        up->sample_stamp = end;
        at(7999, vend);
    }

    // The minute's code through the per-sample step; a 61-second minute
    // repeats its last stamp (the local clock's leap second).
    void minute(int64_t unix_minute, const rckit::wwv_code_flags& flags = {}, bool leap = false) {
        // One entry per second, 60 in a normal minute and 61 when leap is set, so the loop's
        // length is what stretches the leap minute.
        const std::vector<int> code = rckit::wwv_code_minute(unix_minute, flags, leap);
        for (std::size_t s = 0; s < code.size(); ++s) {
            if (s == 0) { // the station's minute pulse
                // The step at the end of second 0 keeps this peak as sync_max, and the amplitude
                // of 50 is then still there at second 1, where it is read as noise. 6000 over 50
                // is about 42 dB, so the minute is accepted, and 50 is too small to raise the
                // peak.
                wwv_record().peak_energy = 6000;
                wwv_record().amplitude = 50;
            }
            // A marker is fed like a one, high at 500 ms; a zero has already dropped by then. Both
            // are high at 200 ms.
            const bool one = code[s] == rckit::WWV_CODE_ONE || code[s] == rckit::WWV_CODE_MARKER;
            // In a leap minute seconds 59 and 60 both end at unix_minute + 60, since the plain sum
            // for second 60 would give 61 and put the sample a second past midnight.
            const int64_t end =
                std::min<int64_t>(unix_minute + static_cast<int64_t>(s) + 1, unix_minute + 60);
            second(LOW, HIGH, one ? HIGH : LOW, LOW, rckit::ntp_stamp(end));
        }
    }
    void minutes(int64_t from, int n, const rckit::wwv_code_flags& flags = {},
                 int64_t leap_minute = -1) {
        for (int m = 0; m < n; ++m) {
            const int64_t at = from + 60 * m + (leap_minute >= 0 && from + 60 * m > leap_minute);
            minute(at - (at % 60), flags, at - (at % 60) == leap_minute);
        }
    }

    // Digits set as if believed: HH:MM, day, year of the century.
    void set_time(int hour, int minute_of_hour, int day, int year) {
        // Units come before tens, in the order of up->digits: 12:34 on day 100 of 27 is stored as
        // 4, 3, 2, 1, 0, 0, 1, 7, 2. Nothing is range-checked, which is what lets
        // BadTimesAreReported set hour 25 or day 399.
        const int values[WWV_DIGITS] = {
            minute_of_hour % 10, minute_of_hour / 10, hour % 10, hour / 10, day % 10,
            day / 10 % 10,       day / 100,           year % 10, year / 10};
        for (int i = 0; i < WWV_DIGITS; ++i) {
            up->digits[i].digit = values[i];
            // 3 is the highest agreement count a digit reaches, so these digits stand as fully
            // believed.
            up->digits[i].count = 3;
        }
    }
    std::string time_text() const {
        const digit_state* d = up->digits;
        char text[64];
        // Reads the digits from high index to low within each field, undoing the units-first
        // order, and prints the day before the year.
        std::snprintf(text, sizeof text, "%d%d:%d%d %d%d%d %d%d", d[3].digit, d[2].digit,
                      d[1].digit, d[0].digit, d[6].digit, d[5].digit, d[4].digit, d[8].digit,
                      d[7].digit);
        return text;
    }
    std::vector<std::string> lines_starting(const char* prefix) const {
        std::vector<std::string> out;
        // Searching backwards from position 0 matches at the start of the line or not at all. A
        // prefix such as "wwv5 " ends in a blank to select one kind of line, while a bare "wwv"
        // takes in the whole family.
        for (const auto& r : rec.clockstats)
            if (r.text.rfind(prefix, 0) == 0) out.push_back(r.text);
        return out;
    }
    // Straight into the program at second n.
    void rsec_at(int n, double bit) {
        // The weak and ambiguous flags describe a single second, so those left by an earlier call
        // are dropped to keep them from affecting this one or the test's checks. WWV_DIGIT_AGREED
        // is left alone because it has to last through a minute; tests set or clear it themselves.
        up->second = n;
        up->status &= ~(WWV_DATA_WEAK | WWV_DATA_AMBIGUOUS);
        wwv_rsec(p, bit);
    }
};

// ---- digits ----

TEST_F(WwvDecode, DigitDecisions) {
    // Minute units alone (its bits are always stored), decided at second 14
    // minute after minute without the minute's carry: a value is taken at
    // the first confident decision and believed after three agreeing ones;
    // a new value must first wear the old agreement down to 0, and while
    // the two likelihoods stand within 3 dB nothing is decided.
    struct Step {
        int value;  // the bits sent, -1: weak seconds (bit 0)
        int repeat; // decisions, each leaving what follows
        int digit;
        int count;
        bool agreed;    // status 0x0004
        bool changed;   // alarm 0x1
        bool ambiguous; // status 0x0040
    } const steps[] = {
        {7, 3, 0, 0, false, false, true}, // likelihoods still below 1000
        {7, 1, 7, 0, false, true, false},
        {7, 1, 7, 1, false, false, false},
        {7, 1, 7, 2, false, false, false},
        {7, 2, 7, 3, true, false, false},
        {4, 2, 7, 3, true, false, false}, // 7 still leads
        {4, 8, 7, 3, false, false, true}, // within 3 dB of each other
        {4, 1, 7, 2, false, true, false}, // 4 leads: the count runs down
        {4, 1, 7, 1, false, true, false},
        {4, 1, 4, 0, false, true, false}, // at 0 the new value is taken
        {4, 1, 4, 1, false, false, false},
        {-1, 1, 4, 2, false, false, false}, // bit 0 decays both alike
    };
    // The rows are one continuous history on the same clock, without a SetUp() between them, so
    // their order matters: the eight decisions for 7 build the lead that the 4 must then overcome.
    int n = 0;
    for (const Step& s : steps) {
        for (int r = 0; r < s.repeat; ++r) {
            SCOPED_TRACE(testing::Message() << "decision " << n++);
            // Both are cleared before each decision so that the checks see what this decision did,
            // not a flag left from the previous one.
            up->alarm = 0;
            up->status &= ~WWV_DIGIT_AGREED;
            // The code sends the least significant bit first: 7 goes out in seconds 10 to 13 as +,
            // +, +, - and 4 as -, -, +, -.
            for (int j = 0; j < 4; ++j)
                rsec_at(10 + j, s.value < 0 ? 0 : ((s.value >> j) & 1 ? BIT : -BIT));
            rsec_at(14, 0);
            const digit_state& d = up->digits[WWV_MINUTE_UNITS];
            EXPECT_EQ(d.digit, s.digit);
            EXPECT_EQ(d.count, s.count);
            EXPECT_EQ((up->status & WWV_DIGIT_AGREED) != 0, s.agreed);
            EXPECT_EQ((up->alarm & WWV_ALARM_CHANGED) != 0, s.changed);
            EXPECT_EQ((up->status & WWV_DATA_AMBIGUOUS) != 0, s.ambiguous)
                << d.prob << " " << d.snr;
        }
    }
}

// Seconds 20 to 23 carry the 5 as +, -, +, -. Eight minutes without the agreement flag must leave
// no evidence behind, and the same eight minutes with it must decide the digit.
TEST_F(WwvDecode, GatedBitsWaitForAgreement) {
    // Hour units: bits 20-23 are stored only with 0x0004, else 0.
    for (int m = 0; m < 8; ++m) {
        for (int j = 0; j < 4; ++j)
            rsec_at(20 + j, (5 >> j) & 1 ? BIT : -BIT);
        rsec_at(24, 0);
    }
    EXPECT_EQ(up->digits[WWV_HOUR_UNITS].count, 0);
    // A likelihood still near 0 shows that the bits themselves were withheld, not merely that the
    // decision was held back.
    EXPECT_LT(up->digits[WWV_HOUR_UNITS].prob, 1);
    // Needed before the bits of the first minute, as the flag is looked at when a bit is stored.
    // The loop sets it again before each decision, which also leaves it set for the next minute's
    // bits.
    up->status |= WWV_DIGIT_AGREED;
    for (int m = 0; m < 8; ++m) {
        for (int j = 0; j < 4; ++j)
            rsec_at(20 + j, (5 >> j) & 1 ? BIT : -BIT);
        up->status |= WWV_DIGIT_AGREED;
        rsec_at(24, 0);
    }
    EXPECT_EQ(up->digits[WWV_HOUR_UNITS].digit, 5);
    // In DigitDecisions a fresh digit is taken at the fourth decision and reaches count 3 at the
    // seventh, so eight minutes leave one to spare.
    EXPECT_EQ(up->digits[WWV_HOUR_UNITS].count, 3);
}

// The end of second 59 steps the clock from its digits alone: the units go up, and a digit that
// wraps carries into the next. From 12:39 the 9 becomes 0 and the 3 becomes 4, but without
// agreement the carry is dropped and the result is 12:30.
TEST_F(WwvDecode, MinuteAdvance) {
    struct Case {
        const char* what;
        int hour, minute, day, year;
        int status;  // besides 0x0004, which carries
        bool agreed; // 0x0004 set
        int misc;
        std::string want; // HH:MM DDD YY
        // The flag is raised a minute ahead, on entering 23:59, because the program has to know
        // before second 59 that a second 60 follows. It takes the warning bit, a synchronized
        // clock and the last day of June or December, which is day 181 or 182 and day 365 in these
        // rows.
        bool leap_minute; // 0x1000 after
    } const cases[] = {
        {"units", 12, 34, 100, 27, 0, true, 0, "12:35 100 27", false},
        {"minute tens", 12, 39, 100, 27, 0, true, 0, "12:40 100 27", false},
        {"hour", 12, 59, 100, 27, 0, true, 0, "13:00 100 27", false},
        {"hour tens", 19, 59, 100, 27, 0, true, 0, "20:00 100 27", false},
        {"no carries before agreement", 12, 39, 100, 27, 0, false, 0, "12:30 100 27", false},
        {"next day", 23, 59, 100, 27, 0, true, 0, "00:00 101 27", false},
        {"day tens", 23, 59, 109, 27, 0, true, 0, "00:00 110 27", false},
        {"day hundreds", 23, 59, 199, 27, 0, true, 0, "00:00 200 27", false},
        {"day 366 of 2024", 23, 59, 365, 24, 0, true, 0, "00:00 366 24", false},
        {"2024 ends after day 366", 23, 59, 366, 24, 0, true, 0, "00:00 001 25", false},
        {"2023 ends after day 365", 23, 59, 365, 23, 0, true, 0, "00:00 001 24", false},
        {"year tens", 23, 59, 365, 29, 0, true, 0, "00:00 001 30", false},
        {"leap second at the end of June", 23, 58, 181, 27, WWV_CLOCK_SYNC, true,
         WWV_MISC_LEAP_WARNING, "23:59 181 27", true},
        {"June 30 of a leap year", 23, 58, 182, 24, WWV_CLOCK_SYNC, true, WWV_MISC_LEAP_WARNING,
         "23:59 182 24", true},
        {"day 181 of a leap year is June 29", 23, 58, 181, 24, WWV_CLOCK_SYNC, true,
         WWV_MISC_LEAP_WARNING, "23:59 181 24", false},
        {"leap second at the end of December", 23, 58, 365, 27, WWV_CLOCK_SYNC, true,
         WWV_MISC_LEAP_WARNING, "23:59 365 27", true},
        {"no warning", 23, 58, 365, 27, WWV_CLOCK_SYNC, true, 0, "23:59 365 27", false},
        {"clock not synchronized", 23, 58, 365, 27, 0, true, WWV_MISC_LEAP_WARNING, "23:59 365 27",
         false},
        {"not the last minute", 23, 57, 365, 27, WWV_CLOCK_SYNC, true, WWV_MISC_LEAP_WARNING,
         "23:58 365 27", false},
    };
    for (const Case& c : cases) {
        SetUp();
        set_time(c.hour, c.minute, c.day, c.year);
        // A plain assignment, so that just the flags of the row are present and no other status
        // bit can explain the result.
        up->status = c.status | (c.agreed ? WWV_DIGIT_AGREED : 0);
        up->misc_bits = c.misc;
        rsec_at(59, 0);
        EXPECT_EQ(time_text(), c.want) << c.what;
        EXPECT_EQ((up->status & WWV_LEAP_MINUTE) != 0, c.leap_minute) << c.what;
        // Even when the leap flag has just been raised, the minute that ends here has 60 seconds;
        // the longer one is still to come.
        EXPECT_EQ(up->second, 0) << c.what;
    }
}

TEST_F(WwvDecode, CarriesStayWithinTheirRadix) {
    // Seven patterns decide the minute tens: a 6 read there is no minute,
    // but its carry still wraps, and every "until" loop ends.
    struct Case {
        int digit_index;
        int value;
    } const cases[] = {
        {WWV_MINUTE_TENS, 6}, // what seven patterns may decide
        {WWV_MINUTE_TENS, 9}, // what no decision gives
        {WWV_MINUTE_UNITS, 9},
    };
    for (const Case& c : cases) {
        SetUp();
        // The last minute of the year makes the carry run through all nine digits, the longest
        // path, with the bad value placed in its way.
        set_time(23, 59, 365, 27);
        up->status = WWV_DIGIT_AGREED;
        up->digits[c.digit_index].digit = c.value;
        if (c.digit_index != WWV_MINUTE_UNITS) up->digits[WWV_MINUTE_UNITS].digit = 9;
        rsec_at(59, 0);
        for (int i = 0; i < WWV_DIGITS; ++i) {
            EXPECT_GE(up->digits[i].digit, 0) << c.digit_index;
            // A tens digit of 6 or 9 must come back into range rather than step on to 7 or 10,
            // since the digit also serves as a position among the likelihoods.
            EXPECT_LT(up->digits[i].digit, wwv_radix[i]) << c.digit_index << " digit " << i;
        }
    }
    // The likelihoods turn with the digit: the value they favour follows it.
    SetUp();
    up->status = WWV_DIGIT_AGREED;
    up->digits[WWV_MINUTE_UNITS].digit = 9;
    digit_state& d = up->digits[WWV_MINUTE_TENS];
    d.digit = 5;
    // Each likelihood gets its own index as its value, so the result shows where every entry went.
    for (int k = 0; k < 10; ++k)
        d.likelihood[k] = k;
    rsec_at(59, 0);
    EXPECT_EQ(d.digit, 0);
    // The first six entries move up one place and entry 5 goes round to 0, while 6 to 9 lie
    // outside the cycle of the minute tens and stay put. Without this turn the evidence gathered
    // for 5 would speak against the new digit 0.
    const double want[] = {5, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(d.likelihood[k], want[k]) << k;
}

// ---- miscellaneous bits ----

TEST_F(WwvDecode, MiscellaneousBits) {
    struct Case {
        int second;
        int bit;
        // Set equal to the bit sent, so averaging the bit in leaves it where it is and the row
        // tests the decision at exactly that value: 1100 either way decides, while 900 leaves the
        // stored bit alone and marks the second ambiguous.
        double likelihood; // of that second before the bit
        double b;
        int misc_before;
        int misc_after;
        bool changed;
        bool ambiguous;
    } const cases[] = {
        {3, WWV_MISC_LEAP_WARNING, 1100, 1100, 0, WWV_MISC_LEAP_WARNING, true, false},
        {3, WWV_MISC_LEAP_WARNING, 1100, 1100, WWV_MISC_LEAP_WARNING, WWV_MISC_LEAP_WARNING, false,
         false},
        {2, WWV_MISC_DST2, -1100, -1100, WWV_MISC_DST2, 0, true, false},
        {2, WWV_MISC_DST2, -1100, -1100, 0, 0, false, false},
        {50, WWV_MISC_DUT_PLUS, 900, 900, WWV_MISC_DUT_PLUS, WWV_MISC_DUT_PLUS, false, true},
        {56, WWV_MISC_DUT1, -900, -900, 0, 0, false, true},
        {57, WWV_MISC_DUT2, 1100, 1100, 0, WWV_MISC_DUT2, true, false},
        {58, WWV_MISC_DUT4, 1100, 1100, 0, WWV_MISC_DUT4, true, false},
        // The year tens are decided first, here on no evidence.
        {55, WWV_MISC_DST1, 1100, 1100, 0, WWV_MISC_DST1, true, true},
    };
    for (const Case& c : cases) {
        SetUp();
        up->decode.sec_likelihood[c.second] = c.likelihood;
        up->misc_bits = c.misc_before;
        up->alarm = 0;
        rsec_at(c.second, c.b);
        EXPECT_EQ(up->misc_bits, c.misc_after) << c.second;
        // The alarm reports a flip of the stored bit, not a decision as such: a one decided where
        // a one was already stored leaves it clear.
        EXPECT_EQ((up->alarm & WWV_ALARM_CHANGED) != 0, c.changed) << c.second;
        EXPECT_EQ((up->status & WWV_DATA_AMBIGUOUS) != 0, c.ambiguous) << c.second;
    }
}

// ---- whole minutes ----

TEST_F(WwvDecode, CleanCodeSynchronizesThenDeliversEachMinute) {
    locked();
    int synced_at = -1;
    for (int m = 0; m < 20; ++m) {
        const std::size_t before = rec.samples.size();
        minute(JAN15 + 60 * m);
        // Noted after the whole minute has run, since the minute that synchronizes the clock must
        // already deliver its own sample.
        if (synced_at < 0 && (up->status & WWV_CLOCK_SYNC)) synced_at = m;
        if (synced_at >= 0) {
            ASSERT_EQ(rec.samples.size(), before + 1) << "minute " << m;
            EXPECT_NEAR(rec.samples.back().offset, DELAY, 1e-6);
            // A sample names the minute that begins as it is taken: the code of 08:00, m = 0, ends
            // at 08:01.
            EXPECT_EQ(clk.state.minute, m + 1);
            EXPECT_EQ(clk.state.hour, 8);
            EXPECT_EQ(clk.state.day, 15);
            EXPECT_EQ(clk.state.year, 2027);
            EXPECT_EQ(clk.state.leap, LEAP_NONE);
        } else {
            EXPECT_EQ(rec.samples.size(), before) << "minute " << m;
        }
    }
    ASSERT_GE(synced_at, 0);
    EXPECT_LE(synced_at, 15);
    EXPECT_STREQ(clk.state.a_lastcode, " 0 2027 015 08:20:00  S +0 0 255 WV2 100 0 0.0 8");
    EXPECT_EQ(clk.state.lencode, static_cast<int>(std::strlen(clk.state.a_lastcode)));
    EXPECT_EQ(up->station, &up->channels[0].wwv);
    EXPECT_EQ(up->watch, 0);
    // Without flag4 only the time-code line goes to clockstats, once a minute.
    EXPECT_EQ(rec.clockstats.size(), 20U);
    EXPECT_TRUE(lines_starting("wwv").empty());
}

TEST_F(WwvDecode, DeliveryNeedsSecondSync) {
    locked();
    minutes(JAN15, SETTLE);
    ASSERT_TRUE(up->status & WWV_CLOCK_SYNC);
    // Takes away second synchronization alone, so the clock stays synchronized and the missing
    // sample can have no other cause.
    up->status &= ~WWV_SECOND_SYNC;
    const std::size_t before = rec.samples.size();
    minute(JAN15 + SETTLE * 60);
    EXPECT_EQ(rec.samples.size(), before);
    EXPECT_TRUE(up->alarm & WWV_ALARM_SECOND);
    EXPECT_EQ(clk.state.a_lastcode[0], ' ') << "still synchronized, the alarm shown";
    // The second character is the alarm as one hexadecimal digit, and 8 is the bit for lost second
    // synchronization.
    EXPECT_EQ(clk.state.a_lastcode[1], '8');
}

TEST_F(WwvDecode, RolloversThroughTheCode) {
    struct Case {
        int64_t midnight;
        const char* want; // the text's date and time then
    } const cases[] = {
        {DEC31_2024 + 60, " 2025 001 00:00:00"},
        {DEC31_2023 + 60, " 2024 001 00:00:00"},
        {JAN15 + 16 * 3600, " 2027 016 00:00:00"},
    };
    for (const Case& c : cases) {
        SetUp();
        locked();
        // Starts at 23:40, so the digits are decided under the old date and the new one has to
        // come from the carries at the end of the twentieth minute.
        minutes(c.midnight - SETTLE * 60, SETTLE);
        ASSERT_TRUE(up->status & WWV_CLOCK_SYNC) << c.want;
        // Skips the synchronization character and the alarm digit; the 18 characters after them
        // are the year, day and time with their leading blank.
        EXPECT_EQ(std::string(clk.state.a_lastcode).substr(2, 18), c.want);
        EXPECT_NEAR(rec.samples.back().offset, DELAY, 1e-6) << c.want;
    }
}

TEST_F(WwvDecode, LeapMinuteEndsAfterSecondSixty) {
    for (const int64_t leap : {LEAP_2016, JUNE30_2015}) {
        SetUp();
        locked();
        rckit::wwv_code_flags flags;
        flags.leap_warning = true;
        // Runs from 23:39 through 23:58 and stops right where the leap flag is raised, before the
        // long minute has started.
        minutes(leap - SETTLE * 60, SETTLE, flags);
        ASSERT_TRUE(up->status & WWV_CLOCK_SYNC);
        ASSERT_TRUE(up->status & WWV_LEAP_MINUTE) << "set at the end of 23:58";
        EXPECT_EQ(clk.state.leap, LEAP_ADD_SEC);
        const std::size_t before = rec.samples.size();
        minute(leap, flags, true);
        EXPECT_EQ(rec.samples.size(), before + 1) << "one sample for the 61 seconds";
        EXPECT_FALSE(up->status & WWV_LEAP_MINUTE);
        EXPECT_EQ(clk.state.hour, 0);
        EXPECT_EQ(clk.state.minute, 0);
        EXPECT_NEAR(rec.samples.back().offset, DELAY, 1e-6);
        // The next minute is 60 seconds again and still aligned.
        minute(leap + 60, flags);
        EXPECT_EQ(rec.samples.size(), before + 2);
        // Had the program ended the long minute at second 59, second 60 would have been taken for
        // second 0 and this minute would be read one second out of step.
        EXPECT_EQ(clk.state.minute, 1);
    }
}

TEST_F(WwvDecode, FlagsInTheText) {
    struct Case {
        rckit::wwv_code_flags flags;
        const char* want; // from the leap letter to DUT1
    } const cases[] = {
        {{0, 0, false}, "  S +0 "}, {{3, 1, false}, "  I +3 "}, {{-5, 2, false}, "  O -5 "},
        {{7, 3, true}, " LD +7 "},  {{-1, 0, true}, " LS -1 "},
    };
    for (const Case& c : cases) {
        SetUp();
        locked();
        minutes(JAN15, SETTLE, c.flags);
        ASSERT_TRUE(up->status & WWV_CLOCK_SYNC) << c.want;
        // The first 20 characters are the status, date and time. The next seven hold a blank, L or
        // blank for the leap warning, the letter S, I, O or D for daylight time codes 0 to 3, and
        // the signed DUT1 in tenths of a second.
        EXPECT_EQ(std::string(clk.state.a_lastcode).substr(20, 7), c.want) << clk.state.a_lastcode;
    }
}

TEST_F(WwvDecode, BadTimesAreReported) {
    // The digits are stepped before the time is converted, so minute 68 is set to have 12:69
    // rejected, and hour 25 is tried as 25:10.
    struct Case {
        const char* what;
        int hour, minute, day, year;
    } const cases[] = {
        {"hour 25", 25, 9, 100, 27},         {"minute 69", 12, 68, 100, 27},
        {"day 366 of 2027", 12, 9, 366, 27}, {"day 0", 12, 9, 0, 27},
        {"day 399", 12, 9, 399, 27},
    };
    for (const Case& c : cases) {
        SetUp();
        set_time(c.hour, c.minute, c.day, c.year);
        // Together with the full digit count below, this meets the other conditions for a
        // delivery, leaving the impossible time as the one reason for no sample.
        up->status = WWV_DIGIT_AGREED | WWV_SECOND_SYNC | WWV_MINUTE_SYNC;
        up->digit_count = WWV_DIGITS;
        up->sample_stamp = rckit::ntp_stamp(JAN15);
        rsec_at(59, 0);
        EXPECT_EQ(up->pending_event, CEVNT_BADTIME) << c.what;
        EXPECT_TRUE(rec.samples.empty()) << c.what;
        // The decoder just leaves the event pending; the poll is what reports it.
        clk.state.driver->poll(0, p);
        EXPECT_EQ(rec.clock_events("clk_bad_time"), 1) << c.what;
    }
}

TEST_F(WwvDecode, TextWithoutAStation) {
    set_time(12, 34, 100, 27);
    ASSERT_EQ(up->station, nullptr);
    rsec_at(59, 0);
    // The advance turns 12:34 into 12:35 before the text is made. The leading ? says the clock is
    // not synchronized, C is the second-synchronization alarm 8 plus 4, and the later ? stands
    // where the station's name would be.
    EXPECT_STREQ(clk.state.a_lastcode, "?C 2027 100 12:35:00  S +0 0 127 ? 0 0 0.0 8");
}

TEST_F(WwvDecode, TimeoutsStartANewGame) {
    struct Case {
        // How far the clock has come selects the limit: 2880 once synchronized, 40 with digits
        // agreed, 15 with minute synchronization alone. The limit itself is still allowed and one
        // more starts the new game.
        int status;
        int watch;
        bool new_game;
    } const cases[] = {
        {WWV_CLOCK_SYNC | WWV_DIGIT_AGREED, 2881, true},
        {WWV_CLOCK_SYNC | WWV_DIGIT_AGREED, 2880, false},
        {WWV_DIGIT_AGREED, 41, true},
        {WWV_DIGIT_AGREED, 40, false},
        {WWV_MINUTE_SYNC, 16, true},
        {WWV_MINUTE_SYNC, 15, false},
    };
    for (const Case& c : cases) {
        SetUp();
        locked();
        // Set to a value the new game must change, as is the averaging interval of 64 below;
        // otherwise the checks for LEAP_ALARM and 8 could pass without a reset.
        p->leap = LEAP_NONE;
        up->status |= c.status;
        up->watch = c.watch;
        up->avg_interval = 64;
        rsec_at(1, 0);
        SCOPED_TRACE(c.watch);
        if (c.new_game) {
            EXPECT_EQ(up->status, 0);
            EXPECT_EQ(up->pending_event, CEVNT_TIMEOUT);
            EXPECT_EQ(p->leap, LEAP_ALARM);
            EXPECT_EQ(up->watch, 0);
            EXPECT_EQ(up->avg_interval, 8);
            clk.state.driver->poll(0, p);
            // A time-out shows up in the record as no reply, and not until the poll.
            EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
        } else {
            EXPECT_TRUE(up->status & WWV_SEL_WWV) << "the channel search ran";
            EXPECT_EQ(up->pending_event, 0);
            EXPECT_EQ(up->avg_interval, 64);
        }
    }
}

TEST_F(WwvDecode, StatisticsAtSecondOne) {
    struct Case {
        double sync_max;
        double amplitude; // at second 1: the noise of the minute pulse
        int status;       // of the second
        bool accepted;
    } const cases[] = {
        {2500, 250, 0, true},
        {2499, 10, 0, false},
        {2500, 251, 0, false}, // 19.96 dB
        {6000, 10, WWV_DATA_WEAK, false},
        {6000, 10, WWV_DATA_AMBIGUOUS, false},
    };
    for (const Case& c : cases) {
        SetUp();
        sync_channel& s = wwv_record();
        // Two calls make up the case: the step of second 0 turns the peak into sync_max, then the
        // step of second 1 compares it with the noise and shifts the verdict into reach.
        s.reach = 0x21; // a minute accepted 5 and 0 minutes ago
        s.count = 2;
        up->second = 0;
        s.peak_energy = c.sync_max;
        wwv_rsec(p, 0);
        EXPECT_EQ(s.sync_max, c.sync_max);
        s.amplitude = c.amplitude;
        up->status |= c.status;
        wwv_rsec(p, 0);
        // 0x21 shifted is 0x42, plus 1 if accepted. count covers the low six bits: the old 0x20
        // moves out to 0x40 and no longer counts, so an accepted minute keeps 2 and a rejected one
        // drops to 1.
        EXPECT_EQ(s.reach, c.accepted ? 0x43 : 0x42) << c.sync_max;
        EXPECT_EQ(s.count, c.accepted ? 2 : 1) << c.sync_max;
        EXPECT_DOUBLE_EQ(s.metric, wwv_metric(&s));
    }
}

TEST_F(WwvDecode, StatsLinesWithFlag4) {
    clk.state.fudge_flags |= CLK_FLAG4;
    locked();
    minutes(JAN15, SETTLE);
    EXPECT_EQ(lines_starting("wwv5 ").size(), static_cast<std::size_t>(SETTLE));
    EXPECT_FALSE(lines_starting("wwv4 ").empty());
    EXPECT_FALSE(lines_starting("wwv3 ").empty());
    const std::string five = lines_starting("wwv5 ").back();
    EXPECT_NE(five.find(" WV2 "), std::string::npos) << five;
    EXPECT_NE(five.find(" WH2 "), std::string::npos) << five;
    // Once the clock is synchronized no digit lines, and with 0x0004 no bit lines.
    const std::size_t fours = lines_starting("wwv4 ").size();
    // Both counts are taken before one more minute, so equality afterwards shows that a
    // synchronized minute adds no line of either kind.
    const std::size_t threes = lines_starting("wwv3 ").size();
    minute(JAN15 + SETTLE * 60);
    EXPECT_EQ(lines_starting("wwv4 ").size(), fours);
    EXPECT_EQ(lines_starting("wwv3 ").size(), threes);
}

// Row 60 exists for the leap second, so 61 is the first value past the end and -1 the first before
// the start. The program must restart at 0 instead of using such a value or counting on from it.
TEST_F(WwvDecode, SecondRowIsChecked) {
    for (const int bad : {-1, 61, 1000, INT32_MIN}) {
        up->second = bad;
        wwv_rsec(p, BIT);
        EXPECT_EQ(up->second, 0) << bad;
    }
}

// ---- the per-sample step ----

TEST_F(WwvDecode, PerSampleLatchesAndTheDataBit) {
    // The third case has 999 against a noise of 50, about 26 dB, so amplitude alone makes it weak.
    // The fourth has ample amplitude, but 5000 over 1600 is 9.9 dB, just short of 10. A weak
    // second gives a datum of 0 and adds one to the error count.
    struct Case {
        const char* what;
        double v15, v200, v500, vend;
        double bit; // the likelihood of second 10 moves 1/16 towards it
        bool weak;
    } const cases[] = {
        {"a one", 500, 5000, 5000, 500, 4500, false},
        {"a zero", 500, 5000, 500, 500, -4500, false},
        {"weak: below 1000", 50, 999, 999, 50, 0, true},
        {"weak: under 10 dB", 500, 5000, 5000, 1600, 0, true},
    };
    for (const Case& c : cases) {
        SetUp();
        up->second = 10;
        second(c.v15, c.v200, c.v500, c.vend, rckit::ntp_stamp(JAN15));
        // The average starts at 0 after SetUp(), so a one leaves 4500 / 16 = 281.25 and a zero the
        // negative of that.
        EXPECT_NEAR(up->decode.sec_likelihood[10], c.bit / 16, 1e-9) << c.what;
        EXPECT_EQ((up->status & WWV_DATA_WEAK) != 0, c.weak) << c.what;
        EXPECT_EQ(up->error_count, c.weak ? 1 : 0) << c.what;
        EXPECT_EQ(up->second_phase, 0) << c.what;
        EXPECT_EQ(up->second, 11) << c.what;
    }
}

TEST_F(WwvDecode, ErrorSecondsRaiseTheAlarm) {
    for (int s = 0; s < 41; ++s) {
        up->second = 4 + s % 40; // never second 1, which clears the count
        second(50, 500, 500, 50, rckit::ntp_stamp(JAN15));
        // Forty weak seconds are tolerated and the forty-first, s = 40, raises the alarm.
        EXPECT_EQ((up->alarm & WWV_ALARM_ERRORS) != 0, s == 40) << s;
    }
}

TEST_F(WwvDecode, EpochMovesOnlyAt800ms) {
    up->data_epoch = 100;
    up->second_epoch = 300;
    up->minute_phase = 1;
    for (int phase = 0; phase < 8000; ++phase) {
        up->second_phase = phase;
        wwv_epoch(p);
        // 800 ms is sample 6400. By then the latches at 15, 200 and 500 ms have been read, so a
        // new epoch cannot shift them within a second; it takes effect from the next one.
        EXPECT_EQ(up->data_epoch, phase < 6400 ? 100 : 300) << phase;
    }
}

TEST_F(WwvDecode, DataPhaseSteps) {
    struct Case {
        // The index runs from 0 to 79, as many steps as the 100 Hz subcarrier has samples in one
        // cycle at 8000 a second, and wraps at both ends. The sign of data_q alone picks the
        // direction, so -1e-9 moves as far as -1, and 0 counts as positive.
        int index;
        double q;
        int want;
    } const cases[] = {{10, 1, 11}, {10, 0, 11}, {10, -1, 9},
                       {79, 1, 0},  {0, -1, 79}, {0, -1e-9, 79}};
    for (const Case& c : cases) {
        up->data_phase_index = c.index;
        up->data_q = c.q;
        // The phase step belongs to the 200 ms sample, when the subcarrier pulse is on for a zero
        // as well as a one.
        up->second_phase = 1600;
        up->minute_phase = 1;
        wwv_epoch(p);
        EXPECT_EQ(up->data_phase_index, c.want) << c.index << " " << c.q;
        EXPECT_DOUBLE_EQ(up->data_phase_error, c.q / up->avg_interval);
    }
}

TEST_F(WwvDecode, PeakEnergyFollowsTheActiveChannel) {
    sync_channel& s = wwv_record();
    s.amplitude = 300;
    up->minute_phase = 1;
    wwv_epoch(p);
    // A lower amplitude after the peak must not replace it: the energy is a maximum held until the
    // second ends.
    s.amplitude = 200;
    wwv_epoch(p);
    EXPECT_EQ(s.peak_energy, 300);
    EXPECT_EQ(up->channels[3].wwv.peak_energy, 0) << "not the data channel's";
    second(500, 5000, 5000, 500, rckit::ntp_stamp(JAN15));
    EXPECT_EQ(s.peak_energy, 0) << "cleared each second";
}

// ---- the gain ----

TEST_F(WwvDecode, GainStep) {
    struct Case {
        // No clips raise the gain by 4, 1 to 100 leave it, and more than 100 lower it by 4. The
        // result is held within 0 to 255 even from a start outside that range: 300 gives 255 and
        // -7 gives 0.
        int gain, clips, want;
    } const cases[] = {
        {127, 0, 131}, {127, 1, 127}, {127, 100, 127}, {127, 101, 123}, {253, 0, 255},
        {255, 0, 255}, {2, 500, 0},   {0, 500, 0},     {300, 0, 255},   {-7, 500, 0},
    };
    for (const Case& c : cases) {
        controls.changes.clear();
        up->gain = c.gain;
        up->clip_count = c.clips;
        wwv_gain(p);
        EXPECT_EQ(up->gain, c.want) << c.gain << " " << c.clips;
        EXPECT_EQ(up->clip_count, 0);
        // The setting is written on each call, also when the gain stays the same, as with 127 and
        // one clip.
        ASSERT_EQ(controls.changes.size(), 1U);
        EXPECT_EQ(controls.changes[0].after.record.gain, static_cast<unsigned>(c.want));
    }
}

TEST_F(WwvDecode, ProbeWithoutARadioKeepsTheGain) {
    up->gain = 200;
    // Second 58 ends the stay on the station, so the selection bits must go, while WWV_HEARD has
    // to outlast the probe.
    up->status |= WWV_SEL_WWV | WWV_HEARD;
    rsec_at(58, 0);
    EXPECT_EQ(up->channels[up->active_channel].gain, 200);
    EXPECT_FALSE(up->status & (WWV_SEL_WWV | WWV_SEL_WWVH));
    EXPECT_TRUE(up->status & WWV_HEARD);
    EXPECT_EQ(up->active_channel, 0);
}

// ---- the radio ----

class WwvRadio : public WwvDecode {
  protected:
    rckit::pty_device line;
    rckit::icom_radio radio{0};

    void SetUp() override {
        WwvDecode::SetUp();
        ASSERT_TRUE(line.ok());
        // Opened after the base SetUp(), so the new game there runs without a radio and no frame
        // is waiting on the line when a test begins.
        up->radio_fd = icom_init(line.slave_path(), B9600, 0);
        ASSERT_GT(up->radio_fd, 0);
    }
};

TEST_F(WwvRadio, TuningKeepsAGainPerChannel) {
    // The retune from channel 3 to 0 has to store the present gain of 180 with channel 3 before it
    // takes up the 40 kept for channel 0; in the other order the 180 would be lost.
    up->active_channel = 3;
    up->gain = 180;
    up->channels[0].gain = 40;
    EXPECT_EQ(wwv_qsy(p, 0), 0);
    EXPECT_TRUE(radio.poll(line));
    EXPECT_EQ(radio.channel(), 0);
    EXPECT_EQ(up->active_channel, 0);
    EXPECT_EQ(up->gain, 40);
    EXPECT_EQ(up->channels[3].gain, 180);
    ASSERT_EQ(radio.frames().size(), 1U);
    EXPECT_EQ(radio.frames()[0].raw.size(), 11U);

    // The radio id is the mode's low seven bits: 4 takes four octets.
    p->ttl = 0x84;
    // A second model on the same line, because the frame now carries address 4 (0x84 without its
    // top bit) and the fixture's radio has address 0.
    rckit::icom_radio old{4};
    EXPECT_EQ(wwv_qsy(p, 4), 0);
    old.poll(line);
    EXPECT_EQ(old.channel(), 4);
    ASSERT_EQ(old.frames().size(), 1U);
    EXPECT_EQ(old.frames()[0].raw.size(), 10U);

    // A frame the line does not take is the caller's failure; the channel
    // and its gain change all the same.
    rckit::fill_pty_output(line);
    // A fresh value, so that finding 99 under channel 4 proves the gain was saved by the failed
    // call and not by an earlier one.
    up->gain = 99;
    EXPECT_NE(wwv_qsy(p, 1), 0);
    EXPECT_EQ(up->active_channel, 1);
    EXPECT_EQ(up->channels[4].gain, 99);
}

TEST_F(WwvRadio, ProbesEachChannelInTurn) {
    // The station on 2.5 MHz: each minute's second 1 tunes back to it, each
    // second 58 to the next channel in turn.
    locked();
    struct frame {
        int second;
        double hz;
    };
    std::vector<frame> frames;
    for (int m = 0; m < 5; ++m) {
        const std::vector<int> code = rckit::wwv_code_minute(JAN15 + 60 * m, {});
        for (int s = 0; s < 60; ++s) {
            // Without a pulse at second 0 the station's minutes would be rejected, and the search
            // at second 1 could lose the channel it should return to.
            if (s == 0) up->channels[0].wwv.peak_energy = 6000;
            up->second = s;
            // Enters the program directly, with markers sent as ones, and the radio is polled
            // after each second so that a frame can be put down to the second that sent it.
            wwv_rsec(p, code[static_cast<std::size_t>(s)] == rckit::WWV_CODE_ZERO ? -BIT : BIT);
            const std::size_t seen = radio.frames().size();
            radio.poll(line);
            for (std::size_t i = seen; i < radio.frames().size(); ++i)
                frames.push_back({s, radio.frames()[i].hz});
        }
    }
    std::vector<double> probes;
    for (const frame& f : frames) {
        if (f.second == 58) {
            probes.push_back(f.hz);
        } else {
            EXPECT_EQ(f.second, 1) << f.hz;
            EXPECT_EQ(f.hz, 2.5e6);
        }
    }
    // Five minutes give one full round. The turn moves on by one channel a minute and wraps from
    // 20 to 2.5 MHz, and the station's own channel takes its turn like the rest.
    EXPECT_EQ(probes, (std::vector<double>{20e6, 2.5e6, 5e6, 10e6, 15e6}));
}

} // namespace
