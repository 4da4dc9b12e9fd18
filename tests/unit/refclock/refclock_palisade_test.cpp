// The Trimble TSIP driver on a bare clock: the DLE framing, each packet's
// rules, event mode (the RTS pulse through the modem-line double) and
// synchronous mode, the Praecis text reply, and the line settings of each
// variant. What it writes goes to a pty and is read back.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "harness.h"
#include "modem_double.h"
#include "ntp_proto_select.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "quor/systime.h"
#include "refclock/refclock_drivers.h"
#include "refclock/refclock_lines.h"
#include "refclock/refclock_palisade.h"
#include "sim_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

// A TSIP packet on the wire: DLE, identifier, data with every DLE doubled,
// DLE ETX.
bytes tsip(uint8_t id, const bytes& data) {
    bytes out{TSIP_DLE, id};
    for (uint8_t c : data) {
        if (c == TSIP_DLE) out.push_back(TSIP_DLE);
        out.push_back(c);
    }
    out.push_back(TSIP_DLE);
    out.push_back(TSIP_ETX);
    return out;
}

void put16(bytes& d, std::size_t off, int v) {
    d[off] = static_cast<uint8_t>(v >> 8);
    d[off + 1] = static_cast<uint8_t>(v);
}
void put_double(bytes& d, std::size_t off, double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        d[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

struct utc_time {
    int hour = 8, minute = 0, second = 0, day = 15, month = 1, year = 2027;
};

// 0x8F-AD primary UTC time.
bytes primary_utc(int event, double fraction, utc_time t = {}, int status = 0, int flags = 1) {
    bytes d(22);
    d[0] = 0xAD;
    put16(d, 1, event);
    put_double(d, 3, fraction);
    d[11] = static_cast<uint8_t>(t.hour);
    d[12] = static_cast<uint8_t>(t.minute);
    d[13] = static_cast<uint8_t>(t.second);
    d[14] = static_cast<uint8_t>(t.day);
    d[15] = static_cast<uint8_t>(t.month);
    put16(d, 16, t.year);
    d[18] = static_cast<uint8_t>(status);
    d[19] = static_cast<uint8_t>(flags);
    return tsip(0x8F, d);
}

// 0x8F-0B comprehensive time.
bytes comprehensive(int event, double tow, utc_time t = {}, int utc_offset = 18) {
    bytes d(74);
    d[0] = 0x0B;
    put16(d, 1, event);
    put_double(d, 3, tow);
    d[11] = static_cast<uint8_t>(t.day);
    d[12] = static_cast<uint8_t>(t.month);
    put16(d, 13, t.year);
    put16(d, 16, utc_offset);
    return tsip(0x8F, d);
}

// 0x8F-AB primary timing (Thunderbolt).
bytes primary_timing(utc_time t = {}, int flags = 0x03, int utc_offset = 18) {
    bytes d(17);
    d[0] = 0xAB;
    put16(d, 7, utc_offset);
    d[9] = static_cast<uint8_t>(flags);
    d[10] = static_cast<uint8_t>(t.second);
    d[11] = static_cast<uint8_t>(t.minute);
    d[12] = static_cast<uint8_t>(t.hour);
    d[13] = static_cast<uint8_t>(t.day);
    d[14] = static_cast<uint8_t>(t.month);
    put16(d, 15, t.year);
    return tsip(0x8F, d);
}

// 0x8F-AC supplemental timing (Thunderbolt).
bytes supplemental(int minor_alarms) {
    bytes d(68);
    d[0] = 0xAC;
    put16(d, 10, minor_alarms);
    return tsip(0x8F, d);
}

// 2027-01-15 08:00:00 UTC, day 15: the simulated clock's start.
constexpr double START = 1800000000.0;
constexpr double TOW_0800 = 5 * 86400.0 + 8 * 3600.0; // a time of week at 08:00:00

class Palisade : public ::testing::Test {
  protected:
    simclock::sim_clock clock{START};
    rckit::recorders rec;
    rckit::modem_double modem;
    rckit::bare_clock clk{29};
    rckit::pty_device dev;
    palisade_unit& up = *new palisade_unit{};
    int line_fd = -1;

    void SetUp() override {
        set_clock_iface(&clock);
        rckit::reset_daemon();
        sys_precision = -20;
        ASSERT_TRUE(dev.ok());
        line_fd = refclock_open(dev.slave_path(), B9600, LINE_RAW); // as the driver opens it
        ASSERT_GT(line_fd, 0);
        clk.state.io.fd = line_fd;
        clk.state.io.receive = palisade_io;
        clk.state.driver_unit = &up;
    }
    void TearDown() override {
        debug = 0;
        delete &up;
        clk.state.driver_unit = nullptr;
        close(line_fd);
        rckit::reset_daemon();
        set_clock_iface(nullptr);
    }
    void feed(const bytes& b) {
        lfp now{};
        get_systime(&now);
        rckit::inject(&clk.assoc, b, now);
    }
    void poll() { refclock_palisade.poll(0, &clk.assoc); }
    void sync_mode() { clk.state.fudge_flags |= CLK_FLAG2; }
    bool logged(const std::string& text) const {
        for (const auto& s : rec.clockstats)
            if (s.text == text) return true;
        return false;
    }
    int raises() const {
        int n = 0;
        for (const auto& c : modem.changes)
            if (c.bits & MODEM_RTS) ++n;
        return n;
    }
};

TEST(PalisadeDays, DayOfYear) {
    struct Case {
        int day, month, year, expected;
    } const cases[] = {
        {1, 3, 2000, 61},  {1, 3, 1900, 60},    {1, 3, 2001, 60},    {1, 3, 2024, 61},
        {29, 2, 2000, 60}, {31, 12, 2000, 366}, {31, 12, 2001, 365}, {1, 1, 2027, 1},
        {1, 13, 2000, -1}, {1, 0, 2000, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(day_of_year(c.day, c.month, c.year), c.expected)
            << c.day << "/" << c.month << "/" << c.year;
}

TEST(PalisadeLine, EachVariantsSettings) {
    termios line{};
    line.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
    line.c_iflag = ICRNL | IGNPAR;
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    for (int variant : {CLK_TRIMBLE, CLK_PRAECIS, CLK_ACUTIME}) {
        const termios t = palisade_line_modes(line, variant);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD)) << variant;
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << variant;
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL),
                  static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR)) << variant;
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600)) << variant;
    }
    // The Thunderbolt: 8 data bits, no parity, and still 9600 baud (not B0,
    // a hang-up), even from a line at another speed.
    for (speed_t before : {B9600, B4800}) {
        termios from = line;
        cfsetispeed(&from, before);
        cfsetospeed(&from, before);
        const termios t = palisade_line_modes(from, CLK_THUNDERBOLT);
        EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD),
                  static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    }
}

