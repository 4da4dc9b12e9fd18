// NMEA sentences: form and checksum, field blanking, the time, date and
// week fields, and the dates made whole around the receive time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"
#include "refclock/nmea_dates.h"
#include "refclock/nmea_fields.h"

namespace {

// A valid sentence that many tests start from. Its last three characters are the star and the two
// digits of the checksum, which is why the cases below cut 1, 2 or 3 from the end.
const std::string rmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

// A line in a buffer with room for its terminator, as the driver has it.
struct line_buffer {
    // Zeroed, and filled with at most 127 characters, so it stays terminated.
    char text[128] = {};
    // Refers into text: wiping a field through it changes the characters there. The buffer must
    // therefore stay in place as long as this is used.
    nmea_data data{};
    int form = 0;
    explicit line_buffer(const std::string& line) {
        std::strncpy(text, line.c_str(), sizeof text - 1);
        form = field_init(&data, text, static_cast<int>(line.size()));
    }
};

// -1 is an empty line, 0 a malformed one or a wrong checksum, 1 a good form without a checksum,
// and 2 a good form whose checksum agrees. A star, once there, must be followed by exactly two
// upper-case hex digits that match, else the line is malformed and not merely unchecked.
TEST(NmeaForm, NameStarAndChecksumDecideTheFourResults) {
    struct Case {
        std::string line;
        int form;
    } const cases[] = {
        {rmc, 2},
        {rmc.substr(0, rmc.size() - 2) + "6B", 0},
        {rmc.substr(0, rmc.size() - 3), 1},
        {rmc.substr(0, rmc.size() - 2) + "6a", 0}, // upper-case hex only
        {rmc.substr(0, rmc.size() - 1), 0},        // one character after the star
        {rmc + "0", 0},                            // three
        {"", -1},
        {"$", 0},
        {"GPRMC,123519,A", 0},
        {"$GPGGA", 0},
        {"$GPA,123519", 0},
        {"$gprmc,123519,A", 0},
        {"$1PRMC,123519", 0},
        {"$GP2MC,1*" + std::string("00"), 0},
        {"$GPZDA,", 1},
        {"$PGRMF,", 1},
        // The star at most 79 characters after the "$".
        {"$GPTXT," + std::string(71, 'A') + "*", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_buffer(c.line).form, c.form) << c.line;

    // Star positions 79 and 80: the checksum of "GPTXT,AAA..." fits or not.
    for (const int run : {72, 73}) {
        // With "$" at position 0, "GPTXT," and 72 letters put the star at 79, and 73 letters put
        // it at 80.
        std::string body = "GPTXT," + std::string(static_cast<std::size_t>(run), 'A');
        unsigned sum = 0;
        // The checksum is the xor of the characters between "$" and "*". It is right for both
        // lengths, so only the place of the star can decide the result.
        for (char ch : body)
            sum ^= static_cast<unsigned char>(ch);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", sum);
        EXPECT_EQ(line_buffer("$" + body + "*" + hex).form, run == 72 ? 2 : 0) << run;
    }
    // A negative length counts as none.
    char text[8] = "$GPRMC";
    nmea_data d{};
    EXPECT_EQ(field_init(&d, text, -5), -1);
    // The buffer is emptied as well, so the old sentence cannot be read by mistake.
    EXPECT_EQ(text[0], '\0');
}

// For the usual sentences the two letters of the talker are free, so GN and GL are known like GP.
// PGRMF is a maker's own name and must match whole: XXRMF is unknown. A name with an extra letter
// is unknown as well.
TEST(NmeaForm, SentencesAreKnownAfterTheirTalker) {
    struct Case {
        const char* line;
        nmea_sentence s;
    } const cases[] = {
        {"$GPRMC,", NMEA_GPRMC},   {"$GNGGA,", NMEA_GPGGA},    {"$GLGLL,", NMEA_GPGLL},
        {"$GPZDA,", NMEA_GPZDA},   {"$GPZDG,", NMEA_GPZDG},    {"$PGRMF,", NMEA_PGRMF},
        {"$XXRMF,", NMEA_UNKNOWN}, {"$GPRMCX,", NMEA_UNKNOWN}, {"$GPGSV,", NMEA_UNKNOWN},
    };
    for (const Case& c : cases) {
        line_buffer l(c.line);
        // Only lines of a good form are identified; a failure here points at the table and not at
        // nmea_identify.
        ASSERT_GT(l.form, 0) << c.line;
        EXPECT_EQ(nmea_identify(&l.data), c.s) << c.line;
    }
}

TEST(NmeaFields, WalkForwardAndBack) {
    line_buffer l(rmc);
    // The pointer returned leads into the line, and the field ends at a comma, not a NUL. The
    // length must therefore be given.
    EXPECT_EQ(std::string(field_parse(&l.data, 9), 6), "230394");
    // A lower field after a higher one: the search has to go back to the start instead of on from
    // where it stood. Field 0 is the name without its "$".
    EXPECT_EQ(std::string(field_parse(&l.data, 1), 6), "123519");
    EXPECT_EQ(std::string(field_parse(&l.data, 0), 5), "GPRMC");
    // A field past the end yields a pointer to a NUL, so a caller can read its first character
    // without a test.
    EXPECT_EQ(*field_parse(&l.data, 40), '\0');
}

TEST(NmeaFields, WipingBlanksPositionsButKeepsPointsAndStructure) {
    line_buffer l(rmc);
    // Each character of a field becomes "_" except the point, so commas and lengths stay as they
    // were. The checksum digits are blanked too, since they no longer fit the changed text.
    field_wipe(&l.data, {3, 4, 5, 6});
    EXPECT_STREQ(l.text, "$GPRMC,123519,A,____.___,_,_____.___,_,022.4,084.4,230394,003.1,W*__");

    // Without a checksum only the fields change; a field past 32 is left.
    line_buffer g("$GPGGA,000001,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    // Field 3 is not in the list, so its N stays readable.
    field_wipe(&g.data, {2, 4, 40});
    EXPECT_STREQ(g.text, "$GPGGA,000001,____.___,N,_____.___,E,1,08,0.9,545.4,M,46.9,M,,");

    // Seven fields are taken at most.
    line_buffer m("$GPXXX,1,2,3,4,5,6,7,8,9*00");
    field_wipe(&m.data, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_STREQ(m.text, "$GPXXX,_,_,_,_,_,_,_,8,9*00");
}

// The last argument turns the meaning round. With false, the given character is the one good
// value; with true, it is the one bad value. An empty or absent field is an alarm either way,
// though it does not equal the bad "0".
TEST(NmeaFields, QualityIsTheFieldsFirstCharacter) {
    line_buffer l("$GPGGA,1,A,0,,*00");
    EXPECT_EQ(parse_qual(&l.data, 2, 'A', false), LEAP_NONE);
    EXPECT_EQ(parse_qual(&l.data, 2, 'V', false), LEAP_ALARM);
    EXPECT_EQ(parse_qual(&l.data, 3, '0', true), LEAP_ALARM);
    EXPECT_EQ(parse_qual(&l.data, 2, '0', true), LEAP_NONE);
    EXPECT_EQ(parse_qual(&l.data, 4, '0', true), LEAP_ALARM); // empty
    EXPECT_EQ(parse_qual(&l.data, 5, '0', true), LEAP_ALARM); // the checksum is no field
    EXPECT_EQ(parse_qual(&l.data, 9, '0', true), LEAP_ALARM); // beyond the end
}

TEST(NmeaFields, TimeOfDayTakesOnlyDigitsAndUpToThreeFractionDigits) {
    struct Case {
        const char* field;
        bool ok;
        int h = 0, m = 0, s = 0;
        int32_t ns = 0;
    } const cases[] = {
        {"123519", true, 12, 35, 19, 0},
        {"235960", true, 23, 59, 60, 0}, // a leap second
        {"000000", true, 0, 0, 0, 0},
        {"123519.5", true, 12, 35, 19, 500000000},
        {"123519.25", true, 12, 35, 19, 250000000},
        {"123519.125", true, 12, 35, 19, 125000000},
        {"123519.1259", true, 12, 35, 19, 125000000},
        {"123519.", true, 12, 35, 19, 0},
        {"240000", false},
        {"236000", false},
        {"235961", false},
        {"12351", false},
        {"1235", false},
        {"+1+2+3", false},
        {" 12345", false},
        {"12-519", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The ",x" gives the field a neighbour, so it ends at a comma as in a real sentence.
        line_buffer l(std::string("$GPZDA,") + c.field + ",x");
        ntpcal_date d{};
        // Not a possible result, so a field without a fraction must really store 0.
        int32_t ns = -1;
        ASSERT_EQ(parse_time(&d, &ns, &l.data, 1), c.ok ? 1 : 0) << c.field;
        if (!c.ok) continue;
        EXPECT_EQ(d.hour, c.h) << c.field;
        EXPECT_EQ(d.minute, c.m) << c.field;
        EXPECT_EQ(d.second, c.s) << c.field;
        EXPECT_EQ(ns, c.ns) << c.field;
    }
}

// Format 0 is one field of ddmmyy, and its year stays two digits: 94, not 1994. Format 1 is three
// fields of fixed widths 2, 2 and 4. Any shorter number is refused instead of read as it is, and
// an unknown format is refused too.
TEST(NmeaFields, DatesInBothFormats) {
    struct Case {
        const char* fields;
        int format;
        bool ok;
        int y = 0, m = 0, d = 0;
    } const cases[] = {
        {"230394", 0, true, 94, 3, 23}, {"010100", 0, true, 0, 1, 1},
        {"310199", 0, true, 99, 1, 31}, {"000394", 0, false},
        {"320394", 0, false},           {"231394", 0, false},
        {"230094", 0, false},           {"23039", 0, false},
        {"+3+3+4", 0, false},           {"15,01,2027", 1, true, 2027, 1, 15},
        {"15,1,2027", 1, false},        {"15,01,027", 1, false},
        {"15,01,-027", 1, false},       {"1501,2027", 1, false},
        {"15,13,2027", 1, false},       {"230394", 2, false},
    };
    for (const Case& c : cases) {
        line_buffer l(std::string("$GPZDA,") + c.fields + ",x");
        ntpcal_date d{};
        ASSERT_EQ(parse_date(&d, &l.data, 1, c.format), c.ok ? 1 : 0) << c.fields;
        if (!c.ok) continue;
        EXPECT_EQ(d.year, c.y) << c.fields;
        EXPECT_EQ(d.month, c.m) << c.fields;
        EXPECT_EQ(d.monthday, c.d) << c.fields;
    }
}

// The week runs from 0 to 1023 and the seconds to 604799, the last of 7 days. Only the leap
// seconds may be negative. The number of twenty nines is beyond 64 bits and must be refused, not
// wrapped into range.
TEST(NmeaFields, WeekDataWithinTheirLimits) {
    struct Case {
        const char* fields; // week, seconds, leap
        bool ok;
        uint16_t week = 0;
        uint32_t secs = 0;
        int16_t leap = 0;
    } const cases[] = {
        {"1023,604799,18", true, 1023, 604799, 18},
        {"0,0,0", true, 0, 0, 0},
        {"5,100,-18", true, 5, 100, -18},
        {"1024,0,18", false},
        {"5,604800,18", false},
        {"-1,100,18", false},
        {"5,-100,18", false},
        {"+5,100,18", false},
        {"5,100,", false},
        {",100,18", false},
        {"5,99999999999999999999,18", false},
    };
    for (const Case& c : cases) {
        line_buffer l(std::string("$PGRMF,") + c.fields + ",x");
        gps_weektm wd{};
        ASSERT_EQ(parse_weekdata(&wd, &l.data, 1, 2, 3), c.ok ? 1 : 0) << c.fields;
        if (!c.ok) continue;
        EXPECT_EQ(wd.week, c.week) << c.fields;
        EXPECT_EQ(wd.wsecs, c.secs) << c.fields;
        EXPECT_EQ(wd.leap, c.leap) << c.fields;
    }
}

// ---- Dates ------------------------------------------------------------------

// now() for the calendar's pivots.
time_t fixed_now = 0;
// Has the form of time(), whose pointer may be null, so it can take its place in the calendar.
time_t fixed_time(time_t* t) {
    if (t != nullptr) *t = fixed_now;
    return fixed_now;
}

// Takes plain ints so that the tables can be written without casts; values must fit the narrow
// members. What is not set here stays zero.
ntpcal_date civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    ntpcal_date jd{};
    jd.year = static_cast<uint16_t>(y);
    jd.month = static_cast<uint8_t>(mo);
    jd.monthday = static_cast<uint8_t>(d);
    jd.hour = static_cast<uint8_t>(h);
    jd.minute = static_cast<uint8_t>(mi);
    jd.second = static_cast<uint8_t>(s);
    return jd;
}

// Seconds of the NTP scale, which counts from 1900.
uint32_t ntp_of(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    const ntpcal_date jd = civil(y, mo, d, h, mi, s);
    return ntpcal_date_to_ntp(&jd);
}

class NmeaDates : public ::testing::Test {
  protected:
    ntpcal_timefunc saved = nullptr;
    // These are read when the fixture is built, before SetUp changes the globals, so they hold the
    // values to put back.
    int32_t saved_base = g_gpsMinBase;
    int32_t saved_year = g_gpsMinYear;
    void SetUp() override {
        saved = ntpcal_set_timefunc(fixed_time);
        // 2027-01-15 08:00:00 UTC. With the clock held here the results do not depend on the day
        // the tests run.
        fixed_now = 1800000000;
        // Both limits are set low, so that the dates of the tests are not pushed forward by the
        // earliest date allowed. A test that needs a later limit sets it itself.
        g_gpsMinYear = 2000;
        g_gpsMinBase = 0;
    }
    void TearDown() override {
        // The time function and the limits are shared by the whole process; tests run later would
        // otherwise see the fixed clock.
        ntpcal_set_timefunc(saved);
        g_gpsMinBase = saved_base;
        g_gpsMinYear = saved_year;
    }
};

TEST_F(NmeaDates, TimeOfDayLandsWithinTwelveHoursOfTheReceiveTime) {
    struct Case {
        int h, m, s;  // the sentence
        uint32_t rec; // the receive time
        int y, mo, d; // the date it gets
    } const cases[] = {
        {23, 59, 59, ntp_of(2027, 1, 16, 0, 0, 10), 2027, 1, 15},
        {0, 0, 5, ntp_of(2027, 1, 15, 23, 59, 58), 2027, 1, 16},
        {12, 0, 0, ntp_of(2027, 1, 15, 12, 0, 1), 2027, 1, 15},
        {23, 59, 59, ntp_of(2028, 1, 1, 0, 0, 1), 2027, 12, 31},
    };
    for (const Case& c : cases) {
        // The sentence gives only a time of day; the date is left zero and is filled in. For
        // 23:59:59 received at 00:00:10 on the 16th, the nearest such time is 11 seconds back, on
        // the 15th.
        ntpcal_date jd = civil(0, 0, 0, c.h, c.m, c.s);
        ASSERT_EQ(unfold_day(&jd, c.rec), 1);
        EXPECT_EQ(jd.year, c.y);
        EXPECT_EQ(jd.month, c.mo);
        EXPECT_EQ(jd.monthday, c.d) << c.h << ":" << c.m;
        EXPECT_EQ(jd.hour, c.h);
        EXPECT_EQ(jd.second, c.s);
    }
}

TEST_F(NmeaDates, TwoDigitYearsFromTwentyYearsBackNotBeforeTheEarliestYear) {
    struct Case {
        int min_year;
        int yy;
        int year;
    } const cases[] = {
        {2000, 94, 2094}, {2000, 10, 2010}, {2000, 4, 2004},  {2000, 3, 2103},
        {2004, 94, 2094}, {2010, 5, 2105},  {2010, 10, 2010}, {1980, 4, 2004},
    };
    // Twenty years back from here is 2004, so the hundred years run from 2004 to 2103: 04 is 2004
    // and 03 is 2103. An earliest year of 2010 moves the start, and 05 becomes 2105. One of 1980
    // lies before the start and changes nothing.
    const uint32_t in_2024 = ntp_of(2024, 6, 1);
    for (const Case& c : cases) {
        g_gpsMinYear = c.min_year;
        ntpcal_date jd = civil(c.yy, 6, 1);
        ASSERT_EQ(unfold_century(&jd, in_2024), 1);
        EXPECT_EQ(jd.year, c.year) << c.min_year << " " << c.yy;
    }
}

TEST_F(NmeaDates, PgrmfCenturyFromTheGpsWeek) {
    // 2027-01-16 is a Saturday: at 23:59:50 UTC, 18 leap seconds make it
    // Sunday in GPS time, the first day of the next GPS week.
    const ntpcal_date saturday = civil(2027, 1, 16);
    // Days since the GPS scale began, on a Sunday. Dividing by 7 gives the week, and the receiver
    // sends it modulo 1024: 17177 days are week 2453, sent as 405. Dates a century apart differ by
    // 5217 or 5218 weeks, 97 or 98 modulo 1024, so the week can tell the centuries apart.
    const int32_t days = ntpcal_date_to_rd(&saturday) - DAY_GPS_STARTS;
    const uint16_t week = static_cast<uint16_t>((days / 7) % 1024);
    struct Case {
        int h, m, s;
        int16_t leap;
        uint16_t week;
        // The century found last time, tried first; 0 stands for none yet.
        uint16_t cache;
        bool ok;
        uint16_t cache_after;
    } const cases[] = {
        {12, 0, 0, 18, week, 0, true, 20},
        {12, 0, 0, 18, week, 20, true, 20},
        {12, 0, 0, 18, week, 22, true, 20}, // 22, 23, then 19 and 20
        {23, 59, 50, 18, static_cast<uint16_t>((week + 1) % 1024), 20, true, 20},
        {23, 59, 50, 18, week, 20, false, 20},
        {23, 59, 50, 5, week, 20, true, 20},
        {12, 0, 0, 18, static_cast<uint16_t>((week + 3) % 1024), 20, false, 20},
    };
    for (const Case& c : cases) {
        // At 23:59:50, 18 leap seconds lead to 00:00:08 on Sunday, so the next week must be given
        // and the current one is refused. With 5 leap seconds it is 23:59:55, still Saturday, and
        // the current week fits.
        ntpcal_date jd = civil(27, 1, 16, c.h, c.m, c.s);
        const gps_weektm wd{0, c.week, c.leap};
        uint16_t cache = c.cache;
        ASSERT_EQ(gpsfix_century(&jd, &wd, &cache), c.ok ? 1 : 0) << c.h << " " << c.week;
        // When no century fits, the year must be left at its two digits.
        EXPECT_EQ(jd.year, c.ok ? 2027 : 27);
        if (c.ok) {
            EXPECT_EQ(cache, c.cache_after);
        }
    }
}

TEST_F(NmeaDates, GpsErasAreUnfoldedAroundTheReceiveTime) {
    rckit::bare_clock clk(20);
    const uint32_t saved_mask = ntp_syslogmask;
    // Lets only this kind of message through. The old mask is kept, as it is shared with the other
    // tests.
    ntp_syslogmask = NLOG_CLOCKINFO;
    const lfp rec{ntp_of(2027, 1, 15, 8, 0, 0), 0x40000000}; // and a quarter
    // 1024 weeks are 7168 days. Added to 2007-06-01 they give 2027-01-15, the day of the receive
    // time.
    const uint32_t era = 7168 * 86400;
    struct Case {
        ntpcal_date date;
        nmea_offset off;
        uint32_t mode;
        uint32_t seconds; // of the result
        uint32_t fraction;
        int16_t warp;
    } const cases[] = {
        {civil(2027, 1, 15, 8, 0, 0), {0, 0}, 0, ntp_of(2027, 1, 15, 8), 0, 0},
        {civil(2027, 1, 15, 7, 59, 59),
         {0, 500000000},
         0,
         ntp_of(2027, 1, 15, 7, 59, 59),
         0x80000000,
         0},
        // 1024 weeks back: a receiver whose week counter rolled over.
        {civil(2027 - 20, 6, 1, 8, 0, 0), {0, 0}, 0, ntp_of(2027 - 20, 6, 1, 8) + era, 0, 1024},
        {civil(2027 - 20, 6, 1, 8, 0, 0), {0, 0}, 0x20000, ntp_of(2027 - 20, 6, 1, 8), 0, 1024},
        // A second early, across midnight.
        {civil(2027, 1, 15, 0, 0, 0), {-1, 0}, 0, ntp_of(2027, 1, 14, 23, 59, 59), 0, 0},
    };
    for (const Case& c : cases) {
        clk.assoc.ttl = c.mode;
        // Starts at 0 for each case, so a warp of 1024 counts as a change and is logged.
        int16_t warp = 0;
        LogCapture log;
        // The date and the offset are added first: half a second becomes the fraction 0x80000000,
        // and -1 s at midnight leads to the day before. The sum is then moved by whole eras
        // towards the receive time.
        const lfp r = eval_gps_time(&clk.assoc, &c.date, &c.off, rec, &warp);
        EXPECT_EQ(r.seconds, c.seconds) << c.date.year << " " << int(c.date.hour);
        EXPECT_EQ(r.fraction, c.fraction);
        // With bit 0x20000 in the mode the date is kept as sent, no warp is stored and nothing is
        // logged.
        EXPECT_EQ(warp, c.mode & 0x20000 ? 0 : c.warp);
        EXPECT_EQ(log.contains("GPS_NMEA(0) Changed GPS epoch warp to 1024 weeks"),
                  c.warp == 1024 && !(c.mode & 0x20000))
            << log.text();
    }
    // The same warp again is not logged again; without the clock class's
    // information bit it is not logged at all.
    clk.assoc.ttl = 0;
    // Already at the value this date leads to, so there is nothing new to tell.
    int16_t warp = 1024;
    {
        LogCapture log;
        eval_gps_time(&clk.assoc, &cases[2].date, &cases[2].off, rec, &warp);
        EXPECT_EQ(log.text(), "");
    }
    ntp_syslogmask = 0;
    // Back to 0, so the warp changes again and only the mask can keep the message out.
    warp = 0;
    {
        LogCapture log;
        eval_gps_time(&clk.assoc, &cases[2].date, &cases[2].off, rec, &warp);
        // The warp is stored whether or not it is logged.
        EXPECT_EQ(warp, 1024);
        EXPECT_EQ(log.text(), "");
    }
    ntp_syslogmask = saved_mask;
}

TEST_F(NmeaDates, TheEarliestGpsDateIsTwoDaysBeforeTheBuildDate) {
    ntpcal_date build{};
    ASSERT_EQ(ntpcal_get_build_date(&build), 1);
    // Overwrites both limits that SetUp chose; TearDown puts the earlier ones back.
    nmea_init();
    // The calendar's day numbers and the limit count from different days, so the start of the NTP
    // scale is taken off.
    EXPECT_EQ(g_gpsMinBase, ntpcal_date_to_rd(&build) - 2 - DAY_NTP_STARTS);
    ntpcal_date earliest{};
    // The year comes from the date two days back and not from the build year: for a build on 1
    // January it is the year before.
    ntpcal_rd_to_date(&earliest, ntpcal_date_to_rd(&build) - 2);
    EXPECT_EQ(g_gpsMinYear, earliest.year);
}

} // namespace
