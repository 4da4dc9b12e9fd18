/*
 * Checks the functions that turn status words, event numbers and flag bits into text, and the
 * table of clock types. Early tests use chosen words that mix several fields; later ones step
 * through the code tables one field at a time with the other fields zero. Codes without a name are
 * mostly shown as a prefix and the number, while unknown flag bits are dropped. The expected
 * strings are exact, down to separators and odd spellings, so a change to a table needs the same
 * change here.
 */
#include "quor/status_text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

// type picks the layout by which word is split, and text is the full expected result.
struct StatusCase {
    int type;
    int word;
    const char* text;
};

// A system word holds, from the top, 2 bits of leap, 6 of sync source, 4 of event count and 4 of
// last event. 0x0615 splits into 0, 6, 1 and 5: leap_none, sync_ntp, 1 event, clock_sync. In
// 0x3f2f the source is 63, which has no name and is shown as sync_63.
TEST(StatusText, StatusWords) {
    // A peer word has 5 flag bits, 3 of selection, 4 of count and 4 of event. 0x9614 gives the
    // flags conf and reach, selection 6, count 1 and event 4. Event 0 is left out, and with no
    // flags the text starts with the separator. A clock word uses its low octet: 0x23 is 2 events
    // and code 3. A type that is not known gives an empty string.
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
    for (const auto& c : cases)
        EXPECT_STREQ(statustoa(c.type, c.word), c.text) << c.type << " " << std::hex << c.word;
}

TEST(StatusText, EventNames) {
    // Bit 0x80 selects the peer events and 0x100 a third table; without either the number is a
    // system event. So 0x8A is peer event 10, while 12 is system event 12. System event 17 is past
    // the sixteen names and becomes _17.
    const std::pair<int, const char*> cases[] = {
        {0x8A, "sys_peer"},
        {0x105, "unsupported_digest_type"},
        {12, "clock_step"},
        {0x80, "_0"},
        {0x8b, "clock_event"},
        {0x10e, "bad_or_missing_group key"},
        {14, "TAI"},
        {17, "_17"},
        {0x100, "success"},
        {0x10f, "protocol_error"},
        {15, "stale_leapsecond_values"},
    };
    for (const auto& [num, text] : cases)
        EXPECT_STREQ(eventstr(num), text) << std::hex << num;
    EXPECT_STREQ(ceventstr(6), "clk_bad_time");
    EXPECT_STREQ(ceventstr(0), "clk_unspec");
    // Code 7 is the first one without a name, so the number is shown.
    EXPECT_STREQ(ceventstr(7), "clk_7");
}

TEST(StatusText, FlagWords) {
    EXPECT_STREQ(res_access_flags(0x0041), "ignore noquery");
    // Thirteen bits are set but twelve names come out: a bit without a name is skipped, like
    // 0x10000 below.
    EXPECT_STREQ(res_access_flags(0x1fff),
                 "ignore noserve notrust noquery nomodify nopeer notrap lptrap limited version "
                 "kod flake");
    EXPECT_STREQ(res_access_flags(0x10000), "");
    EXPECT_STREQ(res_match_flags(0x7000), "ntpport interface source");
    EXPECT_STREQ(res_match_flags(0), "");
    // 0x2000 has no name here, so only the lowest bit is shown.
    EXPECT_STREQ(k_st_flags(0x2001), "pll");
    EXPECT_STREQ(k_st_flags(0x1fff),
                 "pll ppsfreq ppstime fll ins del unsync freqhold ppssignal ppsjitter ppswander "
                 "ppserror clockerr");
    EXPECT_STREQ(peer_st_flags(0x90), "conf, reach");
    // Only the low eight bits count: 0x100 is dropped, and 0xf8 gives the five names. These are
    // joined with commas, unlike the other flag lists.
    EXPECT_STREQ(peer_st_flags(0x1f8), "conf, authenb, auth, reach, bcast");
    EXPECT_STREQ(peer_st_flags(0x100), "");
}