TEST_F(Palisade, FramingUndoublesDlesAndAbandonsBrokenPackets) {
    // 10 8F 0B 10 10 ... 10 03: one 0x10 in the data per doubled DLE.
    feed(bytes{TSIP_DLE, 0x8F, 0x0B, TSIP_DLE, TSIP_DLE, 0x20, TSIP_DLE, TSIP_DLE, TSIP_DLE,
               TSIP_ETX});
    EXPECT_EQ(up.parse_state, TSIP_PARSED_FULL);
    EXPECT_EQ(up.packet[0], 0x8F);
    ASSERT_EQ(up.packet_len, 4);
    EXPECT_EQ(bytes(up.packet + 1, up.packet + 5), (bytes{0x0B, TSIP_DLE, 0x20, TSIP_DLE}));

    // 10 8F 0B 20 10 41 abandons it: the next octet is an identifier.
    ::testing::internal::CaptureStdout();
    feed(bytes{TSIP_DLE, 0x8F, 0x0B, 0x20, TSIP_DLE, 0x41, 0x42, 0x07, TSIP_DLE, TSIP_ETX});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(up.packet[0], 0x42);
    EXPECT_EQ(up.packet_len, 1);
    EXPECT_EQ(up.parse_state, TSIP_PARSED_FULL);
    EXPECT_EQ(clk.state.badformat, 0U);

    struct Case {
        const char* what;
        bytes in;
        int8_t state;
    } const cases[] = {
        {"TSIP_DLE NUL is no start", {TSIP_DLE, 0x00, 0x8F}, TSIP_PARSED_EMPTY},
        {"TSIP_DLE TSIP_ETX is no start", {TSIP_DLE, TSIP_ETX, 0x8F}, TSIP_PARSED_EMPTY},
        {"TSIP_DLE TSIP_DLE is no start", {TSIP_DLE, TSIP_DLE, 0x8F}, TSIP_PARSED_EMPTY},
        {"junk between packets", {0x55, 0x8F, 0x01}, TSIP_PARSED_EMPTY},
        {"in data", {TSIP_DLE, 0x8F, 1, 2}, TSIP_PARSED_DATA},
        {"TSIP_DLE in data", {TSIP_DLE, 0x8F, 1, TSIP_DLE}, TSIP_PARSED_DLE_2},
    };
    for (const Case& c : cases) {
        up.parse_state = TSIP_PARSED_EMPTY;
        feed(c.in);
        EXPECT_EQ(up.parse_state, c.state) << c.what;
    }
}

