// The leap-second table: file syntax, loading and refusal, copy-on-write,
// queries around inserted and deleted seconds, fixed and voted entries.

#include "ntp_leapsec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../libquor/log_capture.h"
#include "quor/fixed_point.h"
#include "quor/ntp_calendar.h"

namespace {

// Times in the table count seconds from 1900, which is 2208988800 more than Unix time: 1341100800
// + 2208988800 = 3550089600.
constexpr uint32_t JUL2012 = 3550089600U; // 2012-07-01 00:00:00 UTC
constexpr uint32_t JAN2009 = 3439756800U;
constexpr uint32_t EXPIRES = 3991593600U; // 2026-06-28
// Queries take a 32-bit time, which wraps about every 136 years; the pivot tells which of the
// possible dates is meant.
constexpr time_t PIVOT = 1341100800;      // 2012-07-01 as Unix time

// Loads text as a leap-second file through the file entry point.
int load_text(const std::string& text, int use_build_limit = 0) {
    // The stream reads straight from the string, so text must outlive it. Mode "r" never writes,
    // which makes the const_cast harmless.
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // Returns -1, which is neither the 1 of a loaded file nor the 0 of a refused one, so a stream
    // that cannot be opened fails either expectation.
    if (fp == nullptr) return -1;
    const int ok = leapsec_load_file(fp, use_build_limit);
    std::fclose(fp);
    return ok;
}

leap_signature sig() {
    leap_signature s{};
    leapsec_getsig(&s);
    return s;
}

// The table and the electric mode are global. Resetting both lets each test begin with an empty
// table and the mode switched off.
class LeapsecTest : public ::testing::Test {
  protected:
    void SetUp() override { init_leapsec(); }
    void TearDown() override { init_leapsec(); }
};

// Lines in a file run from oldest to newest, whereas the loaded table holds the newest entry
// first.
const std::string GOOD_FILE = "#$\t3676924800\n"
                              "#@\t3991593600\n"
                              "3439756800\t34\t# 1 Jan 2009\n"
                              "3550089600\t35\t# 1 Jul 2012\n";
// Belongs to exactly the numbers in GOOD_FILE. Changing one of them there makes every case that
// adds this line fail.
const std::string GOOD_HASH = "#h\tc42bd7df 700dce50 73c5e635 3f1ab8a8 9c34f571\n";

TEST_F(LeapsecTest, GoodFileFillsTableAndSignature) {
    ASSERT_EQ(load_text(GOOD_FILE + GOOD_HASH), 1);
    const leap_table* pt = leapsec_get_table(0);
    EXPECT_EQ(pt->count, 2);
    EXPECT_EQ(pt->updated, 3676924800U);
    EXPECT_EQ(pt->expires, EXPIRES);
    EXPECT_EQ(pt->entries[0].trans_time, JUL2012);
    EXPECT_EQ(pt->entries[0].tai_offset, 35);
    // The span is the length of the month that ends at the transition: 30 days, or 2592000 s, for
    // 1 July and 31 days for 1 January.
    EXPECT_EQ(pt->entries[0].sched_span, 30U * 86400); // June
    EXPECT_EQ(pt->entries[1].sched_span, 31U * 86400); // December
    EXPECT_EQ(pt->entries[0].dynamic, 0);
    // The signature describes the newest transition together with the expiry of the whole table.
    const leap_signature s = sig();
    EXPECT_EQ(s.expire, EXPIRES);
    EXPECT_EQ(s.ttime, JUL2012);
    EXPECT_EQ(s.taiof, 35);
}

// One file text and what loading it must give. The error and line are checked only for refused
// files, the count only for loaded ones.
struct file_case {
    const char* name;
    std::string text;
    int ok;        // expected result
    // EILSEQ stands for text that cannot be read as a valid line or a hash that disagrees, EINVAL
    // for a time that does not start a month, and ERANGE for times that do not rise.
    int err;       // errno on failure
    unsigned line; // line reported on failure
    int count;     // entries on success
};

std::string spaces(size_t n) {
    return std::string(n, ' ');
}

class LeapFileTable : public LeapsecTest, public ::testing::WithParamInterface<file_case> {};

TEST_P(LeapFileTable, LoadsOrIsRefusedAsAWhole) {
    const file_case& c = GetParam();
    // A table loaded before must survive any refused file.
    ASSERT_EQ(load_text("#@ 3000000000\n3439756800 34\n"), 1);
    // Created after the first load, so it holds messages of the load under test only.
    LogCapture log;
    // Cleared so that the value checked below must come from the refused load and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(load_text(c.text), c.ok) << c.name;
    if (c.ok) {
        EXPECT_EQ(leapsec_get_table(0)->count, c.count) << c.name;
        EXPECT_FALSE(log.contains("leapsecond file")) << c.name;
        return;
    }
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_TRUE(log.contains("leapsecond file: line " + std::to_string(c.line) + ":"))
        << c.name << ": " << log.text();
    // Nothing of a refused file may reach the table, even when its first lines were good: the
    // count, offset and expiry are still those loaded at the start.
    const leap_table* pt = leapsec_get_table(0);
    EXPECT_EQ(pt->count, 1) << c.name;
    EXPECT_EQ(pt->entries[0].tai_offset, 34) << c.name;
    EXPECT_EQ(pt->expires, 3000000000U) << c.name;
}

// A line counts up to 49 characters. "exactly 49 characters" has 10 + 37 + 2 and loads; one more
// space pushes the last digit out, and the line is refused because the number would be cut. A cut
// inside spaces or a comment does no harm. The time 18446744073706873216 is 2678400 below 2^64, so
// read as signed it would be 31 days before 1900, the start of a month, and only the range check
// can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Files, LeapFileTable,
    ::testing::Values(
        file_case{"good", GOOD_FILE, 1, 0, 0, 2},
        file_case{"good with hash", GOOD_FILE + GOOD_HASH, 1, 0, 0, 2},
        file_case{"month start", "3550089600 35\n", 1, 0, 0, 1},
        file_case{"negative offset", "3550089600 -32768\n", 1, 0, 0, 1},
        file_case{"comments and blank lines", "# c\n\n#x 12\n3550089600 35 # c\n", 1, 0, 0, 1},
        file_case{"indented line ignored", " 3550089601 35\n", 1, 0, 0, 0},
        file_case{"no newline at end", "3550089600 35", 1, 0, 0, 1},
        file_case{"long comment line", "# " + std::string(200, 'x') + "\n3550089600 35\n", 1, 0, 0,
                  1},
        file_case{"long trailing comment", "3550089600 35 # " + std::string(100, 'x') + "\n", 1, 0,
                  0, 1},
        file_case{"cut in trailing space", "3550089600 35" + spaces(60) + "\n", 1, 0, 0, 1},
        file_case{"not a month start", "3439756800 34\n3550089601 35\n", 0, EINVAL, 2, 0},
        file_case{"out of order", "3550089600 35\n3439756800 34\n", 0, ERANGE, 2, 0},
        file_case{"same time twice", "3550089600 35\n3550089600 36\n", 0, ERANGE, 2, 0},
        file_case{"no offset", "3550089600\n", 0, EILSEQ, 1, 0},
        file_case{"no offset before comment", "3550089600 # x\n", 0, EILSEQ, 1, 0},
        file_case{"letter after offset", "3550089600 35x\n", 0, EILSEQ, 1, 0},
        file_case{"letter after time", "3550089600x 35\n", 0, EILSEQ, 1, 0},
        file_case{"offset too large", "3550089600 32768\n", 0, EILSEQ, 1, 0},
        file_case{"offset too small", "3550089600 -32769\n", 0, EILSEQ, 1, 0},
        file_case{"time beyond 64 bits", "# c\n18446744073709551616 35\n", 0, EILSEQ, 2, 0},
        file_case{"expiry beyond 64 bits", "#@ 99999999999999999999\n", 0, EILSEQ, 1, 0},
        file_case{"negative expiry", "#@ -1\n", 0, EILSEQ, 1, 0},
        file_case{"expiry without digits", "#@\n", 0, EILSEQ, 1, 0},
        file_case{"update with junk", "#$ 12a\n", 0, EILSEQ, 1, 0},
        // The offset starts in the last column read: cutting it would read 3.
        file_case{"number crossing the cut", "3550089600" + spaces(38) + "35\n", 0, EILSEQ, 1, 0},
        file_case{"bad hash line", GOOD_FILE + "#h c42bd7df 700dce50\n", 0, EILSEQ, 5, 0},
        file_case{"hash word too long", GOOD_FILE + "#h 123456789 0 0 0 0\n", 0, EILSEQ, 5, 0},
        file_case{"hash mismatch", GOOD_FILE + "#h\tc42bd7df 700dce50 73c5e635 3f1ab8a8 9c34f572\n",
                  0, EILSEQ, 5, 0},
        file_case{"crlf line ends", "#@ 3991593600\r\n3439756800 34\r\n3550089600 35\r\n", 1, 0, 0,
                  2},
        file_case{"plus sign on offset", "3550089600 +35\n", 1, 0, 0, 1},
        file_case{"exactly 49 characters", "3550089600" + spaces(37) + "35\n", 1, 0, 0, 1},
        file_case{"largest 64-bit expiry", "#@ 18446744073709551615\n3550089600 35\n", 1, 0, 0, 1},
        file_case{"empty file", "", 1, 0, 0, 0},
        file_case{"expiry crossing the cut", "#@" + spaces(45) + "3991593600\n", 0, EILSEQ, 1, 0},
        file_case{"long digit run", "# ok\n#$ 1\n" + std::string(60, '1') + " 35\n", 0, EILSEQ, 3,
                  0},
        file_case{"update beyond 64 bits", "#$ 18446744073709551616\n", 0, EILSEQ, 1, 0},
        file_case{"largest 64-bit time", "18446744073709551615 35\n", 0, EILSEQ, 1, 0},
        // Beyond 63 bits the calendar would read the time as one before 1900.
        file_case{"time beyond 63 bits", "3550089600 35\n18446744073706873216 38\n", 0, EILSEQ, 2,
                  0},
        file_case{"largest 63-bit time", "9223372036854775807 35\n", 0, EINVAL, 1, 0},
        file_case{"line starting with a sign ignored", "-3550089600 35\n", 1, 0, 0, 0},
        file_case{"out of order after good lines",
                  "3439756800 34\n3550089600 35\n3644697600 36\n3550089600 37\n", 0, ERANGE, 4, 0},
        file_case{"data changed under hash",
                  "#$\t3676924800\n#@\t3991593600\n3439756800\t33\n3550089600\t35\n" + GOOD_HASH, 0,
                  EILSEQ, 5, 0}),
    [](const ::testing::TestParamInfo<file_case>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and wants them
        // unique, so two cases must still differ once other characters are replaced: "good with
        // hash" becomes good_with_hash.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(LeapsecTest, SystemLeapSecondsListChecksOut) {
    FILE* fp = std::fopen("/usr/share/zoneinfo/leap-seconds.list", "r");
    if (fp == nullptr) GTEST_SKIP() << "no leap-seconds.list installed";
    EXPECT_EQ(leapsec_load_file(fp, 0), 1);
    std::fclose(fp);
    // The installed list has more entries than the table can hold, so the table ends up full.
    EXPECT_EQ(leapsec_get_table(0)->count, MAX_HIST);
    // 37 s has applied since 2017. A list that contains a later leap second would need another
    // number here.
    EXPECT_EQ(leapsec_get_table(0)->entries[0].tai_offset, 37);
}

TEST_F(LeapsecTest, TransitionsBeforeBuildTimeOnlySetBase) {
    ntpcal_date build{};
    // The limit compares transitions with the build date, so the test means nothing without one.
    if (!ntpcal_get_build_date(&build)) GTEST_SKIP() << "build date unknown";
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n", 1), 1);
    const leap_table* pt = leapsec_get_table(0);
    // Both transitions lie before the build, so they leave no entries. The later offset, 35,
    // becomes the base, and the signature still names that transition.
    EXPECT_EQ(pt->count, 0);
    EXPECT_EQ(pt->base_tai, 35);
    EXPECT_EQ(sig().ttime, JUL2012);
    EXPECT_EQ(sig().taiof, 35);
    leap_result qr{};
    // With no entries in the table, the 35 can only come from base_tai.
    leapsec_query(&qr, JUL2012 + 100, &PIVOT);
    EXPECT_EQ(qr.tai_offset, 35);
}

TEST_F(LeapsecTest, TableKeepsTenNewest) {
    std::string text;
    const uint32_t years[12] = {1972, 1973, 1974, 1975, 1976, 1977,
                                1978, 1979, 1980, 1988, 1990, 1991};
    // The offsets simply number the lines from 10 to 21, so an offset tells which line an entry
    // came from.
    for (int i = 0; i < 12; ++i) {
        ntpcal_date d{};
        d.year = static_cast<uint16_t>(years[i]);
        d.month = 1;
        d.monthday = 1;
        text += std::to_string(ntpcal_date_to_ntp(&d)) + " " + std::to_string(10 + i) + "\n";
    }
    ASSERT_EQ(load_text(text), 1);
    const leap_table* pt = leapsec_get_table(0);
    // Twelve lines meet room for ten: offsets 21 down to 12 stay, and the newest one dropped, 11,
    // becomes the base for earlier times.
    EXPECT_EQ(pt->count, MAX_HIST);
    EXPECT_EQ(pt->entries[0].tai_offset, 21);
    EXPECT_EQ(pt->entries[MAX_HIST - 1].tai_offset, 12);
    EXPECT_EQ(pt->base_tai, 11);
}

TEST_F(LeapsecTest, ChangesAlternateBetweenTwoCopies) {
    leap_table* first = leapsec_get_table(0);
    ASSERT_EQ(load_text(GOOD_FILE), 1);
    leap_table* second = leapsec_get_table(0);
    EXPECT_NE(first, second);
    // The bad file is refused before the tables are exchanged, so the current pointer and its
    // contents stay as they were.
    EXPECT_EQ(load_text("3550089601 35\n"), 0);
    EXPECT_EQ(leapsec_get_table(0), second);
    EXPECT_EQ(second->count, 2);
    // Argument 1 asks for the copy that may be changed. It is the first table again, now filled
    // from the current one, so a change can start from the present entries.
    leap_table* spare = leapsec_get_table(1);
    EXPECT_EQ(spare, first);
    EXPECT_EQ(spare->count, 2); // a copy of the current one
    // Only the module's own two tables can become current; a foreign one is refused.
    leap_table outside{};
    EXPECT_EQ(leapsec_set_table(&outside), 0);
    EXPECT_EQ(leapsec_get_table(0), second);
}

// ---- queries --------------------------------------------------------------------

struct query_step {
    const char* when;
    // Counted from JUL2012, so negative values lie before the transition.
    int64_t offset; // seconds from the transition
    // The return value of leapsec_query: 1 only on the call that carries the clock over the due
    // time.
    int fired;
    int warped;
    int proximity;
    int tai_offset;
    int tai_step;
    // Seconds left until the due time, compared only while a warning is expected.
    uint32_t due_in;
};

// Plays the steps in order against one table. Each query can move the table's time frame, so a
// step depends on those before it and cannot be reordered freely.
void run_steps(const query_step* steps, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const query_step& s = steps[i];
        leap_result qr{};
        const uint32_t t = static_cast<uint32_t>(JUL2012 + s.offset);
        EXPECT_EQ(leapsec_query(&qr, t, &PIVOT), s.fired) << s.when;
        EXPECT_EQ(qr.warped, s.warped) << s.when;
        EXPECT_EQ(qr.proximity, s.proximity) << s.when;
        EXPECT_EQ(qr.tai_offset, s.tai_offset) << s.when;
        EXPECT_EQ(qr.tai_step, s.tai_step) << s.when;
        if (s.proximity != LSPROX_NOWARN) {
            EXPECT_EQ(qr.due_in, s.due_in) << s.when;
            EXPECT_EQ(qr.trans_time, JUL2012) << s.when;
        }
    }
}