TEST(StatusText, ResultsSurviveLaterCalls) {
    // A text stays valid while fewer than 16 further buffers were taken.
    const std::string first = statustoa(TYPE_CLOCK, 0x0023);
    // first is a copy of the characters, while p still points into the shared buffers, so
    // comparing them after more calls shows whether p's text was overwritten.
    const char* p = statustoa(TYPE_CLOCK, 0x0023);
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
    // Null means that there is no such clock: 15 and 23 are unused numbers inside the table, 46 is
    // just past the last type, and -1 is the code of the closing row.
    EXPECT_EQ(clockname(15), nullptr);
    EXPECT_EQ(clockname(23), nullptr);
    EXPECT_EQ(clockname(46), nullptr);
    EXPECT_EQ(clockname(-1), nullptr);
}

TEST(StatusText, ClockTypeTableShape) {
    // The closing row is marked by code -1, so the loop below stops one row short of it.
    EXPECT_EQ(clktypes[CLKTYPES_ROWS - 1].code, -1);
    for (int i = 0; i < CLKTYPES_ROWS - 1; ++i) {
        const std::string desc = clktypes[i].clocktype;
        // Each description ends with its own row number, which shows a row that was added or
        // dropped out of place.
        const std::string suffix = "(" + std::to_string(i) + ")";
        EXPECT_TRUE(desc.ends_with(suffix)) << i << ": " << desc;
        const bool unused = i == 15 || (i >= 23 && i <= 25);
        // Unused rows carry code 0, the same as type 0, so a code alone does not tell which row it
        // came from.
        EXPECT_EQ(clktypes[i].code, unused ? 0 : i) << i;
        if (unused) {
            EXPECT_EQ(desc, "not used " + suffix);
            EXPECT_STREQ(clktypes[i].abbrev, "NOT_USED");
        }
    }
    EXPECT_STREQ(clktypes[20].clocktype, "Generic NMEA GPS Receiver (20)");
    EXPECT_STREQ(clktypes[22].clocktype, "PPS Clock Discipline (22)");
}