TEST_F(Palisade, APacketOverItsRoomIsAbandoned) {
    bytes longest(TSIP_MAX_DATA, 0x55);
    longest[0] = 0x01; // an unknown subcode: nothing to deliver
    feed(tsip(0x8F, longest));
    EXPECT_EQ(up.parse_state, TSIP_PARSED_FULL);
    EXPECT_EQ(up.packet_len, TSIP_MAX_DATA);

    bytes over(TSIP_MAX_DATA + 1, TSIP_DLE); // doubled on the wire: 256 octets
    feed(tsip(0x8F, over));
    EXPECT_NE(up.parse_state, TSIP_PARSED_FULL);
    EXPECT_LE(up.packet_len, TSIP_MAX_DATA);
    // The next packet is read as usual.
    feed(tsip(0x8F, longest));
    EXPECT_EQ(up.parse_state, TSIP_PARSED_FULL);
}

// Event mode: the poll pulses RTS and stamps the pulse; the receiver's
// answer names the pulse's time.
TEST_F(Palisade, AnEventAnswerGivesTheOffsetItsTimeImplies) {
    poll();
    ASSERT_EQ(modem.changes.size(), 2U);
    EXPECT_EQ(modem.changes[0].bits & MODEM_RTS, MODEM_RTS);
    EXPECT_EQ(modem.changes[1].bits & MODEM_RTS, 0);
    EXPECT_EQ(modem.changes[0].at.tv_sec, 1800000000);
    EXPECT_EQ(up.awaiting, 2);
    clock.advance(0.4); // the answer comes later; the pulse's stamp counts
    feed(primary_utc(1, 0.25));
    EXPECT_EQ(up.awaiting, 0);
    EXPECT_STREQ(clk.state.a_lastcode, "2027 015 08:00:00.250000000");
    EXPECT_EQ(clk.state.lencode, 27);
    EXPECT_TRUE(logged("2027 015 08:00:00.250000000"));
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.25, 1e-5);
    EXPECT_EQ(clk.state.leap, LEAP_NONE);

    // A second answer to the same pulse is not delivered.
    feed(primary_utc(1, 0.25));
    EXPECT_EQ(rec.samples.size(), 1U);
    // A poll nobody answers says so at the next.
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 0);
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    EXPECT_EQ(clk.state.polls, 3U);
    EXPECT_EQ(raises(), 3);
}

TEST_F(Palisade, ARefusedRtsLineIsAFault) {
    LogCapture log;
    modem.fail_errno = ENOTTY;
    poll();
    EXPECT_EQ(clk.state.status, CEVNT_FAULT);
    EXPECT_TRUE(log.contains("Palisade(0) HW_poll: ioctl(fd,GET): Inappropriate ioctl for device"))
        << log.text();
}

TEST_F(Palisade, PrimaryUtcRules) {
    struct Case {
        const char* what;
        int status;
        int flags;
        int month;
        bool delivered;
        int event; // the clock's status after it
        uint8_t leap;
    } const cases[] = {
        {"1SV usable", 8, 1, 1, true, CEVNT_NOMINAL, LEAP_NONE},
        {"0SV usable", 7, 1, 1, false, CEVNT_BADTIME, LEAP_NONE},
        {"status past the table", 200, 1, 1, true, CEVNT_NOMINAL, LEAP_NONE},
        {"no integrity", 11, 1, 1, false, CEVNT_BADTIME, LEAP_NONE},
        {"leap second to add", 0, 3, 1, true, CEVNT_NOMINAL, LEAP_ADD_SEC},
        {"leap second to drop", 0, 2, 1, true, CEVNT_NOMINAL, LEAP_DEL_SEC},
        {"no almanac", 0, 0, 1, false, CEVNT_BADTIME, LEAP_ALARM},
        {"month 13", 0, 1, 13, false, CEVNT_BADREPLY, LEAP_NONE},
    };
    for (const Case& c : cases) {
        rec.clear();
        clk.state.status = CEVNT_NOMINAL;
        clk.state.leap = LEAP_NONE;
        poll();
        utc_time t;
        t.month = c.month;
        ::testing::internal::CaptureStdout();
        feed(primary_utc(7, 0.5, t, c.status, c.flags));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec.samples.size(), c.delivered ? 1U : 0U) << c.what;
        EXPECT_EQ(clk.state.status, c.event) << c.what;
        EXPECT_EQ(up.awaiting, c.delivered ? 0 : -1) << c.what;
        EXPECT_EQ(clk.state.leap, c.leap) << c.what;
        EXPECT_EQ(up.leap_flags, c.flags) << c.what;
    }
}

