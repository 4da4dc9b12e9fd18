// The HP 58503A driver started on /dev/hpgpsN of a private /dev: 19200
// baud, canonical input, the device non-blocking, odd parity in mode 1
// only (a pty keeps PARODD but drops PARENB and CS7), and its first
// queries.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_test.h"
#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "refclock/refclock_hpgps.h"
#include "sim_clock.h"

namespace {

class HpGpsDevice : public rckit::device_test {};

TEST_F(HpGpsDevice, EachModesLine) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        rckit::pty_device dev;
        ASSERT_TRUE(dev.ok());
        const std::string link = "/dev/hpgps" + std::to_string(mode);
        ASSERT_EQ(symlink(dev.slave_path(), link.c_str()), 0);
        peer* p = rckit::add_clock(26, static_cast<int>(mode), {.mode = mode});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(dev.written(), "*IDN?\r:PTIME:TZONE?\r");
        EXPECT_EQ(std::memcmp(&p->refid, "GPS", 4), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(p->procptr->io.fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
        EXPECT_NE(t.c_lflag & ICANON, 0u);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, mode == 1);
        EXPECT_TRUE(fcntl(p->procptr->io.fd, F_GETFL) & O_NONBLOCK);
        unpeer(p);
        unlink(link.c_str());
    }
    EXPECT_EQ(rckit::add_clock(26, 9), nullptr); // no /dev/hpgps9
}

} // namespace
