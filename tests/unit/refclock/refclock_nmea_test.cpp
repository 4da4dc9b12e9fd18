// The NMEA driver's receive path and poll on a bare clock: sentences
// selected by the mode word, checksum levels, verdicts, one sample a
// second, GPS-time mode, the counters and clockstats lines, lines split
// across a relay's reads, and the relation of sentences to PPS edges.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "pps_fake.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/ntp_calendar.h"
#include "quor/ntp_packet.h"
#include "refclock/nmea_dates.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_nmea.h"
#include "sim_clock.h"

namespace {

constexpr int64_t T0 = 1800000000; // 2027-01-15 08:00:00 UTC

// "$BODY*HH\r\n" with the right checksum.
std::string sentence(const std::string& body, bool checksum = true) {
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return "$" + body + (checksum ? std::string("*") + hex : "") + "\r\n";
}

std::string hms(int s) {
    char t[16];
    std::snprintf(t, sizeof t, "0800%02d.00", s);
    return t;
}

uint16_t gps_week_now() {
    ntpcal_date d{};
    d.year = 2027;
    d.month = 1;
    d.monthday = 15;
    return static_cast<uint16_t>(((ntpcal_date_to_rd(&d) - DAY_GPS_STARTS) / 7) % 1024);
}

// Each sentence type for second s of 08:00 on 2027-01-15.
std::string rmc(int s, char status = 'A') {
    return "GPRMC," + hms(s) + "," + status + ",4807.038,N,01131.000,E,0.0,0.0,150127,,";
}
std::string gga(int s, char fix = '1') {
    return "GPGGA," + hms(s) + ",4807.038,N,01131.000,E," + fix + ",08,0.9,545.4,M,46.9,M,,";
}
std::string gll(int s) {
    return "GPGLL,4807.038,N,01131.000,E," + hms(s) + ",A,A";
}
std::string zda(int s) {
    return "GPZDA," + hms(s) + ",15,01,2027,00,00";
}
std::string zdg(int s) {
    return "GPZDG," + hms(s) + ",15,01,2027,00,00,1";
}
std::string pgrmf(int s) {
    return "PGRMF," + std::to_string(gps_week_now()) + ",432018,150127," + hms(s).substr(0, 6) +
           ",18,4807.038,N,01131.000,E,A,2,0,0,0,0";
}

class Nmea : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    rckit::recorders rec;
    rckit::bare_clock clk{20};
    nmea_unit unit{};
    refclock_state& pp = clk.state;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        clk.state.driver_unit = &unit;
        clk.state.io.receive = nmea_receive;
        clk.assoc.precision = NMEA_PRECISION;
    }
    void TearDown() override {
        if (unit.pps.handle != nullptr) time_pps_destroy(unit.pps.handle);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    // The line received at second s plus nsec.
    void feed(const std::string& line, int s, long nsec = 100000000) {
        rckit::inject(&clk.assoc, line, rckit::ntp_stamp(T0 + s, nsec));
    }
    int waiting() const { return (pp.ring_put - pp.ring_get + MAXSTAGE) % MAXSTAGE; }
    double newest() const { return pp.samples[pp.ring_put]; }
    void poll() { refclock_nmea.poll(0, &clk.assoc); }
};

TEST_F(Nmea, TheModeWordSelectsSentences) {
    struct Case {
        uint32_t mode;
        uint32_t used; // RMC GGA GLL ZDA PGRMF ZDG, one second each
        uint32_t skipped;
    } const cases[] = {
        {0x0000, 6, 0},
        {0x0001, 1, 5},
        {0x0002, 1, 5},
        {0x0004, 1, 5},
        {0x0008, 2, 4},
        {0x0100, 1, 5},
        {0x0103, 3, 3},
        // Bits of 0xFF0F that name no sentence select nothing.
        {0x0200, 0, 6},
        {0x8000, 0, 6},
        // Speed, delay, counter and date-trust bits select nothing either.
        {0x30070, 6, 0},
    };
    for (const Case& c : cases) {
        unit = nmea_unit{};
        clk.assoc.ttl = c.mode;
        feed(sentence(rmc(1)), 1);
        feed(sentence(gga(2)), 2);
        feed(sentence(gll(3)), 3);
        feed(sentence(zda(4)), 4);
        feed(sentence(pgrmf(5)), 5);
        feed(sentence(zdg(7)), 7); // a second early: 6
        EXPECT_EQ(unit.lines, 6U) << std::hex << c.mode;
        EXPECT_EQ(unit.used, c.used) << std::hex << c.mode;
        EXPECT_EQ(unit.skipped, c.skipped) << std::hex << c.mode;
        EXPECT_EQ(unit.broken, 0U) << std::hex << c.mode;
    }
}