TEST_F(LeapsecTest, InsertedSecond) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n"), 1);
    // The extra second shows as time 0 on the clock, so the change is due at +1 and due_in is 1
    // minus the offset: 6 at -5. Firing at +1 asks for a step of -1, which brings time 0 round
    // again, now with offset 35. Going back to -5 afterwards restores 34 and the warning.
    const query_step steps[] = {
        {"month before", -40 * 86400, 0, 0, LSPROX_NOWARN, 34, 0, 0},
        {"scheduled", -30 * 86400, 0, 0, LSPROX_SCHEDULE, 34, 1, 30 * 86400 + 1},
        {"20 h before", -20 * 3600, 0, 0, LSPROX_ANNOUNCE, 34, 1, 20 * 3600 + 1},
        {"5 s before", -5, 0, 0, LSPROX_ALERT, 34, 1, 6},
        {"the inserted second", 0, 0, 0, LSPROX_ALERT, 34, 1, 1},
        {"due", 1, 1, -1, LSPROX_NOWARN, 35, 0, 0},
        {"after the step back", 0, 0, 0, LSPROX_NOWARN, 35, 0, 0},
        {"later", 3600, 0, 0, LSPROX_NOWARN, 35, 0, 0},
        {"clock went back", -5, 0, 0, LSPROX_ALERT, 34, 1, 6},
    };
    run_steps(steps, std::size(steps));
}

