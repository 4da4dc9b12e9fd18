// The Trimble TSIP driver started on /dev/palisadeN of a private /dev:
// each variant's start (its line, its poll limits, its start packets), and
// an event-mode poll of the daemon's timer answered through the line.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "device_test.h"
#include "devns.h"
#include "harness.h"
#include "modem_double.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "quor/globals.h"
#include "refclock/refclock.h"
#include "refclock/refclock_palisade.h"
#include "sim_clock.h"

namespace {

class PalisadeDevice : public rckit::device_test {
  protected:
    // Records the descriptor and instant of each modem-line change, from which the poll test
    // learns when the pulse went out.
    rckit::modem_double modem;
};

// Takes ints so that values above 0x7F, such as 0x8E, can be listed without a narrowing error, and
// keeps NUL octets, which a string made from a plain literal would end at.
std::string octets(std::initializer_list<int> list) {
    std::string s;
    for (int c : list)
        s.push_back(static_cast<char>(c));
    return s;
}

TEST_F(PalisadeDevice, EachVariantStarts) {
    struct Case {
        int unit;
        // In 0x82 the low seven bits give 2, so unit 4 must start just as unit 2 does.
        uint32_t mode;
        const char* logged; // "" nothing about the mode
        std::string sent;
    } const cases[] = {
        {0, 0, "", ""},
        {1, 1, "Palisade(1) Praecis mode enabled", ""},
        {2, 2, "Palisade(2) Thunderbolt mode enabled",
         octets({0x10, 0x8E, 0xA2, 0x03, 0x10, 0x03, 0x10, 0x8E, 0xA5, 0x00, 0x05, 0x10, 0x03})},
        {3, 3, "Palisade(3) Acutime Gold mode enabled",
         octets({0x10, 0x8E, 0xA5, 0x02, 0x00, 0x00, 0x00, 0x10, 0x03})},
        {4, 0x82, "Palisade(4) Thunderbolt mode enabled",
         octets({0x10, 0x8E, 0xA2, 0x03, 0x10, 0x03, 0x10, 0x8E, 0xA5, 0x00, 0x05, 0x10, 0x03})},
        {5, 9, "Palisade(5) mode unknown", ""},
    };
    for (const Case& c : cases) {
        rckit::pty_device dev;
        ASSERT_TRUE(dev.ok());
        const std::string link = "/dev/palisade" + std::to_string(c.unit);
        // The driver finds its line by unit number, so the link has to exist before the clock is
        // added.
        ASSERT_EQ(symlink(dev.slave_path(), link.c_str()), 0);
        LogCapture log;
        peer* p = rckit::add_clock(29, c.unit, {.minpoll = 6, .mode = c.mode});
        ASSERT_NE(p, nullptr) << c.unit;
        EXPECT_TRUE(log.contains("Palisade(" + std::to_string(c.unit) + ") fd: ")) << log.text();
        if (*c.logged != '\0') {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        EXPECT_EQ(dev.written(), c.sent) << c.unit;
        // The clock was added with minpoll 6, so the 4 here shows that the start sets its own
        // limit.
        EXPECT_EQ(p->minpoll, 4);
        EXPECT_EQ(p->maxpoll, 5);
        EXPECT_EQ(p->sstclktype, 4);
        EXPECT_EQ(p->precision, -20);
        // Four octets are compared, so the NUL after "GPS" counts as well.
        EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
        EXPECT_STREQ(p->procptr->description, "Trimble Palisade GPS");
        const auto* up = static_cast<const palisade_unit*>(p->procptr->driver_unit);
        // Mode 9 matches no variant and falls back to CLK_TRIMBLE; 0x82 & 0x7F gives 2.
        EXPECT_EQ(up->variant, c.mode == 9 ? CLK_TRIMBLE : static_cast<int>(c.mode & 0x7F));
        termios t{};
        ASSERT_EQ(tcgetattr(p->procptr->io.fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600)) << c.unit;
        EXPECT_TRUE(fcntl(p->procptr->io.fd, F_GETFL) & O_NONBLOCK);
        unpeer(p);
        unlink(link.c_str());
    }
}

TEST_F(PalisadeDevice, NoDeviceNoClock) {
    ::testing::internal::CaptureStdout();
    // No link was made for unit 7, so the open fails and no association comes back.
    EXPECT_EQ(rckit::add_clock(29, 7), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Palisade(7) start: open /dev/palisade7 failed"), std::string::npos) << out;
}

TEST_F(PalisadeDevice, TheTimersPollPulsesAndTheLinesAnswerDelivers) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(symlink(dev.slave_path(), "/dev/palisade0"), 0);
    peer* p = rckit::add_clock(29, 0);
    ASSERT_NE(p, nullptr);
    // Simulated time and the daemon's timer advance together, a second a turn; 40 turns cover the
    // longest poll interval, 2^5 = 32 s.
    for (int i = 0; i < 40 && modem.changes.empty(); ++i) {
        clock.advance(1.0);
        rckit::run_seconds(1);
    }
    // RTS goes up, then down; the stamp of the first change is the pulse's time.
    ASSERT_EQ(modem.changes.size(), 2U);
    EXPECT_EQ(modem.changes[0].fd, p->procptr->io.fd);
    const timespec pulse = modem.changes[0].at;
    tm t{};
    gmtime_r(&pulse.tv_sec, &t);
    // The answer: 8F-AD naming the pulse's second plus 0.125 s.
    std::vector<uint8_t> d(22);
    d[0] = 0xAD;
    d[2] = 1;
    // The fraction is sent as a double, most significant octet first: i = 0 shifts by 56, i = 7 by
    // 0.
    const auto bits = std::bit_cast<uint64_t>(0.125 + pulse.tv_nsec / 1e9);
    for (int i = 0; i < 8; ++i)
        d[3 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    d[11] = static_cast<uint8_t>(t.tm_hour);
    d[12] = static_cast<uint8_t>(t.tm_min);
    d[13] = static_cast<uint8_t>(t.tm_sec);
    d[14] = static_cast<uint8_t>(t.tm_mday);
    d[15] = static_cast<uint8_t>(t.tm_mon + 1);
    d[16] = static_cast<uint8_t>((t.tm_year + 1900) >> 8);
    d[17] = static_cast<uint8_t>(t.tm_year + 1900);
    // With this flags octet at 0 the driver would refuse the time as having no almanac.
    d[19] = 1;
    std::vector<uint8_t> packet{TSIP_DLE, 0x8F};
    for (uint8_t c : d) {
        // Hour 16 is 0x10, the same as DLE; sent single, it would be taken for framing.
        if (c == TSIP_DLE) packet.push_back(TSIP_DLE);
        packet.push_back(c);
    }
    packet.push_back(TSIP_DLE);
    packet.push_back(TSIP_ETX);
    // The receive time stays zero: in event mode the offset comes from the pulse's stamp, so 0.125
    // must still result.
    lfp now{};
    rec.clear(); // the poll's empty sample of a clock not reached yet
    rckit::inject(p, packet, now);
    ASSERT_EQ(rec.samples.size(), 1U);
    EXPECT_NEAR(rec.samples[0].offset, 0.125, 1e-5);
    EXPECT_EQ(p->procptr->lencode, 27);
    unpeer(p);
    unlink("/dev/palisade0");
}

} // namespace