TEST_F(Nmea, EachSentenceGivesItsSecondAsTheSample) {
    struct Case {
        std::string line;
        double offset; // reference minus receive (0.1 s after the second)
    } const cases[] = {
        {sentence(rmc(1)), -0.1},   {sentence(gga(2)), -0.1},
        {sentence(gll(3)), -0.1},   {sentence(zda(4)), -0.1},
        {sentence(pgrmf(5)), -0.1}, {sentence("GPRMC,080006.25,A,,,,,,,150127,,"), 0.15},
        {sentence(zdg(7)), -1.1}, // a second early
    };
    int s = 1;
    for (const Case& c : cases) {
        const int before = waiting();
        feed(c.line, s++);
        ASSERT_EQ(waiting(), before + 1) << c.line;
        EXPECT_NEAR(newest(), c.offset, 1e-6) << c.line;
        EXPECT_EQ(pp.leap, LEAP_NONE);
    }
}

TEST_F(Nmea, OneSamplePerSecondHoweverManySentences) {
    feed(sentence(rmc(1)), 1, 100000000);
    feed(sentence(gga(1)), 1, 300000000);
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(unit.used, 1U);
    EXPECT_EQ(unit.skipped, 1U);
    feed(sentence(gga(2)), 2);
    EXPECT_EQ(waiting(), 2);
}

TEST_F(Nmea, ChecksumLevelsPerSentence) {
    // RMC must carry one from the start.
    feed(sentence(rmc(1), false), 1);
    EXPECT_EQ(rec.clock_events("clk_bad_format"), 1);
    EXPECT_EQ(unit.broken, 1U);
    EXPECT_EQ(waiting(), 0);
    // GGA without one is taken until one with a checksum has come.
    feed(sentence(gga(2), false), 2);
    EXPECT_EQ(waiting(), 1);
    feed(sentence(gga(3)), 3);
    EXPECT_EQ(waiting(), 2);
    feed(sentence(gga(4), false), 4);
    EXPECT_EQ(waiting(), 2);
    EXPECT_EQ(unit.broken, 2U);
    EXPECT_EQ(pp.badformat, 2U);
    // A wrong checksum is malformed, whatever the level.
    std::string bad = sentence(gga(5));
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    feed(bad, 5);
    EXPECT_EQ(pp.badformat, 3U);
    EXPECT_EQ(unit.lines, 4U);
}

TEST_F(Nmea, VerdictsOnTimeDateAndQuality) {
    struct Case {
        std::string line;
        const char* event;
        uint32_t broken;
        uint32_t unsynced;
    } const cases[] = {
        {sentence(rmc(1, 'V')), "clk_bad_format", 0, 1},
        {sentence(gga(2, '0')), "clk_bad_format", 0, 1},
        {sentence("GPRMC,+1+2+3,A,,,,,,,150127,,"), "clk_bad_time", 1, 0},
        {sentence("GPRMC,250000,A,,,,,,,150127,,"), "clk_bad_time", 1, 0},
        {sentence("GPRMC,080003,A,,,,,,,321327,,"), "clk_bad_date", 1, 0},
        {sentence("GPZDA,080004,15,1,2027,00,00"), "clk_bad_date", 1, 0},
        {sentence("PGRMF,1,432018,150127,080005,18,,,,,A,2"), "clk_bad_date", 1, 0},
        {sentence("PGRMF,99,-5,150127,080005,18,,,,,A,2"), "clk_bad_date", 1, 0},
    };
    int s = 1;
    for (const Case& c : cases) {
        unit = nmea_unit{};
        pp.status = CEVNT_NOMINAL;
        rec.clear();
        feed(c.line, s++);
        EXPECT_EQ(rec.clock_events(c.event), 1) << c.line;
        EXPECT_EQ(unit.broken, c.broken) << c.line;
        EXPECT_EQ(unit.unsynced, c.unsynced) << c.line;
        EXPECT_EQ(waiting(), 0) << c.line;
        // Kept as the last time code, for clockstats.
        EXPECT_EQ(std::string(pp.a_lastcode) + "\r\n", c.line);
    }
}