TEST_F(Palisade, PeriodicPacketsCountOnlyInSynchronousMode) {
    // Event mode: event count 0 is a periodic packet, not the answer.
    poll();
    feed(comprehensive(0, TOW_0800 + 0.5));
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_EQ(up.awaiting, 2);
    feed(comprehensive(3, TOW_0800 + 0.5));
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.5, 1e-5);
    EXPECT_EQ(clk.state.day, 15);
    EXPECT_EQ(clk.state.hour, 8);

    // Synchronous mode: no pulse, the packet's first octet stamped.
    sync_mode();
    rec.clear();
    poll();
    EXPECT_EQ(raises(), 1);
    clock.advance(2.0);
    feed(comprehensive(0, TOW_0800 + 2.0));
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-5);
}

TEST_F(Palisade, ComprehensiveTimeRules) {
    struct Case {
        const char* what;
        bytes packet;
        int status;
    } const cases[] = {
        {"UTC offset unknown", comprehensive(1, TOW_0800, {}, 0), CEVNT_BADREPLY},
        {"negative time of week", comprehensive(1, -1.0), CEVNT_BADREPLY},
        {"time of week past the week", comprehensive(1, 604800.0), CEVNT_BADREPLY},
        {"not a number", comprehensive(1, std::bit_cast<double>(0x7FF8000000000001ULL)),
         CEVNT_BADREPLY},
        {"month 0", comprehensive(1, TOW_0800, {.month = 0}), CEVNT_BADREPLY},
        {"short", tsip(0x8F, bytes{0x0B, 0, 1, 2}), CEVNT_BADREPLY},
    };
    for (const Case& c : cases) {
        clk.state.status = CEVNT_NOMINAL;
        poll();
        ::testing::internal::CaptureStdout();
        feed(c.packet);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(clk.state.status, c.status) << c.what;
        EXPECT_EQ(up.awaiting, -1) << c.what;
    }
    EXPECT_TRUE(rec.samples.empty());
    rec.clear();
    // UTC flags kept from a primary UTC packet: the next 0B is skipped once.
    poll();
    feed(primary_utc(1, 0.0));
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(up.leap_flags, 1);
    poll();
    feed(comprehensive(1, TOW_0800));
    EXPECT_EQ(rec.samples.size(), 1U);
    EXPECT_EQ(up.leap_flags, 0);
    feed(comprehensive(1, TOW_0800));
    EXPECT_EQ(rec.samples.size(), 2U);
}

TEST_F(Palisade, ThunderboltTimingPackets) {
    debug = 1; // every line printed, none held back by an earlier test's
    up.variant = CLK_THUNDERBOLT;
    sync_mode();
    ::testing::internal::CaptureStdout();
    // Nothing before a poll; then the first timing packet delivers.
    feed(primary_timing());
    EXPECT_TRUE(rec.samples.empty());
    poll();
    EXPECT_EQ(raises(), 0);
    feed(supplemental(0x0080));
    EXPECT_EQ(clk.state.leap, LEAP_ADD_SEC);
    feed(primary_timing());
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.0, 1e-5);
    EXPECT_TRUE(logged("2027 015 08:00:00.000000000"));

    struct Case {
        const char* what;
        bytes packet;
        int status;
        uint8_t leap;
    } const cases[] = {
        {"GPS time", primary_timing({}, 0x00), CEVNT_BADTIME, LEAP_ALARM},
        {"UTC offset unknown", primary_timing({}, 0x03, 0), CEVNT_BADREPLY, LEAP_NONE},
        {"month 13", primary_timing({.month = 13}), CEVNT_BADREPLY, LEAP_NONE},
        {"short supplemental", tsip(0x8F, bytes{0xAC, 0, 1, 2}), CEVNT_BADREPLY, LEAP_NONE},
        {"0x4B on a Thunderbolt", tsip(0x4B, bytes{1, 2, 3}), CEVNT_BADREPLY, LEAP_NONE},
    };
    for (const Case& c : cases) {
        clk.state.status = CEVNT_NOMINAL;
        clk.state.leap = LEAP_NONE;
        poll();
        feed(c.packet);
        EXPECT_EQ(clk.state.status, c.status) << c.what;
        EXPECT_EQ(clk.state.leap, c.leap) << c.what;
        EXPECT_EQ(up.awaiting, -1) << c.what;
    }
    // The Thunderbolt's 0x41 and 0x54 are notices.
    poll();
    feed(tsip(0x41, bytes(10)));
    feed(tsip(0x54, bytes(12)));
    EXPECT_EQ(up.awaiting, 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Undocumented 0x41 packet on Thunderbolt"), std::string::npos) << out;
}

