// The IRIG audio driver started on /dev/audio of a private /dev: without
// the device it does not start; with it, one clock holds it and a second
// is refused until the first is removed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../libquor/log_capture.h"
#include "audio_device_test.h"
#include "harness.h"
#include "ntp_peer.h"
#include "refclock/audio.h"

namespace {

using IrigDevice = rckit::audio_device_test;

TEST_F(IrigDevice, NoDeviceNoStart) {
    LogCapture log;
    EXPECT_EQ(rckit::add_clock(6, 0), nullptr);
    EXPECT_TRUE(log.contains(std::string("audio_init: /dev/audio ") + std::strerror(ENOENT)))
        << log.text();
    EXPECT_NE(access("/dev/audio", F_OK), 0) << "never created";
    EXPECT_FALSE(log.contains("audioctl"));
}

TEST_F(IrigDevice, OneClockHoldsTheDevice) {
    ASSERT_EQ(mkfifo("/dev/audio", 0600), 0);
    LogCapture log;
    peer* first = rckit::add_clock(6, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->precision, -17);
    EXPECT_STREQ(first->procptr->description, "Generic IRIG Audio Driver");
    EXPECT_EQ(first->refid, refclock_refid("IRIG"));
    EXPECT_GE(first->procptr->io.fd, 0);
    ASSERT_EQ(controls.changes.size(), 1U);
    EXPECT_EQ(controls.changes[0].request.record.buffer_size, 320U);

    EXPECT_EQ(rckit::add_clock(6, 1), nullptr);
    EXPECT_TRUE(log.contains(std::string("audio_init: /dev/audio ") + std::strerror(EBUSY)))
        << log.text();
    unpeer(first);
    peer* second = rckit::add_clock(6, 1);
    EXPECT_NE(second, nullptr) << log.text();
}

} // namespace
