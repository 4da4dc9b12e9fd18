// Tuning an ICOM radio: the frequency in BCD, the frames of the two
// lengths written to the radio's line, the line's settings (a pty shows
// its receiver on whatever is asked), and the refusals that write nothing.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "refclock/icom.h"
#include "temp_dir.h"

namespace {

std::string octets(std::initializer_list<int> list) {
    std::string s;
    for (int c : list)
        s.push_back(static_cast<char>(c));
    return s;
}

TEST(Icom, DoubleFreqEncodesLowDigitsFirst) {
    struct Case {
        double hz;
        int len;
        std::vector<int> want; // -1 entries: refused
    } const cases[] = {
        {10e6, 4, {0x00, 0x00, 0x00, 0x10, 0xFD}},
        {10e6, 5, {0x00, 0x00, 0x00, 0x10, 0x00, 0xFD}},
        {14.671e6, 5, {0x00, 0x10, 0x67, 0x14, 0x00, 0xFD}},
        {1234567, 5, {0x67, 0x45, 0x23, 0x01, 0x00, 0xFD}}, // odd digit count: high digit 0
        {5000000.4, 4, {0x00, 0x00, 0x00, 0x05, 0xFD}},     // rounded to whole hertz
        {0, 4, {0x00, 0x00, 0x00, 0x00, 0xFD}},
        {-0.0, 4, {0x00, 0x00, 0x00, 0x00, 0xFD}},
        {99999999, 4, {0x99, 0x99, 0x99, 0x99, 0xFD}}, // eight digits: just fits
        {100000000, 4, {}},                            // nine: too long
        {-1, 5, {}},
        {std::numeric_limits<double>::quiet_NaN(), 5, {}},
        {std::numeric_limits<double>::infinity(), 5, {}},
        {1e300, 5, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(8, 0xAA);
        const int n =
            doublefreq(c.hz, std::span(out).first(static_cast<std::size_t>(c.len) + 1), c.len);
        if (c.want.empty()) {
            EXPECT_EQ(n, -1) << c.hz;
            EXPECT_EQ(out, std::vector<uint8_t>(8, 0xAA)) << "nothing written: " << c.hz;
            continue;
        }
        ASSERT_EQ(n, c.len + 1) << c.hz;
        for (std::size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(out[i], c.want[i]) << c.hz << " octet " << i;
        EXPECT_EQ(out[c.want.size()], 0xAA) << "nothing past the end marker";
    }
    // The room must hold the octets and the end marker.
    std::vector<uint8_t> small(4, 0xAA);
    EXPECT_EQ(doublefreq(10e6, small, 4), -1);
    EXPECT_EQ(small, std::vector<uint8_t>(4, 0xAA));
}

TEST(Icom, InitSetsTheLineForWritingOnly) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = icom_init(dev.slave_path(), B9600, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_iflag, 0U);
    EXPECT_EQ(t.c_oflag, 0U);
    EXPECT_EQ(t.c_lflag, 0U);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 5);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    close(fd);
}

TEST(Icom, InitFailsKeepingTheErrorOfTheFailingCall) {
    testfs::temp_dir dir;
    const std::string missing = dir.path() + "/radio";
    errno = 0;
    EXPECT_EQ(icom_init(missing.c_str(), B1200, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "never created";
    // Not a terminal: the settings cannot be read; the close keeps errno.
    const int probe = dup(0);
    close(probe);
    errno = 0;
    EXPECT_EQ(icom_init("/dev/null", B1200, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(fcntl(probe, F_GETFD), -1) << "closed again";
}

TEST(Icom, FreqWritesOneFrameOfElevenOrTwelveOctets) {
    rckit::pty_device dev;
    ASSERT_TRUE(dev.ok());
    const int fd = icom_init(dev.slave_path(), B1200, 0);
    ASSERT_GE(fd, 0);
    struct Case {
        int id;
        double mhz;
        int result; // 0 written
        std::string frame;
    } const cases[] = {
        {0x04, 10.0, 0, octets({0xFF, 0xFE, 0xFE, 0x04, 0xE0, 0x05, 0x00, 0x00, 0x00, 0x10, 0xFD})},
        {0x1C, 10.0, 0,
         octets({0xFF, 0xFE, 0xFE, 0x1C, 0xE0, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFD})},
        {0x1C, 14.671, 0,
         octets({0xFF, 0xFE, 0xFE, 0x1C, 0xE0, 0x05, 0x00, 0x10, 0x67, 0x14, 0x00, 0xFD})},
        {0x04, 100.0, 1, ""}, // nine digits do not fit four octets
        {0x1C, -5.0, 1, ""},
        {0x1C, std::nan(""), 1, ""},
        {128, 10.0, 1, ""}, // no such radio address
    };
    for (const Case& c : cases) {
        EXPECT_EQ(icom_freq(fd, c.id, c.mhz), c.result) << c.id << " " << c.mhz;
        usleep(20000);
        EXPECT_EQ(dev.written(), c.frame) << c.id << " " << c.mhz;
    }
    close(fd);
    EXPECT_NE(icom_freq(fd, 0x1C, 10.0), 0) << "a failed write";
}

} // namespace