TEST_F(Palisade, PortBPacketsAndNotices) {
    debug = 1; // every line printed, none held back by an earlier test's
    for (int variant : {CLK_TRIMBLE, CLK_PRAECIS}) {
        up.variant = variant;
        poll();
        up.praecis_msg = 0; // the Praecis's text reply is not awaited here
        ::testing::internal::CaptureStdout();
        for (uint8_t id : {0x41, 0x46, 0x4B, 0x54, 0x6D})
            feed(tsip(id, bytes{}));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Palisade Port B packets detected. Connect to Port A"),
                  std::string::npos);
        EXPECT_EQ(clk.state.badformat, 0U) << variant;
        EXPECT_EQ(up.awaiting, 2) << variant;
    }
    // 0x42 and 0x43 are notices for everyone; an unknown identifier is bad.
    up.variant = CLK_TRIMBLE;
    feed(tsip(0x42, bytes{1}));
    feed(tsip(0x43, bytes{1}));
    EXPECT_EQ(up.awaiting, 2);
    ::testing::internal::CaptureStdout();
    feed(tsip(0x99, bytes{1, 2}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(clk.state.badformat, 1U);
    EXPECT_EQ(up.awaiting, -1);
}

TEST_F(Palisade, AcutimeGold) {
    up.variant = CLK_ACUTIME;
    poll();
    // The NUL goes out first, then the pulse.
    EXPECT_EQ(dev.written(), std::string(1, '\0'));
    EXPECT_EQ(raises(), 1);
    // A healthy report and the notices leave the poll waiting, short or not.
    feed(tsip(0x46, bytes{0, 0}));
    feed(tsip(0x41, bytes{1, 2, 3}));
    feed(tsip(0x41, bytes(10, 1)));
    feed(tsip(0x6D, bytes{0x47}));
    feed(tsip(0x54, bytes{}));
    EXPECT_EQ(up.awaiting, 2);
    EXPECT_EQ(clk.state.badformat + clk.state.baddata, 0U);
    // An error in the health report cancels the delivery.
    feed(tsip(0x46, bytes{0, 4}));
    EXPECT_EQ(clk.state.status, CEVNT_BADTIME);
    EXPECT_EQ(up.awaiting, -1);
    feed(primary_utc(1, 0.25));
    EXPECT_TRUE(rec.samples.empty());
    // A health report without its error octet is bad.
    poll();
    ::testing::internal::CaptureStdout();
    feed(tsip(0x46, bytes{0}));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(clk.state.status, CEVNT_BADREPLY);
}

TEST_F(Palisade, PraecisStatusReplyThenThePulse) {
    up.variant = CLK_PRAECIS;
    poll();
    EXPECT_EQ(dev.written(), "SPSTAT\r\n");
    EXPECT_EQ(raises(), 0);
    feed(bytes{'O', 'K', ' ', '1'});
    EXPECT_EQ(raises(), 0);
    feed(bytes{'2', '\x01', '\r', '\n'});
    EXPECT_TRUE(logged("OK 12?"));
    EXPECT_EQ(raises(), 1);
    EXPECT_EQ(up.praecis_msg, 0);
    feed(primary_utc(1, 0.0));
    EXPECT_EQ(rec.samples.size(), 1U);

    // A reply that grows past the buffer without CR LF is dropped.
    LogCapture log;
    poll();
    dev.written();
    feed(bytes(60, 'x'));
    feed(bytes(60, 'y'));
    EXPECT_EQ(up.praecis_msg, 0);
    EXPECT_EQ(up.praecis_len, 0U);
    EXPECT_TRUE(log.contains("Palisade(0) Praecis reply without CR LF in 100 characters: dropped"))
        << log.text();
    EXPECT_EQ(raises(), 1);
    // What follows is TSIP again, and the poll stays unanswered.
    feed(bytes{'\r', '\n'});
    poll();
    EXPECT_EQ(rec.clock_events("clk_no_reply"), 1);
    // A reply of exactly 100 characters fits.
    bytes reply(98, 'z');
    reply.push_back('\r');
    reply.push_back('\n');
    feed(reply);
    EXPECT_TRUE(logged(std::string(98, 'z')));
    EXPECT_EQ(raises(), 2);
}

} // namespace