TEST_F(LeapsecTest, DeletedSecond) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 33\n"), 1);
    // A removed second means that the last one before the transition does not occur. The change is
    // due at -1, so due_in is 2 at -3, and the clock is stepped forward by one.
    const query_step steps[] = {
        {"20 h before", -20 * 3600, 0, 0, LSPROX_ANNOUNCE, 34, -1, 20 * 3600 - 1},
        {"3 s before", -3, 0, 0, LSPROX_ALERT, 34, -1, 2},
        {"last second left", -2, 0, 0, LSPROX_ALERT, 34, -1, 1},
        {"due", -1, 1, 1, LSPROX_NOWARN, 33, 0, 0},
        {"after the step forward", 0, 0, 0, LSPROX_NOWARN, 33, 0, 0},
    };
    run_steps(steps, std::size(steps));
}

TEST_F(LeapsecTest, ElectricModeFiresAtTransitionWithoutWarp) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n"), 1);
    // The call returns the mode that was in force before it; -1 asks for the mode without changing
    // it.
    EXPECT_EQ(leapsec_electric(1), 0);
    EXPECT_EQ(leapsec_electric(-1), 1);
    // In this mode the due time is the transition itself and the clock is not stepped, so only the
    // offset changes.
    const query_step steps[] = {
        {"1 s before", -1, 0, 0, LSPROX_ALERT, 34, 1, 1},
        {"transition", 0, 1, 0, LSPROX_NOWARN, 35, 0, 0},
        {"after", 1, 0, 0, LSPROX_NOWARN, 35, 0, 0},
    };
    run_steps(steps, std::size(steps));
}