TEST_F(Nmea, Flag4BlanksThePositionInTheLastTimeCode) {
    pp.fudge_flags = CLK_FLAG4;
    feed(sentence(rmc(1)), 1);
    EXPECT_STREQ(pp.a_lastcode, "$GPRMC,080001.00,A,____.___,_,_____.___,_,0.0,0.0,150127,,*__");
    feed(sentence(gga(2)), 2);
    EXPECT_STREQ(pp.a_lastcode,
                 "$GPGGA,080002.00,____.___,N,_____.___,E,1,08,0.9,545.4,M,46.9,M,,*__");
    feed(sentence(pgrmf(3)), 3);
    EXPECT_NE(std::strstr(pp.a_lastcode, ",18,____.___,N,_____.___,E,A,2,"), nullptr)
        << pp.a_lastcode;
    EXPECT_EQ(waiting(), 3);
}

TEST_F(Nmea, ZdgSwitchesToGpsTimeForGood) {
    LogCapture log;
    feed(sentence(rmc(1)), 1);
    feed(sentence(zdg(3)), 3);
    EXPECT_TRUE(log.contains("GPS_NMEA(0) using GPS time as if it were UTC")) << log.text();
    feed(sentence(rmc(4)), 4);
    feed(sentence(zda(5)), 5);
    feed(sentence(zdg(6)), 6);
    EXPECT_EQ(unit.used, 3U);
    EXPECT_EQ(unit.skipped, 2U);
    EXPECT_EQ(log.count("using GPS time"), 1);
}

TEST_F(Nmea, PollDeliversAndWritesTheCountersOrTheTimeCode) {
    clk.assoc.ttl = 0x10000;
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    ASSERT_EQ(rec.clockstats.size(), 1U);
    EXPECT_EQ(rec.clockstats[0].text, "(none)  0 0 0 0 0 0");

    feed(sentence(rmc(1)), 1);
    feed(sentence(gga(1)), 1);
    feed(sentence(rmc(2, 'V')), 2);
    feed(sentence("GPRMC,999999,A,,,,,,,150127,,"), 3);
    feed(sentence(gga(4)), 4);
    poll();
    EXPECT_EQ(pp.polls, 1U);
    EXPECT_EQ(rec.samples.size(), 1U);
    ASSERT_EQ(rec.clockstats.size(), 2U);
    EXPECT_EQ(rec.clockstats[1].text,
              sentence(gga(4)).substr(0, sentence(gga(4)).size() - 2) + "  5 2 1 1 1 0");
    poll();
    EXPECT_EQ(rec.clockstats.back().text.substr(rec.clockstats.back().text.size() - 13),
              "  0 0 0 0 0 0");

    // Without the counter bit the time code alone; with 0x80 a delay line
    // for each sentence.
    clk.assoc.ttl = 0x80;
    rec.clear();
    feed(sentence(rmc(9)), 9, 123456000);
    poll();
    ASSERT_EQ(rec.clockstats.size(), 2U);
    EXPECT_EQ(rec.clockstats[0].text, "delay 0.123456 $GPRMC");
    EXPECT_EQ(rec.clockstats[1].text, std::string(pp.a_lastcode));
}

