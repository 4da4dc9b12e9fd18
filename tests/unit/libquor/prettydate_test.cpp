/*
 * Compares the text forms of NTP time stamps and Unix times with fixed strings. Tests that depend
 * on the local zone use a fixture that sets TZ for the process and puts the old value back
 * afterwards, so test order does not matter.
 */
#include <quor/textconv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

// In decimal 3976214400 seconds since 1900; less the 2208988800 up to 1970 this is Unix time
// 1767225600.
constexpr uint32_t new_year_2026 = 0xED003780; // 2026-01-01 00:00:00 UTC

// Local-time formatters are checked with the zone fixed to UTC.
class InUtc : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) {
            // Copied, because setenv may invalidate the pointer that getenv returned.
            old_tz_ = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(InUtc, PrettydateAndGmprettydate) {
    lfp t{new_year_2026, 0x80000000};
    EXPECT_STREQ(gmprettydate(&t), "ed003780.80000000  Thu, Jan  1 2026  0:00:00.500");
    EXPECT_STREQ(prettydate(&t), "ed003780.80000000  Thu, Jan  1 2026  0:00:00.500");
    // A fraction that rounds to 1000 ms moves on to the next second.
    lfp almost{new_year_2026, 0xFFFFFFFF};
    EXPECT_STREQ(gmprettydate(&almost), "ed003780.ffffffff  Thu, Jan  1 2026  0:00:01.000");
    // Time stamps unfold near the current time: 0 is the start of era 1.
    lfp zero{0, 0};
    EXPECT_STREQ(gmprettydate(&zero), "00000000.00000000  Thu, Feb  7 2036  6:28:16.000");
}

TEST_F(InUtc, Ntp2unixTm) {
    std::tm* tm = ntp2unix_tm(new_year_2026 + 86400 + 3600, 0);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 126);
    EXPECT_EQ(tm->tm_mday, 2);
    EXPECT_EQ(tm->tm_hour, 1);
    EXPECT_EQ(tm->tm_wday, 5);
    std::tm* local = ntp2unix_tm(new_year_2026, 1);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->tm_yday, 0);
}

TEST(Uglydate, CompactUtc) {
    // The day of the year counts from 0, so 3 January prints as 002.
    lfp t{new_year_2026 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5, 0x80000000};
    EXPECT_STREQ(uglydate(&t), "3976398245.500000 26:002:03:04:05.500");
    lfp zero{0, 0};
    // A zero stamp prints as zeros here, while gmprettydate unfolds it to 2036.
    EXPECT_STREQ(uglydate(&zero), "         0.000000 00:000:00:00:00.000");
}

TEST_F(InUtc, HumanTimes) {
    EXPECT_STREQ(humantime(3600 + 2 * 60 + 3), "01:02:03");
    std::string now = humanlogtime();
    EXPECT_TRUE(
        std::regex_match(now, std::regex("[ 123][0-9] [A-Z][a-z][a-z] \\d\\d:\\d\\d:\\d\\d")))
        << now;
}

} // namespace