// Where the warnings start: the schedule span (June's 30 days), one day
// and ten seconds before the due time, which is one second after the
// transition for an inserted second.
TEST_F(LeapsecTest, ProximityBoundaries) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n"), 1);
    constexpr int64_t due = 1;
    // Each limit belongs to the nearer warning: 86400 s is already ANNOUNCE and 10 s already
    // ALERT. The schedule starts a whole span before the transition, where due_in is one more than
    // 30 days because the due time is at +1.
    const query_step steps[] = {
        {"before the schedule", -30 * 86400 - 1, 0, 0, LSPROX_NOWARN, 34, 0, 0},
        {"schedule starts", -30 * 86400, 0, 0, LSPROX_SCHEDULE, 34, 1, 30 * 86400 + 1},
        {"a day and a second", due - 86401, 0, 0, LSPROX_SCHEDULE, 34, 1, 86401},
        {"a day", due - 86400, 0, 0, LSPROX_ANNOUNCE, 34, 1, 86400},
        {"eleven seconds", due - 11, 0, 0, LSPROX_ANNOUNCE, 34, 1, 11},
        {"ten seconds", due - 10, 0, 0, LSPROX_ALERT, 34, 1, 10},
        {"one second", due - 1, 0, 0, LSPROX_ALERT, 34, 1, 1},
    };
    run_steps(steps, std::size(steps));
}

