#include "quor/status_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StatusCase {
    int type;
    int word;
    const char *text;
};

TEST(StatusText, StatusWords) {
    const StatusCase cases[] = {
        {TYPE_SYS, 0x0615, "leap_none, sync_ntp, 1 event, clock_sync"},
        {TYPE_SYS, 0xc000, "leap_alarm, sync_unspec, no events, unspecified"},
        {TYPE_SYS, 0x3f2f, "leap_none, sync_63, 2 events, stale_leapsecond_values"},
        {TYPE_PEER, 0x9614, "conf, reach, sel_sys.peer, 1 event, reachable"},
        {TYPE_PEER, 0x9610, "conf, reach, sel_sys.peer, 1 event"},
        {TYPE_PEER, 0x0000, ", sel_reject, no events"},
        {TYPE_PEER, 0xf8f0, "conf, authenb, auth, reach, bcast, sel_reject, 15 events"},
        {TYPE_CLOCK, 0x0023, "2 events, clk_fault"},
        {TYPE_CLOCK, 0x0009, "no events, clk_9"},
        {4, 0x0615, ""},
        {0, 0x0615, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(statustoa(c.type, c.word), c.text) << c.type << " " << std::hex << c.word;
}

TEST(StatusText, EventNames) {
    const std::pair<int, const char *> cases[] = {
        {0x8A, "sys_peer"},       {0x105, "unsupported_digest_type"},
        {12, "clock_step"},       {0x80, "_0"},
        {0x8b, "clock_event"},    {0x10e, "bad_or_missing_group key"},
        {14, "TAI"},              {17, "_17"},
        {0x100, "success"},       {0x10f, "protocol_error"},
        {15, "stale_leapsecond_values"},
    };
    for (const auto &[num, text] : cases)
        EXPECT_STREQ(eventstr(num), text) << std::hex << num;
    EXPECT_STREQ(ceventstr(6), "clk_bad_time");
    EXPECT_STREQ(ceventstr(0), "clk_unspec");
    EXPECT_STREQ(ceventstr(7), "clk_7");
}

TEST(StatusText, FlagWords) {
    EXPECT_STREQ(res_access_flags(0x0041), "ignore noquery");
    EXPECT_STREQ(res_access_flags(0x1fff),
                 "ignore noserve notrust noquery nomodify nopeer notrap lptrap limited version "
                 "kod flake");
    EXPECT_STREQ(res_access_flags(0x10000), "");
    EXPECT_STREQ(res_match_flags(0x7000), "ntpport interface source");
    EXPECT_STREQ(res_match_flags(0), "");
    EXPECT_STREQ(k_st_flags(0x2001), "pll");
    EXPECT_STREQ(k_st_flags(0x1fff),
                 "pll ppsfreq ppstime fll ins del unsync freqhold ppssignal ppsjitter ppswander "
                 "ppserror clockerr");
    EXPECT_STREQ(peer_st_flags(0x90), "conf, reach");
    EXPECT_STREQ(peer_st_flags(0x1f8), "conf, authenb, auth, reach, bcast");
    EXPECT_STREQ(peer_st_flags(0x100), "");
}

TEST(StatusText, ResultsSurviveLaterCalls) {
    // A text stays valid while fewer than 16 further buffers were taken.
    const std::string first = statustoa(TYPE_CLOCK, 0x0023);
    const char *p = statustoa(TYPE_CLOCK, 0x0023);
    for (int i = 0; i < 5; ++i)
        (void)k_st_flags(1);
    EXPECT_EQ(first, p);
}

TEST(StatusText, ClockNames) {
    EXPECT_STREQ(clockname(0), "UNKNOWN");
    EXPECT_STREQ(clockname(1), "LOCAL");
    EXPECT_STREQ(clockname(20), "GPS_NMEA");
    EXPECT_STREQ(clockname(28), "SHM");
    EXPECT_STREQ(clockname(45), "PCI_TSYNC");
    EXPECT_EQ(clockname(15), nullptr);
    EXPECT_EQ(clockname(23), nullptr);
    EXPECT_EQ(clockname(46), nullptr);
    EXPECT_EQ(clockname(-1), nullptr);
}

TEST(StatusText, ClockTypeTableShape) {
    EXPECT_EQ(clktypes[CLKTYPES_ROWS - 1].code, -1);
    for (int i = 0; i < CLKTYPES_ROWS - 1; ++i) {
        const std::string desc = clktypes[i].clocktype;
        const std::string suffix = "(" + std::to_string(i) + ")";
        EXPECT_TRUE(desc.ends_with(suffix)) << i << ": " << desc;
        const bool unused = i == 15 || (i >= 23 && i <= 25);
        EXPECT_EQ(clktypes[i].code, unused ? 0 : i) << i;
        if (unused) {
            EXPECT_EQ(desc, "not used " + suffix);
            EXPECT_STREQ(clktypes[i].abbrev, "NOT_USED");
        }
    }
    EXPECT_STREQ(clktypes[20].clocktype, "Generic NMEA GPS Receiver (20)");
    EXPECT_STREQ(clktypes[22].clocktype, "PPS Clock Discipline (22)");
}

}  // namespace