// Every name of every code table, spelt out, so a typo in any one shows.
TEST(StatusText, EveryCodeName) {
    const char* const leap[] = {"leap_none", "leap_add_sec", "leap_del_sec", "leap_alarm"};
    // The last entry has no name in the table: 10 is the first source shown by number.
    const char* const sync[] = {"sync_unspec",    "sync_pps",       "sync_lf_radio",
                                "sync_hf_radio",  "sync_uhf_radio", "sync_local",
                                "sync_ntp",       "sync_other",     "sync_wristwatch",
                                "sync_telephone", "sync_10"};
    const char* const sys_event[] = {
        "unspecified", "freq_not_set", "freq_set",      "spike_detect",
        "freq_mode",   "clock_sync",   "restart",       "panic_stop",
        "no_sys_peer", "leap_armed",   "leap_disarmed", "leap_event",
        "clock_step",  "kern",         "TAI",           "stale_leapsecond_values"};
    const char* const select[] = {"sel_reject",    "sel_falsetick", "sel_excess",   "sel_outlyer",
                                  "sel_candidate", "sel_backup",    "sel_sys.peer", "sel_pps.peer"};
    const char* const peer_event[] = {"_0",
                                      "mobilize",
                                      "demobilize",
                                      "unreachable",
                                      "reachable",
                                      "restart",
                                      "no_reply",
                                      "rate_exceeded",
                                      "access_denied",
                                      "leap_armed",
                                      "sys_peer",
                                      "clock_event",
                                      "bad_auth",
                                      "popcorn",
                                      "interleave_mode",
                                      "interleave_error"};
    const char* const clock_status[] = {"clk_unspec",   "clk_no_reply",   "clk_bad_format",
                                        "clk_fault",    "clk_bad_signal", "clk_bad_date",
                                        "clk_bad_time", "clk_7"};
    const char* const autokey[] = {"success",
                                   "bad_field_format_or_length",
                                   "bad_timestamp",
                                   "bad_filestamp",
                                   "bad_or_missing_public_key",
                                   "unsupported_digest_type",
                                   "unsupported_identity_type",
                                   "bad_signature_length",
                                   "signature_not_verified",
                                   "certificate_not_verified",
                                   "host_certificate_expired",
                                   "bad_or_missing_cookie",
                                   "bad_or_missing_leapseconds",
                                   "bad_or_missing_certificate",
                                   "bad_or_missing_group key",
                                   "protocol_error"};
    // The leap field is the top two bits, so 3 << 14 is 0xc000 and the remaining fields are zero.
    for (int l = 0; l < 4; ++l)
        EXPECT_EQ(std::string(statustoa(TYPE_SYS, l << 14)),
                  std::string(leap[l]) + ", sync_unspec, no events, unspecified");
    // The source starts at bit 8: 10 << 8 is 0x0a00, which must read sync_10.
    for (int c = 0; c < 11; ++c)
        EXPECT_EQ(std::string(statustoa(TYPE_SYS, c << 8)),
                  std::string("leap_none, ") + sync[c] + ", no events, unspecified");
    // The same low four bits are looked up in three tables, chosen by the bits added to them.
    for (int e = 0; e < 16; ++e) {
        EXPECT_STREQ(eventstr(e), sys_event[e]) << e;
        EXPECT_STREQ(eventstr(0x80 | e), peer_event[e]) << e;
        EXPECT_STREQ(eventstr(0x100 | e), autokey[e]) << e;
    }
    // Selection has three bits, so eight values cover it. The flags are zero, which leaves the
    // text starting with a comma.
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(std::string(statustoa(TYPE_PEER, s << 8)),
                  std::string(", ") + select[s] + ", no events");
        EXPECT_STREQ(ceventstr(s), clock_status[s]) << s;
    }
}

TEST(StatusText, EveryClockShortName) {
    // The index is the clock type, and a null entry marks an unused number, so the order here
    // matters.
    const char* const names[] = {
        "UNKNOWN",    "LOCAL",       "GPS_TRAK",  "WWV_PST",    "SPECTRACOM", "TRUETIME",
        "IRIG_AUDIO", "CHU_AUDIO",   "GENERIC",   "GPS_MX4200", "GPS_AS2201", "GPS_ARBITER",
        "IRIG_TPRO",  "ATOM_LEITCH", "MSF_EES",   nullptr,      "GPS_BANC",   "GPS_DATUM",
        "ACTS_MODEM", "WWV_HEATH",   "GPS_NMEA",  "GPS_VME",    "PPS",        nullptr,
        nullptr,      nullptr,       "GPS_HP",    "MSF_ARCRON", "SHM",        "GPS_PALISADE",
        "GPS_ONCORE", "GPS_JUPITER", "CHRONOLOG", "DUMBCLOCK",  "ULINK_M320", "PCF",
        "WWV_AUDIO",  "GPS_FG",      "HOPF_S",    "HOPF_P",     "JJY",        "TT_IRIG",
        "GPS_ZYFER",  "GPS_RIPENCC", "NEOCLK4X",  "PCI_TSYNC"};
    // Stops the build if a clock type is added to the table without a name here; the closing row
    // is not counted.
    static_assert(std::size(names) == CLKTYPES_ROWS - 1);
    for (int t = 0; t < CLKTYPES_ROWS - 1; ++t) {
        if (names[t] == nullptr)
            EXPECT_EQ(clockname(t), nullptr) << t;
        else
            EXPECT_STREQ(clockname(t), names[t]) << t;
    }
    EXPECT_STREQ(clktypes[1].clocktype, "Undisciplined local clock (1)");
    EXPECT_STREQ(clktypes[28].clocktype, "Clock attached thru shared Memory (28)");
    EXPECT_STREQ(clktypes[0].clocktype, "unspecified type (0)");
}

} // namespace