TEST_F(LeapsecTest, ElectricDeletionFiresAtTransition) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 33\n"), 1);
    leapsec_electric(1);
    // Without electric mode a deletion fires at -1. Here that second is still counted, with one
    // second left, and the change comes at 0 with no step.
    const query_step steps[] = {
        {"2 s before", -2, 0, 0, LSPROX_ALERT, 34, -1, 2},
        {"1 s before", -1, 0, 0, LSPROX_ALERT, 34, -1, 1},
        {"transition", 0, 1, 0, LSPROX_NOWARN, 33, 0, 0},
        {"after", 1, 0, 0, LSPROX_NOWARN, 33, 0, 0},
    };
    run_steps(steps, std::size(steps));
}

TEST_F(LeapsecTest, SwitchingElectricModeMovesTheDueTime) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n"), 1);
    leap_result qr{};
    leapsec_query(&qr, JUL2012 - 5, &PIVOT);
    EXPECT_EQ(qr.due_in, 6u);
    EXPECT_EQ(leapsec_electric(1), 0);
    // All bits set marks a frame that has not been worked out. The due time depends on the mode,
    // so a switch has to discard the frame, and the next query builds a new one.
    EXPECT_EQ(leapsec_get_table(0)->frame_start, ~uint64_t(0));
    leapsec_query(&qr, JUL2012 - 5, &PIVOT);
    // The due time moved from one second after the transition to the transition itself, so 6
    // became 5.
    EXPECT_EQ(qr.due_in, 5u);
    EXPECT_EQ(leapsec_electric(1), 1); // no change: the frame stays
    EXPECT_NE(leapsec_get_table(0)->frame_start, ~uint64_t(0));
    EXPECT_EQ(leapsec_electric(0), 1);
    leapsec_query(&qr, JUL2012 - 5, &PIVOT);
    EXPECT_EQ(qr.due_in, 6u);
}