TEST_F(Nmea, RelayLinesMayComeInPartsOrTogether) {
    unit.is_socket = true;
    const std::string a = sentence(rmc(1));
    const std::string b = sentence(gga(2));
    feed(a + b.substr(0, 10), 1, 100000000);
    EXPECT_EQ(waiting(), 1);
    // The rest a little later: the line keeps the time its start came.
    feed(b.substr(10) + "$GPGG", 2, 400000000);
    EXPECT_EQ(waiting(), 2);
    EXPECT_NEAR(newest(), 0.9, 1e-6);
    feed("A," + gga(3).substr(6) + "\r\n", 3, 200000000);
    EXPECT_EQ(waiting(), 2);
    EXPECT_EQ(unit.broken, 1U); // without its checksum after one with
    // A line longer than any sentence is cut, not overrun.
    feed(std::string(1000, 'A'), 4);
    feed(std::string("\r\n"), 4);
    EXPECT_EQ(pp.badformat, 2U);
}

// ---- PPS ----------------------------------------------------------------------

class NmeaPps : public Nmea {
  protected:
    std::string path = ::testing::TempDir() + "nmea-pps-edges." + std::to_string(getpid());
    int fd = -1;
    uint32_t seq = 0;

    void SetUp() override {
        Nmea::SetUp();
        ASSERT_TRUE(rckit::write_pps_edge(path, 0, 0, 0));
        fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(refclock_ppsapi(fd, &unit.pps), 1);
        ASSERT_EQ(refclock_params(0, &unit.pps), 1);
        unit.pps_tried = unit.pps_lit = 1;
        unit.pps_fd = fd;
    }
    void TearDown() override {
        Nmea::TearDown();
        close(fd);
        unlink(path.c_str());
    }
    void edge(int s, long nsec) { ASSERT_TRUE(rckit::write_pps_edge(path, ++seq, T0 + s, nsec)); }
};

TEST_F(NmeaPps, RelationLimits) {
    struct Case {
        long before_ns; // the edge this long before the receive time
        double fudge1;
        double fudge2;
        bool synced;
        int relation;
        double fudge_after;
    } const cases[] = {
        {300000000, 0, 0, false, PPS_RELATE_EDGE, 0},
        {300000000, 0, 0, true, PPS_RELATE_PHASE, 0},
        {449000000, 0, 0, true, PPS_RELATE_PHASE, 0},
        {451000000, 0, 0, true, PPS_RELATE_NONE, 0},
        // After the receive time: 0.8 s from the reference time, an edge
        // but not its phase.
        {-300000000, 0, 0, true, PPS_RELATE_EDGE, 0},
        // Whole seconds go into the PPS fudge.
        {1100000000, 0, 0, true, PPS_RELATE_PHASE, -1},
        {1100000000, 0, 0, false, PPS_RELATE_EDGE, -1},
        {1500000000, 0, 0, true, PPS_RELATE_NONE, 0},
        {1600000000, 0, 0, true, PPS_RELATE_NONE, 0},
        {300000000, 0.2, 0, true, PPS_RELATE_NONE, 0},
        {300000000, 0, 0.2, true, PPS_RELATE_PHASE, 0},
        {300000000, 0.1, 0, true, PPS_RELATE_PHASE, 0.1},
    };
    for (const Case& c : cases) {
        // A time code of second 10 received at 10.5.
        const lfp reftime = rckit::ntp_stamp(T0 + 10);
        const lfp received = rckit::ntp_stamp(T0 + 10, 500000000);
        const int64_t edge_ns = (T0 + 10) * 1000000000LL + 500000000 - c.before_ns;
        ASSERT_TRUE(rckit::write_pps_edge(path, ++seq, edge_ns / 1000000000, edge_ns % 1000000000));
        sys_leap = c.synced ? LEAP_NOWARNING : LEAP_NOTINSYNC;
        pp.leap = LEAP_NONE;
        lfp stamp = received;
        double fudge = c.fudge2;
        const int r = refclock_ppsrelate(&pp, &unit.pps, &reftime, &stamp, c.fudge1, &fudge);
        EXPECT_EQ(r, c.relation) << c.before_ns << " " << c.fudge1 << " " << c.fudge2;
        if (r == PPS_RELATE_NONE) {
            EXPECT_EQ(stamp, received);
            EXPECT_EQ(fudge, c.fudge2);
        } else {
            EXPECT_EQ(stamp, rckit::ntp_stamp(edge_ns / 1000000000, edge_ns % 1000000000));
            EXPECT_NEAR(fudge, c.fudge_after, 1e-9);
        }
    }
    // A clock not synchronized itself relates to nothing.
    pp.leap = LEAP_ALARM;
    lfp stamp = rckit::ntp_stamp(T0 + 10, 500000000);
    double fudge = 0;
    const lfp reftime = rckit::ntp_stamp(T0 + 10);
    EXPECT_EQ(refclock_ppsrelate(&pp, &unit.pps, &reftime, &stamp, 0, &fudge), PPS_RELATE_NONE);
}