// After one transition has fired, the next one in the table is scheduled.
TEST_F(LeapsecTest, NextTransitionAfterOneFired) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n3644697600 36\n"), 1);
    leap_result qr{};
    // This query places the frame before the transition. The next one then crosses the due time
    // and fires.
    leapsec_query(&qr, JUL2012 - 5, &PIVOT);
    EXPECT_EQ(leapsec_query(&qr, JUL2012 + 1, &PIVOT), 1);
    EXPECT_EQ(qr.warped, -1);
    const uint32_t jul2015 = 3644697600U;
    // The frame now starts at July 2012, so the July 2015 entry is the one ahead, 20 hours away,
    // and its step is counted from 35.
    EXPECT_EQ(leapsec_query(&qr, jul2015 - 20 * 3600, &PIVOT), 0);
    EXPECT_EQ(qr.proximity, LSPROX_ANNOUNCE);
    EXPECT_EQ(qr.tai_offset, 35);
    EXPECT_EQ(qr.tai_step, 1);
    EXPECT_EQ(qr.trans_time, jul2015);
    EXPECT_EQ(leapsec_query(&qr, jul2015 + 1, &PIVOT), 1);
    EXPECT_EQ(qr.tai_offset, 36);
}

// A clock stepped past the transition (the frame is reset after every
// step) takes the new offset without a warp: the step already moved it.
TEST_F(LeapsecTest, StepPastTheTransitionDoesNotWarp) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n"), 1);
    leap_result qr{};
    leapsec_query(&qr, JUL2012 - 5, &PIVOT);
    // Throws away the frame that still ended at the transition. Kept, it would make the next query
    // look like a clock running over the due time, which fires and steps as in InsertedSecond.
    leapsec_reset_frame();
    EXPECT_EQ(leapsec_query(&qr, JUL2012 + 86400, &PIVOT), 0);
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.tai_offset, 35);
    EXPECT_EQ(qr.proximity, LSPROX_NOWARN);
}

TEST_F(LeapsecTest, EmptyTableNeverFires) {
    leap_result qr{};
    EXPECT_EQ(leapsec_query(&qr, JUL2012, &PIVOT), 0);
    EXPECT_EQ(qr.proximity, LSPROX_NOWARN);
    EXPECT_EQ(qr.tai_offset, 0);
    EXPECT_EQ(leapsec_query(&qr, JUL2012 + 1, &PIVOT), 0);
    // An empty table has an expiry of zero, so any later time finds it expired.
    EXPECT_TRUE(leapsec_expired(JUL2012, &PIVOT));
}

TEST_F(LeapsecTest, ExpiryAndDaysToLive) {
    ASSERT_EQ(load_text("#@ 3550089600\n3439756800 34\n"), 1);
    EXPECT_FALSE(leapsec_expired(JUL2012 - 1, &PIVOT));
    // The expiry second itself already counts as expired.
    EXPECT_TRUE(leapsec_expired(JUL2012, &PIVOT));
    EXPECT_EQ(leapsec_daystolive(JUL2012 - 86400 * 3, &PIVOT), 3);
    // Days are rounded down, not towards zero: one second short of three days gives 2, one second
    // past the expiry gives -1, and 86401 s past it gives -2.
    EXPECT_EQ(leapsec_daystolive(JUL2012 - 86400 * 3 + 1, &PIVOT), 2);
    EXPECT_EQ(leapsec_daystolive(JUL2012 + 1, &PIVOT), -1);
    EXPECT_EQ(leapsec_daystolive(JUL2012 + 86400, &PIVOT), -1);
    EXPECT_EQ(leapsec_daystolive(JUL2012 + 86401, &PIVOT), -2);
}

TEST_F(LeapsecTest, DaysToLiveOfAFarExpiryDoesNotWrap) {
    ASSERT_EQ(load_text("#@ 18446744073709551615\n3439756800 34\n"), 1);
    EXPECT_FALSE(leapsec_expired(JUL2012, &PIVOT));
    // The distance in days is far too large for 32 bits, so the result stops at the largest value
    // and does not turn negative.
    EXPECT_EQ(leapsec_daystolive(JUL2012, &PIVOT), INT32_MAX);
    init_leapsec(); // empty: expired since 1900
    // 3550089600 / 86400 is exactly 41089 days, so the expected result is -41089.
    EXPECT_EQ(leapsec_daystolive(JUL2012, &PIVOT), -static_cast<int32_t>(JUL2012 / 86400));
}

TEST_F(LeapsecTest, AddFixNeedsLaterExpiry) {
    ASSERT_EQ(load_text("#@ 3550089600\n3439756800 34\n"), 1);
    const leap_table* before = leapsec_get_table(0);
    // An equal expiry is not enough; the new entry must come with a later one than the table has.
    EXPECT_EQ(leapsec_add_fix(35, JUL2012, 3550089600U, &PIVOT), 0);
    EXPECT_EQ(leapsec_get_table(0), before);
    // An offset has to fit in 16 signed bits, at most 32767. The call after this one is refused
    // because its time does not start a month.
    EXPECT_EQ(leapsec_add_fix(40000, JUL2012, EXPIRES, &PIVOT), 0);
    EXPECT_EQ(leapsec_add_fix(35, JUL2012 + 1, EXPIRES, &PIVOT), 0);
    EXPECT_EQ(leapsec_get_table(0)->count, 1);

    EXPECT_EQ(leapsec_add_fix(35, JUL2012, EXPIRES, &PIVOT), 1);
    // The pointer must be fetched again, because a successful change makes the other copy current.
    const leap_table* pt = leapsec_get_table(0);
    EXPECT_EQ(pt->count, 2);
    EXPECT_EQ(pt->expires, EXPIRES);
    EXPECT_EQ(sig().expire, EXPIRES);
    EXPECT_EQ(sig().ttime, JUL2012);
    EXPECT_EQ(sig().taiof, 35);
}

TEST_F(LeapsecTest, AddDynAfterExpiryOnly) {
    ASSERT_EQ(load_text("#@ 3549312000\n3439756800 34\n"), 1); // expires 2012-06-22
    // Sixteen days before 1 July, and a week before the expiry set above. While the file is still
    // valid, it outranks a vote.
    const uint32_t jun15 = JUL2012 - 16 * 86400;
    errno = 0;
    EXPECT_EQ(leapsec_add_dyn(1, jun15, &PIVOT), 0);
    EXPECT_EQ(errno, ERANGE);
    // Half an hour into June. The table is loaded again with an expiry long past, so only the
    // nearness to the month's start can refuse this vote.
    const uint32_t jun1_0030 = JUL2012 - 30 * 86400 + 1800;
    ASSERT_EQ(load_text("#@ 3500000000\n3439756800 34\n"), 1);
    EXPECT_EQ(leapsec_add_dyn(1, jun1_0030, &PIVOT), 0);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(leapsec_add_dyn(1, jun15, &PIVOT), 1);
    const leap_table* pt = leapsec_get_table(0);
    // A vote names no date: the leap second goes to the end of the month in which the vote is
    // cast, and 1 stands for an insertion, from 34 to 35.
    EXPECT_EQ(pt->entries[0].trans_time, JUL2012);
    EXPECT_EQ(pt->entries[0].tai_offset, 35);
    EXPECT_EQ(pt->entries[0].dynamic, 1);
    EXPECT_EQ(pt->entries[0].sched_span, 30U * 86400);
    leap_result qr{};
    leapsec_query(&qr, JUL2012 - 5, &PIVOT);
    EXPECT_EQ(qr.proximity, LSPROX_ALERT);
    // The query passes on that this entry came from a vote and not from a file.
    EXPECT_EQ(qr.dynamic, 1);
    // A second vote for the same month is refused: not later than the newest.
    EXPECT_EQ(leapsec_add_dyn(0, jun15, &PIVOT), 0);
}