TEST_F(NmeaPps, SamplesTakeTheEdgeAndPrecisionFollowsTheRelation) {
    // Before the system is synchronized: the edge, 0.3 s before the
    // sentence came, gives the sample; precision -20, no PPS flag.
    edge(1, 0);
    feed(sentence(rmc(1)), 1, 300000000);
    EXPECT_NEAR(newest(), 0.0, 1e-6);
    EXPECT_EQ(clk.assoc.precision, NMEA_PPS_PRECISION);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    EXPECT_EQ(unit.pps_phased, 0U);

    // Synchronized: the phase.
    sys_leap = LEAP_NOWARNING;
    edge(2, 1000);
    feed(sentence(rmc(2)), 2, 300000000);
    EXPECT_NEAR(newest(), -0.000001, 1e-7);
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);
    EXPECT_EQ(unit.pps_phased, 1U);

    poll(); // a related edge since the last poll: all stays
    EXPECT_EQ(clk.assoc.precision, NMEA_PPS_PRECISION);
    EXPECT_TRUE(clk.assoc.assoc_flags & FLAG_PPS);

    // The edges stop: the stale one is soon too far, and the next poll
    // goes back to the serial precision.
    feed(sentence(rmc(3)), 3, 300000000);
    feed(sentence(rmc(4)), 4, 300000000);
    EXPECT_NEAR(newest(), -0.3, 1e-6);
    poll();
    EXPECT_EQ(clk.assoc.precision, NMEA_PPS_PRECISION); // rmc(3) still related
    poll();
    EXPECT_EQ(clk.assoc.precision, NMEA_PRECISION);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
}

TEST_F(NmeaPps, ControlSwitchesPpsOnlyByFlag1) {
    // flag1 cleared: the binding goes, the flag and precision with it.
    clk.assoc.assoc_flags |= FLAG_PPS;
    clk.assoc.precision = NMEA_PPS_PRECISION;
    unit.pps_fd = dup(fd);
    refclock_nmea.control(0, nullptr, nullptr, &clk.assoc);
    EXPECT_EQ(unit.pps.handle, nullptr);
    EXPECT_EQ(unit.pps_fd, -1);
    EXPECT_EQ(unit.pps_tried, 0);
    EXPECT_EQ(unit.pps_lit, 0);
    EXPECT_FALSE(clk.assoc.assoc_flags & FLAG_PPS);
    EXPECT_EQ(clk.assoc.precision, NMEA_PRECISION);

    // flag1 set with no PPS device and no serial line: tried once, logged.
    pp.fudge_flags = CLK_FLAG1;
    LogCapture log;
    refclock_nmea.control(0, nullptr, nullptr, &clk.assoc);
    refclock_nmea.control(0, nullptr, nullptr, &clk.assoc);
    EXPECT_EQ(unit.pps_tried, 1);
    EXPECT_EQ(unit.pps_lit, 0);
    EXPECT_EQ(log.count("GPS_NMEA(0) flag1 1 but PPSAPI fails"), 1) << log.text();
}

} // namespace