TEST_F(LeapsecTest, AddDynDeletionAcrossTheYear) {
    const uint32_t jan2017 = 3692217600U; // 2017-01-01 00:00:00 UTC
    const uint32_t dec15 = 3690748800U;   // 2016-12-15 00:00:00 UTC
    // The same instant as dec15 in Unix time, so 32-bit times around the new year resolve to 2016
    // and 2017.
    const time_t pivot2016 = 1481760000;
    ASSERT_EQ(load_text("#@ 3680000000\n3439756800 34\n3550089600 35\n"), 1);
    // 0 asks for a deletion, which takes the offset from 35 to 34. The table expired before dec15,
    // so the vote is allowed.
    ASSERT_EQ(leapsec_add_dyn(0, dec15, &pivot2016), 1);
    const leap_table* pt = leapsec_get_table(0);
    EXPECT_EQ(pt->count, 3);
    // The month after December has to carry into the next year.
    EXPECT_EQ(pt->entries[0].trans_time, jan2017);
    EXPECT_EQ(pt->entries[0].tai_offset, 34);
    EXPECT_EQ(pt->entries[0].sched_span, 31U * 86400); // December
    leap_result qr{};
    // A deletion is due one second before the transition, so two seconds remain at -3, and the
    // query at -1 below fires.
    EXPECT_EQ(leapsec_query(&qr, jan2017 - 3, &pivot2016), 0);
    EXPECT_EQ(qr.proximity, LSPROX_ALERT);
    EXPECT_EQ(qr.tai_step, -1);
    EXPECT_EQ(qr.dynamic, 1);
    EXPECT_EQ(qr.due_in, 2u);
    EXPECT_EQ(leapsec_query(&qr, jan2017 - 1, &pivot2016), 1);
    EXPECT_EQ(qr.warped, 1);
    EXPECT_EQ(qr.tai_offset, 34);
}

// An empty table (nothing loaded) takes a vote: its offset starts from 0.
TEST_F(LeapsecTest, AddDynOnEmptyTable) {
    const uint32_t jun15 = JUL2012 - 16 * 86400;
    // The empty table counts as expired, so the vote is not refused for clashing with a file.
    ASSERT_EQ(leapsec_add_dyn(1, jun15, &PIVOT), 1);
    EXPECT_EQ(leapsec_get_table(0)->entries[0].tai_offset, 1);
    EXPECT_EQ(leapsec_get_table(0)->entries[0].trans_time, JUL2012);
}

TEST_F(LeapsecTest, ResetFrameRecomputesAfterStep) {
    ASSERT_EQ(load_text("#@ 3991593600\n3439756800 34\n3550089600 35\n"), 1);
    leap_result qr{};
    leapsec_query(&qr, JUL2012 + 100, &PIVOT);
    EXPECT_EQ(qr.tai_offset, 35);
    leapsec_reset_frame();
    // Neither a reset nor a query exchanges the two copies, so this pointer stays current to the
    // end of the test.
    const leap_table* pt = leapsec_get_table(0);
    EXPECT_EQ(pt->frame_start, ~uint64_t(0));
    leapsec_query(&qr, JUL2012 + 100, &PIVOT);
    EXPECT_EQ(qr.tai_offset, 35);
    // The new frame starts at the last transition already passed, which is why the offset comes
    // out as 35 again.
    EXPECT_EQ(pt->frame_start, JUL2012);
}

} // namespace
